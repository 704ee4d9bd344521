// The rolling-shutter object through its exports (GPU off): creation, set and get, the frame
// supply and its push checks, the estimate and render exports, re-entry, abort and the
// collector's flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "EnvarcRootScope.h"
#include "Quillane.h"
#include "RollingShutterSource.h"
#include "TessaryTest.h"
#include "kit/Bitmaps.h"
#include "media/ThreadPoolBoxes.h"
#include "rollingshutter/UnshearObject.h"
#include "runtime/DebugOutput.h"
#include "runtime/Envarc.h"
#include "runtime/GarbageCollector.h"
#include "runtime/System.h"
#include "sdk/EngineStart.h"
#include "values/TypedAccessors.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;
namespace T = Orvane::Tessary;

namespace {

// Drives rolling-shutter objects through their exports and, where those show too little, through
// the object's own members. A Client supplies the frames: its address travels as the object's user
// data, and its static Callback finds it again, records the request and pushes a rendered picture.
// The fixture creates and deletes the objects, and Connected wires one to a client before anything
// can run the feature test, after which the render system is refused. Tests then read, estimate or
// render into an Output and compare with the synthetic source or with its global-shutter twin.
constexpr int32_t kAbort = static_cast<int32_t>(0x80004004u);
// The unsigned literals don't fit into int32_t; the cast turns them into the negative status codes
// the exports return. 0x80004004, for example, becomes -2147467260.
constexpr int32_t kReentry = static_cast<int32_t>(0x8000000Au);
constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFFu);
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

// A client of one object: its frames come from a synthetic clip (rendered grey, handed in as
// BGRX at `pushScale` times the render size), each request recorded.
struct Client {
    // Both members are built from the parameter, which hides the member of the same name here. The
    // copy in clip tells the callback and Connected the size and the field order.
    explicit Client(const RollingShutterClip& clip) : source(clip), clip(clip) {}

    // The object stores just the client's address as an 8-byte integer, so the client has to stay
    // alive and in place for as long as requests can arrive. It is called from inside callbacks,
    // where getting a value is allowed although setting one is refused.
    static Client* Of(T_Unshear* pUJ) {
        uint64_t data = 0;
        EXPECT_EQ(QuillaneGetUnshearValue(pUJ, UJVTyp_UserData, nullptr, 0, &data, 8), 0);
        return reinterpret_cast<Client*>(static_cast<uintptr_t>(data));
    }

    cv::Mat Frame(int64_t n) {
        cv::Mat grey = source.Render(static_cast<double>(n)), bgrx;
        cv::cvtColor(grey, bgrx, cv::COLOR_GRAY2BGRA);
        // The scale changes just what is handed in, not what was asked for: a clip of 320 x 180 at
        // scale 2.0 is pushed as 640 x 360, and the object has to bring it to the requested size.
        if (pushScale != 1.0) cv::resize(bgrx, bgrx, cv::Size(), pushScale, pushScale, cv::INTER_AREA);
        return bgrx;
    }

    // Answers one frame request in a fixed order: record it, let the hook step in, then push. The
    // recording comes first so that requests which the hook fails or skipPush leaves unanswered
    // are counted too.
    static int32_t Callback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push,
                            void* handle) {
        Client* c = Of(pUJ);
        {
            // The lock covers the recording alone. It must be free again before the hook runs,
            // because a hook may start further reads, and std::mutex can't be locked twice by one
            // thread.
            std::lock_guard<std::mutex> guard(c->mutex);
            c->requests.push_back(*args);
        }
        if (c->hook) {
            const int32_t r = c->hook(pUJ, args);
            // A non-zero answer from the hook becomes the callback's own status, and nothing is
            // pushed.
            if (r != 0) return r;
        }
        if (c->skipPush) return 0;
        // m owns the pixels and is released when the callback returns, so the push has to copy
        // them. PushChecksInOrder checks that it does.
        cv::Mat m = c->Frame(args->FrameNumber);
        T_UnshearFrameImage image{};
        // The pushed picture has to declare the field order that the object was created with: 0
        // for progressive, 5 for woven with the even rows first, 6 for woven with the odd rows
        // first.
        image.Field = c->clip.interlaced ? (c->clip.secondFieldFirst ? 6 : 5) : 0;
        image.Image = QuillaneKit::BitmapOf(m, QuillaneFormat_BGRX_8);
        return push(pUJ, handle, args->FrameNumber, &image);
    }

    // Returns a copy made under the lock, so a caller may look at it while pool threads go on
    // recording requests.
    std::vector<int64_t> RequestedFrames() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<int64_t> out;
        for (const auto& r : requests) out.push_back(r.FrameNumber);
        return out;
    }

    CRollingShutterSource source;
    RollingShutterClip clip;
    double pushScale = 1.0;
    bool skipPush = false;
    // Runs on whichever thread the request comes from. An empty function means that each request
    // is simply answered.
    std::function<int32_t(T_Unshear*, const T_UnshearFrameArguments*)> hook;
    // Guards requests alone. The tests that read requests directly do so after the read or render
    // has returned.
    std::mutex mutex;
    std::vector<T_UnshearFrameArguments> requests;
};

class UnshearObjectTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        ASSERT_NE(QuillaneVersion(), 0u);
        ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, false), 0);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), 0);
        ASSERT_EQ(ValidateThreadPoolBoxLevel2(), 0);
        // The shared collector and tools exist before the baseline.
        T_Unshear* warm = nullptr;
        ASSERT_EQ(QuillaneCreateUnshear(&warm, 64, 64, 0, 1.0f, 30.0f), 0);
        int32_t m = 0;
        // Asking for the method runs the feature test, which picks method 2 here; creating the
        // object alone would leave that first-time work to the test body.
        QuillaneGetUnshearValue(warm, UJVTyp_Method, nullptr, 0, &m, 4);
        QuillaneDeleteUnshear(warm);
        TessaryTesting::TessaryTest::SetUp();
    }
    void TearDown() override {
        // The objects go before the base TearDown, so that they are gone when it compares with the
        // baseline. A Client local to the test body has already been destroyed at this point,
        // while its address may still be stored in an object.
        for (T_Unshear* o : objects_) QuillaneDeleteUnshear(o);
        objects_.clear();
        TessaryTesting::TessaryTest::TearDown();
    }

    // Objects created here belong to the fixture, which deletes them in TearDown. A failed
    // creation is reported and yields null, so a caller that must not go on checks the pointer.
    T_Unshear* Create(int32_t w, int32_t h, int32_t field = 0, float rate = 30.0f) {
        T_Unshear* o = nullptr;
        EXPECT_EQ(QuillaneCreateUnshear(&o, w, h, field, 1.0f, rate), 0);
        if (o) objects_.push_back(o);
        return o;
    }
    void Delete(T_Unshear* o) {
        // The object leaves the list before it is deleted, or TearDown would delete it a second
        // time.
        objects_.erase(std::remove(objects_.begin(), objects_.end(), o), objects_.end());
        EXPECT_EQ(QuillaneDeleteUnshear(o), 0);
    }
    // An object wired to the client, over frames [0, frames).
    T_Unshear* Connected(Client& c, int64_t frames, int32_t renderSystem = 0) {
        // The field order follows the clip, so that it agrees with what Client::Callback declares
        // for its pictures.
        T_Unshear* o = Create(c.clip.render.width, c.clip.render.height,
                              c.clip.interlaced ? (c.clip.secondFieldFirst ? 6 : 5) : 0);
        const uint64_t data = reinterpret_cast<uintptr_t>(&c);
        EXPECT_EQ(Set(o, UJVTyp_UserData, data), 0);
        // The function pointer itself is passed as the option, not the address of a variable that
        // holds it, unlike the other values set here.
        EXPECT_EQ(QuillaneSetUnshearValue(o, UJVTyp_FrameCallback, nullptr, 0,
                                          reinterpret_cast<const void*>(&Client::Callback), 8),
                  0);
        // Zero leaves the object's default render system in place. Any other value has to be set
        // now, because getting the method or its availability closes this choice.
        if (renderSystem) {
            EXPECT_EQ(Set(o, UJVTyp_RenderSystem, renderSystem), 0);
        }
        // The end is exclusive: {0, 40} covers frames 0 to 39.
        const int64_t range[2] = {0, frames};
        EXPECT_EQ(QuillaneSetUnshearValue(o, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), 0);
        return o;
    }

    // The option size comes from the deduced type, and the object refuses a size that doesn't
    // match the value. Calls with a plain literal therefore name the type, as in Set<uint8_t> for
    // a flag, because a bare 0 would go in as four bytes.
    template <class V>
    static int32_t Set(T_Unshear* o, int32_t type, V v) {
        return QuillaneSetUnshearValue(o, type, nullptr, 0, &v, sizeof v);
    }
    // V has to be named by the caller and be as wide as the value asked for, since its size is
    // passed as the result size. If the call fails, the failure is recorded and a zero value comes
    // back.
    template <class V>
    static V Get(T_Unshear* o, int32_t type) {
        V v{};
        EXPECT_EQ(QuillaneGetUnshearValue(o, type, nullptr, 0, &v, sizeof v), 0) << type;
        return v;
    }

    TessaryTesting::EnvarcRootScope envarc_;
    std::vector<T_Unshear*> objects_;
};

