// Dense TV-L1 optical flow on the GPU as a registered object: Run packs two locked frames and
// a result frame into a GL job that one of the feature provider's workers runs. On the worker
// a per-thread cache keeps, per frame size and level count, the estimator and the frames'
// pyramids; frames with known time codes are uploaded only once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "gpu/ColorTVL1Estimator.h"
#include "gpu/GpuImagePyramid.h"
#include "gpu/OglFeatureProvider.h"
#include "media/MediaTime.h"
#include "vision/OpticalFlowTVL1.h"

namespace Orvane::Quillane::Gpu {

struct TVL1ContextKey {
    int32_t width;
    int32_t height;
    int32_t levels;
    bool grayscale;
    bool operator<(const TVL1ContextKey& o) const {
        if (levels != o.levels) return levels < o.levels;
        if (width != o.width) return width < o.width;
        if (height != o.height) return height < o.height;
        return grayscale < o.grayscale;
    }
};

// The GPU state for one key: the estimator and two upload slots of three plane pyramids.
class CV3DTVL1Context {
public:
    CV3DTVL1Context();
    ~CV3DTVL1Context();
    CV3DTVL1Context(const CV3DTVL1Context&) = delete;
    CV3DTVL1Context& operator=(const CV3DTVL1Context&) = delete;

    void Alloc(const TVL1ContextKey& key);

    std::unique_ptr<ColorTVL1Estimator> estimator;
    std::unique_ptr<GpuImagePyramid> pyramids[2][3];
    Media::MediaTime slotTimes[2];
    bool grayscale = true;
    // What the last job did: bit k set when frame k was uploaded; the slot each frame used.
    int32_t lastUploads = 0;
    int32_t lastSlots[2] = {-1, -1};
};

// One worker thread's cache of contexts (capacity 2; flushed whole).
class CV3DTVL1Service {
public:
    ~CV3DTVL1Service() { Flush(); }
    CV3DTVL1Context* ObtainContext(const TVL1ContextKey& key);
    void Flush();
    size_t Size() const { return contexts_.size(); }
    CV3DTVL1Context* Find(const TVL1ContextKey& key) const {
        const auto it = contexts_.find(key);
        return it == contexts_.end() ? nullptr : it->second.get();
    }

private:
    std::map<TVL1ContextKey, std::unique_ptr<CV3DTVL1Context>> contexts_;
};

CV3DTVL1Service* NewTVL1Service();
void DeleteTVL1Service(CV3DTVL1Service* service);

// Runs the TV-L1 availability probe on the worker (a colour 128 x 128 context, 4 levels).
HRESULT RunTVL1FeatureProbe(COglWorker& worker);

// The scratch size of a job's upload copy: planes * w * h + h + 64 bytes; false on overflow.
bool TVL1ScratchSize(int64_t width, int64_t height, int64_t planes, size_t* size);

// The estimator's parameters from a record, with the job's clamps.
void ApplyTVL1Param(const T_TVL1Param& p, ColorTVL1Estimator& estimator);


void LinkOglOpticalFlowTVL1();

}  // namespace Orvane::Quillane::Gpu
