// What the KLT detector and trackers share: the module name of their error locations, the
// error helper and the texture bindings and transfers of their passes (GpuKLT.cpp).
#pragma once

#include "gpu/GpuBase.h"
#include "runtime/Status.h"

namespace Orvane::Quillane::Gpu::KLTCommon {

inline constexpr const char* kFile = "v3d_gpuklt";

[[noreturn]] void Raise(int line, const char* function, Tessary::HRESULT code, const char* text);
void BindTexture(int unit, GLuint texture);
void ReadRGB(RenderTargetTexture& target, int width, int height, float* destination);
void Upload(RenderTargetTexture& target, int width, int height, const float* features);
void Unbind();

}  // namespace Orvane::Quillane::Gpu::KLTCommon

#define KLT_GL_CHECK() ::Orvane::Quillane::Gpu::CheckGLError(::Orvane::Quillane::Gpu::KLTCommon::kFile, __LINE__, __func__)
