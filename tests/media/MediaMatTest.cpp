/*
 * Checks the conversions between OpenCV matrices and video frames, and the views that lay a matrix
 * over a locked frame's pixels. The fixture makes a new tools object for each test, builds frames
 * from seeded patterns and captures stderr, so a test can compare status codes, diagnostic text,
 * live object counts and lock state. The earlier tests cover copies and plain headers. The later
 * ones cover views whose copies share one holder, where the last release unlocks the frame. Two
 * stub classes force a failing header creation and a failing unlock, to show that locks and
 * references are still given back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "TessaryTest.h"
#include "media/MediaMat.h"
#include "media/OcvTools.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"
#include "values/ValueSet.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

// Plain substring search, so a check depends on one fragment of the diagnostic and not on the
// whole text. An empty part would match any text.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MediaMatTest : public TessaryTesting::TessaryTest {
protected:
    // The order counts: the library is initialised before any object is requested, and the shared
    // allocator exists before the base SetUp runs. A failed ASSERT returns at once, and GoogleTest
    // then skips the test body but still calls TearDown.
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        ComPtr<IMemoryAllocator32> allocator;  // made once per process; not a leak of a test
        ASSERT_EQ(GetSharedInstance(CLSID_CommonMemoryAllocator32, &allocator), S_OK);
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        ASSERT_EQ(CreateClassObject(CLSID_OcvTools, &tools_), S_OK);
    }
    // Undoes SetUp in reverse: the tools were created after the base SetUp, so they are let go
    // before the base TearDown.
    void TearDown() override {
        tools_.Reset();
        TessaryTest::TearDown();
    }

    // Returns the status of fn together with what it wrote to stderr. The status leaves the
    // capture through the reference in the lambda, so both come from the same single call.
    std::pair<HRESULT, std::string> Run(const std::function<HRESULT()>& fn) {
        HRESULT hr = S_OK;
        const std::string text = TessaryTesting::CaptureStderrOf([&] { hr = fn(); });
        return {hr, text};
    }

    // Uses EXPECT because ASSERT needs a function returning void. After a failure the test
    // therefore goes on, and the caller may get a null frame. With the default GUID_Null the tools
    // pick the format from the matrix type.
    ComPtr<IMediaVideoFrame> FrameOf(const cv::Mat& m, const GUID& format = GUID_Null,
                                     const MediaVideoInterlace* interlace = nullptr) {
        ComPtr<IMediaVideoFrame> frame;
        EXPECT_EQ(tools_->FrameFromMat(IID_IMediaVideoFrame, frame.PutVoid(), m, format, nullptr, interlace, nullptr,
                                       nullptr),
                  S_OK);
        return frame;
    }

    // The frame accepts lock mode 2 only when nobody holds it.
    static bool IsUnlocked(IUnknown* frame) {
        ComPtr<IObjectLock> lock;
        EXPECT_EQ(frame->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
        HRESULT hr = S_OK;
        // The refusal of a held frame is an expected answer here, so its output is kept out of the
        // test log. A lock that was granted is given back below, which leaves the frame as it was
        // found.
        TessaryTesting::CaptureStderrOf([&] { hr = lock->LockObject(2); });
        if (hr < 0) return false;
        lock->UnlockObject();
        return true;
    }

    // Runs fn, which must throw an IException; answers its code.
    template <class Fn>
    static HRESULT Thrown(Fn&& fn, std::string* message = nullptr) {
        try {
            fn();
        } catch (IException* e) {
            const HRESULT hr = e->GetHResult();
            if (message) *message = e->GetMessage();
            e->Release();
            return hr;
        }
        return S_OK;
    }

    ComPtr<IOcvTools> tools_;
};

// The seed comes from shape and type alone, so the same arguments give the same pixels in each
// run. For 5 rows, 7 columns and CV_8UC3 (16) it is 655 + 49 + 16 = 720. The upper bound of the
// fill is exclusive, so 8-bit values end at 254.
cv::Mat Pattern(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(static_cast<uint64_t>(rows * 131 + cols * 7 + type));
    rng.fill(m, cv::RNG::UNIFORM, 0, 255);
    return m;
}

// Type and size are compared first because the row length is taken from a alone. Rows are compared
// one at a time since either matrix may have padding between rows, as a view with a larger pitch
// does; comparing one block would read the padding too.
bool BitExact(const cv::Mat& a, const cv::Mat& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

// ---- OcvTools ----

TEST_F(MediaMatTest, MatricesToFramesAndBack) {
    struct Case {
        int type;
        const GUID* format;
    };
    // The three types differ in both depth and channel count, so a format chosen by only one of
    // the two would fail here.
    for (const Case c : {Case{CV_8UC3, &MediaFormat_BGR_UNIT8}, Case{CV_16UC4, &MediaFormat_BGRA_UNIT16},
                         Case{CV_32FC2, &MediaFormat_UV_FLOAT32}}) {
        SCOPED_TRACE(c.type);
        const cv::Mat source = Pattern(5, 7, c.type);
        ComPtr<IMediaVideoFrame> frame = FrameOf(source);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(IsUnlocked(frame.Get()));
        ComPtr<IValueSet> set;
        ASSERT_EQ(frame->GetValueSet(set.Put()), S_OK);
        GUID format{};
        // The key serves as its own type identifier, and 16 is the byte size of a GUID. The buffer
        // starts as zero, so a value that could not be read fails the comparison below.
        set->GetValueData(&MediaVideoFrameKey_Format, &MediaVideoFrameKey_Format, &format, 16);
        EXPECT_TRUE(format == *c.format);
        cv::Mat back;
        ASSERT_EQ(tools_->MatFromFrame(&back, frame.Get()), S_OK);
        EXPECT_TRUE(BitExact(source, back));
        EXPECT_TRUE(IsUnlocked(frame.Get()));
        // OpenCV sets u when a matrix allocates its own storage and leaves it null for a header
        // over foreign memory. This tells a true copy from a header that would dangle once the
        // frame is gone.
        ASSERT_NE(back.u, nullptr);  // owns its pixels
        GUID typed{};
        EXPECT_EQ(tools_->FormatFromType(&typed, c.type), S_OK);
        EXPECT_TRUE(typed == *c.format);
    }
    // Starts with a valid format so that the check below proves the failing call cleared it;
    // starting from GUID_Null would prove nothing.
    GUID none = MediaFormat_BGR_UNIT8;
    EXPECT_EQ(tools_->FormatFromType(&none, CV_8UC2), E_FAIL);
    EXPECT_TRUE(none == GUID_Null);
}

// The pixel copy writes plane 0 with the matrix's own type and size: a frame that differs is
// refused before anything is written, and released.
TEST_F(MediaMatTest, FrameThatDoesNotFitTheMatrixIsRefused) {
    ComPtr<ICommonMediaVideoCpuFrameFactory> factory;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMediaVideoCpuFrameFactory, &factory), S_OK);
    ComPtr<IValueSet> settings;
    ASSERT_EQ(CreateValueSet(settings.Put()), S_OK);
    const MediaVideoSize small{4, 4};
    const cv::Mat bgr = Pattern(8, 8, CV_8UC3);
    {
        // The tools make their own factory and the settings group's view on first use.
        ComPtr<IValueSet> fits;
        ASSERT_EQ(CreateValueSet(fits.Put()), S_OK);
        const MediaVideoSize size{8, 8};
        fits->SetValueData(&MediaVideoFrameKey_Size, &MediaVideoFrameKey_Size, &size, 8);
        // Both creation paths run once before the baseline is taken. Without this, objects that
        // the tools create on first use and keep would be counted as leftovers of the first
        // failing case. The inner scope releases the frame and its settings before the count.
        ComPtr<IMediaVideoFrame> warm = FrameOf(bgr);
        ASSERT_EQ(tools_->FrameFromMat2(IID_IMediaVideoFrame, warm.PutVoid(), bgr, factory.Get(), fits.Get(),
                                        GUID_Null, nullptr, nullptr, nullptr, nullptr),
                  S_OK);
    }
    settings->SetValueData(&MediaVideoFrameKey_Size, &MediaVideoFrameKey_Size, &small, 8);
    // Taken after the settings object exists, since that lives through all cases. Each case must
    // bring the count back to this number.
    const int32_t baseline = GetLiveObjectCount();

    struct Case {
        const char* name;
        // Takes a raw out pointer on purpose: a smart pointer would release a wrongly returned
        // frame and so hide it from the live object count.
        std::function<HRESULT(void**)> make;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"grey frame for BGR pixels",
         [&](void** ppv) {
             return tools_->FrameFromMat(IID_IMediaVideoFrame, ppv, bgr, MediaFormat_Gray_UNIT8, nullptr, nullptr,
                                         nullptr, nullptr);
         },
         E_INVALIDARG},
        {"BGRA frame for BGR pixels",
         [&](void** ppv) {
             return tools_->FrameFromMat(IID_IMediaVideoFrame, ppv, bgr, MediaFormat_BGRA_UNIT8, nullptr, nullptr,
                                         nullptr, nullptr);
         },
         E_INVALIDARG},
        {"settings of another size",
         [&](void** ppv) {
             // The settings ask for 4 x 4 while the matrix is 8 x 8. The format agrees, so only
             // the size can cause the refusal.
             return tools_->FrameFromMat2(IID_IMediaVideoFrame, ppv, bgr, factory.Get(), settings.Get(), GUID_Null,
                                          nullptr, nullptr, nullptr, nullptr);
         },
         E_INVALIDARG},
        {"no format for CV_32FC3",
         [&](void** ppv) {
             // The format is left to detection, and this type has none. The failure therefore
             // comes from the format look-up and not from comparing the frame with the matrix.
             return tools_->FrameFromMat(IID_IMediaVideoFrame, ppv, Pattern(2, 2, CV_32FC3), GUID_Null, nullptr,
                                         nullptr, nullptr, nullptr);
         },
         E_FAIL},
        {"settings without the caller's factory",
         [&](void** ppv) {
             return tools_->FrameFromMat2(IID_IMediaVideoFrame, ppv, bgr, nullptr, settings.Get(), GUID_Null, nullptr,
                                          nullptr, nullptr, nullptr);
         },
         E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        void* out = nullptr;
        const auto [hr, text] = Run([&] { return c.make(&out); });
        EXPECT_EQ(hr, c.expected) << c.name << "\n" << text;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(GetLiveObjectCount(), baseline) << c.name << ": a frame was left behind";
        // The two codes below are also tied to their diagnostic text, because the code alone would
        // not tell which step gave up.
        if (c.expected == E_FAIL) {
            EXPECT_TRUE(Contains(text, "Autodetect Format")) << text;
        }
        if (c.expected == E_UNEXPECTED) {
            EXPECT_TRUE(Contains(text, "unsupported else")) << text;
        }
    }
    // A grey matrix may fill the luma plane of a planar frame of its size.
    ComPtr<IMediaVideoFrame> planar = FrameOf(Pattern(4, 6, CV_8UC1), MediaFormat_YUV420P);
    EXPECT_TRUE(planar);
}

TEST_F(MediaMatTest, FrameSettingsLeaveTheToolsAsTheyWere) {
    ComPtr<ICommonMediaVideoCpuFrameFactory> factory;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMediaVideoCpuFrameFactory, &factory), S_OK);
    ComPtr<IValueSet> settings;
    ASSERT_EQ(CreateValueSet(settings.Put()), S_OK);
    // The frame size is width first, while the matrix below is made with rows first: {6, 4}
    // matches Pattern(4, 6).
    const MediaVideoSize size{6, 4};
    settings->SetValueData(&MediaVideoFrameKey_Size, &MediaVideoFrameKey_Size, &size, 8);
    const MediaRatio settingsRatio{4, 3};
    settings->SetValueData(&MediaVideoFrameKey_PixelAspectRatio, &MediaVideoFrameKey_PixelAspectRatio,
                           &settingsRatio, 16);
    const cv::Mat grey = Pattern(4, 6, CV_8UC1);
    const MediaRatio given{16, 15};

    // Passes the ratio only when one is given; a null pointer leaves the choice to the settings.
    // Every call goes through the caller's factory, since settings without one are refused.
    auto make = [&](IValueSet* s, const MediaRatio* ratio, ComPtr<IMediaVideoFrame>* frame) {
        return Run([&] {
            return tools_->FrameFromMat2(IID_IMediaVideoFrame, frame->PutVoid(), grey, factory.Get(), s, GUID_Null,
                                         ratio, nullptr, nullptr, nullptr);
        });
    };
    // Failures first: one before the settings join the group, one inside the frame creation.
    ComPtr<IMediaVideoFrame> frame;
    EXPECT_EQ(Run([&] {
                  return tools_->FrameFromMat2(IID_IMediaVideoFrame, frame.PutVoid(), grey, nullptr, settings.Get(),
                                               GUID_Null, nullptr, nullptr, nullptr, nullptr);
              }).first,
              E_UNEXPECTED);
    ComPtr<IValueSet> badSize;
    ASSERT_EQ(CreateValueSet(badSize.Put()), S_OK);
    // A zero size lets the call get as far as creating the frame and fail there, which the text
    // "Create Frame" confirms. The rounds below then show that the tools still work after this
    // failure.
    const MediaVideoSize zero{0, 0};
    badSize->SetValueData(&MediaVideoFrameKey_Size, &MediaVideoFrameKey_Size, &zero, 8);
    const auto failed = make(badSize.Get(), nullptr, &frame);
    EXPECT_EQ(failed.first, E_INVALIDARG);
    EXPECT_TRUE(Contains(failed.second, "Create Frame")) << failed.second;

    // The group holds the caller's settings only within a call: the next call with settings
    // inserts them again under the same id.
    for (int round = 0; round < 2; ++round) {
        // Round 0 passes 16:15 and must read back the numerator 16. Round 1 passes none and must
        // read back 4 from the settings, which also shows that the ratio of round 0 was not
        // remembered.
        const auto [hr, text] = make(settings.Get(), round == 0 ? &given : nullptr, &frame);
        ASSERT_EQ(hr, S_OK) << text;
        ComPtr<IValueSet> set;
        ASSERT_EQ(frame->GetValueSet(set.Put()), S_OK);
        MediaRatio ratio{};
        set->GetValueData(&MediaVideoFrameKey_PixelAspectRatio, &MediaVideoFrameKey_PixelAspectRatio, &ratio, 16);
        // A given ratio wins over the settings; without one the settings' ratio applies.
        EXPECT_EQ(ratio.Numerator, round == 0 ? 16 : 4);
        cv::Mat back;
        ASSERT_EQ(tools_->MatFromFrame(&back, frame.Get()), S_OK);
        EXPECT_TRUE(BitExact(grey, back));
    }
}

TEST_F(MediaMatTest, MatrixHeadersOverFrameMemory) {
    // 256 bytes are enough for the widest case below: 3 rows at pitch 64 take 192. The headers do
    // not own this memory, so the vector must outlive them.
    std::vector<uint8_t> pixels(64 * 4, 0);
    CVideoFrameCpuMemoryProperty memory{};
    memory.Format = MediaFormat_ARGB_UNIT8;
    memory.Width = 4;
    memory.Height = 3;
    memory.Planes[0] = {pixels.data(), 0, 0};
    pixels[0] = 200;  // alpha of pixel (0, 0)
    pixels[1] = 10;   // red
    cv::Mat m;
    ASSERT_EQ(tools_->MatFromCpuMemory(&m, memory), S_OK);
    EXPECT_EQ(m.type(), CV_8UC4);
    // With pitch 0 the step is computed from the row itself: 4 pixels of 4 bytes give 16.
    EXPECT_EQ(m.step[0], 16u);  // pitch 0: packed rows
    EXPECT_EQ(m.data, pixels.data());
    EXPECT_EQ(m.u, nullptr);
    // The channels appear in memory order, alpha first and red second. The header does not reorder
    // them, so code that expects BGRA would read the wrong channel.
    EXPECT_EQ(m.at<cv::Vec4b>(0, 0)[0], 200);
    EXPECT_EQ(m.at<cv::Vec4b>(0, 0)[1], 10);

    struct Case {
        const char* name;
        std::function<void(CVideoFrameCpuMemoryProperty&)> change;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"pitch 64", [](CVideoFrameCpuMemoryProperty& d) { d.Planes[0].Pitch = 64; }, S_OK},
        {"null plane", [](CVideoFrameCpuMemoryProperty& d) { d.Planes[0].Data = nullptr; }, E_INVALIDARG},
        {"pitch below the row", [](CVideoFrameCpuMemoryProperty& d) { d.Planes[0].Pitch = 15; }, E_INVALIDARG},
        {"negative pitch", [](CVideoFrameCpuMemoryProperty& d) { d.Planes[0].Pitch = -16; }, E_INVALIDARG},
        {"no width", [](CVideoFrameCpuMemoryProperty& d) { d.Width = 0; }, E_INVALIDARG},
        {"planar", [](CVideoFrameCpuMemoryProperty& d) { d.Format = MediaFormat_YUV420P; },
         E_NOT_SUPPORTED_BY_INSTANCE},
        {"unknown", [](CVideoFrameCpuMemoryProperty& d) { d.Format = GUID_Null; }, E_NOT_SUPPORTED_BY_INSTANCE},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy of the valid description, so one defect is tested at a
        // time and no case affects the next. The limits sit close to the valid row of 16 bytes: 15
        // is refused, 64 is accepted.
        CVideoFrameCpuMemoryProperty d = memory;
        c.change(d);
        cv::Mat header;
        const auto [hr, text] = Run([&] { return tools_->MatFromCpuMemory(&header, d); });
        EXPECT_EQ(hr, c.expected) << c.name << "\n" << text;
    }
    EXPECT_EQ(Run([&] { return tools_->MatFromCpuMemory(nullptr, memory); }).first, E_POINTER);
}

TEST_F(MediaMatTest, UnpackStereoHalves) {
    const cv::Mat source(1080, 1920, CV_8UC3, cv::Scalar::all(1));
    struct Case {
        int32_t packing;
        HRESULT expected;
        int rows, cols;
    };
    // Packing 2 halves the width (1920 to 960) and packing 4 halves the height (1080 to 540),
    // while 0 keeps the full image. The value 3 lies between accepted ones and must be refused, so
    // a plain range check would not do.
    for (const Case c : {Case{0, S_OK, 1080, 1920}, Case{2, S_OK, 1080, 960}, Case{4, S_OK, 540, 1920},
                         Case{3, E_NOT_SUPPORTED_BY_INSTANCE, 0, 0}}) {
        cv::Mat target;
        const auto [hr, text] = Run([&] { return tools_->UnpackMat(&target, source, c.packing); });
        EXPECT_EQ(hr, c.expected) << c.packing;
        if (hr < 0) {
            EXPECT_TRUE(Contains(text, "framePacking")) << text;
            continue;
        }
        EXPECT_EQ(target.rows, c.rows);
        EXPECT_EQ(target.cols, c.cols);
        // The half is a window on the source and not a copy: it starts at the same byte and keeps
        // the full row step of 1920 * 3 = 5760 bytes, even where only 960 columns are visible.
        EXPECT_EQ(target.data, source.data);
        EXPECT_EQ(target.step[0], source.step[0]);
    }
    cv::Mat shared;
    EXPECT_EQ(tools_->UnpackMat(&shared, source, FramePacking_Standard), S_OK);
    EXPECT_EQ(shared.data, source.data);
    // The overload that takes a GUID must reach the same result as packing 4. The target still
    // holds the previous view, so this also covers replacing a filled matrix.
    EXPECT_EQ(tools_->UnpackMat(&shared, source, FramePacking_S3D_TopBottom), S_OK);
    EXPECT_EQ(shared.rows, 540);
}

// ---- BulletMediaMat ----

TEST_F(MediaMatTest, ViewKeepsTheFrameLockedUntilTheLastCopy) {
    const cv::Mat source = Pattern(6, 5, CV_8UC3);
    ComPtr<IMediaVideoFrame> frame = FrameOf(source);
    std::vector<BulletMediaMat> copies;
    {
        BulletMediaMat view = BulletMediaMat::FromUnlockedFrame(frame.Get(), tools_.Get(), 1);
        ASSERT_NE(view.holder, nullptr);
        EXPECT_TRUE(BitExact(view.mat, source));
        EXPECT_EQ(view.mat.data, view.holder->View().data);  // plane 0, not a copy
        for (int i = 0; i < 8; ++i) copies.push_back(view);
        BulletMediaMat assigned;
        // Assignment adds one more sharer of the holder. Releasing it empties only this matrix;
        // the frame stays locked because view and the eight copies still share the hold.
        assigned = view;
        assigned.Release();
        EXPECT_TRUE(assigned.mat.empty());
    }
    // The original view went out of scope above, so the copies alone keep the lock now.
    EXPECT_FALSE(IsUnlocked(frame.Get()));
    // Released on different threads; only the last unlocks.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (BulletMediaMat& copy : copies) {
        // Each thread waits until all eight have started, so that the releases overlap as far as
        // possible. The lambdas refer to elements of the vector, which must therefore not grow or
        // move until every thread is joined.
        threads.emplace_back([&ready, &copy] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            copy.Release();
        });
    }
    for (std::thread& t : threads) t.join();
    for (const BulletMediaMat& copy : copies) EXPECT_TRUE(copy.mat.empty());
    EXPECT_TRUE(IsUnlocked(frame.Get()));

    // Release after Assign keeps the assigned matrix; Join of an independent matrix is a no-op.
    BulletMediaMat independent = BulletMediaMat::FromUnlockedFrame(frame.Get(), tools_.Get(), 1);
    const cv::Mat other = Pattern(2, 2, CV_8UC1);
    // Assign gives up the hold on the frame and takes over the other matrix, so the frame is
    // already unlocked before Release is called. From then on Release has nothing to let go and
    // leaves the pixels alone.
    independent.Assign(other);
    EXPECT_TRUE(IsUnlocked(frame.Get()));
    independent.Release();
    EXPECT_EQ(independent.mat.data, other.data);
    EXPECT_EQ(independent.Join(), S_OK);
    EXPECT_EQ(independent.mat.data, other.data);
}

TEST_F(MediaMatTest, JoinOutlivesDispose) {
    const cv::Mat source = Pattern(4, 9, CV_16UC4);
    ComPtr<IMediaVideoFrame> frame = FrameOf(source);
    BulletMediaMat view = BulletMediaMat::FromUnlockedFrame(frame.Get(), tools_.Get(), 17);
    // Join replaces the view with a copy of its own and drops the holder. It has to come before
    // Dispose, because a matrix still laid over the frame would lose its pixels there.
    EXPECT_EQ(view.Join(), S_OK);
    EXPECT_EQ(view.holder, nullptr);
    ComPtr<IDisposable> dispose;
    ASSERT_EQ(frame->QueryInterface(IID_IDisposable, dispose.PutVoid()), S_OK);
    ASSERT_EQ(dispose->Dispose(), S_OK);
    // Both references are dropped before the comparison, so the pixels can only come from the copy
    // made by Join.
    frame.Reset();
    dispose.Reset();
    EXPECT_TRUE(BitExact(view.mat, source));
}

// Tools on which every operation fails. MatFromCpuMemory answers a code of its own while the
// others answer E_NOTIMPL, so the test can tell which call stopped the view. Objects live on the
// stack, so AddRef and Release return fixed numbers and never delete.
class FailingTools final : public IOcvTools {
public:
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    int32_t AddRef() override { return 2; }
    int32_t Release() override { return 1; }
    HRESULT FrameFromMat(const GUID&, void**, const cv::Mat&, const GUID&, const MediaRatio*,
                         const MediaVideoInterlace*, const MediaTime*, const MediaFrameRate*) override {
        return E_NOTIMPL;
    }
    HRESULT FrameFromMat2(const GUID&, void**, const cv::Mat&, ICommonMediaVideoCpuFrameFactory*, IValueSet*,
                          const GUID&, const MediaRatio*, const MediaVideoInterlace*, const MediaTime*,
                          const MediaFrameRate*) override {
        return E_NOTIMPL;
    }
    HRESULT MatFromFrame(cv::Mat*, IMediaVideoFrame*) override { return E_NOTIMPL; }
    HRESULT FormatFromType(GUID*, int32_t) override { return E_NOTIMPL; }
    HRESULT MatFromCpuMemory(cv::Mat*, const CVideoFrameCpuMemoryProperty&) override {
        return E_NOT_SUPPORTED_BY_INSTANCE;
    }
    HRESULT UnpackMat(cv::Mat*, const cv::Mat&, const GUID&) override { return E_NOTIMPL; }
    HRESULT UnpackMat(cv::Mat*, const cv::Mat&, int32_t) override { return E_NOTIMPL; }
};

TEST_F(MediaMatTest, FailedViewsLeaveTheFrameUnlocked) {
    ComPtr<IMediaVideoFrame> frame = FrameOf(Pattern(3, 3, CV_8UC1));
    ComPtr<IObjectLock> lock;
    ASSERT_EQ(frame->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
    // The test takes the conflicting lock itself, which makes the view's own attempt fail. The
    // expected message names the step that failed.
    ASSERT_EQ(lock->LockObject(2), S_OK);
    std::string message;
    HRESULT hr = S_OK;
    TessaryTesting::CaptureStderrOf([&] {
        hr = Thrown([&] { BulletMediaMat::FromUnlockedFrame(frame.Get(), tools_.Get(), 1); }, &message);
    });
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(message, "LockObject");
    // One unlock must be enough to free the frame. If the refused view had left a lock behind, the
    // probe on the next line would fail.
    lock->UnlockObject();
    EXPECT_TRUE(IsUnlocked(frame.Get()));

    FailingTools failing;
    // Here the frame can be locked but no header can be made over its memory. The lock must be
    // given back before the exception leaves, since the caller receives no view to release.
    hr = Thrown([&] { BulletMediaMat::FromUnlockedFrame(frame.Get(), &failing, 1); }, &message);
    EXPECT_EQ(hr, E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(message, "MatFromCpuMemory");
    EXPECT_TRUE(IsUnlocked(frame.Get()));
    EXPECT_EQ(Thrown([&] { BulletMediaMat::FromUnlockedFrame(nullptr, tools_.Get(), 1); }), E_POINTER);
    EXPECT_EQ(Thrown([&] { BulletMediaMat::FromUnlockedFrame(frame.Get(), nullptr, 1); }), E_POINTER);
}

// A frame whose unlock fails: the views still give back every reference, a destructor reports,
// an explicit Release throws and Join answers the status.
class StubbornFrame final : public IMediaVideoFrame, public IObjectLock {
public:
    explicit StubbornFrame(IValueSet* set) : set_(set) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        if (riid == IID_IObjectLock) {
            *ppv = static_cast<IObjectLock*>(this);
        } else if (riid == IID_IUnknown || riid == IID_IMediaVideoFrame) {
            *ppv = static_cast<IMediaVideoFrame*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    HRESULT GetObject(IUnknown*, const GUID&, void**) override { return E_NOT_SUPPORTED_BY_INSTANCE; }
    HRESULT GetValueSet(IValueSet** out) override {
        // The caller receives a reference of its own and has to release it. The member itself is a
        // plain pointer without a reference, so the set must outlive the frame.
        set_->AddRef();
        *out = set_;
        return S_OK;
    }
    HRESULT LockObject(uint32_t) override {
        ++locks;
        return S_OK;
    }
    HRESULT UnlockObject() override {
        // Counts the attempt before failing, so the tests can see that an unlock was tried exactly
        // once and not repeated after the error.
        ++unlocks;
        return E_FAIL;
    }
    std::atomic<int32_t> refs{1};
    int32_t locks = 0;
    int32_t unlocks = 0;

private:
    IValueSet* set_;
};

TEST_F(MediaMatTest, FailedUnlockIsReportedNeverRaisedInDestructors) {
    std::vector<uint8_t> pixels(16 * 2, 7);
    CVideoFrameCpuMemoryProperty memory{};
    memory.Format = MediaFormat_Gray_UNIT8;
    memory.Width = 16;
    memory.Height = 2;
    memory.Planes[0] = {pixels.data(), 16, 0};
    ComPtr<IValueSet> set;
    ASSERT_EQ(CreateValueSet(set.Put()), S_OK);
    set->SetValueData(&MediaVideoFrameKey_CpuMemory, &MediaVideoFrameKey_CpuMemory, &memory, 96);
    StubbornFrame frame(set.Get());

    // Both views are destroyed inside the capture, so the destructor's report lands in the text.
    // They share one holder, and so two destructors lead to a single unlock.
    const std::string reported = TessaryTesting::CaptureStderrOf([&] {
        BulletMediaMat view = BulletMediaMat::FromUnlockedFrame(&frame, tools_.Get(), 1);
        BulletMediaMat copy = view;
    });
    EXPECT_TRUE(Contains(reported, "UnlockObject")) << reported;
    EXPECT_EQ(frame.unlocks, 1);
    EXPECT_EQ(frame.refs.load(), 1);

    BulletMediaMat view = BulletMediaMat::FromUnlockedFrame(&frame, tools_.Get(), 1);
    // An explicit Release may throw, unlike a destructor. The holder must be gone by the time the
    // exception arrives; otherwise the view's destructor would try to unlock a second time.
    EXPECT_EQ(Thrown([&] { view.Release(); }), E_FAIL);
    EXPECT_EQ(view.holder, nullptr);
    EXPECT_EQ(frame.refs.load(), 1);

    view = BulletMediaMat::FromUnlockedFrame(&frame, tools_.Get(), 1);
    HRESULT joined = S_OK;
    TessaryTesting::CaptureStderrOf([&] { joined = view.Join(); });
    EXPECT_EQ(joined, E_FAIL);
    EXPECT_EQ(view.holder, nullptr);
    // This is the last pixel, byte 1 * 16 + 15 = 31 of 32, so it shows that the copy reached the
    // end of the second row. Join answers the failed unlock but still keeps the copied pixels.
    EXPECT_EQ(view.mat.at<uint8_t>(1, 15), 7);  // the copy survives
    EXPECT_NE(view.mat.data, pixels.data());
    EXPECT_EQ(frame.refs.load(), 1);
    // Three views were made from the frame, each with its own lock: one destroyed, one released,
    // one joined. Equal counts show that none skipped its unlock or tried it twice.
    EXPECT_EQ(frame.locks, frame.unlocks);
}

TEST_F(MediaMatTest, FieldsOfInterlacedViews) {
    struct Case {
        const MediaVideoInterlace* interlace;
        bool second;
        int32_t structure, number;
    };
    const MediaVideoInterlace oddFirst{1, 0};
    const MediaVideoInterlace evenFirst{1, 1};
    const MediaVideoInterlace progressive{0, 1};
    // A frame without interlace data and one whose first value is 0 give the same result, so the
    // second value matters only for interlaced frames. With {1, 0} the first field is number 2 and
    // the second is 1; with {1, 1} the order is reversed.
    const Case cases[] = {
        {nullptr, false, 1, 0},      {&progressive, false, 1, 0}, {&oddFirst, false, 3, 2},
        {&oddFirst, true, 3, 1},     {&evenFirst, false, 3, 1},   {&evenFirst, true, 3, 2},
    };
    for (const Case& c : cases) {
        ComPtr<IMediaVideoFrame> frame = FrameOf(Pattern(4, 4, CV_8UC1), GUID_Null, c.interlace);
        // Starts from -1, a value that no case expects, so an output that was never written fails
        // the check.
        int32_t structure = -1, number = -1, packing = -1;
        EXPECT_EQ(VideoFieldProperties(frame.Get(), &structure, &number, &packing, c.second), S_OK);
        EXPECT_EQ(structure, c.structure);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(packing, 0);
    }
    EXPECT_EQ(VideoFieldProperties(nullptr, nullptr, nullptr, nullptr, false), E_POINTER);
    // An empty view has no frame to ask: structure and number become 0, while packing keeps the 9
    // it came with. Callers must therefore set packing beforehand.
    BulletMediaMat empty;
    int32_t structure = -1, number = -1, packing = 9;
    empty.GetVideoFieldProperties(&structure, &number, false, &packing);
    EXPECT_EQ(structure, 0);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(packing, 9);

    ComPtr<IMediaVideoFrame> frame = FrameOf(Pattern(1080, 1920, CV_8UC1), GUID_Null, &oddFirst);
    BulletMediaMat view = BulletMediaMat::FromUnlockedFrame(frame.Get(), tools_.Get(), 1);
    // Field 2 starts at row 1 and takes every second row by doubling the step, without copying.
    // 1080 rows become 540, and row 3 of the field is row 1 + 2 * 3 = 7 of the frame.
    BulletMediaMat field = BulletMediaMat::FromField(view, false);  // the first field is field 2
    EXPECT_EQ(field.holder, view.holder);
    EXPECT_EQ(field.mat.rows, 540);
    EXPECT_EQ(field.mat.cols, 1920);
    EXPECT_EQ(field.mat.data, view.mat.data + view.mat.step[0]);
    EXPECT_EQ(field.mat.step[0], 2 * view.mat.step[0]);
    EXPECT_FALSE(field.mat.isContinuous());
    EXPECT_EQ(field.mat.at<uint8_t>(3, 5), view.mat.at<uint8_t>(7, 5));
    view.Release();
    EXPECT_FALSE(IsUnlocked(frame.Get()));  // the field view still holds it
    field.Release();
    EXPECT_TRUE(IsUnlocked(frame.Get()));

    ComPtr<IMediaVideoFrame> plain = FrameOf(Pattern(8, 8, CV_8UC1));
    BulletMediaMat progressiveView = BulletMediaMat::FromUnlockedFrame(plain.Get(), tools_.Get(), 1);
    // A progressive frame has no separate fields, so even a request for the second one returns the
    // full image of 8 rows.
    BulletMediaMat same = BulletMediaMat::FromField(progressiveView, true);
    EXPECT_EQ(same.mat.data, progressiveView.mat.data);
    EXPECT_EQ(same.mat.rows, 8);
}

TEST_F(MediaMatTest, RegisteredByClassId) {
    // Goes both ways: the object created for a class id must report the same id, which catches two
    // classes registered under each other's ids.
    for (const GUID* clsid : {&CLSID_OcvTools, &CLSID_CommonMediaVideoCpuFrame, &CLSID_CommonMediaVideoCpuFrameFactory}) {
        ComPtr<IClassInfo> info;
        ASSERT_EQ(CreateClassObject(*clsid, &info), S_OK);
        GUID back{};
        EXPECT_EQ(info->GetObjectCLSID(&back), S_OK);
        EXPECT_TRUE(back == *clsid);
    }
    ComPtr<IUnknown> none;
    // Asks for an interface the tools do not offer. The refusal must be E_NOINTERFACE, the code by
    // which COM callers recognise a missing interface.
    EXPECT_EQ(tools_->QueryInterface(IID_IObjectLock, none.PutVoid()), E_NOINTERFACE);
}

}  // namespace
