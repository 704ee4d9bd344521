// The framework side of the GPU KLT: a context owns one KLT pipeline for a frame size,
// feature grid and level count; each GL worker's service caches up to three of them. The
// provider's availability probe builds the probe context on worker 0, which compiles and
// allocates every KLT kernel once. The function job detects corners in one grey frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "gpu/GpuKLT.h"
#include "gpu/OglFeatureProvider.h"
#include "media/PlaneLayout.h"

namespace Orvane::Quillane::Gpu {

struct KLTContextKey {
    int32_t width;
    int32_t height;
    int32_t gridWidth;
    int32_t gridHeight;
    int32_t levels;
    bool operator<(const KLTContextKey& o) const {
        return std::tie(width, height, gridWidth, gridHeight, levels) <
               std::tie(o.width, o.height, o.gridWidth, o.gridHeight, o.levels);
    }
};

inline constexpr KLTContextKey kKLTProbeKey{128, 128, 8, 8, 4};

// The settings a context gives its pipeline, fixed at construction.
struct KLTSettings {
    KLT_PipelineParams pipeline;
    int32_t detectCount = 10;  // corners the function job asks for
    float detectorBorderMargin = 10.0f;
};

class CV3DKLTContext {
public:
    CV3DKLTContext() = default;
    ~CV3DKLTContext();
    CV3DKLTContext(const CV3DKLTContext&) = delete;
    CV3DKLTContext& operator=(const CV3DKLTContext&) = delete;

    // Makes and allocates the pipeline (point list twice the grid each way) and the features.
    void Alloc(const KLTContextKey& key);

    KLTSettings settings;
    std::unique_ptr<KLT_Pipeline> pipeline;
    std::vector<KLT_TrackedFeature> features;
};

// One worker thread's cache of contexts (capacity 3; flushed whole).
class CV3DKLTService {
public:
    ~CV3DKLTService() { Flush(); }
    CV3DKLTContext* ObtainContext(const KLTContextKey& key);
    void Flush();
    size_t Size() const { return contexts_.size(); }
    CV3DKLTContext* Find(const KLTContextKey& key) const {
        const auto it = contexts_.find(key);
        return it == contexts_.end() ? nullptr : it->second.get();
    }

private:
    std::map<KLTContextKey, std::unique_ptr<CV3DKLTContext>> contexts_;
};

CV3DKLTService* NewKLTService();
// Flushes and deletes the service and drops the thread's shared detector programs.
void DeleteKLTService(CV3DKLTService* service);

// The KLT availability probe: builds the probe context in the worker's service.
class CV3DKLTFeatureAvailableJob final : public COglJob {
public:
    HRESULT ThreadFunc(COglThreadContext* context) override;
};

// Detects up to the context's count of corners in one grey frame (first plane, width x height
// bytes); the result is in the context's features, the number found in found.
class CV3DKLTFunctionJob final : public COglJob {
public:
    const KLTContextKey* key = nullptr;
    const Media::CVideoFrameCpuMemoryProperty* frame = nullptr;
    int32_t found = 0;
    HRESULT ThreadFunc(COglThreadContext* context) override;
};

HRESULT RunKLTFeatureProbe(COglWorker& worker);

}  // namespace Orvane::Quillane::Gpu
