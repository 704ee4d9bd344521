/*
 * Turns an analysed motion path into a shared, read-only stream, and reads, compares and patches
 * such streams. Both creating functions go through BuildBuffer, which runs the engine's calls in
 * order and returns memory with a single owner; Wrap then converts it into the shared handle.
 * Payload edits happen strictly between those two steps, while nobody else can see the bytes.
 * QuilPatchedStreamCopy keeps the same order for a copy of a finished stream.
 */
#include "QuilDataStreamHelpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/QuilStreamView.h"

namespace {

// As a signed 32-bit value this is negative, so it passes the same hr < 0 failure test as the
// engine's codes.
constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000002);

struct FreeStream {
    void operator()(uint8_t* p) const { QuillaneFreeDataStream(reinterpret_cast<T_QuillaneDataStream*>(p)); }
};
using StreamBuffer = std::unique_ptr<uint8_t, FreeStream>;

// Returns null for size 0, for a size above the engine's limit and when malloc fails, so
// BuildBuffer reports all three as kNoMemory. The limit is tested on the 64-bit value, before the
// cast to size_t could cut it. The memory must come from malloc because QuillaneFreeDataStream
// calls free.
uint8_t* Allocate(uint64_t size) {
    if (size == 0 || size > QUILLANE_STREAM_MAX_BUFFER) return nullptr;
    return static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
}

QuilDataStream Wrap(StreamBuffer buffer, uint64_t size) {
    QuilDataStream out;
    // Ownership passes from the unique to the shared pointer here. If shared_ptr cannot allocate
    // its control block it calls the deleter on raw itself, so the release leaks nothing.
    uint8_t* raw = buffer.release();
    out.stream = std::shared_ptr<const T_QuillaneDataStream>(reinterpret_cast<const T_QuillaneDataStream*>(raw),
                                                             [](const T_QuillaneDataStream* p) {
                                                                 QuillaneFreeDataStream(const_cast<T_QuillaneDataStream*>(p));
                                                             });
    out.bufferSize = size;
    return out;
}

void SetStatus(int32_t* status, int32_t value) {
    if (status != nullptr) *status = value;
}

// A stream written by the engine into a fresh buffer that only the caller sees yet.
StreamBuffer BuildBuffer(const T_GlobalMotionPath* gmp, const T_QuillaneStreamTag* tags, int32_t count, uint64_t* size,
                         int32_t* status) {
    if (gmp == nullptr || tags == nullptr) {
        SetStatus(status, QUILLANE_E_POINTER);
        return nullptr;
    }
    if (count < 1 || count > QUILLANE_STREAM_MAX_ITEMS) {
        SetStatus(status, QUILLANE_E_INVALIDARG);
        return nullptr;
    }
    // The engine writes the sized tags here, so the caller's table stays unchanged; the size and
    // build calls both take this filled copy.
    std::vector<T_QuillaneStreamTag> sized(static_cast<size_t>(count));
    int32_t hr = QuillaneGetDataStreamTag(gmp, tags, sized.data(), count);
    if (hr >= 0) hr = QuillaneCalcDataStreamSize(size, sized.data(), count);
    if (hr < 0) {
        SetStatus(status, hr);
        return nullptr;
    }
    StreamBuffer buffer(Allocate(*size));
    if (!buffer) {
        SetStatus(status, kNoMemory);
        return nullptr;
    }
    hr = QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(buffer.get()), *size, sized.data(), count);
    if (hr < 0) {
        SetStatus(status, hr);
        return nullptr;
    }
    SetStatus(status, 0);
    return buffer;
}

// Writes `size` bytes at the payload of the last item with the key when it is exactly that
// size; the buffer must be a checked stream of `bufferSize` bytes.
bool WritePayload(uint8_t* buffer, uint64_t bufferSize, const T_QuillaneGuid& key, const void* data, uint64_t size) {
    const QuilStreamView view(buffer, bufferSize);
    const std::optional<QuilStreamView::Item> item = view.find(key);
    // A payload of another size is left untouched, since a longer write would run into whatever
    // follows it.
    if (!item || item->size != size) return false;
    std::memcpy(buffer + item->offset, data, static_cast<size_t>(size));
    return true;
}

