/*
 * Opens a movie's container with FFmpeg and discovers its streams, keeping the two kinds of
 * failure apart.
 */
#include "MovieInput.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace QuilPlatform {

MovieInputResult OpenMovieInput(const std::string& path, AVFormatContext** fmt, bool keepUnread) {
    MovieInputResult result;
    *fmt = nullptr;
    result.code = avformat_open_input(fmt, path.c_str(), nullptr, nullptr);
    if (result.code < 0) {
        *fmt = nullptr;
        return result;
    }
    result.opened = true;
    const int rc = avformat_find_stream_info(*fmt, nullptr);
    if (rc < 0) {
        result.code = rc;
        // `opened` stays true after this close, so a caller can tell unreadable streams from an
        // unreadable container.
        if (!keepUnread) avformat_close_input(fmt);
    }
    return result;
}

}  // namespace QuilPlatform
