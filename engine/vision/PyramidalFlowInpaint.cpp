/*
 * Repairs flow fields by letting trusted vectors spread into holes through a weight pyramid. For
 * each field the entry point checks the inputs, sizes the arena and runs one CFieldRepair, which
 * builds the weights, multiplies the flow by them, reduces all three planes, repairs from the
 * coarsest level to the finest and divides the weight out again. The working planes are matrix
 * headers over arena memory, so they stay valid only until the arena is cleared, which happens
 * after each field and when the call ends. A pool changes who runs the bands and planes, while the
 * steps themselves follow one another in a fixed order.
 */
#include "vision/PyramidalFlowInpaint.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <new>

#include "media/ParallelCv.h"
#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

// ---------------------------------------------------------------------------------------
// Arena

CFlowInpaintArena::~CFlowInpaintArena() {
    // The blocks come from the aligned operator new, so they must be freed by the aligned operator
    // delete with the same alignment.
    for (Block& b : blocks_) ::operator delete(b.data, std::align_val_t(kAlignment));
}

// Affects blocks made from now on; blocks already held keep their size and are still used first.
void CFlowInpaintArena::SetBlockSize(size_t bytes) {
    std::lock_guard<CSpinWord> hold(lock_);
    blockSize_ = std::max(bytes, kMinBlockSize);
}

// Bumps a pointer in the current block and moves on when the request does not fit, adding a block
// once all are exhausted. A block passed over is not looked at again before Clear, so its unused
// tail stays idle until then. The memory is not initialised.
void* CFlowInpaintArena::Allocate(size_t bytes) noexcept {
    // Without this test the rounding below could wrap around and hand out far too little memory.
    if (bytes > SIZE_MAX - kAlignment) return nullptr;
    // Rounds up to a multiple of 64, so the next pointer in the block is aligned as well: 100
    // bytes take 128. A request for 0 bytes still takes 64 and gets an address of its own.
    const size_t need = std::max<size_t>((bytes + kAlignment - 1) & ~(kAlignment - 1), kAlignment);
    std::lock_guard<CSpinWord> hold(lock_);
    for (; current_ < blocks_.size(); ++current_) {
        Block& b = blocks_[current_];
        if (b.size - b.used >= need) {
            void* p = b.data + b.used;
            b.used += need;
            return p;
        }
    }
    const size_t size = std::max(need, blockSize_);
    try {
        // Growing the vector before the block is allocated means that push_back below cannot
        // throw; otherwise a failure there would leak the block and end the program, as this
        // method is noexcept.
        blocks_.reserve(blocks_.size() + 1);
    } catch (...) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(::operator new(size, std::align_val_t(kAlignment), std::nothrow));
    if (!data) return nullptr;
    blocks_.push_back({data, size, need});
    current_ = blocks_.size() - 1;
    return data;
}

// Rewinds all blocks without freeing them, so every pointer handed out before may be given out
// again. No plane of an earlier field may be used after this.
void CFlowInpaintArena::Clear() noexcept {
    std::lock_guard<CSpinWord> hold(lock_);
    for (Block& b : blocks_) b.used = 0;
    current_ = 0;
}

// Counts the rounded sizes, so a single 100-byte request shows as 128.
size_t CFlowInpaintArena::BytesInUse() const {
    std::lock_guard<CSpinWord> hold(lock_);
    size_t n = 0;
    for (const Block& b : blocks_) n += b.used;
    return n;
}

size_t CFlowInpaintArena::Capacity() const {
    std::lock_guard<CSpinWord> hold(lock_);
    size_t n = 0;
    for (const Block& b : blocks_) n += b.size;
    return n;
}

void ReleaseFlowInpaintArena(CFlowInpaintArena** storageHolder) {
    if (!storageHolder) return;
    // Deleting null does nothing, so a holder that was never filled, or was already released, may
    // be passed.
    delete *storageHolder;
    *storageHolder = nullptr;
}

// For 360 x 640 the rows go 360, 180, 90, 45, 22, 11, 5, which is six halvings and gives 8 levels.
// A field too small to be halved still gets 2, so at least one repair step runs. The reduction
// rounds sizes up while this count rounds down, so each level that is reduced further keeps at
// least two columns, which PyrDown3x3 needs.
int32_t PyramidalFlowInpaintLevels(int32_t rows, int32_t cols) {
    int32_t h = 0;
    while (rows >= 8 && cols >= 8) {
        rows /= 2;
        cols /= 2;
        ++h;
    }
    return std::min(h + 2, kMaxFlowInpaintLevels);
}

