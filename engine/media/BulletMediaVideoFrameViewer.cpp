// Frame-viewer client: hands frames to the viewer service and steps through decoders on its
// window events.
#include <chrono>
#include <cstring>

#include "media/FrameViewer.h"
#include "media/MediaGuidNames.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

constexpr int64_t kDefaultRateNum = 30000;
constexpr int64_t kDefaultRateDen = 1001;
constexpr int64_t kDefaultFrameCount = 30;

// Reads a key whose value type is the key itself; false (and out zeroed) when missing.
template <class T>
bool ReadKey(IValueSet* set, const GUID& key, T* out) {
    if (set->GetValueData(&key, &key, out, sizeof(T)) >= 0) return true;
    // A failed read may have touched part of the buffer, so it is cleared as a whole.
    // ReadMediaValues and ReadFrameValues ignore the result and rely on these zeros.
    std::memset(static_cast<void*>(out), 0, sizeof(T));
    return false;
}

// Mirrors ReadKey: the key doubles as the value type. Writing a key again is how the decoder loop
// moves its one request to another time. Failures go to the check macro with the given text.
template <class T>
void WriteKey(IValueSet* set, const GUID& key, const T& value, const char* text) {
    TESSARY_CHECK_HR(set->SetValueData(&key, &key, &value, sizeof(T)), text);
}

// The description of a decoder's media that the loops print.
struct MediaValues {
    GUID format{};
    MediaVideoSize size{};
    MediaRatio aspect{};
    MediaVideoInterlace interlace{};
    GUID packing{};
    MediaFrameRate rate{};
    MediaTimeRange bounds{};
};

// Missing keys come back as zeros without an error, so callers must test what they depend on. The
// random-access loop substitutes a default rate and range; the sequential one reads those two keys
// again and insists on them.
MediaValues ReadMediaValues(IValueSet* settings) {
    MediaValues v;
    ReadKey(settings, MediaVideoFrameKey_Format, &v.format);
    ReadKey(settings, MediaVideoFrameKey_Size, &v.size);
    ReadKey(settings, MediaVideoFrameKey_PixelAspectRatio, &v.aspect);
    ReadKey(settings, MediaVideoFrameKey_VideoInterlace, &v.interlace);
    ReadKey(settings, MediaVideoFrameKey_FramePacking, &v.packing);
    ReadKey(settings, MediaVideoFrameKey_FrameRate, &v.rate);
    ReadKey(settings, MediaVideoFrameKey_TimeBounds, &v.bounds);
    return v;
}

// What the loops print of a shown frame.
struct FrameValues {
    MediaTime time{};
    MediaVideoSize size{};
    MediaRatio aspect{};
    MediaVideoInterlace interlace{};
};

FrameValues ReadFrameValues(IMediaVideoFrame* frame) {
    FrameValues v;
    ComPtr<IValueSet> set;
    // The values are only printed, so a frame without a value set yields zeros instead of stopping
    // the viewer.
    if (frame->GetValueSet(set.Put()) < 0 || !set) return v;
    ReadKey(set.Get(), MediaVideoFrameKey_TimeCode, &v.time);
    ReadKey(set.Get(), MediaVideoFrameKey_Size, &v.size);
    ReadKey(set.Get(), MediaVideoFrameKey_PixelAspectRatio, &v.aspect);
    ReadKey(set.Get(), MediaVideoFrameKey_VideoInterlace, &v.interlace);
    return v;
}

// Treats the two-byte value as one integer. A zero low byte means progressive whatever the high
// byte holds; otherwise a non-zero high byte selects the top field. So 0x0001 gives
// BottomFieldFirst, 0x0101 gives TopFieldFirst and 0x0100 gives Progressive.
const char* InterlaceText(const MediaVideoInterlace& interlace) {
    uint16_t raw = 0;
    std::memcpy(&raw, &interlace, sizeof raw);
    if ((raw & 0xFF) == 0) return "Progressive";
    return raw > 0xFF ? "TopFieldFirst" : "BottomFieldFirst";
}

// The text is returned by value, so a caller can write TimecodeOf(t).text inside a call: the
// temporary lives until that full expression ends. Keeping the pointer any longer would leave it
// dangling.
struct TimeText {
    char text[18];
};
TimeText TimecodeOf(const MediaTime& t) {
    TimeText out{};
    SmpteTimecodeText(out.text, sizeof out.text, t.Ticks, t.TicksPerFrame, t.TicksPerSecond, 0, 0);
    return out;
}

