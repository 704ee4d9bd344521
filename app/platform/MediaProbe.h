// Checks of a movie file before it is imported: can it be read, does a stream carry
// encryption information, does its first video track decode a frame. Blocking: run it on a
// worker.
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
