// Corner detection and pyramidal KLT tracking on the GPU, one feature per texel.
//
// Feature positions are normalized texture coordinates of level 0: a pixel with centre at
// column i has s = (i + 0.5) / width. A negative x marks an empty or lost feature.
//
// KLT_Detector: minimum-eigenvalue cornerness over a 7 x 7 window, 11 x 11 non-maximum
// suppression, then compaction of the surviving corners into a point list through a histogram
// pyramid (level 0 holds one count per pixel of a 2 x 2 block, every level above one count per
// child texel, so a traversal visits each corner once).
//
// KLT_Tracker / KLT_TrackerWithGain: Lucas-Kanade over two image pyramids with derivatives
// (GpuImagePyramid); the second also estimates a brightness gain per feature.
//
// KLT_Pipeline: two pyramids, one detector and one tracker, with detect, track and
// track-and-redetect on grey frames. The pyramids are exchanged after every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "gpu/GpuBase.h"
#include "gpu/GpuImagePyramid.h"

namespace Orvane::Quillane::Gpu {

class COglTransferLock;

// One output record of the pipeline (16 bytes).
struct KLT_TrackedFeature {
    int32_t status;  // 1 new, 0 tracked, -1 empty or lost
    float x, y;      // normalized
    float third;     // cornerness of a new feature; the tracker's third component otherwise
};
static_assert(sizeof(KLT_TrackedFeature) == 16);

// Histogram sizing of a detector: smallest power of two N >= max(width, height), k = log2 N
// levels with a base of N / 2. False for sizes below 2.
bool KLTHistogramSize(int width, int height, int* levels, int* baseSize);

class KLT_Detector {
public:
    KLT_Detector();
    ~KLT_Detector();
    KLT_Detector(const KLT_Detector&) = delete;
    KLT_Detector& operator=(const KLT_Detector&) = delete;

    // Fails with "Did you call allocate() twice?" (0x80004005) on a second call and with
    // 0x80070057 for sizes below 2.
    void allocate(int width, int height, int pointListWidth, int pointListHeight);
    void deallocate();

    // Source: a texture of (value, d/dx, d/dy); present: n x (x, y, third) normalized positions
    // that suppress detections within 5 pixels. Returns the number of corners found.
    float detectCorners(GLuint sourceTex, int& count, int nPresent, const float* present, float minCornerness);
    // The first n corners as (x, y, cornerness) into destination (point-list width x rows of
    // three floats; entries past n are (-1, -1, -1)).
    void extractCorners(int n, float* destination);

    float borderMargin = 10.0f;

    int width() const { return width_; }
    int height() const { return height_; }
    int histogramLevels() const { return histLevels_; }
    int histogramBase() const { return pyrW_; }
    int pointListWidth() const { return pointListW_; }
    int pointListHeight() const { return pointListH_; }
    // The cornerness target after the last detection (non-maximum suppressed).
    RenderTargetTexture& cornernessBuffer() { return cornerness_; }

private:
    int width_ = 0, height_ = 0;
    int pointListW_ = 0, pointListH_ = 0;
    int pyrW_ = 0, histLevels_ = 0;
    float lastMinCornerness_ = 0.0f;
    RenderTargetTexture convRows_;
    RenderTargetTexture cornerness_;
    RenderTargetTexture nonmaxRows_;
    RenderTargetTexture pointList_;
    GLuint histTex_ = 0;
    GLuint histFbIDs_[16] = {};
    GLuint vbo_ = 0;
    ShaderProgram* pass1_ = nullptr;
    ShaderProgram* pass2_ = nullptr;
    ShaderProgram* nonmax_ = nullptr;
    ShaderProgram* traverse_ = nullptr;
};

class KLT_Tracker {
public:
    KLT_Tracker(int nIterations, int nLevels, int levelSkip, int windowSize);
    virtual ~KLT_Tracker();
    KLT_Tracker(const KLT_Tracker&) = delete;
    KLT_Tracker& operator=(const KLT_Tracker&) = delete;

    virtual void allocate(int width, int height, int bufferWidth, int bufferHeight);
    virtual void deallocate();

    // bufferWidth x bufferHeight x (x, y, third): the start positions of the next track.
    virtual void provideFeatures(const float* features);
    // The result of the last track (or what was provided).
    virtual void readFeatures(float* features);

    // Start positions are the provided or last tracked features; the result replaces them.
    void trackFeatures(GLuint pyrTex0, GLuint pyrTex1);

    void setBorderMargin(float m) { borderMargin_ = m; }
    void setConvergenceThreshold(float t) { convergenceThreshold_ = t; }
    void setSSD_Threshold(float t) { ssdThreshold_ = t; }
    int iterations() const { return nIterations_; }

protected:
    void swapBuffers() { std::swap(current_, next_); }
    // Pyramid textures on units 1 and 2 with linear filtering; reset to nearest afterwards.
    static void bindPyramids(GLuint pyrTex0, GLuint pyrTex1, bool linear);