struct NameText {
    char text[40];
};
NameText NameOf(const GUID& g) {
    NameText out{};
    const char* name = GetMediaGuidName(g, out.text, sizeof out.text);
    // The returned name may lie in out.text itself or somewhere else. Only the second case needs a
    // copy, and strncpy must not be given overlapping buffers. A null name leaves whatever the
    // buffer holds, which began as zeros.
    if (name && name != out.text) {
        std::strncpy(out.text, name, sizeof out.text - 1);
        // strncpy adds no terminator when the name fills the space, so names are cut at 39
        // characters and ended here.
        out.text[sizeof out.text - 1] = 0;
    }
    return out;
}

// The level is a set of bits, hence the mask instead of a comparison. Callers use this to skip
// building texts that would not be shown.
bool InfoOn() { return (GetGlobalObserverLevel() & DebugLevel_Info) != 0; }

ComPtr<IValueSet> NewRequest() {
    ComPtr<IValueSet> request;
    TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSet, &request), "Create");
    return request;
}

// Takes either kind of decoder through their common settings interface. A success code with a null
// set is rejected too, since the callers use the set without a further test.
ComPtr<IValueSet> SettingsOf(IMediaSettings* decoder) {
    ComPtr<IValueSet> settings;
    TESSARY_CHECK_HR(decoder->GetValueSet(settings.Put()), "DecoderSettings.From");
    TESSARY_CHECK(settings, E_POINTER, "DecoderSettings.From");
    return settings;
}

// A rate part can be absent in two ways: zero, as ReadKey leaves it, or the explicit undefined
// marker.
bool Missing(int64_t v) { return v == 0 || v == kUndefinedTicks; }

// A null `requested` selects the sequential form, where no particular time was asked for.
// Otherwise the line shows both the requested time and the one the frame reports, which may
// differ. `seconds` is the decoding time alone: 0.04 s prints as 25.000 fc/s, and zero prints a
// rate of 0 instead of dividing by it.
void PrintFrame(const char* requested, const FrameValues& f, double seconds) {
    if (!InfoOn()) return;
    const TimeText tc = TimecodeOf(f.time);
    const double rate = seconds > 0 ? 1.0 / seconds : 0.0;
    if (requested) {
        TESSARY_TRACE(DebugLevel_Info,
                      "View Frame: %s (from frame %s %lld:%lld/%lld)  %dx%d par:%lld/%lld %s   (%0.4fs %0.3fc/s)\n",
                      requested, tc.text, static_cast<long long>(f.time.Ticks),
                      static_cast<long long>(f.time.TicksPerFrame), static_cast<long long>(f.time.TicksPerSecond),
                      f.size.Width, f.size.Height, static_cast<long long>(f.aspect.Numerator),
                      static_cast<long long>(f.aspect.Denominator), InterlaceText(f.interlace), seconds, rate);
    } else {
        TESSARY_TRACE(DebugLevel_Info, "View Frame: %s %lld:%lld/%lld  %dx%d par:%lld/%lld %s   (%0.4fs %0.3fc/s)\n",
                      tc.text, static_cast<long long>(f.time.Ticks), static_cast<long long>(f.time.TicksPerFrame),
                      static_cast<long long>(f.time.TicksPerSecond), f.size.Width, f.size.Height,
                      static_cast<long long>(f.aspect.Numerator), static_cast<long long>(f.aspect.Denominator),
                      InterlaceText(f.interlace), seconds, rate);
    }
}

// The steady clock is used because changes to the system time do not disturb it, so a duration
// cannot come out negative.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Asks for a replacement class only where a redirection registry exists (asking without one
// prints errors).
bool RedirectionAvailable() {
    CComServer* server = gbComServer.load();
    // Only S_OK means that the class is present. Other success codes, such as S_FALSE, are
    // non-negative as well, so a test for >= 0 would be too wide.
    return server && server->ContainsClass(CLSID_ClsidRedirection) == S_OK;
}

}  // namespace

// Both decoder loops call this for events other than closing and stepping. Any non-negative
// answer, like this 1, keeps the loop going; a negative one ends it and becomes the result of
// Show. After carrying on, the random-access loop asks for the same time again, while the
// sequential loop takes the next frame.
HRESULT BulletMediaVideoFrameViewer::OnViewerEvent(int32_t /*event*/) { return 1; }

HRESULT BulletMediaVideoFrameViewer::CreateService(const GUID& clsid, IMediaVideoFrameViewer** service) {
    if (!service) return E_POINTER;
    GUID used = clsid;
    // Only the standard viewer class may be redirected; any other class id is created exactly as
    // asked. If the redirection look-up fails, `used` still holds the original id, so creation
    // goes on with that.
    if (clsid == CLSID_MediaVideoFrameViewer && RedirectionAvailable()) {
        GUID redirected{};
        if (GetRedirectedClsid(clsid, &redirected) >= 0) used = redirected;
    }
    const HRESULT hr = CreateClassObject(used, IID_IMediaVideoFrameViewer, reinterpret_cast<void**>(service));
    if (hr < 0) TESSARY_TRACE(DebugLevel_Error, "Could not create MediaVideoFrameViewer\n");
    return hr;
}