// Numbers are compared exactly, without tolerance. Bits cleared in scanFlagsMask are ignored: with
// mask ~0x10, flags 0x11 and 0x01 count as equal.
bool FieldsEqual(const T_SettingsB& a, const T_SettingsB& b, int32_t scanFlagsMask) {
    return a.ViewScale == b.ViewScale && a.CompKnd == b.CompKnd &&
           (a.ScanFlags & scanFlagsMask) == (b.ScanFlags & scanFlagsMask) && a.ScanAlgo == b.ScanAlgo &&
           a.TransFac == b.TransFac && a.BorderParam == b.BorderParam && a.ViewFlags == b.ViewFlags &&
           a.ZoomFac == b.ZoomFac && a.ZRotationFac == b.ZRotationFac && a.XRotationFac == b.XRotationFac &&
           a.YRotationFac == b.YRotationFac && a.DynScaleFac == b.DynScaleFac;
}

}  // namespace

const T_QuillaneStreamTag* QuilStreamTags() {
    static const T_QuillaneStreamTag tags[kQuilStreamTagCount] = {
        {QuillaneStreamKey_MediaInfo, 0, nullptr},
        {QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
        {QuillaneStreamKey_CameraIntrinsic, 0, nullptr},
        {QuillaneStreamKey_SettingsB, 0, nullptr},
    };
    return tags;
}

void QuillaneFreeDataStream(T_QuillaneDataStream* stream) { std::free(stream); }

QuilDataStream QuillaneCreateDataStream(const T_GlobalMotionPath* gmp, const T_QuillaneStreamTag* tags, int32_t count,
                                        int32_t* status) {
    uint64_t size = 0;
    StreamBuffer buffer = BuildBuffer(gmp, tags, count, &size, status);
    if (!buffer) return {};
    return Wrap(std::move(buffer), size);
}

QuilDataStream QuilCreateSettledStream(const T_GlobalMotionPath* gmp, const T_SettingsB& requested,
                                       const T_SettingsB& applied, uint32_t profileID, int32_t* status) {
    uint64_t size = 0;
    StreamBuffer buffer = BuildBuffer(gmp, QuilStreamTags(), kQuilStreamTagCount, &size, status);
    if (!buffer) return {};
    T_QuillaneStreamSettingsB payload{};
    payload.Requested = requested;
    payload.RequestedReserved = static_cast<int32_t>(profileID);
    payload.Applied = applied;
    payload.AppliedReserved = static_cast<int32_t>(profileID);
    if (!WritePayload(buffer.get(), size, QuillaneStreamKey_SettingsB, &payload, sizeof payload)) {
        SetStatus(status, QUILLANE_E_BADSTREAM);
        return {};
    }
    return Wrap(std::move(buffer), size);
}

bool QuillaneGetStreamSettingsB(const QuilDataStream& stream, T_QuillaneStreamSettingsB* out) {
    if (!stream || out == nullptr) return false;
    return QuilStreamView(stream.stream.get(), stream.bufferSize).read(QuillaneStreamKey_SettingsB, out);
}

bool QuillaneGetStreamCameraIntrinsic(const QuilDataStream& stream, T_QuillaneStreamCameraIntrinsic* out) {
    if (!stream || out == nullptr) return false;
    return QuilStreamView(stream.stream.get(), stream.bufferSize).read(QuillaneStreamKey_CameraIntrinsic, out);
}

// A difference exactly at the limit counts as unequal. Because of the tolerances equality is not
// transitive: of the Fx values 0, 0.6e-9 and 1.2e-9, neighbours match but the first and last do
// not.
bool IsEqual(const T_CameraIntrinsic& a, const T_CameraIntrinsic& b) {
    if (a.Width != b.Width || a.Height != b.Height || a.Projection != b.Projection) return false;
    const double near = 1e-9;
    if (std::fabs(double(a.Fx) - b.Fx) >= near || std::fabs(double(a.Fy) - b.Fy) >= near ||
        std::fabs(double(a.Px) - b.Px) >= near || std::fabs(double(a.Py) - b.Py) >= near) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (std::fabs(a.K[i] - b.K[i]) >= 1e-15) return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (std::fabs(a.P[i] - b.P[i]) >= 1e-15) return false;
    }
    return true;
}

