// Read access to an engine data stream held in caller memory, for tests and benchmarks that see
// only the public header: the engine's own stream reader checks the structure (magic, item
// count, every item inside the stream), after the declared size was checked against the
// caller's buffer; keys are looked up from the last item to the first, as the engine does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Quillane.h"

namespace QuillaneKit {

// Where a payload lies in the stream.
struct StreamItemRef {
    uint64_t Offset = 0;
    uint64_t Size = 0;
};

class StreamView {
public:
    // Attaches to a stream of at most bufferSize bytes. False with Error() set when the buffer
    // cannot hold a header, the declared size exceeds the buffer, or the structure is damaged.
    bool Attach(const void* data, uint64_t bufferSize);

    const std::string& Error() const { return error_; }
    uint32_t ItemCount() const { return count_; }
    uint64_t Size() const { return size_; }

    // The last item with the key.
    bool Find(const T_QuillaneGuid& key, StreamItemRef* item) const;

    bool ReadMediaInfo(T_QuillaneStreamMediaInfo* info) const;
    // The smoothed frame records; false when the payload is not 8 + 48 x its count.
    bool ReadSmoothFrames(std::vector<T_QuillaneStreamFrameMatrix>* records) const;
    // The applied record of the settings payload.
    bool ReadAppliedSettings(T_SettingsB* settings) const;

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint32_t count_ = 0;
    std::string error_;
};

// Fills the settings payload as the caller must after a build: the requested record at 0, the
// applied one at 52, each followed by the profile id. False without a well-formed stream or
// a settings payload of 104 bytes.
bool WriteStreamSettings(void* stream, uint64_t bufferSize, const T_SettingsB& requested, const T_SettingsB& applied,
                         int32_t profileId);

// The zoom the renderer applies to one frame: the record's zoom adjusted by BorderParam
// (2: (z - 1) v + 1; 3: 1; 7: z v; others z), reset to 1 outside (1e-6, 5].
double RenderedZoom(double frameZoom, int32_t borderParam, double viewScale);

// Per-frame rendered zoom of frames 0..frames-1 of a progressive stream (1 past the records).
bool StreamRenderedZooms(const StreamView& stream, int64_t frames, std::vector<double>* zooms);

}  // namespace QuillaneKit