// The service is made on first use and kept for later Show calls. The class id is read only at
// that moment, so changing it has no effect while service_ is set. serviceClassId_ must point to
// an id by then.
HRESULT BulletMediaVideoFrameViewer::CreateServiceIfNeeded() {
    if (service_) return S_OK;
    return CreateService(*serviceClassId_, service_.Put());
}

// For callers that want a failure to go through the check instead of receiving a result to test.
void BulletMediaVideoFrameViewer::ObtainService() { TESSARY_CHECK_HR(CreateServiceIfNeeded(), "CreateService"); }

HRESULT BulletMediaVideoFrameViewer::Show(IMediaVideoFrame* frame, int32_t flags) {
    TESSARY_CHECK(frame != nullptr, E_POINTER, "frame");
    TESSARY_CHECK_HR(CreateServiceIfNeeded(), "ObtainService");
    // The frame is set before the window is opened, so the viewer already has its picture when it
    // appears; waiting comes last. With a single frame there is nothing to step to, so the event's
    // value is dropped and any non-negative one ends in S_OK.
    TESSARY_CHECK_HR(service_->SetFrame(frame), "SetFrame");
    TESSARY_CHECK_HR(service_->open(-1, -1, -1, -1), "open");
    TESSARY_CHECK_HR(service_->WaitEvent(kViewerEventMask, flags), "WaitEvent");
    return S_OK;
}

// Random-access viewing: each turn asks the decoder for the frame at `time`, shows it, waits for
// an event and derives the next `time` from it. Returns when the window closes, when the wait
// fails or when OnViewerEvent answers with a failure.
HRESULT BulletMediaVideoFrameViewer::Show(IMediaVideoCpuFrameDecoder* decoder, const MediaTime& start,
                                          int32_t flags) {
    TESSARY_CHECK(decoder != nullptr, E_POINTER, "decoder");
    TESSARY_CHECK_HR(CreateServiceIfNeeded(), "ObtainService");
    ComPtr<IValueSet> request = NewRequest();
    ComPtr<IValueSet> settings = SettingsOf(decoder);
    MediaValues media = ReadMediaValues(settings.Get());
    // Without an override the request carries nothing but the time code, which leaves the format
    // to the decoder.
    if (formatOverride_ != GUID_Null) WriteKey(request.Get(), MediaVideoFrameKey_Format, formatOverride_, "MediaFormat.WriteTo");

    int64_t num = media.rate.TicksPerSecond, den = media.rate.TicksPerFrame;
    // Both parts are replaced even if only one is missing, since half of a given rate paired with
    // half of the default would be a meaningless ratio.
    if (Missing(num) || Missing(den)) {
        num = kDefaultRateNum;
        den = kDefaultRateDen;
    }
    // An unusable range becomes 30 frames from zero at the rate chosen above. This must follow the
    // rate fallback because it builds on num and den.
    if (!IsValidMediaTimeRange(&media.bounds)) {
        media.bounds.Start = MediaTime{0, den, num};
        media.bounds.Duration = MediaTime{kDefaultFrameCount * den, den, num};
    }
    // One frame expressed as a time: den ticks at num ticks per second.
    const MediaTime step{den, den, num};
    MediaTime end{};
    MediaTimeRangeEnd(&media.bounds, &end);
    MediaTime time = start;
    // An undefined start, or one without a time base, begins at the range's start. Any other start
    // is used as given; only stepping keeps the time within the range.
    if (IsUndefinedMediaTime(time) || time.TicksPerFrame == 0 || time.TicksPerSecond == 0) time = media.bounds.Start;

    if (InfoOn()) {
        char range[62] = {};
        MediaTimeRangeText(range, sizeof range, &media.bounds,
                           MediaTimeRangeText_Start | MediaTimeRangeText_End | MediaTimeRangeText_Duration, 0, 0);
        TESSARY_TRACE(DebugLevel_Info,
                      "Show Decoder-Media:\n  Size:      %dx%d\n  Format:    %s\n  PAR:       %lld / %lld\n  Rate:      "
                      "%lld / %lld\n  Range:     %s\n  Start:     %s\n  Interlace: %s\n  Packing:   %s\n",
                      media.size.Width, media.size.Height, NameOf(media.format).text,
                      static_cast<long long>(media.aspect.Numerator), static_cast<long long>(media.aspect.Denominator),
                      static_cast<long long>(num), static_cast<long long>(den), range, TimecodeOf(time).text,
                      InterlaceText(media.interlace), NameOf(media.packing).text);
    }

    for (;;) {
        // The same request serves every turn; only its time code is overwritten, so the format
        // override stays in place.
        WriteKey(request.Get(), MediaVideoFrameKey_TimeCode, time, "TimeCode.WriteTo");
        const auto decodeStart = std::chrono::steady_clock::now();
        ComPtr<IMediaVideoFrame> frame;
        TESSARY_CHECK_HR(decoder->GetFrame(request.Get(), IID_IMediaVideoFrame, frame.PutVoid()), "GetFrame");
        TESSARY_CHECK(frame, E_POINTER, "GetFrame");
        // Measured before SetFrame, so the printed time leaves out the viewer and the wait for the
        // user.
        const double seconds = SecondsSince(decodeStart);
        TESSARY_CHECK_HR(service_->SetFrame(frame.Get()), "SetFrame");
        PrintFrame(TimecodeOf(time).text, ReadFrameValues(frame.Get()), seconds);
        TESSARY_CHECK_HR(service_->open(-1, -1, -1, -1), "open");
        const HRESULT event = service_->WaitEvent(kViewerEventMask, flags);
        // Closing is not turned into S_OK: the caller receives the event value itself.
        if (event < 0 || event == kViewerEvent_Closed) return event;
        if (event == kViewerEvent_StepBack) {
            MediaTime back{};
            SubtractMediaTime(&back, &time, &step);
            // Stops at the first frame: with a start of 0 and a step of 1001, going back from 0
            // gives -1001 and returns to 0.
            time = CompareMediaTime(&back, &media.bounds.Start) < 0 ? media.bounds.Start : back;
        } else if (event == kViewerEvent_StepForward) {
            MediaTime next{};
            AddMediaTime(&next, &time, &step);
            // `end` is exclusive, so the last frame starts one step before it. With the default
            // range, stepping on from 29029 gives 30030, which reaches the end and is set back to
            // 29029; the last frame is simply shown again.
            if (CompareMediaTime(&next, &end) >= 0) SubtractMediaTime(&next, &end, &step);
            time = next;
        } else {
            const HRESULT answer = OnViewerEvent(event);
            if (answer < 0) return answer;
        }
    }
}