namespace {

// Pixels per band for the three banded steps; PerformBands turns them into rows, so 6000 pixels at
// 640 columns make bands of 9 rows.
constexpr int32_t kPremulBandElements = 6000;
constexpr int32_t kRepairBandElements = 2000;
constexpr int32_t kUnPremulBandElements = 7000;
constexpr float kInvWeight = static_cast<float>(1.0 / 255.0);
// Applies to the smaller of a pixel's weight and its neighbourhood mean, both in the range 0 to 1.
constexpr float kErosionThreshold = 0.79f;
// At or below this weight a pixel counts as still empty, and no division is made.
constexpr float kMinWeight = 1e-9f;

// A float plane laid over arena memory (the arena owns it).
cv::Mat CreatePlane(CFlowInpaintArena& arena, int32_t rows, int32_t cols, const char* function) {
    // Widening before multiplying keeps the byte count of a large field from overflowing 32 bits.
    const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(float);
    void* data = arena.Allocate(bytes);
    if (!data) {
        const SourceLocation where{__FILE__, __LINE__, function};
        throw CreateException(E_OUTOFMEMORY, &where, "CreateMat");
    }
    // The header has no reference count, so destroying it never frees arena memory. OpenCV
    // functions that write into it keep this buffer as long as the size and type they produce
    // match.
    return cv::Mat(rows, cols, CV_32F, data, static_cast<size_t>(cols) * sizeof(float));
}

// Runs fn(rowBegin, rowEnd) over the rows of a plane in bands of max(1, elements / cols) rows.
template <class Fn>
void PerformBands(IThreadPool* pool, int32_t rows, int32_t cols, int32_t elements, const char* jobName,
                  const SourceLocation& where, Fn&& fn) {
    // Fields wider than the element count get bands of one row, and the inner maximum guards the
    // division against zero columns.
    const int32_t height = std::max(1, elements / std::max(1, cols));
    const int32_t bands = BandsPerElement(rows, height);
    PerformItems(pool, bands, jobName, where, [&](int32_t item) {
        const BandItem band = GetBandItem(item, bands, height, rows);
        fn(band.rowBegin, band.rowEnd);
    });
}

// The 3 x 3 binomial reduction: target (ty, tx) centred on source (2ty, 2tx); neighbours left
// of column 0 and above row 0 repeat them; the last target column is centred on the last
// source column, and the last target row's lower neighbour is its centre row itself.
void PyrDown3x3(const cv::Mat& src, cv::Mat& dst) {
    // Needs at least two source columns, since the last target column reads column w - 2. The
    // target must be half the source size, rounded up.
    const int32_t w = src.cols;
    const int32_t tw = dst.cols;
    const int32_t th = dst.rows;
    for (int32_t ty = 0; ty < th; ++ty) {
        const int32_t rc = 2 * ty;
        const int32_t ru = rc > 0 ? rc - 1 : 0;
        // For an odd row count the last centre is the last source row, so rc + 1 would read past
        // the plane.
        const int32_t rd = ty == th - 1 ? rc : rc + 1;
        const float* rows[3] = {src.ptr<float>(ru), src.ptr<float>(rc), src.ptr<float>(rd)};
        float* out = dst.ptr<float>(ty);
        float h[3];
        for (int32_t tx = 0; tx < tw; ++tx) {
            int32_t cl, cc, cr;
            // With 5 source columns the last of 3 targets reads columns 3, 4, 4; with 4 source
            // columns the last of 2 reads 2, 3, 3.
            if (tx == tw - 1) {
                cl = w - 2;
                cc = w - 1;
                cr = w - 1;
            } else {
                cc = 2 * tx;
                cl = cc > 0 ? cc - 1 : 0;
                cr = cc + 1;
            }
            for (int k = 0; k < 3; ++k) h[k] = rows[k][cl] + 2.0f * rows[k][cc] + rows[k][cr];
            // The kernel weights 1, 2, 1 in both directions add up to 16, so a constant plane
            // keeps its value at every level.
            out[tx] = (h[0] + 2.0f * h[1] + h[2]) * 0.0625f;
        }
    }
}

// Level 0 has the field's size and each further one half of that, rounded up. Entries from levels_
// on stay empty.
struct Pyramid {
    std::array<cv::Mat, kMaxFlowInpaintLevels> level;
};

// The planes of one field: 0 W, 1 U, 2 V.
class CFieldRepair {
public:
    CFieldRepair(CFlowInpaintArena& arena, IThreadPool* pool, int32_t repairMode, float erosionFactor,
                 float acceptance)
        : arena_(arena), pool_(pool), mode_(repairMode), erosion_(erosionFactor), d_(acceptance) {}