// The output bitmap of a render: a picture of the object's size in BGR.
struct Output {
    // The picture starts filled with 7, a value by which RenderArgumentChecks can tell that a
    // refused render wrote nothing.
    explicit Output(cv::Size s, int type = CV_8UC3) : mat(s, type, cv::Scalar::all(7)) {}
    // The bitmap points into mat, so the Output must outlive the parameter, and repeated renders
    // with the same parameter overwrite the same picture. Src stays zeroed unless the test fills
    // it in.
    T_UnshearRenderParam Param(int32_t field = 0) {
        T_UnshearRenderParam p{};
        p.Field = field;
        p.Tar = QuillaneKit::BitmapOf(mat, mat.type() == CV_8UC3 ? QuillaneFormat_BGR_8 : QuillaneFormat_BGRX_8);
        return p;
    }
    cv::Mat mat;
};

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// ---- Creation ----

TEST_F(UnshearObjectTest, CreateChecksInOrder) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    struct Case {
        const char* name;
        int32_t w, h, field;
        float rate;
        int32_t expected;
        const char* text;
    };
    // Comparisons with NaN are false, so a check such as rate <= 0 alone would let it through; it
    // needs a row of its own.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The time base is the rate times 1000, so a rate of 0.0009 gives 0.9 ticks per second, less
    // than one whole tick. Field order 7 is accepted here and fails later, when a field is read.
    // The last row has two faults and must be refused for the size, which fixes the order of the
    // checks.
    const Case cases[] = {
        {"field 5", 64, 48, 5, 30.0f, 0, nullptr},
        {"field 6", 64, 48, 6, 30.0f, 0, nullptr},
        {"field 7 passes creation", 64, 48, 7, 30.0f, 0, nullptr},
        {"field 4 alone", 64, 48, 4, 30.0f, QUILLANE_E_NOTSUPPORTED, "fieldOrder - only FLD_Weaved+Odd/Even"},
        {"field 3 without weave", 64, 48, 3, 30.0f, QUILLANE_E_NOTSUPPORTED, "fieldOrder"},
        {"zero width", 0, 48, 0, 30.0f, QUILLANE_E_INVALIDARG, "width, height"},
        {"negative height", 64, -1, 0, 30.0f, QUILLANE_E_INVALIDARG, "width, height"},
        {"rate 0", 64, 48, 0, 0.0f, QUILLANE_E_INVALIDARG, "rate"},
        {"negative rate", 64, 48, 0, -25.0f, QUILLANE_E_INVALIDARG, "rate"},
        {"rate 1e9", 64, 48, 0, 1e9f, QUILLANE_E_INVALIDARG, "rate"},
        {"NaN rate", 64, 48, 0, nan, QUILLANE_E_INVALIDARG, "rate"},
        {"rate without a tick per second", 64, 48, 0, 0.0009f, QUILLANE_E_INVALIDARG, "rate"},
        {"bad size before bad field", 0, 48, 4, 30.0f, QUILLANE_E_INVALIDARG, "width, height"},
    };
    for (const Case& c : cases) {
        T_Unshear* o = nullptr;
        StartCapture();
        const int32_t r = QuillaneCreateUnshear(&o, c.w, c.h, c.field, 1.0f, c.rate);
        const std::string err = StopCapture();
        EXPECT_EQ(r, c.expected) << c.name;
        // Rows without a text are the successful ones; for them the captured output is not looked
        // at.
        if (c.text) {
            EXPECT_TRUE(Contains(err, c.text)) << c.name << ": " << err;
        }
        // An object handed out together with an error status is reported, and it is deleted all
        // the same so that it doesn't outlive the test.
        if (o) {
            EXPECT_EQ(c.expected, 0) << c.name;
            EXPECT_EQ(QuillaneDeleteUnshear(o), 0);
        }
    }
    // The result pointer has to be null on entry. The address of the test serves as just some
    // non-null value, which the refused call must not use as an object.
    T_Unshear* o = reinterpret_cast<T_Unshear*>(this);
    EXPECT_EQ(QuillaneCreateUnshear(&o, 64, 48, 0, 1.0f, 30.0f), QUILLANE_E_INVALIDARG);
    EXPECT_EQ(QuillaneCreateUnshear(nullptr, 64, 48, 0, 1.0f, 30.0f), QUILLANE_E_POINTER);
    EXPECT_EQ(QuillaneDeleteUnshear(nullptr), QUILLANE_E_POINTER);
}

TEST_F(UnshearObjectTest, TimeBaseScanSizeAndFieldCounting) {
    struct Case {
        int32_t w, h, field;
        float rate;
        int64_t ticksPerSecond;
        cv::Size scan;  // after the feature test (method 2)
    };
    // Ticks per second are the rate times 1000, and twice that for interlaced clips, whose fields
    // take 1000 ticks each: 25 frames give 50000. The scan size is half the render size, with a
    // width of 50 widened to 52, and a third of it for the 1920 clip.
    const Case cases[] = {
        {100, 60, 0, 29.97f, 29970, {52, 30}},
        {640, 360, 0, 23.976f, 23976, {320, 180}},
        {1920, 1080, 0, 30000.0f / 1001.0f, 29970, {640, 360}},
        {720, 576, 5, 25.0f, 50000, {360, 288}},
    };
    for (const Case& c : cases) {
        T_Unshear* o = Create(c.w, c.h, c.field, c.rate);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->state.ticksPerSecond, c.ticksPerSecond) << c.w;
        // Frame 3 starts at 3 x 1000 ticks in a progressive clip and at 3 x 2000 in an interlaced
        // one, where a frame holds two fields.
        EXPECT_EQ(o->FrameTime(3).Ticks, c.field ? 6000 : 3000);
        // The count goes up when a changed scan scale drops the tracked data. It is read before
        // the method, because that query runs the feature test, which may change the scale.
        const int32_t before = Get<int32_t>(o, UJVTyp_Count);
        EXPECT_EQ(Get<int32_t>(o, UJVTyp_Method), 2) << c.w;
        EXPECT_EQ(o->scanSize, c.scan) << c.w;
        EXPECT_EQ(o->state.scanSize, c.scan) << c.w;
        // The method-1 profile at creation has half the size: only the 1920 clip changes scale.
        EXPECT_EQ(Get<int32_t>(o, UJVTyp_Count), before + (c.w >= 1280 ? 1 : 0)) << c.w;
    }
    T_Unshear* big = Create(1920, 1080);
    // SetMethodProfile is called directly here instead of through an export, so the test takes the
    // object's lock itself.
    big->Lock();
    big->SetMethodProfile(1);
    big->Unlock();
    // Profile 1 scans the 1920 clip at half its size, while profile 2 used a third; this is the
    // scale change counted above.
    EXPECT_EQ(big->scanSize, cv::Size(960, 540));
}

// ---- Set and get ----

