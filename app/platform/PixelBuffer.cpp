/*
 * Holds pixel memory behind reference-counted buffers that run a release callback when they go.
 * The creators check their input and end in a buffer that owns that callback; create and the pool
 * allocate aligned blocks and pass them through createWithBytes. A pool's blocks return to its
 * free list through the callback, and the state they share outlives the pool while buffers are
 * still out.
 */
#include "PixelBuffer.h"

#include <cstdlib>
#include <cstring>

#include "PixelFormat.h"

namespace QuilPlatform {

namespace {

constexpr size_t kAlign = 64;

// Rounds a row up to a multiple of 64 bytes, so a row of 400 bytes takes 448. Code that walks the
// rows must therefore step by bytesPerRow, not by the width.
size_t AlignedRowBytes(uint32_t format, int width) { return (RowBytes(format, width) + kAlign - 1) / kAlign * kAlign; }

uint8_t* AllocateBlock(size_t bytes) {
    if (bytes == 0) return nullptr;
    // std::aligned_alloc wants a size that is a multiple of the alignment.
    const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
    return static_cast<uint8_t*>(std::aligned_alloc(kAlign, rounded));
}

bool SizeOk(int width, int height) { return width > 0 && height > 0 && width <= 65536 && height <= 65536; }

}  // namespace

PixelBuffer::~PixelBuffer() {
    if (release_) release_();
}

PixelBufferRef PixelBuffer::create(int width, int height, uint32_t format) {
    if (!SizeOk(width, height) || BytesPerPixel(format) == 0) return nullptr;
    const size_t bpr = AlignedRowBytes(format, width);
    // The product is formed in size_t because the largest sizes allowed exceed what an int holds.
    uint8_t* block = AllocateBlock(bpr * size_t(height));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, bpr * size_t(height));
    // From here the callback owns the block, and createWithBytes runs it even when it refuses, so
    // the block must not be freed here as well.
    return createWithBytes(width, height, format, block, bpr, [block] { std::free(block); });
}

PixelBufferRef PixelBuffer::createWithBytes(int width, int height, uint32_t format, uint8_t* base, size_t bytesPerRow,
                                            ReleaseCallback release) {
    if (base == nullptr || !SizeOk(width, height) || BytesPerPixel(format) == 0 || bytesPerRow < RowBytes(format, width)) {
        // The memory is handed over with the call whether or not it succeeds: the caller learns of
        // the refusal by the null result and must not release again.
        if (release) release();
        return nullptr;
    }
    PixelBufferRef buffer(new PixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    buffer->planes_.push_back({base, width, height, bytesPerRow});
    buffer->release_ = std::move(release);
    return buffer;
}

PixelBufferRef PixelBuffer::createWithPlanarBytes(int width, int height, uint32_t format, std::vector<PixelBufferPlane> planes,
                                                  ReleaseCallback release) {
    bool ok = SizeOk(width, height) && !planes.empty();
    // Each plane is checked by its own width, as chroma planes may be smaller than the picture.
    for (const PixelBufferPlane& p : planes) ok = ok && p.base != nullptr && p.width > 0 && p.height > 0 && p.bytesPerRow >= size_t(p.width);
    if (!ok) {
        if (release) release();
        return nullptr;
    }
    PixelBufferRef buffer(new PixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    buffer->planar_ = true;
    buffer->planes_ = std::move(planes);
    buffer->release_ = std::move(release);
    return buffer;
}

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].base : nullptr; }
int PixelBuffer::widthOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].width : 0; }
int PixelBuffer::heightOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].height : 0; }
size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const { return plane < planes_.size() ? planes_[plane].bytesPerRow : 0; }

PixelBufferRef PixelBuffer::deepCopy() const {
    // Planar buffers are not copied; callers get null, as they do when the allocation fails.
    if (planar_) return nullptr;
    PixelBufferRef copy = create(width_, height_, format_);
    if (!copy) return nullptr;
    const size_t row = RowBytes(format_, width_);
    for (int y = 0; y < height_; ++y) {
        // Goes row by row because the source may have another stride than the new buffer, whose
        // rows are padded to 64 bytes. Only the pixel bytes are copied, not the padding.
        std::memcpy(copy->baseAddress() + size_t(y) * copy->bytesPerRow(), baseAddress() + size_t(y) * bytesPerRow(), row);
    }
    return copy;
}

cv::Mat PixelBuffer::mat() const {
    if (planar_) return {};
    if (format_ == PixelFormat::UYVY422 || format_ == PixelFormat::YUYV422) {
        // The Mat is a view of the buffer's memory without a copy, so the buffer must outlive it.
        return cv::Mat(height_, width_, CV_8UC2, baseAddress(), bytesPerRow());
    }
    const int bpp = BytesPerPixel(format_);
    // Formats above four bytes a pixel have no 8-bit Mat of matching channels here and give an
    // empty one.
    if (bpp < 1 || bpp > 4) return {};
    return cv::Mat(height_, width_, CV_8UC(bpp), baseAddress(), bytesPerRow());
}

struct PixelBufferPool::Shared {
    std::mutex mutex;
    std::vector<uint8_t*> free;
    size_t maxFree = 8;
    size_t allocated = 0;
    bool poolAlive = true;

    ~Shared() {
        // The std:: is needed: inside this struct plain free names the vector.
        for (uint8_t* p : free) std::free(p);
    }
};

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height, uint32_t format, size_t maxFree) {
    if (!SizeOk(width, height) || BytesPerPixel(format) == 0) return nullptr;
    std::shared_ptr<PixelBufferPool> pool(new PixelBufferPool());
    pool->width_ = width;
    pool->height_ = height;
    pool->format_ = format;
    pool->bytesPerRow_ = AlignedRowBytes(format, width);
    pool->shared_ = std::make_shared<Shared>();
    pool->shared_->maxFree = maxFree;
    return pool;
}

PixelBufferPool::~PixelBufferPool() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Buffers still out see this flag when they are released and free their blocks instead of
    // listing them.
    shared_->poolAlive = false;
    for (uint8_t* p : shared_->free) std::free(p);
    shared_->free.clear();
}

PixelBufferRef PixelBufferPool::createPixelBuffer() {
    uint8_t* block = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->free.empty()) {
            // The most recently returned block is used first. It is not cleared, so a recycled
            // buffer still holds its former pixels, unlike one from PixelBuffer::create.
            block = shared_->free.back();
            shared_->free.pop_back();
        }
    }
    if (block == nullptr) {
        block = AllocateBlock(bytesPerRow_ * size_t(height_));
        if (block == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->allocated;
    }
    std::shared_ptr<Shared> shared = shared_;
    // The callback holds the shared state, not the pool, so a buffer may be released after the
    // pool is gone.
    return PixelBuffer::createWithBytes(width_, height_, format_, block, bytesPerRow_, [shared, block] {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // maxFree bounds only the idle blocks: with 8, ten buffers can be out at once, and when
        // all return to an empty list, eight are kept and two freed.
        if (shared->poolAlive && shared->free.size() < shared->maxFree) {
            shared->free.push_back(block);
        } else {
            std::free(block);
        }
    });
}

size_t PixelBufferPool::allocatedCount() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Counts the blocks ever allocated; reuse does not raise it and freeing does not lower it.
    return shared_->allocated;
}

}  // namespace QuilPlatform