    // The weights must exist before the flow is multiplied by them, and all three pyramids before
    // the first repair. Input and output may be the same matrix because both inputs have been read
    // completely before either output is written.
    void Run(const cv::Mat& flow, const cv::Mat& mask, cv::Mat& outFlow, cv::Mat* outMask) {
        const int32_t rows = flow.rows;
        const int32_t cols = flow.cols;
        Weights(mask, rows, cols);
        PremulFlow(flow, rows, cols);
        levels_ = PyramidalFlowInpaintLevels(rows, cols);
        BuildPyr();
        // Going from coarse to fine lets a trusted value cross a large hole: each level has
        // already been filled from the one above it when it serves as the source for the next
        // finer one.
        for (int32_t c = levels_ - 1; c >= 1; --c) Repair(c);
        UnPremulFlow(outFlow, rows, cols);
        // Writes the weight after repair, so filled holes show the confidence they took over from
        // coarser levels; 0.8 becomes 204.
        if (outMask) pyr_[0].level[0].convertTo(*outMask, CV_8U, 255.0);
    }

private:
    // Turns the mask into weights from 0 to 1 and optionally erodes them, so that vectors near
    // holes are distrusted too.
    void Weights(const cv::Mat& mask, int32_t rows, int32_t cols) {
        cv::Mat w0 = CreatePlane(arena_, rows, cols, "Upload");
        mask.convertTo(w0, CV_32F, static_cast<double>(kInvWeight));
        const float kf = static_cast<float>(cols) * erosion_ / 640.0f;
        // With 1280 columns and a factor of 2.5, k is 5. The upper bound keeps the conversion to
        // an integer in range, and a NaN fails the comparison and switches erosion off.
        const int32_t k = kf >= 2.0f ? static_cast<int32_t>(std::min(kf, 65535.0f)) : 0;
        if (k < 2) {
            pyr_[0].level[0] = w0;
            return;
        }
        cv::Mat w = CreatePlane(arena_, rows, cols, "Upload");
        if (pool_) {
            ParallelBlur(w0, w, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        } else {
            cv::blur(w0, w, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        }
        // The mean alone would give a hole some weight from its neighbours; the minimum keeps it
        // at its own 0. This is why w0 must survive the blur in a separate plane.
        cv::min(w, w0, w);
        // In a 5 x 5 window of full and zero weights, 20 full ones give 0.80 and the pixel stays,
        // while 19 give 0.76 and it becomes 0. Weights that pass keep their value and are not
        // raised to 1.
        cv::threshold(w, w, kErosionThreshold, 0.0, cv::THRESH_TOZERO);
        pyr_[0].level[0] = w;
    }

    // Weighting first means that the reductions add up weighted vectors, in which a pixel of
    // weight 0 has no share. Dividing by the equally reduced weight later yields a weighted mean.
    void PremulFlow(const cv::Mat& flow, int32_t rows, int32_t cols) {
        cv::Mat u = CreatePlane(arena_, rows, cols, "PremulFlow");
        cv::Mat v = CreatePlane(arena_, rows, cols, "PremulFlow");
        const cv::Mat& w = pyr_[0].level[0];
        PerformBands(pool_, rows, cols, kPremulBandElements, "PyramidalFlowInpaint::PremulFlow", TESSARY_HERE,
                     [&](int32_t y0, int32_t y1) {
                         for (int32_t y = y0; y < y1; ++y) {
                             const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
                             const float* wr = w.ptr<float>(y);
                             float* ur = u.ptr<float>(y);
                             float* vr = v.ptr<float>(y);
                             for (int32_t x = 0; x < cols; ++x) {
                                 ur[x] = f[x][0] * wr[x];
                                 vr[x] = f[x][1] * wr[x];
                             }
                         }
                     });
        pyr_[1].level[0] = u;
        pyr_[2].level[0] = v;
    }

    void BuildPyr() {
        // The three planes are independent, and each item writes its own pyramid; the arena is the
        // one thing they share, and its lock covers concurrent allocations.
        PerformItems(pool_, 3, "PyramidalFlowInpaint::BuildPyr", TESSARY_HERE, [&](int32_t p) {
            Pyramid& pyr = pyr_[static_cast<size_t>(p)];
            for (int32_t l = 1; l < levels_; ++l) {
                const cv::Mat& src = pyr.level[static_cast<size_t>(l - 1)];
                cv::Mat dst = CreatePlane(arena_, (src.rows + 1) / 2, (src.cols + 1) / 2, "PyrDown3x3");
                PyrDown3x3(src, dst);
                pyr.level[static_cast<size_t>(l)] = dst;
            }
        });
    }

    // Fills level c - 1 from level c. Weight and both components are always replaced together,
    // because the final division is right only if they come from the same source.
    void Repair(int32_t c) {
        const size_t ci = static_cast<size_t>(c);
        const size_t fi = ci - 1;
        cv::Mat& fw = pyr_[0].level[fi];
        cv::Mat& fu = pyr_[1].level[fi];
        cv::Mat& fv = pyr_[2].level[fi];
        const int32_t rows = fw.rows;
        const int32_t cols = fw.cols;
        const float d = d_;
        if (mode_ == 0) {
            std::array<cv::Mat, 3> up;
            PerformItems(pool_, 3, "PyramidalFlowInpaint::Repair", TESSARY_HERE, [&](int32_t p) {
                const cv::Mat& coarse = pyr_[static_cast<size_t>(p)].level[ci];
                // The coarse size is the fine size halved and rounded up, so doubling it covers
                // the fine plane with at most one spare row and column: 5 columns reduce to 3 and
                // expand to 6, and the sixth is not read.
                cv::Mat plane = CreatePlane(arena_, coarse.rows * 2, coarse.cols * 2, "operator()");
                cv::pyrUp(coarse, plane, plane.size(), cv::BORDER_REFLECT_101);
                up[static_cast<size_t>(p)] = plane;
            });
            PerformBands(pool_, rows, cols, kRepairBandElements, "PyramidalFlowInpaint::Repair", TESSARY_HERE,
                         [&](int32_t y0, int32_t y1) {
                             for (int32_t y = y0; y < y1; ++y) {
                                 float* w = fw.ptr<float>(y);
                                 float* u = fu.ptr<float>(y);
                                 float* v = fv.ptr<float>(y);
                                 const float* uw = up[0].ptr<float>(y);
                                 const float* uu = up[1].ptr<float>(y);
                                 const float* uv = up[2].ptr<float>(y);
                                 for (int32_t x = 0; x < cols; ++x) {
                                     // With d at 0.5, a fine weight of 0.3 gives way to a coarse
                                     // 0.8 because 0.3 is below 0.4, while 0.5 stays. Where both
                                     // weights are 0 nothing changes, and the pixel waits for a
                                     // later division that yields a zero vector.
                                     if (w[x] < d * uw[x]) {
                                         u[x] = uu[x];
                                         v[x] = uv[x];
                                         w[x] = uw[x];
                                     }
                                 }
                             }
                         });
            return;
        }
        const cv::Mat& cw = pyr_[0].level[ci];
        const cv::Mat& cu = pyr_[1].level[ci];
        const cv::Mat& cv_ = pyr_[2].level[ci];
        // Bands can run side by side because each writes its own fine rows and the coarse level is
        // only read.
        PerformBands(pool_, rows, cols, kRepairBandElements, "PyramidalFlowInpaint::Repair", TESSARY_HERE,
                     [&](int32_t y0, int32_t y1) {
                         for (int32_t y = y0; y < y1; ++y) InterpolateRow(y, cols, cw, cu, cv_, fw, fu, fv, d);
                     });
    }

    // One fine row from the coarse level directly.
    static void InterpolateRow(int32_t y, int32_t w, const cv::Mat& cw, const cv::Mat& cu, const cv::Mat& cv_,
                               cv::Mat& fw, cv::Mat& fu, cv::Mat& fv, float d) {
        const int32_t t = y / 2;
        // The last fine rows have no coarse row below them, so the lower neighbour is held at the
        // last one.
        const int32_t t2 = std::min(cw.rows - 1, t + 1);
        const bool odd = (y & 1) != 0;
        const float* w0 = cw.ptr<float>(t);
        const float* u0 = cu.ptr<float>(t);
        const float* v0 = cv_.ptr<float>(t);
        const float* w1 = cw.ptr<float>(t2);
        const float* u1 = cu.ptr<float>(t2);
        const float* v1 = cv_.ptr<float>(t2);
        float* W = fw.ptr<float>(y);
        float* U = fu.ptr<float>(y);
        float* V = fv.ptr<float>(y);
        // The same acceptance test as in the other mode, applied to an interpolated coarse sample.
        auto take = [&](int32_t x, float cwv, float cuv, float cvv) {
            if (W[x] < d * cwv) {
                W[x] = cwv;
                U[x] = cuv;
                V[x] = cvv;
            }
        };
        // The columns from o on copy one coarse value, since the pair loop below reads the coarse
        // column D + 1, which might not exist for them. For w = 6, o is 4 and columns 5 and 4 are
        // copied; for w = 5, o is 2 and columns 4, 3 and 2 are. What remains is an even number of
        // columns, handled in pairs.
        const int32_t o = (w - 2) & ~1;
        for (int32_t x = w - 1; x >= o; --x) {
            const int32_t D = x / 2;
            take(x, w0[D], u0[D], v0[D]);
        }
        for (int32_t x0 = o - 2; x0 >= 0; x0 -= 2) {
            const int32_t D = x0 / 2;
            const int32_t E = D + 1;
            if (!odd) {
                take(x0, (w0[D] + w0[E]) * 0.5f, (u0[D] + u0[E]) * 0.5f, (v0[D] + v0[E]) * 0.5f);
                take(x0 + 1, w0[E], u0[E], v0[E]);
            } else {
                take(x0, ((w0[D] + w0[E]) * 0.5f + (w1[D] + w1[E]) * 0.5f) * 0.5f,
                     ((u0[D] + u0[E]) * 0.5f + (u1[D] + u1[E]) * 0.5f) * 0.5f,
                     ((v0[D] + v0[E]) * 0.5f + (v1[D] + v1[E]) * 0.5f) * 0.5f);
                take(x0 + 1, (w0[E] + w1[E]) * 0.5f, (u0[E] + u1[E]) * 0.5f, (v0[E] + v1[E]) * 0.5f);
            }
        }
    }

    void UnPremulFlow(cv::Mat& outFlow, int32_t rows, int32_t cols) {
        outFlow.create(rows, cols, CV_32FC2);
        const cv::Mat& w = pyr_[0].level[0];
        const cv::Mat& u = pyr_[1].level[0];
        const cv::Mat& v = pyr_[2].level[0];
        PerformBands(pool_, rows, cols, kUnPremulBandElements, "PyramidalFlowInpaint::UnPremulFlow", TESSARY_HERE,
                     [&](int32_t y0, int32_t y1) {
                         for (int32_t y = y0; y < y1; ++y) {
                             const float* wr = w.ptr<float>(y);
                             const float* ur = u.ptr<float>(y);
                             const float* vr = v.ptr<float>(y);
                             cv::Vec2f* out = outFlow.ptr<cv::Vec2f>(y);
                             for (int32_t x = 0; x < cols; ++x) {
                                 // Undoes the premultiplication: a component of 8 at weight 0.5
                                 // was stored as 4 and comes back as 8. Pixels that no level could
                                 // fill get a zero vector instead of a division by almost nothing.
                                 out[x] = wr[x] > kMinWeight ? cv::Vec2f(ur[x] / wr[x], vr[x] / wr[x])
                                                             : cv::Vec2f(0.0f, 0.0f);
                             }
                         }
                     });
    }

    CFlowInpaintArena& arena_;
    IThreadPool* pool_;
    const int32_t mode_;
    const float erosion_;
    const float d_;
    int32_t levels_ = 0;
    // Headers over arena memory, so this object must not be run or read after the arena is
    // cleared; destroying it then is harmless.
    std::array<Pyramid, 3> pyr_;
};

// Checks field j and prepares its outputs.
void CreateMats(cv::Mat* const* outFlows, cv::Mat* const* outMasks, const cv::Mat* const* inFlows,
                const cv::Mat* const* inMasks, int32_t j) {
    TESSARY_CHECK(outFlows[j] && inFlows[j] && inMasks[j], E_POINTER, "pResultFlow[], pFlow[], pFlowMask[]");
    const cv::Mat& flow = *inFlows[j];
    const cv::Mat& mask = *inMasks[j];
    TESSARY_CHECK(flow.type() == CV_32FC2 && flow.dims <= 2, E_INVALIDARG, "Flow must CV_32FC2");
    TESSARY_CHECK(mask.type() == CV_8UC1 && mask.dims <= 2, E_INVALIDARG, "FlowMask must CV_8UC1");
    TESSARY_CHECK(mask.rows == flow.rows && mask.cols == flow.cols, E_INVALIDARG, "FlowMask must same size");
    // The lower bounds on the size guarantee the columns that PyrDown3x3 and InterpolateRow index
    // without checks.
    TESSARY_CHECK(flow.rows >= kMinFlowInpaintRows && flow.cols >= kMinFlowInpaintCols, E_INVALIDARG,
                  "Flow too small");
    // The outputs are allocated after all checks, so a refused field leaves its own outputs
    // untouched.
    if (outFlows[j] != inFlows[j]) outFlows[j]->create(flow.rows, flow.cols, CV_32FC2);
    if (outMasks && outMasks[j] && outMasks[j] != inMasks[j]) outMasks[j]->create(flow.rows, flow.cols, CV_8UC1);
}

// Clears a held arena, or deletes the call's own, however the call ends.
class CArenaScope {
public:
    explicit CArenaScope(CFlowInpaintArena** holder) : holder_(holder) {
        try {
            if (holder_) {
                // The new arena is stored in the caller's holder at once, so it outlives this call
                // even if a later step throws.
                if (!*holder_) *holder_ = new CFlowInpaintArena();
                arena_ = *holder_;
            } else {
                own_ = std::make_unique<CFlowInpaintArena>();
                arena_ = own_.get();
            }
        } catch (const std::bad_alloc&) {
            const SourceLocation where{__FILE__, __LINE__, holder_ ? "Link" : "PyramidalFlowInpaint"};
            throw CreateException(E_OUTOFMEMORY, &where, holder_ ? "cvCreateMemStorage" : "Initialize");
        }
    }
    // A held arena keeps its blocks for the next call; the call's own is freed right afterwards
    // with own_. Because this clears everything, two calls must not use the same holder at the
    // same time.
    ~CArenaScope() { arena_->Clear(); }
    CArenaScope(const CArenaScope&) = delete;
    CArenaScope& operator=(const CArenaScope&) = delete;
    CFlowInpaintArena& Arena() { return *arena_; }

private:
    CFlowInpaintArena** holder_;
    std::unique_ptr<CFlowInpaintArena> own_;
    CFlowInpaintArena* arena_ = nullptr;
};

}  // namespace

void PyramidalFlowInpaint(cv::Mat* const* outFlows, cv::Mat* const* outMasks, const cv::Mat* const* inFlows,
                          const cv::Mat* const* inMasks, int32_t count, int32_t repairMode, float erosionFactor,
                          float acceptance, IThreadPool* pool, CFlowInpaintArena** storageHolder) {
    if (count <= 0) return;
    TESSARY_CHECK(outFlows && inFlows && inMasks, E_POINTER, "pResultFlow, pFlow, pFlowMask");
    // The pool passed in acts as a switch only; null here makes every step run on the calling
    // thread.
    IThreadPool* stepPool = pool ? GetThreadPoolLevel1() : nullptr;
    CArenaScope scope(storageHolder);
    CFlowInpaintArena& arena = scope.Arena();
    // The nine planes per block cover the largest need: two weight planes, two components, about
    // one for the smaller levels of all three pyramids, and about four for the up-sampled planes.
    // For 1080 x 1920 that is 74,649,600 bytes. Should rounding push the need beyond it, Allocate
    // adds another block.
    for (int32_t j = 0; j < count; ++j) {
        CreateMats(outFlows, outMasks, inFlows, inMasks, j);
        const cv::Mat& flow = *inFlows[j];
        // Room for nine planes of this field, at least 2 MiB per block.
        arena.SetBlockSize(static_cast<size_t>(flow.rows) * static_cast<size_t>(flow.cols) * 36u);
        CFieldRepair repair(arena, stepPool, repairMode, erosionFactor, acceptance);
        repair.Run(flow, *inMasks[j], *outFlows[j], outMasks ? outMasks[j] : nullptr);
        // Lets the next field reuse the same blocks, so memory follows the largest field and not
        // the sum of all.
        arena.Clear();
    }
}

}  // namespace Orvane::Quillane
