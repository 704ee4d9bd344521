// The one way a movie file is opened for reading: the container is opened and its streams are
// discovered (a few packets read and decoded where the header does not say everything), so that
// a container that announces its streams only with their packets (an MPEG program stream, FLV)
// has them all, in the same order, wherever the file is opened.
#pragma once

#include <string>

struct AVFormatContext;

namespace QuilPlatform {

struct MovieInputResult {
    int code = 0;              // 0, or the failing FFmpeg call's error
    bool opened = false;       // the container was opened (its streams may still be unread)
};

// Opens `path` into *fmt (null on any failure). With `keepUnread`, a file whose streams could not
// all be discovered stays open as far as it is (code set, *fmt kept) for callers that look at
// what is there.
MovieInputResult OpenMovieInput(const std::string& path, AVFormatContext** fmt, bool keepUnread = false);

}  // namespace QuilPlatform