TEST_F(UnshearObjectTest, SetStatusMatrix) {
    // Warnings are captured along with errors, because several rows answer 0 or 1 and still have
    // to print their text.
    SetDiagnosticLevel(T::DebugLevel_Error | T::DebugLevel_Warning);
    T_Unshear* o = Create(640, 360);
    struct Case {
        const char* name;
        int32_t type;
        // The option is held as raw bytes, so that one table can carry floats, integers and pairs,
        // and also an option of the wrong size.
        std::vector<uint8_t> option;
        int32_t expected;
        const char* text;
    };
    auto i32 = [](int32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto f32 = [](float v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto range = [](int64_t a, int64_t b) {
        std::vector<uint8_t> r(16);
        std::memcpy(r.data(), &a, 8);
        std::memcpy(r.data() + 8, &b, 8);
        return r;
    };
    const int64_t undefined = std::numeric_limits<int64_t>::min();
    // At 1000 ticks per frame this end lies at 9223372036854775000 ticks, 807 below the largest
    // 64-bit value and so less than one frame away from it. The range is refused.
    const int64_t huge = std::numeric_limits<int64_t>::max() / 1000;
    // The rows run in order on one object, and later ones depend on earlier ones. Render system 9
    // is refused as unknown while the choice is still open; the method rows then run the feature
    // test, after which even the valid render system 1 comes too late. A GPU count out of range is
    // not refused but moved to the nearest limit with status 0: -2 becomes 0 and 9 becomes 3.
    const Case cases[] = {
        {"speed 1000", UJVTyp_ShutterSpeed, f32(1000.0f), QUILLANE_E_INVALIDARG, "Speed value"},
        {"speed 0.5", UJVTyp_ShutterSpeed, f32(0.5f), QUILLANE_E_INVALIDARG, "Speed value"},
        {"speed 999.9", UJVTyp_ShutterSpeed, f32(999.9f), 0, nullptr},
        {"speed of 8 bytes", UJVTyp_ShutterSpeed, range(1, 2), QUILLANE_E_INVALIDARG, "pOption, optionSize"},
        {"range {10, 10}", UJVTyp_FrameNumberRange, range(10, 10), QUILLANE_E_INVALIDARG, "Range"},
        {"range undefined", UJVTyp_FrameNumberRange, range(undefined, 10), QUILLANE_E_INVALIDARG, "Range"},
        {"range overflowing ticks", UJVTyp_FrameNumberRange, range(0, huge), QUILLANE_E_INVALIDARG, "Range"},
        {"range {0, 100}", UJVTyp_FrameNumberRange, range(0, 100), 0, nullptr},
        {"border fill 4", UJVTyp_BorderFillMode, i32(4), 1, "BorderFillMode 4 not supported"},
        {"border fill 3", UJVTyp_BorderFillMode, i32(3), 0, nullptr},
        {"remap 0", UJVTyp_RemapMode, i32(0), 1, "RemapMode 0 not supported"},
        {"remap 1", UJVTyp_RemapMode, i32(1), 0, nullptr},
        {"split 3", UJVTyp_SplitscreenView, i32(3), 1, "SplitscreenView 3 not supported"},
        {"split -1", UJVTyp_SplitscreenView, i32(-1), 0, nullptr},
        {"gpu -2", UJVTyp_GpuDeviceCount, i32(-2), 0, "GpuDeviceCount -2 not supported; use (0)"},
        {"gpu 9", UJVTyp_GpuDeviceCount, i32(9), 0, "GpuDeviceCount 9 not supported; use (3)"},
        {"render system 9 before the feature test", UJVTyp_RenderSystem, i32(9), 1, "RenderSystem 9 not supported"},
        {"method 1 without the GPU", UJVTyp_Method, i32(1), 1, "OF-Feature not available"},
        {"method 7", UJVTyp_Method, i32(7), 1, "Method 7 not supported"},
        {"method 2", UJVTyp_Method, i32(2), 0, nullptr},
        {"render system after the method", UJVTyp_RenderSystem, i32(1), QUILLANE_E_ACCESSDENIED,
         "Too late! Must used earler."},
        {"type 5", UJVTyp_ShutterMeanSpeed, f32(1.0f), QUILLANE_E_NOTSUPPORTED, "type"},
        {"type 21", 21, i32(0), QUILLANE_E_NOTSUPPORTED, "type"},
    };
    for (const Case& c : cases) {
        StartCapture();
        const int32_t r =
            QuillaneSetUnshearValue(o, c.type, nullptr, 0, c.option.data(), static_cast<int32_t>(c.option.size()));
        const std::string err = StopCapture();
        EXPECT_EQ(r, c.expected) << c.name;
        if (c.text) {
            EXPECT_TRUE(Contains(err, c.text)) << c.name << ": " << err;
        }
    }
    // Refused values leave the last accepted one in place: the 8-byte speed came after 999.9 and
    // changed nothing. The gets below check the same for the range, the border fill, the remap
    // mode and the method.
    EXPECT_EQ(Get<float>(o, UJVTyp_ShutterSpeed), 999.9f);
    EXPECT_EQ(o->renderer.speed, 0.0f);  // auto is on
    EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
    // A speed set by hand is stored at once but reaches the renderer when the automatic speed is
    // switched off.
    EXPECT_EQ(o->renderer.speed, 999.9f);
    const auto r = Get<std::array<int64_t, 2>>(o, UJVTyp_FrameNumberRange);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 100);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_BorderFillMode), 3);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_RemapMode), 1);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_GpuDeviceCount), 3);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_Method), 2);
    // The null object is refused before the missing option is looked at.
    EXPECT_EQ(QuillaneSetUnshearValue(nullptr, UJVTyp_Method, nullptr, 0, nullptr, 0), QUILLANE_E_POINTER);
}

TEST_F(UnshearObjectTest, GetStatusMatrix) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    T_Unshear* o = Create(640, 360);
    // The values up to the table are the defaults of a fresh object, so they have to be read
    // before anything is set or estimated.
    EXPECT_EQ(Get<float>(o, UJVTyp_ShutterMeanSpeed), 1.0f);  // before any estimate
    EXPECT_EQ(Get<uint8_t>(o, UJVTyp_NeedsEstimation), 1);
    EXPECT_EQ(Get<uint8_t>(o, UJVTyp_AutoShutterSpeed), 1);
    EXPECT_EQ(Get<uint8_t>(o, UJVTyp_EnableFrameCallback), 1);
    EXPECT_EQ(Get<uint8_t>(o, UJVTyp_HasLatency), 0);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_RemapMode), 2);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_BorderFillMode), 1);
    struct Case {
        const char* name;
        int32_t type;
        int32_t arg;  // argument of type 13 (4 bytes)
        int32_t resultSize;
        int32_t expected;
        int32_t value;  // for 0 answers
    };
    // An unavailable method is a valid question with the answer 0, whereas a method number out of
    // range, such as 5, is an invalid argument. Settings that can't be read back answer as an
    // unknown type does.
    const Case cases[] = {
        {"method 2 available", UJVTyp_MethodAvailable, 2, 4, 0, 1},
        {"method 1 without the GPU", UJVTyp_MethodAvailable, 1, 4, 0, 0},
        {"method 4", UJVTyp_MethodAvailable, 4, 4, 0, 0},
        {"method 5", UJVTyp_MethodAvailable, 5, 4, QUILLANE_E_INVALIDARG, 0},
        {"wrong result size", UJVTyp_Latency, 0, 8, QUILLANE_E_INVALIDARG, 0},
        {"type 0", 0, 0, 4, QUILLANE_E_NOTSUPPORTED, 0},
        {"type 11 is set only", UJVTyp_SplitscreenView, 0, 4, QUILLANE_E_NOTSUPPORTED, 0},
        {"type 20 is set only", UJVTyp_RenderSystem, 0, 4, QUILLANE_E_NOTSUPPORTED, 0},
    };
    for (const Case& c : cases) {
        // The result starts at -1, so that a call which succeeds without writing anything can't
        // pass for the answer 0.
        int32_t value = -1;
        int64_t big = 0;
        // The row with the wrong size gets a real 8-byte variable, so the buffer is as large as
        // the call is told.
        void* result = c.resultSize == 4 ? static_cast<void*>(&value) : static_cast<void*>(&big);
        EXPECT_EQ(QuillaneGetUnshearValue(o, c.type, &c.arg, 4, result, c.resultSize), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(value, c.value) << c.name;
        }
    }
    StartCapture();
    int32_t v = 0;
    EXPECT_EQ(QuillaneGetUnshearValue(o, UJVTyp_MethodAvailable, nullptr, 0, &v, 4), QUILLANE_E_INVALIDARG);
    // v is still 0 here and serves as the argument, so this asks about method 0, which is refused
    // as method 5 is. The call before it has no argument at all.
    EXPECT_EQ(QuillaneGetUnshearValue(o, UJVTyp_MethodAvailable, &v, 4, &v, 4), QUILLANE_E_INVALIDARG);
    EXPECT_TRUE(Contains(StopCapture(), "Argument"));
    EXPECT_EQ(QuillaneGetUnshearValue(nullptr, UJVTyp_Latency, nullptr, 0, &v, 4), QUILLANE_E_POINTER);
}

TEST_F(UnshearObjectTest, RenderSystemsSetLatencyAndCallbackRules) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    struct Case {
        int32_t system;
        int32_t latency;  // after the feature test picked method 2
        bool callback, parallel;
        int32_t gpu;
    };
    // Maximum and SyncPreload fetch frames through the callback and have no latency. The three
    // latency systems switch the callback off and report a latency of 2; their frames have to
    // arrive as Src with each render.
    const Case cases[] = {
        {UJRSYS_Maximum, 0, true, true, 3},    {UJRSYS_SyncPreload, 0, true, false, 1},
        {UJRSYS_Latency1, 2, false, false, 0}, {UJRSYS_Latency2, 2, false, false, 1},
        {UJRSYS_Latency3, 2, false, false, 2},
    };
    for (const Case& c : cases) {
        // Each row needs an object of its own, because the render system can't be changed once the
        // method has been asked for.
        T_Unshear* o = Create(320, 240);
        EXPECT_EQ(Set(o, UJVTyp_RenderSystem, c.system), 0);
        // The method is read before the latency on purpose: the expected latency is the one that
        // holds after the feature test has picked method 2.
        EXPECT_EQ(Get<int32_t>(o, UJVTyp_Method), 2);
        EXPECT_EQ(Get<int32_t>(o, UJVTyp_Latency), c.latency) << c.system;
        EXPECT_EQ(Get<uint8_t>(o, UJVTyp_EnableFrameCallback) != 0, c.callback) << c.system;
        EXPECT_EQ(o->state.parallelTracking, c.parallel) << c.system;
        EXPECT_EQ(Get<int32_t>(o, UJVTyp_GpuDeviceCount), c.gpu) << c.system;
        EXPECT_EQ(Set(o, UJVTyp_RenderSystem, c.system), QUILLANE_E_ACCESSDENIED);
    }
    // Getting UJVTyp_MethodAvailable runs the feature test too.
    T_Unshear* o = Create(320, 240);
    int32_t arg = 2, v = 0;
    EXPECT_EQ(QuillaneGetUnshearValue(o, UJVTyp_MethodAvailable, &arg, 4, &v, 4), 0);
    EXPECT_EQ(Set(o, UJVTyp_RenderSystem, 2), QUILLANE_E_ACCESSDENIED);
}

// ---- Frame supply ----

