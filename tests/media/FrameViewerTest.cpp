/*
 * Tests the frame viewer's Show loops without a real window. A fake window is registered under the
 * viewer's class id, and fake decoders supply small frames that carry a time code. The global
 * script links the two sides: a test queues the events that the window will answer, Show steps
 * through the decoder accordingly, and the window records the time of each frame it is given.
 * SetUp empties the script before each test, and tests that run Show again for a new decoder or
 * source reset it themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaStreamFakes.h"
#include "TessaryTest.h"
#include "media/FrameViewer.h"
#include "runtime/GlobalSingleton.h"

using namespace MediaFakes;

namespace {

// What the fake viewer window does and saw, for the current test.
struct ViewerScript {
    // A negative value makes the factory fail with this status, as if no window could be created.
    HRESULT createStatus = S_OK;
    std::vector<int32_t> events;  // answers of WaitEvent, then 1 (closed)
    // Index of the next event to hand out. Resetting the script rewinds it together with the
    // events.
    size_t next = 0;
    std::vector<MediaTime> shown;
    int opens = 0;
};
ViewerScript gScript;

// Stands in for the window: it keeps no state of its own and reports everything to gScript,
// because the code under test creates the instance and the test never holds it.
class FakeViewer final : public TObject<IMediaVideoFrameViewer> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IMediaVideoFrameViewer)});
    }
    HRESULT SetFrame(IMediaVideoFrame* frame) override {
        ComPtr<IValueSet> set;
        // Remains undefined when the frame is null or has no time code. An entry is added either
        // way, so the length of the list is the number of SetFrame calls.
        MediaTime time{kUndefinedTicks, 0, 0};
        if (frame && frame->GetValueSet(set.Put()) >= 0) {
            set->GetValueData(&MediaVideoFrameKey_TimeCode, &MediaVideoFrameKey_TimeCode, &time, sizeof time);
        }
        gScript.shown.push_back(time);
        return S_OK;
    }
    // Ignores the timeout and returns at once. When the script runs out it answers closed, so a
    // Show loop that heeds this event cannot wait for ever.
    HRESULT WaitEvent(int32_t mask, int32_t) override {
        if (mask != kViewerEventMask) return E_INVALIDARG;
        return gScript.next < gScript.events.size() ? gScript.events[gScript.next++] : kViewerEvent_Closed;
    }
    HRESULT open(int32_t x, int32_t y, int32_t w, int32_t h) override {
        // The viewer is expected to leave position and size to the window by passing -1 for all
        // four.
        if (x != -1 || y != -1 || w != -1 || h != -1) return E_INVALIDARG;
        ++gScript.opens;
        return S_OK;
    }
};

HRESULT CreateFakeViewer(void* reserved, IUnknown** object) {
    if (gScript.createStatus < 0) return gScript.createStatus;
    return CreateObjectInstance<FakeViewer>(reserved, object);
}
// The registry is given the node's address, so the node must have static storage. It is defined
// before the flag below, whose initialiser pushes it while the program starts.
ClassRegistrationNode gViewerNode{CLSID_MediaVideoFrameViewer, nullptr, &CreateFakeViewer, "FakeMediaVideoFrameViewer"};
const bool gViewerRegistered = (PushClassRegistration(&gViewerNode), true);

// Makes a 4 by 4 BGRA frame, because the tests look at its time code and not at its pixels.
ComPtr<IMediaVideoFrame> NewFrame(const MediaTime& time) {
    ComPtr<ICommonMediaVideoCpuFrame> frame;
    EXPECT_EQ(CreateClassObject(CLSID_CommonMediaVideoCpuFrame, &frame), S_OK);
    EXPECT_EQ(frame->Create1(nullptr, 4, 4, &MediaFormat_BGRA_UNIT8, nullptr, nullptr, &time, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              S_OK);
    ComPtr<IMediaVideoFrame> out;
    EXPECT_EQ(frame.As(&out), S_OK);
    return out;
}

// Random access: a frame for every requested time code.
class FakeDecoder final : public TObject<IMediaVideoCpuFrameDecoder> {
public:
    FakeDecoder() { EXPECT_EQ(CreateValueSet(settings.Put()), S_OK); }
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IMediaVideoCpuFrameDecoder), TESSARY_QI_ENTRY(IMediaSettings),
                                    TESSARY_QI_ENTRY(IObjectProvider)});
    }
    HRESULT GetObject(IUnknown*, const GUID&, void**) override { return E_NOT_SUPPORTED_BY_INSTANCE; }
    // The caller receives a reference of its own, hence the AddRef. The settings stay shared, so
    // values a test puts there are seen by the viewer.
    HRESULT GetValueSet(IValueSet** out) override {
        *out = settings.Get();
        (*out)->AddRef();
        return S_OK;
    }
    // Echoes the requested time into a new frame, so the times the window records are the times
    // the viewer asked for. A request without a time code is refused. A format is merely
    // remembered for the test, and the frame is BGRA regardless.
    HRESULT GetFrame(IValueSet* request, const GUID& riid, void** ppv) override {
        MediaTime time{};
        if (request->GetValueData(&MediaVideoFrameKey_TimeCode, &MediaVideoFrameKey_TimeCode, &time, sizeof time) < 0) {
            return E_INVALIDARG;
        }
        GUID format{};
        if (request->GetValueData(&MediaVideoFrameKey_Format, &MediaVideoFrameKey_Format, &format, sizeof format) >= 0) {
            requestedFormat = format;
        }
        // The temporary pointer releases its reference at the end of the statement, which leaves
        // the caller with the one from QueryInterface.
        return NewFrame(time)->QueryInterface(riid, ppv);
    }

    ComPtr<IValueSet> settings;
    GUID requestedFormat{};
};

// Sequential: audio and video frames until each runs out (video may pause earlier).
class FakeSequentialDecoder final : public TObject<IMediaVideoCpuFrameSequentialDecoder> {
public:
    // Publishes 25 frames per second and bounds that start at 0 and last as many frames as there
    // is video.
    FakeSequentialDecoder(int video, int audio) : videoLeft(video), audioLeft(audio) {
        EXPECT_EQ(CreateValueSet(settings.Put()), S_OK);
        const MediaFrameRate rate{25, 1, 0};
        const MediaTimeRange bounds{{0, 1, 25}, {video, 1, 25}};
        EXPECT_EQ(settings->SetValueData(&MediaVideoFrameKey_FrameRate, &MediaVideoFrameKey_FrameRate, &rate, sizeof rate), S_OK);
        EXPECT_EQ(settings->SetValueData(&MediaVideoFrameKey_TimeBounds, &MediaVideoFrameKey_TimeBounds, &bounds,
                                         sizeof bounds),
                  S_OK);
    }
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IMediaVideoCpuFrameSequentialDecoder),
                                    TESSARY_QI_ENTRY(IMediaSettings), TESSARY_QI_ENTRY(IObjectProvider)});
    }
    HRESULT GetObject(IUnknown*, const GUID&, void**) override { return E_NOT_SUPPORTED_BY_INSTANCE; }
    HRESULT GetValueSet(IValueSet** out) override {
        *out = settings.Get();
        (*out)->AddRef();
        return S_OK;
    }
    // Being used up comes before pausing, so a stream without frames left reports completed even
    // past the pause point. Audio never pauses.
    HRESULT GetNextFrameStatus(IValueSet* request, GUID* status) override {
        const bool video = IsVideo(request);
        const int left = video ? videoLeft : audioLeft;
        *status = left <= 0 ? MediaStatusType_Completed
                  : video && videoShown >= pauseAfter ? MediaStatusType_Paused
                                                       : MediaStatusType_Running;
        return S_OK;
    }
    // Counts down the requested stream. Audio samples are empty values, since the viewer is
    // expected to pull and drop them. Video frames are numbered from 0 at 25 per second.
    HRESULT GetNextFrame(IValueSet* request, const GUID& riid, void** ppv) override {
        if (!IsVideo(request)) {
            if (audioLeft <= 0) return E_NO_MORE_ITEMS;
            --audioLeft;
            ++audioPulled;
            ComPtr<IValue> sample;
            EXPECT_EQ(CreateValue(sample.Put()), S_OK);
            return sample->QueryInterface(riid, ppv);
        }
        if (videoLeft <= 0) return E_NO_MORE_ITEMS;
        --videoLeft;
        return NewFrame(MediaTime{videoShown++, 1, 25})->QueryInterface(riid, ppv);
    }

    ComPtr<IValueSet> settings;
    int videoLeft, audioLeft;
    int videoShown = 0, audioPulled = 0;
    // Far more than any test shows, which means no pause unless a test lowers it.
    int pauseAfter = 1 << 30;

private:
    static bool IsVideo(IValueSet* request) {
        GUID type{};
        // A request without a stream type counts as audio.
        return GetValueGUID(request, &StreamType, &type) >= 0 && type == StreamType_Video;
    }
};

// A client that counts the events it is handed and answers a chosen status.
class CountingViewer : public BulletMediaVideoFrameViewer {
public:
    // Receives events other than the step and close events, which the viewer deals with itself.
    HRESULT OnViewerEvent(int32_t event) override {
        seen.push_back(event);
        return answer;
    }
    std::vector<int32_t> seen;
    // A positive answer keeps the loop going, while a negative one ends it and becomes its result.
    HRESULT answer = 1;
};

class FrameViewerTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(gViewerRegistered);
        ASSERT_GE(Library_Initialize(), 0);
        ComPtr<IMemoryAllocator32> allocator;
        ASSERT_EQ(GetSharedInstance(CLSID_CommonMemoryAllocator32, &allocator), S_OK);
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        // The script is global and would otherwise carry events and recorded frames over from the
        // previous test.
        gScript = ViewerScript{};
    }

    // The status and message of an IException that fn throws (0 when none).
    template <class Fn>
    static std::pair<HRESULT, std::string> Thrown(Fn&& fn) {
        try {
            fn();
        } catch (IException* e) {
            // The exception is thrown as a counted pointer. Status and message are copied first,
            // because Release may destroy the object.
            std::pair<HRESULT, std::string> out{e->GetHResult(), e->GetMessage()};
            e->Release();
            return out;
        }
        return {S_OK, ""};
    }

    // Turns recorded times into frame numbers and checks the time base on the way. With 1001 ticks
    // per frame, 2002 ticks is frame 2.
    static std::vector<int64_t> ShownFrames(int64_t ticksPerFrame, int64_t ticksPerSecond) {
        std::vector<int64_t> frames;
        for (const MediaTime& t : gScript.shown) {
            EXPECT_EQ(t.TicksPerFrame, ticksPerFrame);
            EXPECT_EQ(t.TicksPerSecond, ticksPerSecond);
            frames.push_back(t.Ticks / ticksPerFrame);
        }
        return frames;
    }
};

TEST_F(FrameViewerTest, WithoutAServiceShowThrowsTheCreationStatus) {
    ComPtr<IMediaVideoFrame> frame = NewFrame(MediaTime{0, 1, 25});
    gScript.createStatus = E_OUTOFMEMORY;
    BulletMediaVideoFrameViewer viewer;
    std::pair<HRESULT, std::string> thrown;
    const std::string text = TessaryTesting::CaptureStderrOf([&] { thrown = Thrown([&] { viewer.Show(frame.Get(), 0); }); });
    EXPECT_EQ(thrown.first, E_OUTOFMEMORY);
    EXPECT_NE(text.find("Could not create MediaVideoFrameViewer\n"), std::string::npos) << text;

    // No class has this id, so creation fails for a different reason. The test asks for some
    // failure status and not for a particular one.
    const GUID unregistered = MakeGuid("5D0B1E6A-0C4D-4E0E-9A51-3C2C7C9B0E11");
    BulletMediaVideoFrameViewer elsewhere(&unregistered);
    TessaryTesting::CaptureStderrOf([&] { thrown = Thrown([&] { elsewhere.Show(frame.Get(), 0); }); });
    EXPECT_LT(thrown.first, 0);

    // With the service: one frame, one wait.
    gScript.createStatus = S_OK;
    gScript.events = {kViewerEvent_StepForward};
    // This is the same viewer that failed above, so an earlier failure must not stop it from
    // creating the window later.
    EXPECT_EQ(viewer.Show(frame.Get(), 0), S_OK);
    EXPECT_EQ(gScript.shown.size(), 1u);
    EXPECT_EQ(gScript.opens, 1);
    // The cast chooses the overload for single frames, which a bare nullptr would not do.
    thrown = Thrown([&] { viewer.Show(static_cast<IMediaVideoFrame*>(nullptr), 0); });
    EXPECT_EQ(thrown.first, E_POINTER);
    EXPECT_EQ(thrown.second, "frame");
}

// The decoder's settings are empty, so the viewer falls back to 30000/1001 frames per second and
// 30 frames, numbered 0 to 29.
TEST_F(FrameViewerTest, DefaultRateAndBoundsKeepSteppingWithinThirtyFrames) {
    auto decoder = Make<FakeDecoder>();
    gScript.events.push_back(kViewerEvent_StepBack);  // from the first frame: stays
    for (int i = 0; i < 31; ++i) gScript.events.push_back(kViewerEvent_StepForward);
    gScript.events.push_back(0x5555);  // another event: the same frame again
    gScript.events.push_back(kViewerEvent_StepBack);
    CountingViewer viewer;
    EXPECT_EQ(viewer.Show(static_cast<IMediaVideoCpuFrameDecoder*>(decoder.Get()), UndefinedMediaTime, 0),
              kViewerEvent_Closed);
    // The first frame and the refused step back give 0, 0. The 31 steps forward give 1 to 29 and
    // then 29 twice more. The unknown event repeats 29, and the last step back gives 28.
    std::vector<int64_t> expected = {0, 0};
    for (int i = 1; i <= 31; ++i) expected.push_back(std::min(i, 29));
    expected.push_back(29);
    expected.push_back(28);
    EXPECT_EQ(ShownFrames(1001, 30000), expected);
    // Neither the steps nor the closing reach the client.
    EXPECT_EQ(viewer.seen, std::vector<int32_t>{0x5555});
}

TEST_F(FrameViewerTest, DecoderBoundsFormatOverrideAndClientAnswer) {
    auto decoder = Make<FakeDecoder>();
    const MediaFrameRate rate{25, 1, 0};
    // The second time is a length and not an end: 10 frames from 100 allow 100 to 109.
    const MediaTimeRange bounds{{100, 1, 25}, {10, 1, 25}};
    ASSERT_EQ(decoder->settings->SetValueData(&MediaVideoFrameKey_FrameRate, &MediaVideoFrameKey_FrameRate, &rate,
                                              sizeof rate),
              S_OK);
    ASSERT_EQ(decoder->settings->SetValueData(&MediaVideoFrameKey_TimeBounds, &MediaVideoFrameKey_TimeBounds, &bounds,
                                              sizeof bounds),
              S_OK);
    for (int i = 0; i < 6; ++i) gScript.events.push_back(kViewerEvent_StepForward);
    for (int i = 0; i < 12; ++i) gScript.events.push_back(kViewerEvent_StepBack);
    gScript.events.push_back(0x777);
    CountingViewer viewer;
    viewer.answer = E_ABORT;
    viewer.SetFormatOverride(MediaFormat_Gray_UNIT8);
    EXPECT_EQ(viewer.Show(static_cast<IMediaVideoCpuFrameDecoder*>(decoder.Get()), MediaTime{105, 1, 25}, 0), E_ABORT);
    // From 105, six steps forward reach 109 and stay there for the last two. Twelve steps back
    // need nine to reach 100, and the other three repeat it. The client's negative answer to 0x777
    // then ends the loop without another frame.
    std::vector<int64_t> expected = {105, 106, 107, 108, 109, 109, 109};
    for (int f = 108; f >= 100; --f) expected.push_back(f);
    expected.insert(expected.end(), {100, 100, 100});
    EXPECT_EQ(ShownFrames(1, 25), expected);
    EXPECT_EQ(decoder->requestedFormat, MediaFormat_Gray_UNIT8);

    // Through a media object: the negative answer is thrown.
    auto streams = Make<FakeStreamCollection>();
    auto video = Make<FakeVideoStream>(static_cast<IMediaVideoCpuFrameDecoder*>(decoder.Get()));
    // The cast to one interface first settles which IUnknown base is stored.
    streams->streams[StreamType_Video] = ComPtr<IUnknown>(static_cast<IMediaVideoStream*>(video.Get()));
    auto media = Make<FakeMedia>(streams.Get());
    gScript = ViewerScript{};
    gScript.events = {0x777};
    // Started without a time, the viewer begins at the decoder's lower bound, frame 100. Here the
    // client's negative answer arrives as an exception, while the decoder overload above returned
    // it.
    const auto thrown = Thrown([&] { viewer.Show(static_cast<IObjectProvider*>(media.Get()), UndefinedMediaTime, 0); });
    EXPECT_EQ(thrown.first, E_ABORT);
    EXPECT_EQ(thrown.second, "Show");
    EXPECT_EQ(ShownFrames(1, 25), std::vector<int64_t>{100});
}

TEST_F(FrameViewerTest, InfoLinesCarryTheTimeCodes) {
    auto decoder = Make<FakeDecoder>();
    gScript.events = {kViewerEvent_StepForward};
    BulletMediaVideoFrameViewer viewer;
    // The fixture shows warnings and errors only, so information lines must be switched on for
    // this test.
    SetDiagnosticLevel(DebugLevel_Info | DebugLevel_Error);
    const std::string text = TessaryTesting::CaptureStderrOf(
        [&] { viewer.Show(static_cast<IMediaVideoCpuFrameDecoder*>(decoder.Get()), UndefinedMediaTime, 0); });
    // One step at the default rate is 1001 ticks. Both time codes in the line are alike, because
    // the fake decoder returns the time that was requested.
    const std::string second = SmpteTimecodeString(MediaTime{1001, 1001, 30000}, 0, 0);
    EXPECT_NE(text.find("Show Decoder-Media:"), std::string::npos) << text;
    EXPECT_NE(text.find("Rate:      30000 / 1001"), std::string::npos) << text;
    EXPECT_NE(text.find("View Frame: " + second + " (from frame " + second + " 1001:1001/30000)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Progressive"), std::string::npos) << text;
    SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
}

// A sequential decoder cannot go back, so every step event, the one backwards included, moves on
// to the next frame. The loop ends with S_OK once the three video frames are used up.
TEST_F(FrameViewerTest, SequentialLoopDropsAudioAndStopsWithTheVideo) {
    auto decoder = Make<FakeSequentialDecoder>(3, 5);
    gScript.events = {kViewerEvent_StepForward, kViewerEvent_StepBack, kViewerEvent_StepForward};
    BulletMediaVideoFrameViewer viewer;
    SetDiagnosticLevel(DebugLevel_Info | DebugLevel_Error);
    HRESULT hr = E_FAIL;
    const std::string text = TessaryTesting::CaptureStderrOf(
        [&] { hr = viewer.Show(static_cast<IMediaVideoCpuFrameSequentialDecoder*>(decoder.Get()), 0); });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ShownFrames(1, 25), (std::vector<int64_t>{0, 1, 2}));
    // All five audio samples were taken from the decoder, yet none of them reached the window.
    EXPECT_EQ(decoder->audioPulled, 5);
    EXPECT_NE(text.find("SequentialDecoder Status: "), std::string::npos) << text;
    EXPECT_NE(text.find("View Frame: " + SmpteTimecodeString(MediaTime{2, 1, 25}, 0, 0) + " 2:1/25"), std::string::npos)
        << text;
    SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);

    // Video that pauses stops the loop; a closed window too.
    auto paused = Make<FakeSequentialDecoder>(5, 0);
    // Two of five frames are shown before the decoder reports paused, which ends the loop with
    // S_OK and leaves the third event unused.
    paused->pauseAfter = 2;
    gScript = ViewerScript{};
    gScript.events = {kViewerEvent_StepForward, kViewerEvent_StepForward, kViewerEvent_StepForward};
    EXPECT_EQ(viewer.Show(static_cast<IMediaVideoCpuFrameSequentialDecoder*>(paused.Get()), 0), S_OK);
    EXPECT_EQ(gScript.shown.size(), 2u);
    // With an empty script the first wait already answers closed, so one frame is shown and the
    // closing event is the result.
    auto closed = Make<FakeSequentialDecoder>(5, 0);
    gScript = ViewerScript{};
    EXPECT_EQ(viewer.Show(static_cast<IMediaVideoCpuFrameSequentialDecoder*>(closed.Get()), 0), kViewerEvent_Closed);
    EXPECT_EQ(gScript.shown.size(), 1u);

    // The rate is required.
    auto noRate = Make<FakeSequentialDecoder>(1, 0);
    ASSERT_EQ(noRate->settings->RemoveGUID(&MediaVideoFrameKey_FrameRate), S_OK);
    const auto thrown = Thrown([&] { viewer.Show(static_cast<IMediaVideoCpuFrameSequentialDecoder*>(noRate.Get()), 0); });
    EXPECT_LT(thrown.first, 0);
    EXPECT_EQ(thrown.second, "FrameRate.ReadFrom");
}

}  // namespace
