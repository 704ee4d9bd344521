/*
 * Exercises the media colour code at two levels: the shared colour space service that converts
 * float RGBA to YUV and back, and the free functions that convert single colour samples, channel
 * sets and plane descriptions. The service tests run on a fixture that fetches the process-wide
 * instance before each test and drops it afterwards, while the value tests need no service and use
 * plain gtest cases. Most tests walk a table of inputs with expected status and result, and
 * prefill outputs with marker values so that missing or unwanted writes show. Refusals by the
 * service are checked through both the returned HRESULT and, in several tests, the diagnostic text
 * captured from stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "media/Colorspace.h"
#include "runtime/GlobalSingleton.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

class ColorspaceTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        // The shared service is made once per process; the baseline includes it.
        ASSERT_GE(Library_Initialize(), 0);
        // Must come before the base SetUp, because the service outlives the test and would
        // otherwise look like something the test itself created.
        ASSERT_EQ(GetSharedInstance(CLSID_MediaColorspaceService, &service_), S_OK);
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
    }
    void TearDown() override {
        // The fixture's own reference goes first, so it is no longer held when the base class does
        // its closing work.
        service_.Reset();
        TessaryTest::TearDown();
    }

    // Uses EXPECT because a gtest ASSERT needs a function returning void. After a failed creation
    // the caller still receives the pointer, which may then be null.
    static ComPtr<IValueSet> NewSettings() {
        ComPtr<IValueSet> set;
        EXPECT_EQ(CreateClassObject(CLSID_ValueSet, &set), S_OK);
        return set;
    }

    ComPtr<IMediaColorspaceService> service_;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ColorspaceTest, RgbToYuvOfKnownColours) {
    struct Case {
        float rgba[4];
        float yuva[4];
    };
    // Each primary isolates one column of the matrix, and white and black check its sums. For red,
    // Y is 0.299, U is -0.299 / 1.772 = -0.168736 and V is (1 - 0.299) / 1.402 = 0.5. Alpha
    // differs between rows so that a constant alpha could not pass.
    const Case cases[] = {
        {{1, 1, 1, 0.25f}, {1, 0, 0, 0.25f}},
        {{0, 0, 0, 1}, {0, 0, 0, 1}},
        {{1, 0, 0, 0}, {0.299f, -0.168736f, 0.5f, 0}},
        {{0, 1, 0, 0.5f}, {0.587f, -0.331264f, -0.418688f, 0.5f}},
        {{0, 0, 1, 0.75f}, {0.114f, 0.5f, -0.081312f, 0.75f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<float>(c.rgba, c.rgba + 4)));
        // The 9s lie outside every expected value, so a channel that is never written fails the
        // comparison.
        float out[4] = {9, 9, 9, 9};
        ASSERT_EQ(service_->RgbToYuv32f(nullptr, c.rgba, out, 1), S_OK);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], c.yuva[i], 1e-6) << i;
        EXPECT_EQ(out[3], c.rgba[3]);  // carried unchanged
    }
}

TEST_F(ColorspaceTest, RoundTripInPlaceAndSeparate) {
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // The count is in pixels of four floats. 257 is 256 + 1, which leaves a remainder for any loop
    // that works in power-of-two batches.
    const int32_t count = 257;
    std::vector<float> rgba(4 * count);
    for (float& v : rgba) v = unit(rng);

    std::vector<float> separate(4 * count);
    ASSERT_EQ(service_->RgbToYuv32f(nullptr, rgba.data(), separate.data(), count), S_OK);
    std::vector<float> inPlace = rgba;
    ASSERT_EQ(service_->RgbToYuv32f(nullptr, inPlace.data(), inPlace.data(), count), S_OK);
    // Compared bit for bit: converting in place must not read a channel that the same pixel has
    // already overwritten, or the two buffers would differ.
    EXPECT_EQ(std::memcmp(separate.data(), inPlace.data(), separate.size() * sizeof(float)), 0);

    std::vector<float> back(4 * count);
    ASSERT_EQ(service_->YuvToRgb32f(nullptr, separate.data(), back.data(), count), S_OK);
    ASSERT_EQ(service_->YuvToRgb32f(nullptr, inPlace.data(), inPlace.data(), count), S_OK);
    EXPECT_EQ(std::memcmp(back.data(), inPlace.data(), back.size() * sizeof(float)), 0);
    // The way back is only approximate, since the coefficients and the float arithmetic both
    // round.
    for (size_t i = 0; i < rgba.size(); ++i) ASSERT_NEAR(back[i], rgba[i], 1e-4) << i;
}

TEST_F(ColorspaceTest, CountsAndPointersRefused) {
    const float source[4] = {1, 0, 0, 1};
    float target[4] = {5, 5, 5, 5};
    EXPECT_EQ(service_->RgbToYuv32f(nullptr, source, target, 0), S_OK);
    EXPECT_EQ(service_->YuvToRgb32f(nullptr, source, target, 0), S_OK);
    for (float v : target) EXPECT_EQ(v, 5.0f);  // count 0 writes nothing

    struct Case {
        const float* source;
        float* target;
        int32_t count;
        HRESULT expected;
        const char* text;
    };
    // Each row has a single bad argument, so the table does not fix the order of the checks. The
    // row with 1000000 pixels passes buffers of one pixel, so the count has to be refused before
    // any memory is touched.
    const Case cases[] = {
        {source, target, 1000000, E_INVALIDARG, "count"},
        {source, target, -1, E_INVALIDARG, "count"},
        {nullptr, target, 1, E_POINTER, "pSource"},
        {source, nullptr, 1, E_POINTER, "pTarget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        HRESULT hr = S_OK;
        // The message must name the offending argument. It is captured from stderr, which relies
        // on the diagnostic level the fixture sets.
        std::string text = TessaryTesting::CaptureStderrOf([&] { hr = service_->RgbToYuv32f(nullptr, c.source, c.target, c.count); });
        EXPECT_EQ(hr, c.expected);
        EXPECT_TRUE(Contains(text, c.text)) << text;
        text = TessaryTesting::CaptureStderrOf([&] { hr = service_->YuvToRgb32f(nullptr, c.source, c.target, c.count); });
        EXPECT_EQ(hr, c.expected);
        EXPECT_TRUE(Contains(text, c.text)) << text;
    }
    // Checked once after all rows: a refused call in either direction must leave the target as it
    // was.
    for (float v : target) EXPECT_EQ(v, 5.0f);
}

TEST_F(ColorspaceTest, ColorimetrySettings) {
    const float source[4] = {1, 0, 0, 1};
    const GUID unknown = MakeGuid("11111111-2222-3333-4444-555555555555");
    struct Case {
        const GUID* colorimetry;  // null: settings without the key
        HRESULT expected;
        const char* text;
    };
    const Case cases[] = {
        {nullptr, S_OK, ""},
        {&MediaColorimetry_CCIR601, S_OK, ""},
        {&MediaColorimetry_ITU709, E_NOT_SUPPORTED_BY_INSTANCE, "Colorimetry"},
        {&unknown, E_NOT_SUPPORTED_BY_INSTANCE, "MediaColorimetry-Value"},
    };
    // The same settings object is passed in both directions, so the two conversions must accept
    // and refuse the same colorimetry values.
    for (const Case& c : cases) {
        ComPtr<IValueSet> settings = NewSettings();
        if (c.colorimetry) {
            ASSERT_EQ(SetValueGUID(settings.Get(), &MediaColorimetry, c.colorimetry), S_OK);
        }
        float out[4] = {};
        HRESULT hr = S_OK;
        std::string text = TessaryTesting::CaptureStderrOf([&] { hr = service_->RgbToYuv32f(settings.Get(), source, out, 1); });
        EXPECT_EQ(hr, c.expected);
        EXPECT_TRUE(Contains(text, c.text)) << text;
        if (hr == S_OK) {
            // Red has luma 0.299 under BT.601 but 0.2126 under BT.709, so this shows which matrix
            // is used, including when the key is absent.
            EXPECT_NEAR(out[0], 0.299f, 1e-6);
        }
        // The source is reused here as a YUV pixel. Its converted value is not checked, only the
        // status and the message.
        text = TessaryTesting::CaptureStderrOf([&] { hr = service_->YuvToRgb32f(settings.Get(), source, out, 1); });
        EXPECT_EQ(hr, c.expected);
        EXPECT_TRUE(Contains(text, c.text)) << text;
    }
}

TEST_F(ColorspaceTest, ObjectFaces) {
    ComPtr<IValueSet> set;
    ASSERT_EQ(service_->GetObject(nullptr, IID_IValueSet, set.PutVoid()), S_OK);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->GetCount(), 0);

    // A marker address that is never dereferenced. It shows that GetObject leaves the output
    // pointer alone when it refuses the interface, rather than setting it to null.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(service_->GetObject(nullptr, IID_IValue, &untouched), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    HRESULT hr = S_OK;
    TessaryTesting::CaptureStderrOf([&] { hr = service_->GetObject(nullptr, IID_IValueSet, nullptr); });
    EXPECT_EQ(hr, E_POINTER);

    ComPtr<IClassInfo> info;
    ASSERT_EQ(service_.As(&info), S_OK);
    char name[64] = {};
    // The return value is the name's length without the terminating zero: 5 + 10 + 7 = 22.
    EXPECT_EQ(info->GetClassName(name, sizeof name), 22);
    EXPECT_STREQ(name, "MediaColorspaceService");
    GUID clsid{};
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_MediaColorspaceService);
    ComPtr<IObjectProvider> provider;
    EXPECT_EQ(service_.As(&provider), S_OK);
    // The same interface is refused with a different code here: a failed interface query gives
    // E_NOINTERFACE, while GetObject above gives E_NOT_SUPPORTED_BY_INSTANCE.
    ComPtr<IValue> notThere;
    EXPECT_EQ(service_.As(&notThere), E_NOINTERFACE);
}

TEST_F(ColorspaceTest, SlotsShareTheServiceAcrossThreads) {
    constexpr int kThreads = 8;
    // All threads race to fill this one slot, while each slot in the vector below is used by a
    // single thread.
    MediaColorspaceServiceSlot shared;
    std::vector<MediaColorspaceServiceSlot> own(kThreads);
    // The first eight entries hold what each thread saw in the shared slot, the next eight what it
    // saw in its own. Threads write to separate elements, so no lock is needed, and the reads wait
    // until after the joins.
    std::vector<IMediaColorspaceService*> seen(2 * kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running.
        threads.emplace_back([&, t] {
            const float rgba[4] = {1, 1, 1, 1};
            float yuv[4] = {};
            try {
                HRESULT hr = BulletColorspaceService::RgbToYuv(&shared, rgba, yuv, 1);
                if (hr >= 0) hr = BulletColorspaceService::ObtainSettings(&shared);
                // Converts in place through the thread's own slot. White becomes (1, 0, 0) in YUV
                // and must return to 1 in the first channel.
                if (hr >= 0) hr = BulletColorspaceService::YuvToRgb(&own[t], yuv, yuv, 1);
                if (hr >= 0 && std::fabs(yuv[0] - 1.0f) > 1e-5f) hr = E_FAIL;
                results[t] = hr;
            } catch (IException* e) {
                // An exception leaving a thread function would end the process, so it is turned
                // into a status that the main thread can check. The caught object is reference
                // counted and must be released here.
                results[t] = e->GetHResult();
                e->Release();
            }
            seen[t] = shared.Service.load();
            seen[kThreads + t] = own[t].Service.load();
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], S_OK) << t;
    // However the race went, all sixteen pointers must be the fixture's instance, so no thread may
    // have ended up with a second service.
    for (IMediaColorspaceService* s : seen) EXPECT_EQ(s, service_.Get());
    EXPECT_NE(shared.Settings.load(), nullptr);
    for (const auto& slot : own) EXPECT_EQ(slot.Settings.load(), nullptr);  // never asked for

    // BT.709 through a slot's settings is refused by the service.
    ASSERT_EQ(BulletColorspaceService::SetColorimetry(&shared, MediaColorimetry_ITU709), S_OK);
    const float rgba[4] = {1, 0, 0, 1};
    float yuv[4] = {};
    HRESULT hr = S_OK;
    // Setting the colorimetry succeeded above; the refusal appears only when a conversion uses the
    // settings.
    TessaryTesting::CaptureStderrOf([&] { hr = BulletColorspaceService::RgbToYuv(&shared, rgba, yuv, 1); });
    EXPECT_EQ(hr, E_NOT_SUPPORTED_BY_INSTANCE);

    // Every slot holds one reference of the shared instance; releasing gives them all back
    // (the fixture checks that the settings sets are gone).
    const int32_t before = service_->AddRef() - 1;
    service_->Release();
    BulletColorspaceService::ReleaseService(&shared);
    for (auto& slot : own) BulletColorspaceService::ReleaseService(&slot);
    // One shared slot and eight own slots give back nine references in total.
    EXPECT_EQ(service_->AddRef() - 1, before - (1 + kThreads));
    service_->Release();
    EXPECT_EQ(shared.Service.load(), nullptr);
    EXPECT_EQ(shared.Settings.load(), nullptr);
}

// ---- Colour values ----

MediaColorSample Sample(int32_t component, int32_t encoding, double value) {
    // The value starts zeroed, and an encoding outside the three below leaves it so, which lets a
    // table row carry an unsupported encoding. The number must fit the chosen type, since the
    // casts do not clamp.
    MediaColorSample s{component, encoding, {}};
    if (encoding == kColorEncoding_UInt8) s.Value.U8 = static_cast<uint8_t>(value);
    if (encoding == kColorEncoding_UInt16) s.Value.U16 = static_cast<uint16_t>(value);
    if (encoding == kColorEncoding_Float32) s.Value.F32 = static_cast<float>(value);
    return s;
}

// Any encoding other than the two integer ones is read as a float.
double ValueOf(const MediaColorSample& s) {
    if (s.Encoding == kColorEncoding_UInt8) return s.Value.U8;
    if (s.Encoding == kColorEncoding_UInt16) return s.Value.U16;
    return s.Value.F32;
}

TEST(ColorValueTest, SampleAndComponentConversions) {
    constexpr int32_t U8 = kColorEncoding_UInt8, U16 = kColorEncoding_UInt16, F = kColorEncoding_Float32;
    // Plain conversions scale by full range: 255 * 257 = 65535 upwards, and the high byte
    // downwards, so 0x80FF gives 0x80 although 33023 / 256 is 128.996. Floats are clamped to 0..1
    // and rounded, so 0.5 * 255 = 127.5 becomes 128, and NaN becomes 0. For failing rows the
    // result field is not used.
    struct Case {
        int32_t mode;  // -1: ConvertColorSample
        int32_t component;
        int32_t from;
        double value;
        int32_t to;
        HRESULT expected;
        double result;
    };
    // In mode 2, going from float to integer shifts chroma by a half: (-0.5 + 0.5) * 255 = 0, and
    // 0.0 gives 127.5, rounded to 128. Luma 0.0 lands on 16, yet 1.0 still reaches full scale. The
    // reverse, integer luma to float, is refused with E_UNEXPECTED.
    const Case cases[] = {
        {-1, kColorComponent_R, U8, 255, U16, S_OK, 65535},
        {-1, kColorComponent_R, U16, 65535, U8, S_OK, 255},
        {-1, kColorComponent_R, U16, 0x80FF, U8, S_OK, 0x80},
        {-1, kColorComponent_R, F, 1.2, U8, S_OK, 255},
        {-1, kColorComponent_R, F, -0.1, U16, S_OK, 0},
        {-1, kColorComponent_R, F, 0.5, U8, S_OK, 128},
        {-1, kColorComponent_R, U8, 51, F, S_OK, 0.2},
        {-1, kColorComponent_R, F, std::nan(""), U8, S_OK, 0},
        {-1, kColorComponent_R, 4, 1, U8, E_INVALIDARG, 0},
        {2, kColorComponent_V, F, -0.5, U8, S_OK, 0},
        {2, kColorComponent_V, F, 0.0, U8, S_OK, 128},
        {2, kColorComponent_U, F, 0.5, U8, S_OK, 255},
        {2, kColorComponent_Y, F, 0.0, U8, S_OK, 16},
        {2, kColorComponent_Y, F, 1.0, U16, S_OK, 65535},
        {2, kColorComponent_Y, U8, 16, F, E_UNEXPECTED, 0},
        {2, kColorComponent_Y, U8, 255, U16, S_OK, 65535},  // integer pairs: plain
        {2, kColorComponent_V, F, -0.25, F, S_OK, -0.25},   // same encoding: plain copy
        {0, kColorComponent_V, F, 0.0, U8, S_OK, 0},        // mode 0: no offset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " component " << c.component << " value " << c.value);
        const MediaColorSample source = Sample(c.component, c.from, c.value);
        // The target supplies only the wanted encoding. Its component of 99 matches nothing in the
        // table, so the rule has to follow the source's component, and the 99 must survive the
        // call.
        MediaColorSample target = Sample(99, c.to, 0);
        const HRESULT hr =
            c.mode < 0 ? ConvertColorSample(&source, &target) : ConvertColorComponent(&source, c.mode, &target);
        EXPECT_EQ(hr, c.expected);
        EXPECT_EQ(target.Component, 99);
        if (hr == S_OK) {
            EXPECT_NEAR(ValueOf(target), c.result, 1e-6);
        }
    }
    MediaColorSample s = Sample(1, U8, 1);
    EXPECT_EQ(ConvertColorSample(nullptr, &s), E_POINTER);
    EXPECT_EQ(ConvertColorSample(&s, nullptr), E_POINTER);
    // Auto picks the YCbCr rule by component.
    const MediaColorSample y = Sample(kColorComponent_Y, F, 0.0);
    // A result of 16 instead of 0 proves that the luma offset was applied without a mode being
    // passed.
    MediaColorSample out = Sample(kColorComponent_Y, U8, 0);
    EXPECT_EQ(ConvertColorSampleAuto(&y, &out), S_OK);
    EXPECT_EQ(out.Value.U8, 16);
}

TEST(ColorValueTest, FormatColours) {
    struct Case {
        float rgba[4];
        int32_t index;
        float channels[4];
    };
    // The index selects channel order and depth. As the rows show, index 2 puts alpha first, and
    // the YUV layouts run V, U, Y, alpha. Results stay floats but carry integer scale: neutral
    // chroma is 128 in 8 bits and 0.5 * 65535 = 32767.5, rounded to 32768, in 16 bits.
    const int32_t bgrx = 0, argb = 2, bgr = 3, vuy = 4, vuya = 5, vuy16 = 6;
    const Case cases[] = {
        {{1, 0, 0, 1}, bgr, {0, 0, 255, 255}},
        {{1, 0, 0, 1}, argb, {255, 255, 0, 0}},
        {{0, 1, 0, 0.5f}, bgrx, {0, 255, 0, 128}},
        {{1, 1, 1, 1}, vuy, {128, 128, 255, 255}},
        {{0, 0, 0, 0}, vuya, {128, 128, 16, 0}},
        {{1, 1, 1, 1}, vuy16, {32768, 32768, 65535, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // No valid channel is negative, so -1 exposes one that was skipped. All four are written
        // even for the three-channel layouts.
        float out[4] = {-1, -1, -1, -1};
        ASSERT_EQ(FormatColorChannels(c.rgba, out, c.index, 1), S_OK);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], c.channels[i]) << i;
    }
    const float red[4] = {1, 0, 0, 1};
    float out[4];
    // Each call has one bad argument: first the format index, then the matrix number, then the
    // output pointer.
    EXPECT_EQ(FormatColorChannels(red, out, 8, 1), E_INVALIDARG);
    EXPECT_EQ(FormatColorChannels(red, out, 0, 3), E_INVALIDARG);
    EXPECT_EQ(FormatColorChannels(red, nullptr, 0, 1), E_POINTER);

    // Both matrices: luma of pure green.
    MediaColorComponentDescription d{};
    const float green[4] = {0, 1, 0, 1};
    ASSERT_EQ(ColorDescriptionFromRgba(green, &d, kColorFamily_YUV, 1), S_OK);
    // Luma is the first sample of the first plane. Matrix 1 gives the BT.601 weight of green and
    // matrix 2 the BT.709 weight.
    EXPECT_FLOAT_EQ(d.Planes[0].Samples[0].Value.F32, 0.587f);
    ASSERT_EQ(ColorDescriptionFromRgba(green, &d, kColorFamily_YUV, 2), S_OK);
    EXPECT_FLOAT_EQ(d.Planes[0].Samples[0].Value.F32, 0.7152f);
    EXPECT_EQ(ColorDescriptionFromRgba(green, &d, 3, 1), E_INVALIDARG);
}

TEST(ColorValueTest, DescriptionConversion) {
    MediaColorComponentDescription source{};
    source.PlaneCount = 1;
    source.Planes[0].SampleCount = 2;
    source.Planes[0].Samples[0] = Sample(kColorComponent_R, kColorEncoding_UInt8, 10);
    source.Planes[0].Samples[1] = Sample(kColorComponent_R, kColorEncoding_UInt8, 20);  // the last one wins

    MediaColorComponentDescription target{};
    // Plane 0 stops at its first sample because the source has no G, so the R after it keeps its
    // 7. Plane 1 is still processed, finds R and succeeds, and that later success replaces the
    // earlier failure in the returned status.
    target.PlaneCount = 2;
    target.Planes[0].SampleCount = 2;
    target.Planes[0].Samples[0] = Sample(kColorComponent_G, kColorEncoding_UInt8, 7);  // missing
    target.Planes[0].Samples[1] = Sample(kColorComponent_R, kColorEncoding_UInt8, 7);  // skipped
    target.Planes[1].SampleCount = 1;
    target.Planes[1].Samples[0] = Sample(kColorComponent_R, kColorEncoding_UInt16, 0);
    EXPECT_EQ(ConvertColorDescription(&source, &target), S_OK);  // the last plane's status
    EXPECT_EQ(target.Planes[0].Samples[0].Value.U8, 7);
    EXPECT_EQ(target.Planes[0].Samples[1].Value.U8, 7);
    // The second source sample is used and widened: 20 * 257 = 5140.
    EXPECT_EQ(target.Planes[1].Samples[0].Value.U16, 20 * 257);

    // With plane 1 excluded, the missing G in plane 0 is the last status and reaches the caller.
    target.PlaneCount = 1;
    EXPECT_EQ(ConvertColorDescription(&source, &target), E_NOT_FOUND);
    // With no planes there is nothing to convert, which counts as success.
    target.PlaneCount = 0;
    EXPECT_EQ(ConvertColorDescription(&source, &target), S_OK);
    target.PlaneCount = 5;
    EXPECT_EQ(ConvertColorDescription(&source, &target), E_INVALIDARG);

    MediaColorComponentDescription full{};
    full.PlaneCount = 4;
    for (auto& plane : full.Planes) {
        plane.SampleCount = 4;
        for (auto& s : plane.Samples) s = Sample(kColorComponent_R, kColorEncoding_UInt8, 1);
    }
    // The target still asks for the missing G first, which would give E_NOT_FOUND. Getting
    // E_INVALIDARG instead shows that the source's total of 4 * 4 samples is refused before any
    // lookup.
    target.PlaneCount = 1;
    EXPECT_EQ(ConvertColorDescription(&full, &target), E_INVALIDARG);  // 16 samples
}

}  // namespace