TEST_F(UnshearObjectTest, PushChecksInOrder) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    T_Unshear* o = Create(64, 48);
    T_Unshear* other = Create(64, 48);
    cv::Mat target;
    // The request that the handle stands for: a progressive grey picture of 64 x 48 for frame 4.
    // Object, target and request are put together by hand, so the push can be tested without a
    // read around it.
    const T_UnshearFrameArguments args{64, 48, QuillaneFormat_Gray_8, 0, 4};
    T_PushFrameHandle handle{o, &target, &args, false, false};
    // cv::Mat takes the rows first, so small is 7 wide and 100 high, as the expected text says.
    cv::Mat good(48, 64, CV_8UC1, cv::Scalar(9)), small(100, 7, CV_8UC1, cv::Scalar(1));
    T_UnshearFrameImage image{0, QuillaneKit::BitmapOf(good, QuillaneFormat_Gray_8)};
    T_UnshearFrameImage tiny{0, QuillaneKit::BitmapOf(small, QuillaneFormat_Gray_8)};
    T_UnshearFrameImage woven{5, QuillaneKit::BitmapOf(good, QuillaneFormat_Gray_8)};
    struct Case {
        const char* name;
        T_Unshear* pUJ;
        void* handle;
        int64_t frame;
        const T_UnshearFrameImage* image;
        int32_t expected;
        const char* text;
    };
    // A row may carry faults that belong to later checks, which fixes the order: another object's
    // handle comes with a wrong frame and a wrong size, and the handle has to be the complaint.
    // The wrong frame likewise comes with the wrong size. The accepted row is last, because it
    // marks the shared handle as pushed.
    const Case cases[] = {
        {"null object first", nullptr, nullptr, 4, nullptr, QUILLANE_E_POINTER, "pUJ"},
        {"null handle", o, nullptr, 4, nullptr, QUILLANE_E_POINTER, "pPushFrameHandle"},
        {"null image", o, &handle, 4, nullptr, QUILLANE_E_POINTER, "pPF"},
        {"another object's handle", other, &handle, 99, &tiny, kUnexpected, "pUJ or/and pPushFrameHandle corruption"},
        {"another frame", o, &handle, 5, &tiny, kUnexpected, "frameNumber"},
        {"7 x 100", o, &handle, 4, &tiny, QUILLANE_E_INVALIDARG, "Width=7 Height=100"},
        {"woven for a progressive request", o, &handle, 4, &woven, QUILLANE_E_INVALIDARG, "progressive frame expected"},
        {"accepted", o, &handle, 4, &image, 0, nullptr},
    };
    for (const Case& c : cases) {
        StartCapture();
        const int32_t r = UnshearPushFrame(c.pUJ, c.handle, c.frame, c.image);
        const std::string err = StopCapture();
        EXPECT_EQ(r, c.expected) << c.name;
        if (c.text) {
            EXPECT_TRUE(Contains(err, c.text)) << c.name << ": " << err;
        }
    }
    // A successful push leaves three traces: the handle is marked, the object remembers the frame
    // number, and the target holds the pixels.
    EXPECT_TRUE(handle.Pushed);
    EXPECT_EQ(o->lastPushedFrame.load(), 4);
    ASSERT_EQ(target.size(), cv::Size(64, 48));
    EXPECT_EQ(cv::norm(target, good, cv::NORM_INF), 0.0);
    EXPECT_NE(target.data, good.data);  // the client's pixels are never kept
}

TEST_F(UnshearObjectTest, ReadsScaleConvertClampAndRefuse) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {320, 180};
    Client c(clip);
    // The client pushes 640 x 360 for a clip of 320 x 180 while the reads ask for 160 x 90, so
    // each read has to shrink the picture to a quarter and convert it.
    c.pushScale = 2.0;  // the client hands in frames twice the size, in BGRX
    T_Unshear* o = Connected(c, 40);
    const cv::Size scan(160, 90);
    struct Case {
        const char* name;
        int64_t ticks;
        GUID format;
        int64_t frame;
        int type;
    };
    // At 1000 ticks per frame, 7000 ticks mean frame 7. A time outside the range is moved to its
    // nearest frame and not refused: -5000 would be frame -5 and reads frame 0, and 90000 would be
    // frame 90 and reads frame 39, the last of {0, 40}.
    const Case cases[] = {
        {"grey at the scan size", 7000, Orvane::Media::MediaFormat_Gray_UNIT8, 7, CV_8UC1},
        {"BGR at the scan size", 8000, Orvane::Media::MediaFormat_BGR_UNIT8, 8, CV_8UC3},
        {"before the range reads its first frame", -5000, Orvane::Media::MediaFormat_Gray_UNIT8, 0, CV_8UC1},
        {"after the range reads its last frame", 90000, Orvane::Media::MediaFormat_Gray_UNIT8, 39, CV_8UC1},
    };
    for (const Case& k : cases) {
        // Cleared for each row, so that the count below shows one read making exactly one request.
        c.requests.clear();
        BulletMediaMat m;
        const MediaTime t{k.ticks, 1000, 30000};
        ASSERT_EQ(o->ReadMat(m, &t, &k.format, &scan), 0) << k.name;
        ASSERT_EQ(c.requests.size(), 1u) << k.name;
        EXPECT_EQ(c.requests[0].FrameNumber, k.frame) << k.name;
        EXPECT_EQ(m.mat.size(), scan) << k.name;
        EXPECT_EQ(m.mat.type(), k.type) << k.name;
        cv::Mat expected, got;
        // The expected picture is shrunk straight from the grey source, while the one read was
        // enlarged, turned into BGRX and scaled again. The two can't be equal bit for bit, so the
        // mean difference has to stay below 4 grey levels.
        cv::resize(c.source.Render(static_cast<double>(k.frame)), expected, scan, 0, 0, cv::INTER_AREA);
        if (k.type == CV_8UC3) {
            cv::cvtColor(m.mat, got, cv::COLOR_BGR2GRAY);
        } else {
            got = m.mat;
        }
        cv::Mat diff;
        cv::absdiff(got, expected, diff);
        EXPECT_LT(cv::mean(diff)[0], 4.0) << k.name;
    }
    // A callback answering success without a push fails the request.
    c.skipPush = true;
    BulletMediaMat m;
    const MediaTime t{3000, 1000, 30000};
    EXPECT_EQ(o->ReadMat(m, &t, &Orvane::Media::MediaFormat_Gray_UNIT8, &scan), kUnexpected);
    c.skipPush = false;
    // A failing callback's own status.
    c.hook = [](T_Unshear*, const T_UnshearFrameArguments*) { return kFail; };
    StartCapture();
    EXPECT_EQ(o->ReadMat(m, &t, &Orvane::Media::MediaFormat_Gray_UNIT8, &scan), kFail);
    EXPECT_TRUE(Contains(StopCapture(), "(*UnshearFrameCallback)()"));
    // A read from inside a read on the same thread.
    std::string nested;
    int32_t nestedStatus = 0;
    // The inner read must come back with a status and not wait for the outer one, which can't
    // finish until this hook returns. The hook then answers 0, so the outer request goes on to its
    // push and succeeds in spite of the refusal inside it.
    c.hook = [&](T_Unshear* pUJ, const T_UnshearFrameArguments*) {
        BulletMediaMat inner;
        nested = TessaryTesting::CaptureStderrOf(
            [&] { nestedStatus = pUJ->ReadMat(inner, &t, &Orvane::Media::MediaFormat_Gray_UNIT8, &scan); });
        return 0;
    };
    EXPECT_EQ(o->ReadMat(m, &t, &Orvane::Media::MediaFormat_Gray_UNIT8, &scan), 0);
    EXPECT_EQ(nestedStatus, kReentry);
    EXPECT_TRUE(Contains(nested, "Recrusive call")) << nested;
}

TEST_F(UnshearObjectTest, WithoutCallbackAnUnpushedFrameIsNotFound) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {160, 96};
    Client c(clip);
    // Latency1 switches the callback off although Connected has registered one. A read can then be
    // answered just from frames handed in earlier, and none has been, so the client must see no
    // request.
    T_Unshear* o = Connected(c, 30, UJRSYS_Latency1);
    BulletMediaMat m;
    const MediaTime t{5000, 1000, 30000};
    const cv::Size size(80, 48);
    StartCapture();
    EXPECT_EQ(o->ReadMat(m, &t, &Orvane::Media::MediaFormat_Gray_UNIT8, &size), QUILLANE_E_INVALIDARG);
    const std::string err = StopCapture();
    EXPECT_TRUE(Contains(err, "Could not find ")) << err;
    EXPECT_TRUE(Contains(err, " in SourceImageDictionary")) << err;
    EXPECT_TRUE(c.requests.empty());
}

// ---- Render ----

