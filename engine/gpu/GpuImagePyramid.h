// A Gaussian pyramid of one grey 8-bit frame in the mip levels of one float texture (value
// in intensity units 0..255; with derivatives also d/dx and d/dy), built by separable
// five-tap and four-tap passes on the GL worker that owns it.
#pragma once

#include "gpu/GpuBase.h"

namespace Orvane::Quillane::Gpu {

class COglTransferLock;

class GpuImagePyramid {
public:
    GpuImagePyramid(bool useFP32, bool withDerivative, const char* sourceSpec = "r=8 noRTT",
                    const char* sourceName = nullptr)
        : useFP32_(useFP32), withDerivative_(withDerivative), source_(sourceName), sourceSpec_(sourceSpec) {}
    ~GpuImagePyramid();
    GpuImagePyramid(const GpuImagePyramid&) = delete;
    GpuImagePyramid& operator=(const GpuImagePyramid&) = delete;

    void allocate(int width, int height, int nLevels);
    void deallocate();
    void initializeShaders();
    // Uploads w x h bytes (row length w) under the lock when one is given, then builds.
    void buildPyramidForGrayscaleImage(int width, int height, const uint8_t* pixels, COglTransferLock* lock);
    void buildPyramidForGrayscaleImage(int width, int height, const float* pixels, COglTransferLock* lock);
    void buildPyramidFromTexture(GLuint texture);
    void activateLevel(int level);

    GLuint textureID() const { return pyramidTex_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int numLevels() const { return nLevels_; }

private:
    bool useFP32_;
    bool withDerivative_;
    int width_ = 0, height_ = 0, nLevels_ = 0;
    GLuint fbIDs_[3] = {0, 0, 0};
    GLuint pyramidTex_ = 0, tmpTex_ = 0, tmpTex0_ = 0;
    GLTexture2D source_;
    const char* sourceSpec_;
    ShaderProgram* pass1v_ = nullptr;
    ShaderProgram* pass1h_ = nullptr;
    ShaderProgram* pass2_ = nullptr;
    ShaderProgram* plain_[3] = {nullptr, nullptr, nullptr};
    ShaderProgram* derivative_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace Orvane::Quillane::Gpu
