/*
 * Holds the newest stabilising stream and renders frames from it while the analysis may replace
 * it. setDataStream swaps a stream in, renderImage takes its own reference and works from that one
 * throughout, and close drops the stream and refuses later ones. The stream with its closed flag
 * and the frame size have separate mutexes, so neither waits for the other.
 */
#include "bridge/QuilDeshakeObj.h"

#include <cstring>
#include <utility>

#include "bridge/QuilStreamView.h"
#include "platform/PixelFormat.h"

using QuilPlatform::PixelFormat::ARGB32;
using QuilPlatform::PixelFormat::ARGB64;
using QuilPlatform::PixelFormat::BGR24;
using QuilPlatform::PixelFormat::BGRA32;
using QuilPlatform::PixelFormat::Grey16;
using QuilPlatform::PixelFormat::Grey8;

// A result of 0 means that there is no engine layout, and renderImage turns it into
// QUILLANE_E_UNSUPPORTED.
int32_t QuilEngineFormat(uint32_t platformFormat) {
    switch (platformFormat) {
    case BGRA32:
        return QuillaneFormat_BGRX_8;
    case BGR24:
        return QuillaneFormat_BGR_8;
    case ARGB32:
        return QuillaneFormat_ARGB_8;
    case ARGB64:
        return QuillaneFormat_ARGB_16;
    case Grey8:
        return QuillaneFormat_Gray_8;
    case Grey16:
        return QuillaneFormat_Gray_16;
    default:  // 24-bit R,G,B among them: the engine has no such layout
        return 0;
    }
}

int32_t QuilEngineFieldCode(uint64_t fieldOrder) {
    switch (fieldOrder) {
    case 1:
        return FLD_Weaved | 1;
    case 2:
        return FLD_Weaved | 2;
    default:
        return 0;
    }
}

std::shared_ptr<Quil40DeshakeObjInternal> Quil40DeshakeObjInternal::createQuilDeshake() {
    return std::shared_ptr<Quil40DeshakeObjInternal>(new Quil40DeshakeObjInternal());
}

void Quil40DeshakeObjInternal::setDataStream(QuilDataStream stream) {
    QuilDataStream previous;
    {
        std::lock_guard lock(streamMutex_);
        // A stream that arrives after close is dropped, and released with the parameter.
        if (closed_) return;
        previous = std::exchange(stream_, std::move(stream));
        // Set after the swap and not cleared by close, so a true flag alone does not prove that a
        // stream is present; renderImage tests the stream itself.
        ready_.store(true);
    }
    // `previous` is released here, outside the lock: its deleter may free a large block.
}

QuilDataStream Quil40DeshakeObjInternal::dataStream() const {
    std::lock_guard lock(streamMutex_);
    return stream_;
}

void Quil40DeshakeObjInternal::close() {
    // Declared before the lock so that it is destroyed after it: the handle is let go with the
    // mutex already released. A render still holding a reference keeps the memory until it
    // returns.
    QuilDataStream previous;
    std::lock_guard lock(streamMutex_);
    closed_ = true;
    previous = std::exchange(stream_, QuilDataStream{});
}

bool Quil40DeshakeObjInternal::isClosed() const {
    std::lock_guard lock(streamMutex_);
    return closed_;
}

QuilFrameSize Quil40DeshakeObjInternal::frameSize() const {
    std::lock_guard lock(frameSizeMutex_);
    return frameSize_;
}

void Quil40DeshakeObjInternal::setFrameSize(QuilFrameSize size) {
    std::lock_guard lock(frameSizeMutex_);
    frameSize_ = size;
}

int32_t Quil40DeshakeObjInternal::renderImage(int32_t srcWidth, int32_t srcHeight, float srcPAR, int64_t frame,
                                              uint32_t formatType, uint64_t fieldType, int32_t srcBytesPerRow,
                                              const void* srcData, int32_t dstWidth, int32_t dstHeight, float dstPAR,
                                              int32_t dstBytesPerRow, void* dstData) const {
    // The reference keeps the stream alive until this render returns, whatever the analysis
    // hands over meanwhile.
    const QuilDataStream held = dataStream();
    if (!held) return QUILLANE_E_POINTER;
    const QuilStreamView view(held.stream.get(), held.bufferSize);
    T_QuillaneStreamMediaInfo info;
    // The engine call below gets the stream pointer without a buffer size, so damaged streams have
    // to be turned away here.
    if (!view.valid() || !view.readMediaInfo(&info)) return QUILLANE_E_BADSTREAM;

    const int32_t format = QuilEngineFormat(formatType);
    if (format == 0) return QUILLANE_E_UNSUPPORTED;
    T_StreamRenderParam param;
    std::memset(&param, 0, sizeof param);
    param.Field = QuilEngineFieldCode(fieldType);
    param.Src.Width = srcWidth;
    param.Src.Height = srcHeight;
    param.Src.PixelAspect = srcPAR;
    // The target gets the same format code below, so the destination buffer must have the source's
    // pixel layout.
    param.Src.Format = format;
    param.Src.Plane[0].Pitch = srcBytesPerRow;
    param.Src.Plane[0].Data = const_cast<void*>(srcData);
    param.Tar.Width = dstWidth;
    param.Tar.Height = dstHeight;
    param.Tar.PixelAspect = dstPAR;
    param.Tar.Format = format;
    param.Tar.Plane[0].Pitch = dstBytesPerRow;
    param.Tar.Plane[0].Data = dstData;
    // Loaded once, so the null test and the call see the same pointer even if render_ changes in
    // between; null selects the engine's own renderer.
    const RenderFunction render = render_.load();
    return (render != nullptr ? render : &QuillaneStreamRenderFrame)(held.stream.get(), frame, &param);
}

std::shared_ptr<QuilDeshakeObj> QuilDeshakeObj::createQuilDeshake() {
    std::shared_ptr<QuilDeshakeObj> object(new QuilDeshakeObj());
    object->internal_ = Quil40DeshakeObjInternal::createQuilDeshake();
    return object;
}
