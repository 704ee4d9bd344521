// The data-stream helpers that go with the engine's public header, on the engine's exports
// only: building a stream into memory held in shared ownership, reading its settings and
// camera-optics payloads, comparing settings and optics, deciding what a settings change needs,
// and patching a copy of a stream.
//
// Streams are read through QuilStreamView: a stream that fails its checks (or a payload of the
// wrong size) is refused, never walked. A stream that has been handed over is never written:
// QuilPatchedStreamCopy makes a new stream to hand over instead.
#pragma once

#include <cstdint>

#include "Quillane.h"
#include "bridge/QuilDeshakeObj.h"

// The four items of every stream the application builds, in this order: MediaInfo,
// SmoothFrameMatrix, CameraIntrinsic, SettingsB (sizes left to the engine).
const T_QuillaneStreamTag* QuilStreamTags();
constexpr int32_t kQuilStreamTagCount = 4;

// Builds a stream of the tags through the engine (sizes, total size, allocation, build). The
// memory is released with QuillaneFreeDataStream when the last reference goes. An empty
// stream on failure, with *status the engine's code or 0x80000002 when the memory could not
// be had; QUILLANE_E_POINTER for a null handle or tags, QUILLANE_E_INVALIDARG for count < 1.
QuilDataStream QuillaneCreateDataStream(const T_GlobalMotionPath* gmp, const T_QuillaneStreamTag* tags, int32_t count,
                                        int32_t* status = nullptr);
// Releases stream memory made by QuillaneCreateDataStream (null is ignored).
void QuillaneFreeDataStream(T_QuillaneDataStream* stream);

// The settings (104 bytes) and camera-optics (160 bytes) payloads, copied out; false for an
// empty or damaged stream, a missing key or a payload of another size.
bool QuillaneGetStreamSettingsB(const QuilDataStream& stream, T_QuillaneStreamSettingsB* out);
bool QuillaneGetStreamCameraIntrinsic(const QuilDataStream& stream, T_QuillaneStreamCameraIntrinsic* out);

// Camera-optics equality: size and projection equal, focal lengths and principal point within
// 1e-9, distortion terms within 1e-15 (absolute differences).
bool IsEqual(const T_CameraIntrinsic& a, const T_CameraIntrinsic& b);

// All twelve fields equal, ScanFlags compared without the rolling-shutter bit (0x10).
bool SettingsEquals(const T_SettingsB& a, const T_SettingsB& b);

// What a change of settings from `oldSettings` to `newSettings` needs: a new scan of the
// frames (the return value) and/or a new finishing of the path and a new stream (*rebuild).
// `targetChanged` says whether the output camera optics changed as well.
bool MustRescan(const T_SettingsB& oldSettings, const T_SettingsB& newSettings, bool* rebuild,
                bool targetChanged = false);

// Builds the stream of an analysed path with the four tags and fills its settings payload
// (requested record and profile id, applied record and profile id) before anyone else sees
// it. Empty on failure, with *status as for QuillaneCreateDataStream (QUILLANE_E_BADSTREAM when
// the built stream has no 104-byte settings payload).
QuilDataStream QuilCreateSettledStream(const T_GlobalMotionPath* gmp, const T_SettingsB& requested,
                                       const T_SettingsB& applied, uint32_t profileID, int32_t* status = nullptr);

// A new stream equal to `stream` byte for byte except the settings payload (both records
// `settings`, both profile ids `profileID`) and the target half of the camera-optics payload
// (`target`). Empty when the stream is empty or damaged, lacks either payload (or has one of
// another size), or memory runs out.
QuilDataStream QuilPatchedStreamCopy(const QuilDataStream& stream, const T_SettingsB& settings, uint32_t profileID,
                                     const T_CameraIntrinsic& target);
