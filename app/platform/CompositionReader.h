// Reading a composition's video frame by frame through its custom compositor: the frames at
// the frame duration over a time range, in order, each made by the compositor from the
// covering instruction and its required tracks' frames (each at its own size, 32-bit ARGB).
//
// The reader makes its compositor, hands it the composition's render size and a render
// context before the first request, and keeps up to maxRequestsInFlight requests at the
// compositor so that decoding the next frames overlaps rendering. seek restarts at another
// time; cancelReading (and the destructor) cancels every pending request and waits until
// each one has finished. A player or an exporter pulls with copyNextFrame.
#pragma once

#include <memory>
#include <string>

#include "Composition.h"

namespace QuilPlatform {

struct ComposedFrame {
    enum class Status { Frame, Error, Cancelled, End };
    Status status = Status::End;
    MediaTime time;
    PixelBufferRef buffer;  // Status::Frame
    std::string error;      // Status::Error
};

class CompositionReader {
public:
    // Null (with *error) without a video composition, a positive frame duration or a
    // compositor factory.
    static std::shared_ptr<CompositionReader> create(std::shared_ptr<const Composition> composition,
                                                     std::shared_ptr<const VideoComposition> videoComposition,
                                                     std::string* error = nullptr);
    ~CompositionReader();
    CompositionReader(const CompositionReader&) = delete;
    CompositionReader& operator=(const CompositionReader&) = delete;

    // Before startReading: the frames read (default: the whole composition) and how many
    // requests may be at the compositor at once (default 3, at least 1).
    void setTimeRange(MediaTimeRange range);
    void setMaxRequestsInFlight(int count);

    // Makes the compositor and the render context and starts requesting frames; false
    // (with error()) when the compositor or the context cannot be made.
    bool startReading();
    // The next frame in time order; waits for it. End after the last frame (and after a
    // cancel, once the cancelled frames were delivered as Cancelled).
    ComposedFrame copyNextFrame();
    // Drops every pending frame and continues with the frame that covers `time`.
    void seek(MediaTime time);
    // Cancels every pending request and waits until each one has finished.
    void cancelReading();

    VideoCompositorRef compositor() const;
    RenderContextRef renderContext() const;
    std::string error() const;
    // The frame times of the range: start + k x frame duration, below its end.
    int64_t frameCount() const;

    struct State;

private:
    CompositionReader() = default;
    std::shared_ptr<State> s_;
};

}  // namespace QuilPlatform
