// Read access to an engine data stream held in caller memory, for the bench's own use: the
// header and the whole item table are checked against the buffer size before any payload
// is read; keys are looked up from the last item to the first, as the engine does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Quillane.h"

namespace QuillaneBench {

// A GUID as its 16 stream bytes.
struct StreamKey {
    uint8_t Bytes[16];
};

extern const StreamKey kStreamMagic;
extern const StreamKey kKeySmoothFrameMatrix;
extern const StreamKey kKeyRealFrameMatrix;
extern const StreamKey kKeyMediaInfo;
extern const StreamKey kKeySettingsB;
extern const StreamKey kKeyCameraIntrinsic;

constexpr uint64_t kStreamHeaderSize = 32;
constexpr uint64_t kStreamItemSize = 32;
constexpr uint32_t kStreamMaxItems = 999;

struct StreamMediaInfo {
    int32_t Width;
    int32_t Height;
    int32_t ScanWidth;
    int32_t ScanHeight;
    int32_t FieldOrder;
    int32_t Reserved;
    float PixelAspect;
    float FrameRate;
    int32_t FrameCount;
};
static_assert(sizeof(StreamMediaInfo) == 36);

struct StreamFrameMatrix {
    float M[9];
    float Tx;
    float Ty;
    float FrameZoom;
};
static_assert(sizeof(StreamFrameMatrix) == 48);

// The settings payload: the requested record and its profile id, then the applied record
// and its profile id. The engine writes zeros; the caller fills it after the build.
constexpr uint64_t kSettingsPayloadSize = 104;
constexpr uint64_t kSettingsAppliedOffset = 52;

struct StreamItemRef {
    uint64_t Offset = 0;
    uint64_t Size = 0;
};

class StreamView {
public:
    // Checks magic, declared size (not above bufferSize), item count (1..999) and every
    // item's offset and size (inside the declared size). False with Error() set otherwise.
    bool Attach(const void* data, uint64_t bufferSize);

    const std::string& Error() const { return error_; }
    uint32_t ItemCount() const { return count_; }
    uint64_t Size() const { return size_; }

    // The last item with the key.
    bool Find(const StreamKey& key, StreamItemRef* item) const;

    bool ReadMediaInfo(StreamMediaInfo* info) const;
    // The smoothed frame records; false when the payload is not 8 + 48 x its count.
    bool ReadSmoothFrames(std::vector<StreamFrameMatrix>* records) const;
    // The applied settings record of the settings payload.
    bool ReadAppliedSettings(T_SettingsB* settings) const;

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint32_t count_ = 0;
    std::string error_;
};

// Fills the settings payload as the caller must after a build: requested record at 0,
// applied record at 52, each followed by the profile id. False without a well-formed
// stream or a settings payload of 104 bytes.
bool WriteStreamSettings(void* stream, uint64_t bufferSize, const T_SettingsB& requested, const T_SettingsB& applied,
                         int32_t profileId);

// The zoom the renderer applies to one frame: the record's zoom adjusted by BorderParam
// (2: (z - 1) v + 1; 3: 1; 7: z v; others z), reset to 1 outside (1e-6, 5].
double RenderedZoom(double frameZoom, int32_t borderParam, double viewScale);

// Per-frame rendered zoom of frames 0..frames-1 of a progressive stream (1 past the records).
bool StreamRenderedZooms(const StreamView& stream, int64_t frames, std::vector<double>* zooms);

}  // namespace QuillaneBench