TEST_F(UnshearObjectTest, RenderArgumentChecks) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {160, 96};
    Client c(clip);
    T_Unshear* o = Connected(c, 20);
    T_Unshear* unset = Create(160, 96);
    // The two pictures differ by two rows only, so the size check has to compare the height
    // exactly.
    Output out({160, 96}), wrongSize({160, 94});
    T_UnshearRenderParam good = out.Param(), field = out.Param(5), smallTar = wrongSize.Param(), nullTar = out.Param();
    // Size and format stay valid and just the pixel pointer is missing, so this row can't be
    // refused for anything else.
    nullTar.Tar.Plane[0].Data = nullptr;
    struct Case {
        const char* name;
        T_Unshear* o;
        int64_t frame;
        T_UnshearRenderParam* p;
        int32_t expected;
        const char* text;
    };
    // Apart from the null rows each entry has one fault. Frame 20 is the exclusive end of {0, 20}
    // and is already outside, as frame -1 is on the other side.
    const Case cases[] = {
        {"null object", nullptr, 0, &good, QUILLANE_E_POINTER, "pUJ"},
        {"null param", o, 0, nullptr, QUILLANE_E_POINTER, "pParam"},
        {"no range", unset, 0, &good, QUILLANE_E_INVALIDARG, "Missing Frame-Range"},
        {"frame 20 of {0, 20}", o, 20, &good, QUILLANE_E_INVALIDARG, "frameNumber out of range"},
        {"frame -1", o, -1, &good, QUILLANE_E_INVALIDARG, "frameNumber out of range"},
        {"field", o, 3, &field, QUILLANE_E_INVALIDARG, "Field -- must match init-value"},
        {"Tar of another size", o, 3, &smallTar, QUILLANE_E_INVALIDARG, "Tar"},
        {"Tar without pixels", o, 3, &nullTar, QUILLANE_E_INVALIDARG, "Tar"},
    };
    const int64_t range[2] = {0, 20};
    // With a callback in place, the missing range is the one thing left to refuse for this object.
    EXPECT_EQ(QuillaneSetUnshearValue(unset, UJVTyp_FrameCallback, nullptr, 0,
                                      reinterpret_cast<const void*>(&Client::Callback), 8),
              0);
    for (const Case& k : cases) {
        StartCapture();
        EXPECT_EQ(QuillaneUnshearRenderFrame(k.o, k.frame, k.p), k.expected) << k.name;
        const std::string err = StopCapture();
        EXPECT_TRUE(Contains(err, k.text)) << k.name << ": " << err;
    }
    // No request and an untouched picture show that the arguments are checked before any frame is
    // read or written.
    EXPECT_TRUE(c.requests.empty());  // nothing was read
    // countNonZero takes a single channel, so the three-channel picture is viewed as one channel
    // with three times the columns.
    EXPECT_EQ(cv::countNonZero(out.mat.reshape(1) != 7), 0);
    // Without a callback, render and estimate are refused.
    T_Unshear* bare = Create(160, 96);
    // This object has a range but no callback, the reverse of the one above, so the check for the
    // callback is reached.
    EXPECT_EQ(QuillaneSetUnshearValue(bare, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), 0);
    StartCapture();
    EXPECT_EQ(QuillaneUnshearRenderFrame(bare, 0, &good), QUILLANE_E_INVALIDARG);
    EXPECT_EQ(QuillaneEstimateUnshearShutterSpeed(bare, nullptr), QUILLANE_E_INVALIDARG);
    EXPECT_TRUE(Contains(StopCapture(), "Missing UnshearFrameCallback, see SetUnshearFrameCallback()"));
    // With the callback disabled a Src of Tar's format is required.
    const uint8_t off = 0;
    // Once the callback is disabled its absence no longer matters, and the complaint moves on to
    // Src, which Param left empty.
    EXPECT_EQ(QuillaneSetUnshearValue(bare, UJVTyp_EnableFrameCallback, nullptr, 0, &off, 1), 0);
    StartCapture();
    EXPECT_EQ(QuillaneUnshearRenderFrame(bare, 0, &good), QUILLANE_E_INVALIDARG);
    EXPECT_TRUE(Contains(StopCapture(), "UnshearFrameCallback is disabled, instead pParam->Src required"));
}

TEST_F(UnshearObjectTest, LatencyPassesSourcesUntilTheirFramesArePresentAndTrims) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {320, 180};
    clip.speed = 2.0;
    Client c(clip);
    T_Unshear* o = Connected(c, 40, UJRSYS_Latency1);
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_Method), 2);
    ASSERT_EQ(Get<int32_t>(o, UJVTyp_Latency), 2);
    // A speed set by hand with the automatic speed off lets the renders go ahead without an
    // estimate, which would need frames from a callback.
    EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
    EXPECT_EQ(Set<float>(o, UJVTyp_ShutterSpeed, 2.0f), 0);
    std::vector<int32_t> answers;
    for (int64_t n = 0; n <= 20; ++n) {
        cv::Mat src;
        cv::cvtColor(c.source.Render(static_cast<double>(n)), src, cv::COLOR_GRAY2BGR);
        Output out(clip.render);
        T_UnshearRenderParam p = out.Param();
        p.Src = QuillaneKit::BitmapOf(src, QuillaneFormat_BGR_8);
        const void* tarPixels = out.mat.data;
        const int64_t ready = n;
        uint8_t isReady = 0;
        // Readiness is asked before the render hands in frame n, and it has to foretell the
        // render's answer: 0 goes with status 1, the source passed through, and 1 with status 0, a
        // corrected picture.
        EXPECT_EQ(QuillaneGetUnshearValue(o, UJVTyp_FrameReady, &ready, 8, &isReady, 1), 0);
        const int32_t r = QuillaneUnshearRenderFrame(o, n, &p);
        answers.push_back(r);
        EXPECT_EQ(out.mat.data, tarPixels);
        if (r == 1) {
            EXPECT_EQ(cv::norm(out.mat, src, cv::NORM_INF), 0.0) << n;  // the source itself
            EXPECT_EQ(isReady, 0) << n;
        } else {
            EXPECT_EQ(r, 0) << n;
            EXPECT_EQ(isReady, 1) << n;
        }
    }
    // The first three renders pass their sources through; from frame 3 on each render is a
    // corrected one.
    for (int64_t n = 0; n <= 20; ++n) EXPECT_EQ(answers[n], n < 3 ? 1 : 0) << n;
    std::vector<int64_t> kept;
    {
        // The dictionary is locked while it is walked. A progressive frame takes 1000 ticks, so
        // dividing the key by 1000 gives the frame number.
        std::lock_guard<ImageDictionary> guard(o->sourceImages);
        for (auto it = o->sourceImages.begin(); it != o->sourceImages.end(); ++it)
            kept.push_back(it->first.Ticks / 1000);
    }
    // After frame 20 just the six latest sources are left of the 21 handed in, so memory doesn't
    // grow with the length of the clip.
    EXPECT_EQ(kept, (std::vector<int64_t>{15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(c.requests.empty());
}

TEST_F(UnshearObjectTest, SyncPreloadFetchesTheFramesAhead) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {160, 96};
    clip.speed = 2.0;
    Client c(clip);
    T_Unshear* o = Connected(c, 100, UJRSYS_SyncPreload);
    // Without the fixed speed, an estimate would add requests of its own ahead of the preloads.
    EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
    EXPECT_EQ(Set<float>(o, UJVTyp_ShutterSpeed, 2.0f), 0);
    Output out(clip.render);
    T_UnshearRenderParam p = out.Param();
    ASSERT_EQ(QuillaneUnshearRenderFrame(o, 0, &p), 0);
    std::vector<int64_t> preloaded;
    for (const auto& r : c.requests) {
        // Requests at the full render size are the preloads. Those of another size, such as reads
        // at the scan size, are left out of the list.
        if (r.Width == clip.render.width && r.Height == clip.render.height) preloaded.push_back(r.FrameNumber);
    }
    std::vector<int64_t> expected;
    for (int64_t k = 0; k <= 14; ++k) expected.push_back(k);
    // More requests at the render size are allowed to follow, so just the first 15 are compared:
    // rendering frame 0 fetches frames 0 to 14 in ascending order. The order can be relied on
    // because this render system calls back on the rendering thread.
    ASSERT_GE(preloaded.size(), expected.size());
    EXPECT_EQ(std::vector<int64_t>(preloaded.begin(), preloaded.begin() + 15), expected);
    EXPECT_EQ(o->sourceImages.Size(), 15u);
}

TEST_F(UnshearObjectTest, InterlacedPreloadsKeepWovenFrames) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {160, 96};
    clip.interlaced = true;
    Client c(clip);
    T_Unshear* o = Connected(c, 30, UJRSYS_SyncPreload);
    EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
    EXPECT_EQ(Set<float>(o, UJVTyp_ShutterSpeed, 9.0f), 0);  // global shutter: a pass-through
    Output out(clip.render);
    // The field has to match the order the object was created with: 5, as the clip's second field
    // isn't first.
    T_UnshearRenderParam p = out.Param(5);
    ASSERT_EQ(QuillaneUnshearRenderFrame(o, 4, &p), 0);
    cv::Mat stored;
    {
        std::lock_guard<ImageDictionary> guard(o->sourceImages);
        // FrameTime gives the key under which the preload was stored, here 4 x 2000 = 8000 ticks,
        // because an interlaced frame spans two fields.
        ASSERT_TRUE(o->sourceImages.TryGet(o->FrameTime(4), stored));
    }
    cv::Mat woven;
    cv::cvtColor(c.source.Render(4), woven, cv::COLOR_GRAY2BGR);
    // The stored picture equals the whole woven frame, so the preload was neither split into
    // fields nor altered.
    EXPECT_EQ(cv::norm(stored, woven, cv::NORM_INF), 0.0);
    // Each field pass passes its own field through, moved by the small correction that the
    // fixed speed asks for: close to the woven frame, far from a frame built of one field.
    cv::Mat oneField = woven.clone();
    // Each odd row is overwritten by the even row above it, which is what a picture made from a
    // single field would look like.
    for (int y = 1; y < oneField.rows; y += 2) woven.row(y - 1).copyTo(oneField.row(y));
    cv::Mat diff, oneFieldDiff;
    cv::absdiff(out.mat, woven, diff);
    cv::absdiff(oneField, woven, oneFieldDiff);
    // The limit is relative, as the size of the difference depends on the picture: the output may
    // differ from the woven frame by less than 0.4 of what losing one field would cost.
    EXPECT_LT(cv::mean(diff)[0], 0.4 * cv::mean(oneFieldDiff)[0]);
}