// True does not mean that nothing needs doing: two records differing only in the shutter bit are
// equal here, yet MustRescan sets *rebuild for them.
bool SettingsEquals(const T_SettingsB& a, const T_SettingsB& b) {
    return FieldsEqual(a, b, ~QUILLANE_SCANFLAG_SHUTTER_COMPENSATION);
}

bool MustRescan(const T_SettingsB& o, const T_SettingsB& n, bool* rebuild, bool targetChanged) {
    int32_t scanMask = ~0;
    // The new algorithm decides the mask. From 6 up, these two flags no longer force a scan:
    // toggling the shutter bit at ScanAlgo 6 returns false but still sets *rebuild, while at
    // ScanAlgo 5 both are true.
    if (n.ScanAlgo >= 6) scanMask &= ~(QUILLANE_SCANFLAG_SHUTTER_COMPENSATION | QUILLANE_SCANFLAG_ADAPTIVE);
    const bool rescan = o.ScanAlgo != n.ScanAlgo || (o.ScanFlags & scanMask) != (n.ScanFlags & scanMask);

    constexpr int32_t kPathViewFlags = 0x7000;
    bool again = false;
    if (o.TransFac != n.TransFac || o.ZRotationFac != n.ZRotationFac || o.XRotationFac != n.XRotationFac ||
        o.YRotationFac != n.YRotationFac || o.ZoomFac != n.ZoomFac || o.DynScaleFac != n.DynScaleFac ||
        o.CompKnd != n.CompKnd ||
        ((o.ScanFlags ^ n.ScanFlags) & QUILLANE_SCANFLAG_SHUTTER_COMPENSATION) != 0 ||
        ((o.ViewFlags ^ n.ViewFlags) & kPathViewFlags) != 0) {
        again = true;
    } else if (o.BorderParam != n.BorderParam && (o.BorderParam == 6 || n.BorderParam == 6)) {
        again = true;
    } else if (o.ViewScale != n.ViewScale && (o.BorderParam == 6 || n.BorderParam == 6)) {
        // Reached only when both records have BorderParam 6, because a change to or from 6 was
        // taken above. With BorderParam 3 in both, a new ViewScale alone leads to neither rebuild
        // nor scan.
        again = true;
    } else {
        // Including rescan here means that a new scan is never reported without a rebuild,
        // whichever branch was taken.
        again = rescan || targetChanged;
    }
    if (rebuild != nullptr) *rebuild = again;
    return rescan;
}

QuilDataStream QuilPatchedStreamCopy(const QuilDataStream& stream, const T_SettingsB& settings, uint32_t profileID,
                                     const T_CameraIntrinsic& target) {
    if (!stream) return {};
    const QuilStreamView view(stream.stream.get(), stream.bufferSize);
    T_QuillaneStreamCameraIntrinsic optics{};
    T_QuillaneStreamSettingsB current{};
    // The settings are read only to prove that their payload exists with the right size before
    // memory is allocated; the values are not used.
    if (!view.valid() || !view.read(QuillaneStreamKey_CameraIntrinsic, &optics) ||
        !view.read(QuillaneStreamKey_SettingsB, &current)) {
        return {};
    }
    const uint64_t size = view.streamSize();
    StreamBuffer copy(Allocate(size));
    if (!copy) return {};
    std::memcpy(copy.get(), view.data(), static_cast<size_t>(size));
    T_QuillaneStreamSettingsB payload{};
    payload.Requested = settings;
    payload.RequestedReserved = static_cast<int32_t>(profileID);
    payload.Applied = settings;
    payload.AppliedReserved = static_cast<int32_t>(profileID);
    // The other optics values are still those read from the source, so writing the whole payload
    // back changes the target half alone.
    optics.Target = target;
    if (!WritePayload(copy.get(), size, QuillaneStreamKey_SettingsB, &payload, sizeof payload) ||
        !WritePayload(copy.get(), size, QuillaneStreamKey_CameraIntrinsic, &optics, sizeof optics)) {
        return {};
    }
    return Wrap(std::move(copy), size);
}
