// How long a file's name and path may be where it is to be made, and the name of the partial
// file a movie is written to first, beside its destination. Lengths are counted in bytes (the
// names are UTF-8).
#pragma once

#include <cstddef>
#include <string>

namespace QuilPlatform {

struct PathLimits {
    size_t nameBytes = 255;   // the longest file name the folder takes
    size_t pathBytes = 4095;  // the longest path the system takes (its terminating NUL not counted)
};

// The limits of the folder's file system (asked of its nearest existing parent while the folder
// does not exist yet); the usual ones where the system does not tell.
PathLimits PathLimitsOf(const std::string& folder);

// A movie's partial file is ".<name>.<kPartialLetters letters>.part" beside its destination;
// <name> is the destination's file name, cut on a character boundary so that the partial
// file's name and path keep to the limits wherever the destination's do.
inline constexpr size_t kPartialLetters = 8;
inline constexpr const char* kPartialSuffix = ".part";
// ".<name>." of the partial files of `path`.
std::string PartialPrefix(const std::string& path, const PathLimits& limits);

// Why no file can be made at `path` by the length of its name: the file name is longer than its
// folder takes, or the path (or that of the partial file beside it) longer than the system
// takes. Empty when the name can be taken. Looks at no file but the folder's file system.
std::string PathLengthRefusal(const std::string& path);

}  // namespace QuilPlatform