    int nIterations_, nLevels_, levelSkip_, windowSize_;
    int width_ = 0, height_ = 0;
    int bufferW_ = 0, bufferH_ = 0;
    float borderMargin_ = 5.0f, convergenceThreshold_ = 0.01f, ssdThreshold_ = 1000.0f;
    RenderTargetTexture* current_;
    RenderTargetTexture* next_;
    RenderTargetTexture featuresA_;
    RenderTargetTexture featuresB_;
    ShaderProgram* trackingShader_ = nullptr;

    KLT_Tracker(int nIterations, int nLevels, int levelSkip, int windowSize, const char* nameA, const char* nameB);
};

class KLT_TrackerWithGain : public KLT_Tracker {
public:
    KLT_TrackerWithGain(int nIterations, int nLevels, int levelSkip, int windowSize);
    ~KLT_TrackerWithGain() override;

    void allocate(int width, int height, int bufferWidth, int bufferHeight) override;
    void deallocate() override;
    void provideFeatures(const float* features) override;
    void readFeatures(float* features) override;

    // Positions and gains (third component) of the start buffer are tracked; the result,
    // with each feature's gain, replaces them.
    void trackFeaturesAndGain(GLuint pyrTex0, GLuint pyrTex1);

private:
    RenderTargetTexture featuresC_;
    RenderTargetTexture* start_ = &featuresC_;
    ShaderProgram* initShader_ = nullptr;
};

struct KLT_PipelineParams {
    int nIterations = 5;
    int nLevels = 4;
    int levelSkip = 3;
    int windowSize = 7;
    float borderMargin = 20.0f;
    float convergenceThreshold = 0.1f;
    float SSD_Threshold = 1000.0f;
    float minCornerness = 50.0f;
    bool trackWithGain = true;
};

class KLT_Pipeline {
public:
    explicit KLT_Pipeline(const KLT_PipelineParams& params);
    ~KLT_Pipeline();
    KLT_Pipeline(const KLT_Pipeline&) = delete;
    KLT_Pipeline& operator=(const KLT_Pipeline&) = delete;

    void allocate(int width, int height, int nLevels, int bufferWidth, int bufferHeight, int pointListWidth,
                  int pointListHeight);
    void deallocate();

    // records: capacity() entries. count goes in as the wanted number, comes back as found.
    void detect(const uint8_t* pixels, int& count, KLT_TrackedFeature* records);
    void track(const uint8_t* pixels, int& count, KLT_TrackedFeature* records);
    // Tracks, then fills lost slots with new corners away from the tracked ones; newCount
    // comes back as the number of new features.
    void trackAndRedetect(const uint8_t* pixels, int& newCount, KLT_TrackedFeature* records);

    int capacity() const { return bufferW_ * bufferH_; }
    KLT_Detector& detector() { return detector_; }
    KLT_Tracker* tracker() { return tracker_.get(); }
    COglTransferLock* transferLock = nullptr;

private:
    void buildPyramid(const uint8_t* pixels);
    void runTracker();
    void readFeatures();
    void uploadFeatures(const std::vector<float>& features);
    int readPointList(int count);
    void keepStrongest(std::vector<int>& order, int keep);
    void swapPyramids() { std::swap(previous_, current_); }

    KLT_PipelineParams params_;
    int width_ = 0, height_ = 0;
    int bufferW_ = 0, bufferH_ = 0;
    int pointListW_ = 0, pointListH_ = 0;
    GpuImagePyramid pyramidA_;
    GpuImagePyramid pyramidB_;
    KLT_Detector detector_;
    std::unique_ptr<KLT_Tracker> tracker_;
    GpuImagePyramid* previous_ = &pyramidA_;
    GpuImagePyramid* current_ = &pyramidB_;
    std::vector<float> scratch_;  // point list, three floats each
    std::vector<float> features_;  // feature buffer, three floats each
    std::mt19937 random_{0x4B4C54u};
};

// Shows the current frame buffer in the frame viewer when a viewer service can be created
// here (the detector's debugging output).
bool FrameViewerServiceAvailable();

// Reads width x height pixels of the frame buffer (its name, or -1 for the bound one) into a
// new CPU frame and shows it in the frame-viewer service. Formats: GL_RGB/GL_RGBA (BGRA),
// GL_RED/GL_LUMINANCE (grey), GL_RG (UV, float only); types GL_UNSIGNED_BYTE and GL_FLOAT.
// Throws the failing step's status.
void ViewGLTexture(int frameBuffer, int width, int height, GLenum format, GLenum type);

// Drops the calling worker's shared detector programs (its GL context must be current).
void ReleaseKLTSharedPrograms();

}  // namespace Orvane::Quillane::Gpu
