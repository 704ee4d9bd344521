// The deshake object of a clip: the render object that turns an unprocessed frame into the
// stabilised frame through the engine's stream renderer, and the facade that clips, the
// compositor and the panes hold.
//
// Ownership and threads. The analysis hands a stream over as a QuilDataStream: shared
// ownership of the stream memory (whose deleter frees it the way it was allocated) plus the
// size of that memory. The render object keeps its own reference, and every render takes
// another one for the whole call, so a stream that the analysis replaces (or closes) while a
// frame renders is released only after that render returned. A handed-over stream is never
// written again: to change a stream, build a new one and hand it over. Every property is
// atomic (the frame size's two sides together); the analysis sets them on its queue while
// compositors render on theirs.
//
// A stream is rendered only when it passes QuilStreamView's checks (inside its buffer,
// 1..999 items, every item inside the stream) and its media info is exactly 36 bytes; a
// damaged stream renders nothing and leaves the target untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Quillane.h"

// One engine data stream in shared ownership: `stream` points at `bufferSize` bytes that stay
// valid (and unchanged) for as long as any reference exists.
struct QuilDataStream {
    std::shared_ptr<const T_QuillaneDataStream> stream;
    uint64_t bufferSize = 0;

    explicit operator bool() const { return stream != nullptr; }
};

// Source frame size of a deshake object.
struct QuilFrameSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const QuilFrameSize&, const QuilFrameSize&) = default;
};

// The engine pixel format (QuillaneFormat) of a platform pixel format: "BGRA" 1, "24BG" 2,
// 32 (ARGB) 3, "b64a" 11, "L008" 17, "b16g" 18; 0 for any other code, 24 (R,G,B) among
// them, since the engine has no 3-byte R,G,B layout (its 3-byte codes are B,G,R and V,U,Y).
int32_t QuilEngineFormat(uint32_t platformFormat);
// The engine field code of a field order: 0 progressive -> 0, 1 top first -> FLD_Weaved | 1,
// 2 bottom first -> FLD_Weaved | 2; any other value -> 0.
int32_t QuilEngineFieldCode(uint64_t fieldOrder);

class Quil40DeshakeObjInternal {
public:
    // The engine's render call; replaceable per object (diagnostics and tests).
    using RenderFunction = int32_t (*)(const T_QuillaneDataStream*, int64_t, const T_StreamRenderParam*);

    // A new render object: no stream, ready false, bypass true, field 0, spacings 1.0,
    // frame size zero, start, end and max frame 0, frame rate 0.
    static std::shared_ptr<Quil40DeshakeObjInternal> createQuilDeshake();
    Quil40DeshakeObjInternal(const Quil40DeshakeObjInternal&) = delete;
    Quil40DeshakeObjInternal& operator=(const Quil40DeshakeObjInternal&) = delete;

    // Keeps a reference to the stream (an empty one clears it) and sets ready. Does nothing
    // once the object is closed.
    void setDataStream(QuilDataStream stream);
    // The stream currently held (empty when none or closed).
    QuilDataStream dataStream() const;
    // Drops the stream; later hand-overs and renders do nothing. A render that is running
    // finishes with the reference it took.
    void close();
    bool isClosed() const;

    bool ready() const { return ready_.load(); }
    void setReady(bool v) { ready_.store(v); }
    bool bypass() const { return bypass_.load(); }
    void setBypass(bool v) { bypass_.store(v); }
    // 0 progressive, 1 top field first, 2 bottom field first.
    uint64_t field() const { return field_.load(); }
    void setField(uint64_t v) { field_.store(v); }
    int64_t startFrame() const { return startFrame_.load(); }
    void setStartFrame(int64_t v) { startFrame_.store(v); }
    int64_t endFrame() const { return endFrame_.load(); }
    void setEndFrame(int64_t v) { endFrame_.store(v); }
    // Highest frame index the stream renders.
    int64_t maxFrames() const { return maxFrames_.load(); }
    void setMaxFrames(int64_t v) { maxFrames_.store(v); }
    double frameRate() const { return frameRate_.load(); }
    void setFrameRate(double v) { frameRate_.store(v); }
    QuilFrameSize frameSize() const;
    void setFrameSize(QuilFrameSize size);
    double horizSpacing() const { return horizSpacing_.load(); }
    void setHorizSpacing(double v) { horizSpacing_.store(v); }
    double verticalSpacing() const { return verticalSpacing_.load(); }
    void setVerticalSpacing(double v) { verticalSpacing_.store(v); }
    // horizSpacing / verticalSpacing.
    double pixelAspectRatio() const { return horizSpacing() / verticalSpacing(); }

