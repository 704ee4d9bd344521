// Shared pixel buffers: one packed plane or several planes in CPU memory, owned by the buffer
// or foreign (released through a callback when the last reference goes), and pools that
// recycle the memory of equal buffers. Buffers are handed around as PixelBufferRef.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

namespace QuilPlatform {

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

struct PixelBufferPlane {
    uint8_t* base = nullptr;
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
};

class PixelBuffer {
public:
    using ReleaseCallback = std::function<void()>;

    // A packed buffer with its own memory (rows 64-byte aligned, zero-filled). Null for a
    // size <= 0, a format without a packed layout (PixelFormat.h) or when memory runs out.
    static PixelBufferRef create(int width, int height, uint32_t format);
    // A packed buffer over foreign memory; `release` (may be empty) runs once when the buffer
    // is destroyed. Null (and `release` run at once) for a null base, a size <= 0 or rows
    // shorter than the format needs.
    static PixelBufferRef createWithBytes(int width, int height, uint32_t format, uint8_t* base, size_t bytesPerRow,
                                          ReleaseCallback release);
    // A planar buffer over foreign planes (at least one); `release` as above.
    static PixelBufferRef createWithPlanarBytes(int width, int height, uint32_t format, std::vector<PixelBufferPlane> planes,
                                                ReleaseCallback release);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormatType() const { return format_; }
    bool isPlanar() const { return planar_; }
    // 0 for a packed buffer.
    size_t planeCount() const { return planar_ ? planes_.size() : 0; }
    // Plane 0 for a packed buffer; null/0 for a plane index out of range.
    uint8_t* baseAddressOfPlane(size_t plane) const;
    int widthOfPlane(size_t plane) const;
    int heightOfPlane(size_t plane) const;
    size_t bytesPerRowOfPlane(size_t plane) const;
    uint8_t* baseAddress() const { return planes_[0].base; }
    size_t bytesPerRow() const { return planes_[0].bytesPerRow; }

    // Access brackets. Memory is always CPU memory; the count documents and checks use.
    void lock() { locks_.fetch_add(1, std::memory_order_relaxed); }
    void unlock() { locks_.fetch_sub(1, std::memory_order_relaxed); }
    int lockCount() const { return locks_.load(std::memory_order_relaxed); }

    // A packed buffer of the same size and format with its own copy of the pixels; null for a
    // planar buffer or when memory runs out.
    PixelBufferRef deepCopy() const;
    // OpenCV header over plane 0 of a packed buffer (no copy): CV_8UC(bytes per pixel), or
    // CV_8UC2 for the 4:2:2 formats; empty for formats without a packed element size.
    cv::Mat mat() const;

private:
    PixelBuffer() = default;
    int width_ = 0;
    int height_ = 0;
    uint32_t format_ = 0;
    bool planar_ = false;
    std::vector<PixelBufferPlane> planes_;
    ReleaseCallback release_;
    std::atomic<int> locks_{0};
    friend class PixelBufferPool;
};

// Recycles the memory of buffers of one size and format. Buffers may outlive the pool.
class PixelBufferPool {
public:
    // Null for a size or format that PixelBuffer::create refuses.
    static std::shared_ptr<PixelBufferPool> create(int width, int height, uint32_t format, size_t maxFree = 8);
    ~PixelBufferPool();
    // A buffer from the free list or newly allocated (contents unspecified); null when memory runs out.
    PixelBufferRef createPixelBuffer();
    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormatType() const { return format_; }
    size_t allocatedCount() const;

private:
    struct Shared;
    PixelBufferPool() = default;
    int width_ = 0;
    int height_ = 0;
    uint32_t format_ = 0;
    size_t bytesPerRow_ = 0;
    std::shared_ptr<Shared> shared_;
};

}  // namespace QuilPlatform