// Forward-only viewing: each turn discards waiting audio, takes the next video frame, shows it and
// waits. There is no time to set, so stepping back and stepping forward both mean the next frame.
// Ends when video is no longer running, the window closes or a failure comes back.
HRESULT BulletMediaVideoFrameViewer::Show(IMediaVideoCpuFrameSequentialDecoder* decoder, int32_t flags) {
    TESSARY_CHECK(decoder != nullptr, E_POINTER, "decoder");
    TESSARY_CHECK_HR(CreateServiceIfNeeded(), "ObtainService");
    ComPtr<IValueSet> video = NewRequest();
    // The stream type in the request selects which stream the decoder answers for, so video and
    // audio each need a request of their own.
    TESSARY_CHECK_HR(SetValueGUID(video.Get(), &StreamType, &StreamType_Video), "SetValueGUID");
    ComPtr<IValueSet> audio = NewRequest();
    TESSARY_CHECK_HR(SetValueGUID(audio.Get(), &StreamType, &StreamType_Audio), "SetValueGUID");
    ComPtr<IValueSet> settings = SettingsOf(decoder);
    MediaValues media = ReadMediaValues(settings.Get());
    // ReadMediaValues hides an absent key behind zeros, so rate and bounds are read again here to
    // tell missing from zero. Unlike the random-access loop, this one has no defaults for them.
    TESSARY_CHECK(ReadKey(settings.Get(), MediaVideoFrameKey_FrameRate, &media.rate), E_NOT_FOUND,
                  "FrameRate.ReadFrom");
    TESSARY_CHECK(ReadKey(settings.Get(), MediaVideoFrameKey_TimeBounds, &media.bounds), E_NOT_FOUND,
                  "TimeBounds.ReadFrom");
    if (formatOverride_ != GUID_Null) WriteKey(video.Get(), MediaVideoFrameKey_Format, formatOverride_, "MediaFormat.WriteTo");

    GUID status{};
    TESSARY_CHECK_HR(decoder->GetNextFrameStatus(video.Get(), &status), "GetNextFrameStatus");
    if (InfoOn()) {
        char range[62] = {};
        MediaTimeRangeText(range, sizeof range, &media.bounds,
                           MediaTimeRangeText_Start | MediaTimeRangeText_End | MediaTimeRangeText_Duration, 0, 0);
        TESSARY_TRACE(DebugLevel_Info,
                      "Show SequentialDecoder-Media:\n  Size:      %dx%d\n  Format:    %s\n  PAR:       %lld / %lld\n  "
                      "Rate:      %lld / %lld\n  Range:     %s\n  Interlace: %s\n  Packing:   %s\n  Status:    %s\n",
                      media.size.Width, media.size.Height, NameOf(media.format).text,
                      static_cast<long long>(media.aspect.Numerator), static_cast<long long>(media.aspect.Denominator),
                      static_cast<long long>(media.rate.TicksPerSecond), static_cast<long long>(media.rate.TicksPerFrame),
                      range, InterlaceText(media.interlace), NameOf(media.packing).text, NameOf(status).text);
    }

    HRESULT result = S_OK;
    for (;;) {
        // Audio is emptied before every video frame. The frames are not used: `dropped` is
        // released at the end of each inner turn, and the first failing GetNextFrame ends the
        // draining without being reported.
        TESSARY_CHECK_HR(decoder->GetNextFrameStatus(audio.Get(), &status), "GetNextFrameStatus");
        if (status == MediaStatusType_Running) {
            for (;;) {
                ComPtr<IUnknown> dropped;
                if (decoder->GetNextFrame(audio.Get(), IID_IUnknown, dropped.PutVoid()) < 0) break;
            }
        }
        // The audio query overwrote `status`, so it has to be asked again for video before it can
        // decide the loop.
        TESSARY_CHECK_HR(decoder->GetNextFrameStatus(video.Get(), &status), "GetNextFrameStatus");
        if (status != MediaStatusType_Running) {
            TESSARY_TRACE(DebugLevel_Info, "SequentialDecoder Status: %s\n", NameOf(status).text);
            // Leaves `result` at S_OK, so running out of video counts as success.
            break;
        }
        const auto decodeStart = std::chrono::steady_clock::now();
        ComPtr<IMediaVideoFrame> frame;
        TESSARY_CHECK_HR(decoder->GetNextFrame(video.Get(), IID_IMediaVideoFrame, frame.PutVoid()), "GetNextFrame");
        TESSARY_CHECK(frame, E_POINTER, "GetNextFrame");
        const double seconds = SecondsSince(decodeStart);
        TESSARY_CHECK_HR(service_->SetFrame(frame.Get()), "SetFrame");
        PrintFrame(nullptr, ReadFrameValues(frame.Get()), seconds);
        TESSARY_CHECK_HR(service_->open(-1, -1, -1, -1), "open");
        const HRESULT event = service_->WaitEvent(kViewerEventMask, flags);
        if (event < 0 || event == kViewerEvent_Closed) {
            result = event;
            break;
        }
        result = S_OK;
        if (event == kViewerEvent_StepBack || event == kViewerEvent_StepForward) continue;
        const HRESULT answer = OnViewerEvent(event);
        if (answer < 0) {
            result = answer;
            break;
        }
    }
    return result;
}