TEST_F(UnshearObjectTest, FieldOrderSevenFailsWhenAFieldIsRead) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {160, 96};
    clip.interlaced = true;
    Client c(clip);
    // Connected can't be used, since it derives 5 or 6 from the clip, so its steps are repeated
    // here with field order 7.
    T_Unshear* o = Create(160, 96, 7);
    const uint64_t data = reinterpret_cast<uintptr_t>(&c);
    EXPECT_EQ(Set(o, UJVTyp_UserData, data), 0);
    EXPECT_EQ(QuillaneSetUnshearValue(o, UJVTyp_FrameCallback, nullptr, 0,
                                      reinterpret_cast<const void*>(&Client::Callback), 8),
              0);
    const int64_t range[2] = {0, 10};
    EXPECT_EQ(QuillaneSetUnshearValue(o, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), 0);
    EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
    Output out(clip.render);
    // The parameter repeats the 7 from creation. Any other value would be refused as a mismatch
    // before a field is read, and the status would be another one.
    T_UnshearRenderParam p = out.Param(7);
    EXPECT_EQ(QuillaneUnshearRenderFrame(o, 2, &p), kFail);
}

// ---- Re-entry, abort and failure ----

TEST_F(UnshearObjectTest, CallbacksThatReenterAreRefusedAndTheObjectStaysUsable) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {160, 96};
    clip.speed = 2.0;
    Client c(clip);
    T_Unshear* o = Connected(c, 30, UJRSYS_SyncPreload);  // callbacks on the operating thread
    EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
    EXPECT_EQ(Set<float>(o, UJVTyp_ShutterSpeed, 2.0f), 0);
    int32_t inner = 0, innerEstimate = 0, innerSet = 0, foreign = 0;
    Output out(clip.render), nested(clip.render);
    T_UnshearRenderParam p = out.Param(), q = nested.Param();
    c.hook = [&](T_Unshear* pUJ, const T_UnshearFrameArguments*) {
        // The attempts are made once, in the first callback: the refused render sets inner to a
        // non-zero status, so later requests just get their frame.
        if (inner == 0) {
            inner = QuillaneUnshearRenderFrame(pUJ, 1, &q);
            innerEstimate = QuillaneEstimateUnshearShutterSpeed(pUJ, nullptr);
            const uint64_t data = 0;
            innerSet = QuillaneSetUnshearValue(pUJ, UJVTyp_UserData, nullptr, 0, &data, 8);
            // The hook waits for this thread, and the render waits for the hook. The foreign read
            // therefore has to be turned away at once; if it waited for the render to end, the
            // test would hang.
            std::thread other([&] {
                BulletMediaMat m;
                const MediaTime t{9000, 1000, 30000};
                const cv::Size s(80, 48);
                foreign = pUJ->ReadMat(m, &t, &Orvane::Media::MediaFormat_Gray_UNIT8, &s);
            });
            other.join();
        }
        return 0;
    };
    StartCapture();
    EXPECT_EQ(QuillaneUnshearRenderFrame(o, 0, &p), 0);
    const std::string err = StopCapture();
    // The status depends on what is tried: a render on the same thread is a re-entry, an estimate
    // or a setting is denied, and a read from a thread that doesn't belong to the operation is
    // unexpected. None of them stops the outer render, which returned 0.
    EXPECT_EQ(inner, kReentry);
    EXPECT_EQ(innerEstimate, QUILLANE_E_ACCESSDENIED);
    EXPECT_TRUE(Contains(err, "Already performing")) << err;
    EXPECT_EQ(innerSet, QUILLANE_E_ACCESSDENIED);
    EXPECT_EQ(foreign, kUnexpected);
    EXPECT_TRUE(Contains(err, "Not allowed thread-call")) << err;
    c.hook = nullptr;
    // The object must be idle again after the refusals, or the next render would be turned away as
    // well.
    EXPECT_EQ(o->performing.load(), 0);
    EXPECT_EQ(QuillaneUnshearRenderFrame(o, 1, &q), 0);

    // A failing callback leaves the object idle and unlocked: another thread sets at once.
    c.hook = [](T_Unshear*, const T_UnshearFrameArguments*) { return kFail; };
    // The second object shares the client, and with it the failing hook. Both the estimate and the
    // render have to hand on the hook's own status.
    T_Unshear* fresh = Connected(c, 30, UJRSYS_SyncPreload);
    EXPECT_EQ(QuillaneEstimateUnshearShutterSpeed(fresh, nullptr), kFail);
    EXPECT_EQ(QuillaneUnshearRenderFrame(fresh, 3, &p), kFail);
    int32_t set = -1;
    // A second thread does the setting, because it would be stuck or refused here if the failed
    // calls had left the lock or the operation with the test's thread.
    std::thread([&] { set = Set<int32_t>(fresh, UJVTyp_BorderFillMode, 2); }).join();
    EXPECT_EQ(set, 0);
    EXPECT_EQ(fresh->performing.load(), 0);
    EXPECT_EQ(fresh->operationThread.load(), 0u);
    EXPECT_EQ(UnshearMonitorSection().GetFlags(), 0u);
}

// The progress function gets no pointer of the caller's, so its counter and its answer are
// globals, which the test sets anew before each estimate. They are atomic because the calls may
// come from pool threads.
std::atomic<int> gProgressCalls{0};
std::atomic<int32_t> gProgressAnswer{0};
int32_t Progress(const T_Unshear*, int64_t current, int64_t first, int64_t end) {
    ++gProgressCalls;
    // The bounds are those of the test's range {0, 40}: the end is exclusive, so the current frame
    // is 39 at most.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, 40);
    EXPECT_GE(current, 0);
    EXPECT_LT(current, 40);
    return gProgressAnswer.load();
}

TEST_F(UnshearObjectTest, ProgressAbortsOnlyWithTheAbortCode) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {320, 180};
    clip.speed = 2.0;
    struct Case {
        int32_t answer;
        int32_t expected;
        bool needsEstimation;
    };
    // -5 is negative as well and yet doesn't stop the search, so it is the exact abort code that
    // counts and not the sign. After the abort the object still needs an estimate; in the other
    // two cases it has one.
    for (const Case& k : {Case{kAbort, kAbort, true}, Case{-5, 0, false}, Case{0, 0, false}}) {
        // The client lives for one round and the object is deleted at the end of that round, so
        // the object never outlasts the client it points to.
        Client c(clip);
        T_Unshear* o = Connected(c, 40);
        gProgressCalls = 0;
        gProgressAnswer = k.answer;
        EXPECT_EQ(QuillaneEstimateUnshearShutterSpeed(o, &Progress), k.expected) << k.answer;
        EXPECT_GT(gProgressCalls.load(), 0);
        EXPECT_EQ(Get<uint8_t>(o, UJVTyp_NeedsEstimation) != 0, k.needsEstimation) << k.answer;
        EXPECT_EQ(o->performing.load(), 0);
        if (k.expected == 0) {
            const float mean = Get<float>(o, UJVTyp_ShutterMeanSpeed);
            // The clip's true speed is 2.0. The bounds are wide, as this test is about the search
            // finishing, not about its accuracy.
            EXPECT_GT(mean, 1.3f);
            EXPECT_LT(mean, 2.7f);
        }
        Delete(o);
    }
}

// The search's progress tells the frames it has tracked, which trail the frames read ahead of
// them: never more than were handed in, never fewer than told before, the whole range at the end.
struct TrackedReport {
    int64_t pushed, tracked;
};
std::mutex gTrackedMutex;
std::vector<TrackedReport> gTracked;
int32_t TrackedProgress(const T_Unshear* pUJ, int64_t, int64_t, int64_t) {
    T_Unshear* o = const_cast<T_Unshear*>(pUJ);
    int64_t tracked = -1;
    // The tracked count is taken before the requests are copied. Frames requested in between can
    // then just raise the number read; in the reverse order, tracking that moved on in between
    // could look as if it had overtaken the reading.
    const int32_t rc = QuillaneGetUnshearValue(o, UJVTyp_TrackedFrames, nullptr, 0, &tracked, 8);
    const std::vector<int64_t> requested = Client::Of(o)->RequestedFrames();
    // A frame may be requested more than once, so distinct frame numbers are counted.
    const auto read = int64_t(std::set<int64_t>(requested.begin(), requested.end()).size());
    std::lock_guard<std::mutex> lock(gTrackedMutex);
    // A failed get is stored as -1, which the test reports later as a count that wasn't given.
    gTracked.push_back({rc == 0 ? read : -1, tracked});
    return 0;
}

TEST_F(UnshearObjectTest, ProgressTellsTheFramesTrackedBehindTheFramesRead) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {320, 180};
    clip.speed = 2.0;
    Client c(clip);
    T_Unshear* o = Connected(c, 40);
    // The count can be asked for before any estimate and is then 0.
    EXPECT_EQ(Get<int64_t>(o, UJVTyp_TrackedFrames), 0);
    gTracked.clear();
    ASSERT_EQ(QuillaneEstimateUnshearShutterSpeed(o, &TrackedProgress), 0);
    ASSERT_FALSE(gTracked.empty());
    int64_t highest = 0;
    bool partial = false;
    for (const TrackedReport& r : gTracked) {
        ASSERT_GE(r.pushed, 0) << "the tracked count was not given";
        EXPECT_GE(r.tracked, highest);
        EXPECT_LE(r.tracked, r.pushed) << "more frames tracked than read";
        highest = std::max(highest, r.tracked);
        // At least one report has to lie strictly between 0 and 40. A count that jumped from
        // nothing to the whole range at the end would satisfy the other checks.
        partial = partial || (r.tracked > 0 && r.tracked < 40);
    }
    EXPECT_TRUE(partial) << "no report while the tracking went on";
    EXPECT_EQ(Get<int64_t>(o, UJVTyp_TrackedFrames), 40);
    Delete(o);
}

