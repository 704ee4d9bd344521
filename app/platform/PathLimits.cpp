/*
 * Finds how long names and paths may be in a folder and fits a partial file's name into those
 * limits. PathLengthRefusal asks PathLimitsOf and reports the first limit a destination breaks,
 * while PartialPrefix cuts the name to limits its caller passes in. Both reserve the same
 * kPartialRoom bytes for what surrounds the cut name.
 */
#include "PathLimits.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

namespace QuilPlatform {

namespace {

// ".", "." and ".part" around the cut name, and the letters.
constexpr size_t kPartialRoom = 1 + 1 + kPartialLetters + std::char_traits<char>::length(kPartialSuffix);

// The bytes of `path` before its file name (the folder and its separator).
size_t FolderBytes(const std::string& path) {
    // Subtracting keeps the separator in the count: "/a/b.mov" gives 8 - 5 = 3.
    return path.size() - std::filesystem::path(path).filename().string().size();
}

}  // namespace

PathLimits PathLimitsOf(const std::string& folder) {
    PathLimits limits;
    std::filesystem::path p = folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
    for (;;) {
        // pathconf returns -1 both on error and for "no fixed limit"; only errno tells them apart,
        // so it is cleared first.
        errno = 0;
        const long name = ::pathconf(p.c_str(), _PC_NAME_MAX);
        if (name >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
            if (name > 0) limits.nameBytes = size_t(name);
            errno = 0;
            const long path = ::pathconf(p.c_str(), _PC_PATH_MAX);
            if (path > 1) limits.pathBytes = size_t(path) - 1;
            return limits;
        }
        std::filesystem::path parent = p.parent_path();
        if (parent.empty()) parent = p.is_absolute() ? p.root_path() : std::filesystem::path(".");
        // "/" and "." become their own parent here, which ends the climb with the default limits.
        if (parent == p) return limits;
        p = parent;
    }
}

std::string PartialPrefix(const std::string& path, const PathLimits& limits) {
    std::string name = std::filesystem::path(path).filename().string();
    const size_t folder = FolderBytes(path);
    size_t room = limits.nameBytes > kPartialRoom ? limits.nameBytes - kPartialRoom : 0;
    // Both limits apply and the smaller room wins; each subtraction is guarded because size_t
    // would wrap below zero. With 255 name bytes and a short folder the room is 255 - 15 = 240.
    room = std::min(room, limits.pathBytes > folder + kPartialRoom ? limits.pathBytes - folder - kPartialRoom : 0);
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        // The loop has stepped back over UTF-8 continuation bytes: if a two-byte character fills
        // bytes 239 and 240 and the room is 240, the cut moves to 239 and drops it whole.
        name.resize(cut);
    }
    return "." + name + ".";
}

std::string PathLengthRefusal(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const PathLimits limits = PathLimitsOf(std::filesystem::path(path).parent_path().string());
    if (name.size() > limits.nameBytes) {
        return "the file name is " + std::to_string(name.size()) + " bytes long; this folder takes at most " +
               std::to_string(limits.nameBytes);
    }
    if (path.size() > limits.pathBytes) {
        return "the path is " + std::to_string(path.size()) + " bytes long; the system takes at most " +
               std::to_string(limits.pathBytes);
    }
    // Even with the name cut to nothing the partial file needs 15 bytes: a folder part of 4085
    // bytes is refused at a limit of 4095, though a five-byte name itself would fit.
    if (kPartialRoom > limits.nameBytes || FolderBytes(path) + kPartialRoom > limits.pathBytes) {
        return "the folder leaves no room for the name of the partial file the movie is first written to (names of at most " +
               std::to_string(limits.nameBytes) + " bytes, paths of at most " + std::to_string(limits.pathBytes) + ")";
    }
    return {};
}

}  // namespace QuilPlatform