    // Renders frame `frame` of the held stream from the source into the target (both of the
    // same platform pixel format, plane 0 only). Nothing happens (and the target stays as it
    // was) when the object is closed, holds no stream, the stream is damaged or lacks a
    // 36-byte media info, or the pixel format has no engine format. Returns the engine's
    // status when it was called, else QUILLANE_E_BADSTREAM (damaged stream),
    // QUILLANE_E_POINTER (no stream, closed) or QUILLANE_E_UNSUPPORTED (pixel format);
    // callers that only want the picture may ignore it.
    int32_t renderImage(int32_t srcWidth, int32_t srcHeight, float srcPAR, int64_t frame, uint32_t formatType,
                        uint64_t fieldType, int32_t srcBytesPerRow, const void* srcData, int32_t dstWidth,
                        int32_t dstHeight, float dstPAR, int32_t dstBytesPerRow, void* dstData) const;

    void setRenderFunction(RenderFunction function) { render_.store(function); }

private:
    Quil40DeshakeObjInternal() = default;

    mutable std::mutex streamMutex_;
    QuilDataStream stream_;
    bool closed_ = false;

    std::atomic<bool> ready_{false};
    std::atomic<bool> bypass_{true};
    std::atomic<uint64_t> field_{0};
    std::atomic<int64_t> startFrame_{0};
    std::atomic<int64_t> endFrame_{0};
    std::atomic<int64_t> maxFrames_{0};
    std::atomic<double> frameRate_{0};
    mutable std::mutex frameSizeMutex_;  // the two sides change together
    QuilFrameSize frameSize_;
    std::atomic<double> horizSpacing_{1.0};
    std::atomic<double> verticalSpacing_{1.0};
    std::atomic<RenderFunction> render_{nullptr};
};

// The facade a clip owns: the render object plus the display mode of preview and export.
class QuilDeshakeObj {
public:
    // 0 the stabilised frame in full, 1 left/right comparison (left half unprocessed),
    // 2 top/bottom comparison (top half unprocessed).
    enum DisplayMode : int64_t { DisplayFull = 0, DisplayHorizontalSplit = 1, DisplayVerticalSplit = 2 };

    // A new facade with a new render object and display mode 0.
    static std::shared_ptr<QuilDeshakeObj> createQuilDeshake();
    QuilDeshakeObj(const QuilDeshakeObj&) = delete;
    QuilDeshakeObj& operator=(const QuilDeshakeObj&) = delete;

    const std::shared_ptr<Quil40DeshakeObjInternal>& internalDeShake() const { return internal_; }

    int64_t displayMode() const { return displayMode_.load(); }
    void setDisplayMode(int64_t mode) { displayMode_.store(mode); }

    void setDataStream(QuilDataStream stream) { internal_->setDataStream(std::move(stream)); }
    bool ready() const { return internal_->ready(); }
    void setReady(bool v) { internal_->setReady(v); }
    bool bypass() const { return internal_->bypass(); }
    void setBypass(bool v) { internal_->setBypass(v); }
    uint64_t field() const { return internal_->field(); }
    void setField(uint64_t v) { internal_->setField(v); }
    int64_t startFrame() const { return internal_->startFrame(); }
    void setStartFrame(int64_t v) { internal_->setStartFrame(v); }
    int64_t endFrame() const { return internal_->endFrame(); }
    void setEndFrame(int64_t v) { internal_->setEndFrame(v); }
    int64_t maxFrames() const { return internal_->maxFrames(); }
    void setMaxFrames(int64_t v) { internal_->setMaxFrames(v); }
    double frameRate() const { return internal_->frameRate(); }
    void setFrameRate(double v) { internal_->setFrameRate(v); }
    QuilFrameSize frameSize() const { return internal_->frameSize(); }
    void setFrameSize(QuilFrameSize v) { internal_->setFrameSize(v); }
    double horizSpacing() const { return internal_->horizSpacing(); }
    void setHorizSpacing(double v) { internal_->setHorizSpacing(v); }
    double verticalSpacing() const { return internal_->verticalSpacing(); }
    void setVerticalSpacing(double v) { internal_->setVerticalSpacing(v); }
    double pixelAspectRatio() const { return internal_->pixelAspectRatio(); }
    void close() { internal_->close(); }
    int32_t renderImage(int32_t srcWidth, int32_t srcHeight, float srcPAR, int64_t frame, uint32_t formatType,
                        uint64_t fieldType, int32_t srcBytesPerRow, const void* srcData, int32_t dstWidth,
                        int32_t dstHeight, float dstPAR, int32_t dstBytesPerRow, void* dstData) const {
        return internal_->renderImage(srcWidth, srcHeight, srcPAR, frame, formatType, fieldType, srcBytesPerRow,
                                      srcData, dstWidth, dstHeight, dstPAR, dstBytesPerRow, dstData);
    }

private:
    QuilDeshakeObj() = default;
    std::shared_ptr<Quil40DeshakeObjInternal> internal_;
    std::atomic<int64_t> displayMode_{0};
};