// ---- Scan-size and range changes ----

TEST_F(UnshearObjectTest, ScaleChangesDropTracksAndWiderRangesAreTrackedAgain) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.render = {320, 180};
    clip.speed = 2.0;
    Client c(clip);
    T_Unshear* o = Connected(c, 30);
    ASSERT_EQ(QuillaneEstimateUnshearShutterSpeed(o, nullptr), 0);
    EXPECT_TRUE(o->state.trackedAll.load());
    EXPECT_GT(o->state.referencePoints.Size(), 0u);
    const size_t speeds = o->state.speedMap.speeds.Size();
    // With no speeds at all, the comparison at the end of the test would hold trivially.
    ASSERT_GT(speeds, 0u);

    const int64_t narrower[2] = {5, 25}, wider[2] = {0, 45};
    // {5, 25} lies inside the tracked {0, 30}, so there is nothing left to track. {0, 45} adds
    // frames 30 to 44, for which there are no tracks yet, and the flag falls.
    EXPECT_EQ(QuillaneSetUnshearValue(o, UJVTyp_FrameNumberRange, nullptr, 0, narrower, 16), 0);
    EXPECT_TRUE(o->state.trackedAll.load());
    EXPECT_EQ(QuillaneSetUnshearValue(o, UJVTyp_FrameNumberRange, nullptr, 0, wider, 16), 0);
    EXPECT_FALSE(o->state.trackedAll.load());
    EXPECT_EQ(Get<uint8_t>(o, UJVTyp_NeedsEstimation), 0);  // the speed belongs to the sensor

    const int32_t flushes = Get<int32_t>(o, UJVTyp_Count);
    o->Lock();
    // The scan size was 160 x 90. Points tracked at that scale don't fit pictures of 200 x 112, so
    // the change counts as one flush and drops the three point stores. The speeds stay, since a
    // readout doesn't depend on the scale it was measured at.
    o->SetScanSize(200, 112);
    o->Unlock();
    EXPECT_EQ(Get<int32_t>(o, UJVTyp_Count), flushes + 1);
    EXPECT_EQ(o->state.referencePoints.Size(), 0u);
    EXPECT_EQ(o->state.previousPoints.Size(), 0u);
    EXPECT_EQ(o->state.nextPoints.Size(), 0u);
    EXPECT_FALSE(o->state.filteredAll.load());
    EXPECT_EQ(o->state.speedMap.speeds.Size(), speeds);
}

// ---- Collector ----

TEST_F(UnshearObjectTest, ACollectionFlushesTheOldestExpiredObjectsBeyondTheHoldCount) {
    RollingShutterClip clip;
    clip.render = {64, 48};
    T_Unshear* objects[3] = {Create(64, 48), Create(64, 48), Create(64, 48)};
    int32_t before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = Get<int32_t>(objects[i], UJVTyp_Count);
        // The tasks are revived in index order, which makes the task of object 0 the oldest.
        objects[i]->ReviveGCTask();
    }
    T::ComPtr<T::IValueSet> args;
    ASSERT_EQ(T::CreateValueSet(args.Put()), 0);
    // The current time is handed to the collector as a value 30 seconds ahead, so that the tasks
    // count as expired without the test having to wait.
    ASSERT_EQ(T::SetValueFLOAT64(args.Get(), &T::CurrentTime, T::GetTimeSeconds() + 30.0), 0);
    // One collector serves the three objects, so calling it through the first one reaches the
    // tasks of them all.
    ASSERT_EQ(objects[0]->gc->Collect0(args.Get()), 0);
    // Hold count 2: of three expired tasks only the oldest runs.
    EXPECT_EQ(Get<int32_t>(objects[0], UJVTyp_Count), before[0] + 1);
    EXPECT_EQ(Get<int32_t>(objects[1], UJVTyp_Count), before[1]);
    EXPECT_EQ(Get<int32_t>(objects[2], UJVTyp_Count), before[2]);
}

TEST_F(UnshearObjectTest, CreateBeforeVersionIsRefused) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    // Undoes the QuillaneVersion call from SetUp, so the engine counts as not started.
    Orvane::Quillane::ResetEngineStartState();
    T_Unshear* o = nullptr;
    StartCapture();
    const int32_t r = QuillaneCreateUnshear(&o, 64, 48, 0, 1.0f, 30.0f);
    const std::string err = StopCapture();
    // The engine is started again before the results are checked. The tests that follow and the
    // last creation here depend on it, even if a check on the refused call fails.
    ASSERT_NE(QuillaneVersion(), 0u);
    EXPECT_EQ(r, QUILLANE_E_ACCESSDENIED);
    EXPECT_EQ(o, nullptr);
    EXPECT_TRUE(Contains(err, "Quillane isn't initialized completely. The function QuillaneVersion() is to be used."))
        << err;
    EXPECT_NE(Create(64, 48), nullptr);
}

// ---- Interlaced content end to end ----

namespace {

// The skew of one field (rows of parity `parity`) against the same rows of the global-shutter
// frame: the shift of a band near the bottom less that of a band near the top.
double FieldSkew(const cv::Mat& picture, const cv::Mat& global, int parity) {
    auto rows = [&](const cv::Mat& m) {
        cv::Mat grey = m, out(m.rows / 2, m.cols, CV_64F);
        if (m.channels() == 3) cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
        // Parity 0 takes rows 0, 2, 4 and so on, parity 1 takes rows 1, 3, 5. The conversion is
        // needed because phaseCorrelate works on floating-point pictures.
        for (int y = 0; y < out.rows; ++y) grey.row(2 * y + parity).convertTo(out.row(y), CV_64F);
        return out;
    };
    const cv::Mat a = rows(picture), b = rows(global);
    auto shift = [&](int y) {
        // The band is 24 rows high and leaves out 64 columns on either side, so that the filled or
        // newly uncovered borders don't take part in the match.
        const cv::Rect band(64, y, a.cols - 128, 24);
        return cv::phaseCorrelate(b(band), a(band)).x;
    };
    // Both bands keep 8 rows away from the edge. In a field of 180 rows they start at rows 148 and
    // 8.
    return shift(a.rows - 8 - 24) - shift(8);
}

}  // namespace

// Each field order is an entry of its own.
class UnshearObjectInterlacedTest : public UnshearObjectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnshearObjectInterlacedTest, PanIsStraightenedInBothFields) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    const bool secondFirst = GetParam();
    RollingShutterClip clip;
    clip.interlaced = true;
    clip.secondFieldFirst = secondFirst;
    clip.speed = 2.0;
    Client c(clip);
    // The twin differs in its speed alone, so it shows the same pan without the skew of the
    // readout.
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    CRollingShutterSource global(globalClip);
    T_Unshear* o = Connected(c, 50);
    EXPECT_EQ(Set<int32_t>(o, UJVTyp_BorderFillMode, ::UJBFILMD_Reflect), 0);
    ASSERT_EQ(QuillaneEstimateUnshearShutterSpeed(o, nullptr), 0);
    // The field readout's speed: the fields' rows are one frame row apart, their
    // times half a frame.
    const float mean = Get<float>(o, UJVTyp_ShutterMeanSpeed);
    // For a speed of 2.0 the measured value may lie between 1.6 and 2.4.
    EXPECT_NEAR(mean, clip.speed, 0.2 * clip.speed) << secondFirst;
    Output out(clip.render);
    T_UnshearRenderParam p = out.Param(secondFirst ? 6 : 5);
    // Field skews summed over a few frames: [0] the input, [1] corrected at the measured
    // speed (auto speed), [2] at the true speed set by hand.
    double skew[3][2] = {};
    // The pass number is also the index into skew. The measured speed has to come first, because
    // the second pass switches the automatic speed off for good.
    for (int pass : {1, 2}) {
        if (pass == 2) {
            EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
            EXPECT_EQ(Set<float>(o, UJVTyp_ShutterSpeed, 2.0f), 0);
        }
        for (int n : {20, 27, 34}) {
            ASSERT_EQ(QuillaneUnshearRenderFrame(o, n, &p), 0) << n;
            const cv::Mat truth = global.Render(n), source = c.source.Render(n);
            for (int parity : {0, 1}) {
                // The input is the same in both passes, so it is added in the first one alone;
                // adding it twice would double it and loosen the limits below. Dividing by 3 gives
                // the mean over the three frames.
                if (pass == 1) skew[0][parity] += std::fabs(FieldSkew(source, truth, parity)) / 3;
                skew[pass][parity] += std::fabs(FieldSkew(out.mat, truth, parity)) / 3;
            }
        }
    }
    std::printf(
        "[ figures ] interlaced (%s first) measured %.2f; skew in / out at measured / out at 2: "
        "field rows 0: %.2f / %.2f / %.2f px; field rows 1: %.2f / %.2f / %.2f px\n",
        secondFirst ? "odd rows" : "even rows", mean, skew[0][0], skew[1][0], skew[2][0], skew[0][1], skew[1][1],
        skew[2][1]);
    for (int parity : {0, 1}) {
        // The ratios below mean something just when the input is clearly skewed, so each field
        // needs more than 1.5 px. Both corrections then have to remove at least three quarters of
        // it.
        EXPECT_GT(skew[0][parity], 1.5) << parity;
        EXPECT_LE(skew[1][parity], 0.25 * skew[0][parity]) << "measured " << secondFirst << " " << parity;
        EXPECT_LE(skew[2][parity], 0.25 * skew[0][parity]) << "true " << secondFirst << " " << parity;
    }
    Delete(o);
}

