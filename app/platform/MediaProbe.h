// Checks of a movie file before it is imported: is it a regular file, can it be read, does a
// stream carry encryption information, does its first video track decode a frame. ProbeMovie
// blocks (run it on a worker); NotRegularFileCause never does.
#pragma once

#include <string>

#include "MediaAsset.h"

namespace QuilPlatform {

struct MovieProbe {
    bool readable = false;     // the file opens as a movie
    bool indexMissing = false; // a QuickTime or MPEG-4 file without its index (cut before it was written)
    bool isProtected = false;  // some stream carries encryption information
    bool hasVideo = false;     // it has a video track
    bool tooLarge = false;     // its frames exceed the largest taken (never decoded then)
    int width = 0, height = 0; // of the first video track's frames
    bool untimed = false;      // no frame of the first video track can be placed (never decoded then)
    bool playable = false;     // the first video track decodes a frame (never when protected, too large or untimed)
    std::string error;         // the cause when not playable
};

// The largest frame side the engine and the movie encoders take, in pixels.
constexpr int kLargestFrameSide = 8192;

MovieProbe ProbeMovie(const MediaAssetRef& asset);

// Why the file at `path` is not read as a movie by its kind: it is no regular file (a named
// pipe, whose opening waits for a writer; a device or a socket, whose data need never end; a
// folder), or a link to one. Looks at the file's kind without opening it. Empty for a regular
// file, and for a path that cannot be looked at (reading it then fails at once, with its own
// cause).
std::string NotRegularFileCause(const std::string& path);

// Whether the file is a QuickTime or MPEG-4 movie whose index (its "moov" box) is missing: boxes
// of such a file from its start to its end, none of them the index (a recording whose index
// comes after its data, cut before it was written).
bool MovieIndexMissing(const std::string& path);

// The words for such a file.
inline constexpr const char* kMovieIndexMissing = "the movie's index is missing: the file may be cut short";

// Whether the file's first bytes are those of a movie container, whatever its name says (a
// movie whose index is missing still is one; a text file named .mp4 is not).
bool LooksLikeMovieFile(const std::string& path);

}  // namespace QuilPlatform
