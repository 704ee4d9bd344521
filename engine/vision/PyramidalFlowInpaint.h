// Fills the untrusted vectors of dense flow fields with a smooth continuation of the trusted
// ones. Each vector is premultiplied by its confidence weight (mask / 255); weights and
// weighted components are reduced to a pyramid with a 3 x 3 binomial filter; from the coarsest
// level to the finest, a fine value is replaced by the coarser level's where the fine weight
// is below acceptance x the coarse weight; the result is divided by the repaired weight.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/GlobalLock.h"
#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

inline constexpr int32_t kMaxFlowInpaintLevels = 11;
// Smallest field: fewer rows or columns are refused.
inline constexpr int32_t kMinFlowInpaintRows = 3;
inline constexpr int32_t kMinFlowInpaintCols = 2;

// The working memory of the repair: a bump allocator over blocks, safe for several threads at
// once (spin-locked). Memory handed out stays valid until Clear or destruction; Clear keeps the
// blocks for reuse.
class CFlowInpaintArena {
public:
    static constexpr size_t kAlignment = 64;
    static constexpr size_t kMinBlockSize = 2097152;

    CFlowInpaintArena() = default;
    ~CFlowInpaintArena();
    CFlowInpaintArena(const CFlowInpaintArena&) = delete;
    CFlowInpaintArena& operator=(const CFlowInpaintArena&) = delete;

    // New blocks hold at least max(bytes, 2 MiB).
    void SetBlockSize(size_t bytes);
    // bytes of memory aligned to 64, or null when no memory can be had.
    void* Allocate(size_t bytes) noexcept;
    void Clear() noexcept;
    size_t BytesInUse() const;
    size_t Capacity() const;

private:
    struct Block {
        uint8_t* data;
        size_t size;
        size_t used;
    };
    mutable Tessary::CSpinWord lock_;
    std::vector<Block> blocks_;
    size_t current_ = 0;
    size_t blockSize_ = kMinBlockSize;
};

// The number of pyramid levels of a field: min(h + 2, 11), with h the number of times rows
// and cols can be halved (integer division) from a size whose both sides are at least 8.
int32_t PyramidalFlowInpaintLevels(int32_t rows, int32_t cols);

// Repairs count fields one after another.
//   outFlows[i]     receives the repaired field (CV_32FC2, input size); may be inFlows[i]
//   outMasks        null, or per field null or a matrix that receives the repaired weight x 255
//                   (CV_8UC1)
//   inFlows[i]      CV_32FC2, at least 3 rows and 2 columns
//   inMasks[i]      CV_8UC1 of the field's size; 255 trusted, 0 a hole, values between partial
//   repairMode      0: the coarser level up-sampled with cv::pyrUp; otherwise interpolated
//   erosionFactor   k = (int)(cols x factor / 640); k >= 2 keeps a weight only where it and its
//                   k x k mean both exceed 0.79
//   acceptance      a coarse value replaces a fine one where fine weight < acceptance x coarse
//   pool            non-null: the steps run on the level-1 pool, whatever pool is passed;
//                   null: everything on the calling thread. Results are the same either way.
//   storageHolder   null: working memory for this call only; otherwise the held arena is used
//                   (made there on first use, owned by the caller, released with
//                   ReleaseFlowInpaintArena) and cleared at the end.
// count <= 0 does nothing. Throws IException: 0x80004003 for null arrays or elements;
// 0x80070057 "Flow must CV_32FC2", "FlowMask must CV_8UC1", "FlowMask must same size", "Flow
// too small"; 0x8007000E when memory runs out; a failed step with its status and
// "Perform PyramidalFlowInpaint::<step>". Fields before a refused one are already repaired.
void PyramidalFlowInpaint(cv::Mat* const* outFlows, cv::Mat* const* outMasks, const cv::Mat* const* inFlows,
                          const cv::Mat* const* inMasks, int32_t count, int32_t repairMode, float erosionFactor,
                          float acceptance, Tessary::IThreadPool* pool, CFlowInpaintArena** storageHolder);

// Deletes a held arena and sets the holder to null.
void ReleaseFlowInpaintArena(CFlowInpaintArena** storageHolder);

}  // namespace Orvane::Quillane