INSTANTIATE_TEST_SUITE_P(FieldOrder, UnshearObjectInterlacedTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OddRowsFirst" : "EvenRowsFirst"; });

// ---- The first frame ----

namespace {

// The rolling-shutter clips of the row-correction tests: smooth pans of two readouts, pans
// shaken by hand vibration, and an interlaced pan in either field order.
struct FirstFrameCase {
    const char* name;
    double readout;    // frame periods
    double vibration;  // px of hand vibration; 0: the swinging pan alone
    int interlaced;    // 0 progressive, 1 even rows first, 2 odd rows first
};

// GoogleTest prints a parameter through this operator, so a failure names the clip.
std::ostream& operator<<(std::ostream& out, const FirstFrameCase& c) {
    return out << c.name;
}

// The speed is the reciprocal of the readout, so 0.5 frame periods give 2.0. Without vibration the
// clip keeps its default path.
RollingShutterClip ClipOf(const FirstFrameCase& c) {
    RollingShutterClip clip;
    clip.speed = 1.0 / c.readout;
    if (c.vibration > 0.0) {
        QuillaneKit::VibrationOptions shake;
        shake.Amplitude = c.vibration;
        clip.path = Shaken(SwingingPan(6.0, 4.0, 20.0), shake);
    }
    clip.interlaced = c.interlaced != 0;
    clip.secondFieldFirst = c.interlaced == 2;
    return clip;
}

}  // namespace

class UnshearObjectFirstFrameTest : public UnshearObjectTest, public ::testing::WithParamInterface<FirstFrameCase> {};

// The range's first frame has no previous frame; it is corrected from its next one, as the last
// frame is from its previous one, and as well as the frame after it: at the measured speed and
// at the true speed set by hand.
TEST_P(UnshearObjectFirstFrameTest, TheFirstFrameIsCorrectedAsTheFrameAfterIt) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    const FirstFrameCase k = GetParam();
    const RollingShutterClip clip = ClipOf(k);
    Client c(clip);
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    CRollingShutterSource global(globalClip);
    constexpr int64_t kFrames = 30;
    T_Unshear* o = Connected(c, kFrames);
    EXPECT_EQ(Set<int32_t>(o, UJVTyp_Method, ::UJMthTyp_PTek_FP), 0);
    EXPECT_EQ(Set<int32_t>(o, UJVTyp_BorderFillMode, ::UJBFILMD_Reflect), 0);
    ASSERT_EQ(QuillaneEstimateUnshearShutterSpeed(o, nullptr), 0);
    Output out(clip.render);
    T_UnshearRenderParam p = out.Param(clip.interlaced ? (clip.secondFieldFirst ? 6 : 5) : 0);
    // The skew of the source and of the corrected frame (the mean of both fields' for interlaced
    // content) against the global-shutter frame of the middle of the readout.
    auto skews = [&](int64_t n, double* in, double* corrected) {
        const cv::Mat source = c.source.Render(static_cast<double>(n));
        *in = *corrected = 0.0;
        if (!clip.interlaced) {
            // The rows are filmed over the readout, so the reference is taken at its middle: frame
            // 1 with a readout of 0.5 is compared with the pan at time 1.25.
            const cv::Mat truth = global.Render(static_cast<double>(n) + 0.5 * k.readout);
            *in = std::fabs(QuillaneKit::MeasureSkew(source, truth));
            *corrected = std::fabs(QuillaneKit::MeasureSkew(out.mat, truth));
            return;
        }
        // The frame's own time will do here, since FieldSkew subtracts one band's shift from the
        // other's and a constant offset cancels out.
        const cv::Mat truth = global.Render(static_cast<double>(n));
        for (int parity : {0, 1}) {
            *in += std::fabs(FieldSkew(source, truth, parity)) / 2;
            *corrected += std::fabs(FieldSkew(out.mat, truth, parity)) / 2;
        }
    };
    // The measured speed is tried first, because setting the true one by hand switches the
    // automatic speed off for the rest of the test.
    for (const bool measured : {true, false}) {
        if (!measured) {
            EXPECT_EQ(Set<uint8_t>(o, UJVTyp_AutoShutterSpeed, 0), 0);
            EXPECT_EQ(Set<float>(o, UJVTyp_ShutterSpeed, static_cast<float>(clip.speed)), 0);
        }
        double in[3], corrected[3];
        // The first frame lacks a previous one and the last a next one, while frame 1 has both and
        // serves as the yardstick. The figures of the last frame are printed but not checked.
        const int64_t frames[3] = {0, 1, kFrames - 1};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(QuillaneUnshearRenderFrame(o, frames[i], &p), 0) << frames[i];
            skews(frames[i], &in[i], &corrected[i]);
        }
        std::printf(
            "[ figures ] %s, %s speed: skew in / out: frame 0 %.2f / %.2f px (%.3f), frame 1 %.2f / %.2f "
            "px (%.3f), last %.2f / %.2f px (%.3f)\n",
            k.name, measured ? "measured" : "true", in[0], corrected[0], corrected[0] / in[0], in[1], corrected[1],
            corrected[1] / in[1], in[2], corrected[2], corrected[2] / in[2]);
        ASSERT_GT(in[0], 1.0) << "the first frame is skewed";
        // What is compared is the share of skew left over, since the two frames may be skewed by
        // different amounts. If frame 1 keeps 0.10 of its skew, frame 0 may keep up to 0.15.
        EXPECT_LE(corrected[0] / in[0], corrected[1] / in[1] + 0.05) << measured;
    }
    Delete(o);
}

// The names become part of the test names, where GoogleTest allows letters, digits and
// underscores, so Pan1_5 stands for a speed of 1.5.
INSTANTIATE_TEST_SUITE_P(Clips, UnshearObjectFirstFrameTest,
                         ::testing::Values(FirstFrameCase{"Pan1_5", 1.0 / 1.5, 0.0, 0},
                                           FirstFrameCase{"Pan2_0", 0.5, 0.0, 0},
                                           FirstFrameCase{"Vibration0_5", 0.5, 12.0, 0},
                                           FirstFrameCase{"Vibration0_9", 0.9, 12.0, 0},
                                           FirstFrameCase{"InterlacedEvenRowsFirst", 0.5, 0.0, 1},
                                           FirstFrameCase{"InterlacedOddRowsFirst", 0.5, 0.0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clip of a few frames has too few frame pairs to pin its readout down (a single triple of a
// vibrating pan measured a readout of 0.36 for a true 0.5 and left frame 1 with a third of its
// skew): up to five frames the search measures nothing, the clip counts as filmed at once and
// passes through, as a clip of one or two frames does; from six frames on the readout is
// measured.
TEST_F(UnshearObjectTest, AFewFramesMeasureNoReadout) {
    SetDiagnosticLevel(T::DebugLevel_Error);
    RollingShutterClip clip;
    clip.speed = 2.0;
    QuillaneKit::VibrationOptions shake;
    shake.Amplitude = 12.0;
    clip.path = Shaken(SwingingPan(6.0, 4.0, 20.0), shake);
    // The lengths lie on both sides of the limit: 3, 4 and 5 frames have to pass through, 6 have
    // to be measured.
    for (const int64_t frames : {3, 4, 5, 6}) {
        Client c(clip);
        T_Unshear* o = Connected(c, frames);
        EXPECT_EQ(Set<int32_t>(o, UJVTyp_Method, ::UJMthTyp_PTek_FP), 0);
        ASSERT_EQ(QuillaneEstimateUnshearShutterSpeed(o, nullptr), 0) << frames;
        Output out(clip.render);
        T_UnshearRenderParam p = out.Param();
        // Frame 1 has a neighbour on both sides in each of these clips, so a pass-through can't be
        // put down to its place at the edge of the range.
        ASSERT_EQ(QuillaneUnshearRenderFrame(o, 1, &p), 0) << frames;
        cv::Mat source;
        cv::cvtColor(c.source.Render(1.0), source, cv::COLOR_GRAY2BGR);
        // Exact equality tells a pass-through from a correction, however small the correction is.
        const bool passed = cv::norm(out.mat, source, cv::NORM_INF) == 0.0;
        const float mean = Get<float>(o, UJVTyp_ShutterMeanSpeed);
        if (frames < 6) {
            EXPECT_TRUE(passed) << frames;
            // 8 is the speed from which the clip is taken as filmed at once, so a short clip has
            // to report at least that much.
            EXPECT_GE(mean, 8.0f) << frames;
        } else {
            EXPECT_FALSE(passed) << frames;
            // The readout is compared, not the speed: for a true 0.5 it may lie between 0.45 and
            // 0.55, which means speeds of about 1.82 to 2.22.
            EXPECT_NEAR(1.0 / mean, 1.0 / clip.speed, 0.1 / clip.speed) << frames;
        }
        Delete(o);
    }
}