// Finds the stream's decoder and hands over to the random-access loop. That loop returns its
// failures; here a negative one goes to the check instead, while a non-negative one, such as the
// closing event, is passed on.
HRESULT BulletMediaVideoFrameViewer::Show(IMediaVideoStream* stream, const MediaTime& start, int32_t flags) {
    TESSARY_CHECK(stream != nullptr, E_POINTER, "stream");
    ComPtr<IMediaVideoCpuFrameDecoder> decoder;
    TESSARY_CHECK_HR(BulletSettings::GetMediaVideoCpuFrameDecoder(stream, decoder.Put()),
                     "GetMediaVideoCpuFrameDecoder");
    const HRESULT hr = Show(decoder.Get(), start, flags);
    TESSARY_CHECK_HR(hr, "Show");
    return hr;
}

// Same as the stream overload, except that the decoder look-up first has to find the video stream
// among the media's streams.
HRESULT BulletMediaVideoFrameViewer::Show(IObjectProvider* media, const MediaTime& start, int32_t flags) {
    TESSARY_CHECK(media != nullptr, E_POINTER, "media");
    ComPtr<IMediaVideoCpuFrameDecoder> decoder;
    TESSARY_CHECK_HR(BulletSettings::GetMediaVideoCpuFrameDecoder(media, decoder.Put()),
                     "GetMediaVideoCpuFrameDecoder");
    const HRESULT hr = Show(decoder.Get(), start, flags);
    TESSARY_CHECK_HR(hr, "Show");
    return hr;
}

}  // namespace Orvane::Media
