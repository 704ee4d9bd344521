/*
 * Gives checked read access to a data stream in caller memory, writes its settings payload and
 * derives the zooms a renderer would use. Attach validates the stream and keeps only a pointer, so
 * the memory must outlive the view; the read methods build a fresh StreamReader over that pointer
 * and return false while nothing is attached. WriteStreamSettings uses a view to locate the
 * payload before overwriting it. StreamRenderedZooms joins the smoothed frame records with the
 * applied settings through RenderedZoom.
 */
#include "kit/StreamView.h"

#include <cstring>

#include "sdk/stream/StreamReader.h"

namespace QuillaneKit {

using Orvane::Quillane::StreamReader;

// WriteStreamSettings copies the whole struct into the stream, so its layout must match the one
// the engine's reader expects.
static_assert(sizeof(T_QuillaneStreamSettingsB) == Orvane::Quillane::kStreamSettingsBSize);
static_assert(offsetof(T_QuillaneStreamSettingsB, Applied) == Orvane::Quillane::kStreamAppliedSettingsOffset);

// The old state is dropped first and data_ is set only after the last check, so a failed call
// leaves the view detached even if it was attached before. A buffer larger than the declared size
// is accepted.
bool StreamView::Attach(const void* data, uint64_t bufferSize) {
    data_ = nullptr;
    size_ = 0;
    count_ = 0;
    error_.clear();
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr || bufferSize < Orvane::Quillane::kStreamHeaderSize) {
        error_ = "no stream header";
        return false;
    }
    // The reader trusts the declared size; it must lie inside the caller's buffer.
    const uint64_t declared =
        Orvane::Quillane::ReadStreamValue<uint64_t>(bytes + offsetof(T_QuillaneDataStream, StreamSize));
    if (declared > bufferSize) {
        error_ = "stream size " + std::to_string(declared) + " outside the buffer of " + std::to_string(bufferSize);
        return false;
    }
    const StreamReader reader(bytes);
    if (!reader.IsValid()) {
        error_ = std::string("damaged stream: ") + reader.Problem();
        return false;
    }
    data_ = bytes;
    size_ = reader.StreamSize();
    count_ = reader.ItemCount();
    return true;
}

bool StreamView::Find(const T_QuillaneGuid& key, StreamItemRef* item) const {
    if (data_ == nullptr) return false;
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    if (!StreamReader(data_).Find(key, &payload, &size)) return false;
    // An offset, unlike the reader's const pointer, lets WriteStreamSettings address the payload
    // through its own writable pointer.
    item->Offset = static_cast<uint64_t>(payload - data_);
    item->Size = size;
    return true;
}

bool StreamView::ReadMediaInfo(T_QuillaneStreamMediaInfo* info) const {
    return data_ != nullptr && Orvane::Quillane::ReadStreamPayload(StreamReader(data_), QuillaneStreamKey_MediaInfo, info);
}

bool StreamView::ReadSmoothFrames(std::vector<T_QuillaneStreamFrameMatrix>* records) const {
    Orvane::Quillane::StreamFrameMatrices matrices;
    if (data_ == nullptr ||
        !Orvane::Quillane::FindStreamFrameMatrices(StreamReader(data_), QuillaneStreamKey_SmoothFrameMatrix, &matrices)) {
        return false;
    }
    // The records are copied out, so the vector stays usable after the stream's memory is gone; on
    // failure it is left as it was.
    records->resize(static_cast<size_t>(matrices.count));
    for (int64_t i = 0; i < matrices.count; ++i) (*records)[static_cast<size_t>(i)] = matrices.Record(i);
    return true;
}

bool StreamView::ReadAppliedSettings(T_SettingsB* settings) const {
    T_QuillaneStreamSettingsB payload;
    if (data_ == nullptr ||
        !Orvane::Quillane::ReadStreamPayload(StreamReader(data_), QuillaneStreamKey_SettingsB, &payload)) {
        return false;
    }
    *settings = payload.Applied;
    return true;
}

bool WriteStreamSettings(void* stream, uint64_t bufferSize, const T_SettingsB& requested, const T_SettingsB& applied,
                         int32_t profileId) {
    StreamView view;
    StreamItemRef item;
    if (!view.Attach(stream, bufferSize) || !view.Find(QuillaneStreamKey_SettingsB, &item) ||
        item.Size != sizeof(T_QuillaneStreamSettingsB)) {
        return false;
    }
    T_QuillaneStreamSettingsB payload;
    // Bytes that no assignment below sets go into the stream as zeros instead of stack contents.
    std::memset(&payload, 0, sizeof payload);
    payload.Requested = requested;
    payload.RequestedReserved = profileId;
    payload.Applied = applied;
    payload.AppliedReserved = profileId;
    std::memcpy(static_cast<uint8_t*>(stream) + item.Offset, &payload, sizeof payload);
    return true;
}

double RenderedZoom(double frameZoom, int32_t borderParam, double viewScale) {
    double z = frameZoom;
    switch (borderParam) {
    case 2:
        // Only the part of the zoom beyond 1 is scaled: zoom 1.2 at viewScale 0.5 gives 1.1, where
        // case 7 gives 0.6.
        z = (z - 1.0) * viewScale + 1.0;
        break;
    case 3:
        z = 1.0;
        break;
    case 7:
        z = z * viewScale;
        break;
    default:
        break;
    }
    // The limits apply to the adjusted zoom: 3 at viewScale 2 becomes 6 in case 7 and is reset to
    // 1.
    if (z > 5.0 || z < 1e-6) z = 1.0;
    return z;
}

bool StreamRenderedZooms(const StreamView& stream, int64_t frames, std::vector<double>* zooms) {
    std::vector<T_QuillaneStreamFrameMatrix> records;
    T_SettingsB applied{};
    if (!stream.ReadSmoothFrames(&records) || !stream.ReadAppliedSettings(&applied)) return false;
    zooms->clear();
    // ViewScale is fixed point with 65536 as 1.0, so 32768 gives 0.5.
    const double viewScale = applied.ViewScale / 65536.0;
    for (int64_t i = 0; i < frames; ++i) {
        // The default of 1 for a frame past the records still goes through RenderedZoom, so
        // BorderParam 7 scales it too. Records beyond the requested frames are ignored.
        const double z = i < static_cast<int64_t>(records.size()) ? records[static_cast<size_t>(i)].FrameZoom : 1.0;
        zooms->push_back(RenderedZoom(z, applied.BorderParam, viewScale));
    }
    return true;
}

}  // namespace QuillaneKit
