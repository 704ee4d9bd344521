/*
 * Exercises a reference-counted CPU video frame and its factory through their interfaces: lock
 * counting, plane layout, argument checks, property reads, memory lent by a caller, and disposal.
 * The fixture brings up the library and the shared allocator, and its helpers make a frame, fetch
 * its lock and read a property. Where the diagnostic matters, a call goes through Run, which
 * returns the status together with the text written to stderr. A frame is given its size and
 * format or shared memory, then created, locked, read, unlocked and disposed. A held lock blocks
 * disposal, and a disposed frame refuses further work.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TessaryTest.h"
#include "media/MediaFrame.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Media;
using namespace Orvane::Tessary;

namespace {

class CpuFrameTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        // Frames take their memory from the shared allocator, made once per process.
        ASSERT_GE(Library_Initialize(), 0);
        // The pointer is dropped at the end of SetUp; fetching the instance once is enough to have
        // it made before the test body starts.
        ComPtr<IMemoryAllocator32> allocator;
        ASSERT_EQ(GetSharedInstance(CLSID_CommonMemoryAllocator32, &allocator), S_OK);
        TessaryTest::SetUp();
        // Both levels are needed because the tests match diagnostic text of either kind, such as
        // the -WARN- of an unpaired unlock.
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
    }

    // Returns a frame without size, format or memory, for tests that set these themselves or
    // expect creation to fail. Failures are recorded with EXPECT because the function returns a
    // value.
    static ComPtr<ICommonMediaVideoCpuFrame> NewFrame() {
        ComPtr<ICommonMediaVideoCpuFrame> frame;
        EXPECT_EQ(CreateClassObject(CLSID_CommonMediaVideoCpuFrame, &frame), S_OK);
        return frame;
    }
    // Size and format have to be set before Create0, which checks them and sets up the pixel
    // memory.
    static ComPtr<ICommonMediaVideoCpuFrame> CreatedFrame(int32_t width, int32_t height,
                                                          const GUID& format = MediaFormat_BGR_UNIT8) {
        ComPtr<ICommonMediaVideoCpuFrame> frame = NewFrame();
        const MediaVideoSize size{width, height};
        EXPECT_EQ(frame->SetSize(&size), S_OK);
        EXPECT_EQ(frame->SetFormat(&format), S_OK);
        EXPECT_EQ(frame->Create0(), S_OK);
        return frame;
    }
    // The returned pointer holds its own reference to the frame, so the frame lives on after the
    // caller's frame pointer is reset, until this one is gone too.
    static ComPtr<IObjectLock> LockOf(IUnknown* frame) {
        ComPtr<IObjectLock> lock;
        EXPECT_EQ(frame->QueryInterface(IID_IObjectLock, lock.PutVoid()), S_OK);
        return lock;
    }
    // Passes the key as the type as well, since the frame refuses a type that differs from its
    // key. A successful read answers the number of bytes, which is folded into S_OK here; negative
    // statuses pass through unchanged. The size can be overridden to try a buffer of the wrong
    // length.
    template <class T>
    static HRESULT Read(IUnknown* frame, const GUID& key, T* out, int32_t size = sizeof(T)) {
        ComPtr<IValueSet> set;
        EXPECT_EQ(frame->QueryInterface(IID_IValueSet, set.PutVoid()), S_OK);
        const int32_t n = set->GetValueData(&key, &key, out, size);
        return n < 0 ? n : S_OK;
    }

    // The status of fn and the diagnostics it wrote.
    std::pair<HRESULT, std::string> Run(const std::function<HRESULT()>& fn) {
        HRESULT hr = S_OK;
        // The lambda writes hr by reference, and the call has finished by the time the pair is
        // built, so status and text belong to the same call.
        const std::string text = TessaryTesting::CaptureStderrOf([&] { hr = fn(); });
        return {hr, text};
    }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CpuFrameTest, LockSequences) {
    // Zero can mark an unlock because no sequence needs a lock request without flags.
    struct Step {
        int32_t flags;  // 0: UnlockObject
        HRESULT expected;
    };
    // The first lock fixes the kinds held, and later locks must stay within them: after 3, both 1
    // and 2 are granted, but after 1, a request for 2 is denied. When the count returns to 0 the
    // kinds are free again. In the last sequence the second unlock leaves the count at 0, so the
    // lock with 1 starts afresh and the request for 2 is denied.
    const std::vector<std::vector<Step>> sequences = {
        {{1, S_OK}, {1, S_OK}},                          // shared access twice
        {{1, S_OK}, {2, E_ACCESSDENIED}},                // another kind while held
        {{3, S_OK}, {1, S_OK}, {2, S_OK}},               // a subset of the held kinds
        {{0x10, E_ACCESSDENIED}},                        // neither kind bit
        {{0x21, E_ACCESSDENIED}},                        // bit 5 outside the default mask
        {{0x11, S_OK}, {0x11, S_OK}, {1, S_OK}},         // qualified locks share
        {{1, S_OK}, {0, S_OK}, {2, S_OK}},               // after the last unlock anything allowed
        {{2, S_OK}, {0, S_OK}, {0, S_OK}, {1, S_OK}, {2, E_ACCESSDENIED}},  // unpaired unlock stays at 0
    };
    for (size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(i);
        ComPtr<ICommonMediaVideoCpuFrame> frame = CreatedFrame(4, 4);
        ComPtr<IObjectLock> lock = LockOf(frame.Get());
        // Mirrors the frame's own lock count: granted locks add one, denied ones nothing, and an
        // unlock never takes it below zero. It tells how many unlocks are still owed at the end of
        // the sequence.
        int32_t held = 0;
        for (const Step& step : sequences[i]) {
            if (step.flags == 0) {
                // Goes through Run so that the warning of an unpaired unlock is captured instead
                // of cluttering the test output.
                EXPECT_EQ(Run([&] { return lock->UnlockObject(); }).first, S_OK);
                held = held > 0 ? held - 1 : 0;
                continue;
            }
            const auto [hr, text] = Run([&] { return lock->LockObject(static_cast<uint32_t>(step.flags)); });
            EXPECT_EQ(hr, step.expected) << step.flags;
            if (hr < 0) {
                EXPECT_TRUE(Contains(text, "Lock()")) << text;
            }
            if (hr >= 0) ++held;
        }
        while (held-- > 0) lock->UnlockObject();
        // Disposal is refused while any lock is held, so success here shows that the frame's count
        // agrees with the test's.
        ComPtr<IDisposable> dispose;
        ASSERT_EQ(frame->QueryInterface(IID_IDisposable, dispose.PutVoid()), S_OK);
        EXPECT_EQ(dispose->Dispose(), S_OK) << "a lock was left behind";
    }
}

TEST_F(CpuFrameTest, UnpairedUnlockNeverGoesNegative) {
    ComPtr<ICommonMediaVideoCpuFrame> frame = CreatedFrame(4, 4);
    ComPtr<IObjectLock> lock = LockOf(frame.Get());
    const auto [hr, text] = Run([&] { return lock->UnlockObject(); });
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(Contains(text, "-WARN-")) << text;
    // Had the stray unlock taken the count to -1, this lock would only bring it back to 0 and the
    // disposal below would succeed. The refusal shows that the count went from 0 to 1.
    ASSERT_EQ(lock->LockObject(1), S_OK);
    ComPtr<IDisposable> dispose;
    ASSERT_EQ(frame->QueryInterface(IID_IDisposable, dispose.PutVoid()), S_OK);
    EXPECT_EQ(Run([&] { return dispose->Dispose(); }).first, E_ACCESSDENIED);  // still locked
    lock->UnlockObject();
    EXPECT_EQ(dispose->Dispose(), S_OK);
}

TEST_F(CpuFrameTest, PlanarLayoutInOneSegment) {
    ComPtr<ICommonMediaVideoCpuFrame> frame = CreatedFrame(2, 2, MediaFormat_YUV420P);
    ComPtr<IObjectLock> lock = LockOf(frame.Get());
    // The memory property can be read only under a lock. It is copied into a local, and the frame
    // stays referenced until the end of the test, so the plane addresses remain valid.
    ASSERT_EQ(lock->LockObject(1), S_OK);
    CVideoFrameCpuMemoryProperty memory{};
    ASSERT_EQ(Read(frame.Get(), MediaVideoFrameKey_CpuMemory, &memory), S_OK);
    lock->UnlockObject();
    EXPECT_TRUE(memory.Format == MediaFormat_YUV420P);
    EXPECT_EQ(memory.Width, 2);
    EXPECT_EQ(memory.Height, 2);
    EXPECT_EQ(memory.Extra[0], 0);
    EXPECT_EQ(memory.Extra[1], 0);
    uint8_t* base = memory.Planes[0].Data;
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 16, 0u);
    // Rows are padded to 16 bytes. The first plane has 2 rows, 2 * 16 = 32 bytes, so the second
    // starts at 32; the chroma planes have one row of 16 bytes each, which puts the third at 48
    // and the end at 64.
    EXPECT_EQ(memory.Planes[1].Data - base, 32);
    EXPECT_EQ(memory.Planes[2].Data - base, 48);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(memory.Planes[i].Pitch, 16);
    // The format has three planes, so the fourth entry stays null.
    EXPECT_EQ(memory.Planes[3].Data, nullptr);
    // The three planes fill the 64 bytes: every byte is writable (ASan checks the bounds).
    for (int i = 0; i < 64; ++i) base[i] = static_cast<uint8_t>(i);
}

TEST_F(CpuFrameTest, SizesAndFormatsRefused) {
    struct Case {
        int32_t width, height;
        const GUID* format;
        HRESULT expected;
        const char* text;
    };
    // Each side must lie between 1 and 63999: 64000 is refused and 63999 accepted. The rows at the
    // upper limit keep the other side at 1, so little memory is needed. The last row has a valid
    // size, so its refusal comes from the format alone.
    const Case cases[] = {
        {0, 1, &MediaFormat_BGR_UNIT8, E_INVALIDARG, "wrong Size-Property"},
        {1, 0, &MediaFormat_BGR_UNIT8, E_INVALIDARG, "wrong Size-Property"},
        {64000, 1, &MediaFormat_Gray_UNIT8, E_INVALIDARG, "wrong Size-Property"},
        {1, 64000, &MediaFormat_Gray_UNIT8, E_INVALIDARG, "wrong Size-Property"},
        {-5, 3, &MediaFormat_Gray_UNIT8, E_INVALIDARG, "wrong Size-Property"},
        {63999, 1, &MediaFormat_Gray_UNIT8, S_OK, ""},
        {8, 8, &MediaFormat_YUV422P, E_INVALIDARG, "Unsupported video format"},
    };
    for (const Case& c : cases) {
        ComPtr<ICommonMediaVideoCpuFrame> frame = NewFrame();
        const MediaVideoSize size{c.width, c.height};
        // The setters' statuses are not checked, because the refusal under test is the one Create0
        // gives.
        frame->SetSize(&size);
        frame->SetFormat(c.format);
        const auto [hr, text] = Run([&] { return frame->Create0(); });
        EXPECT_EQ(hr, c.expected) << c.width << "x" << c.height;
        EXPECT_TRUE(Contains(text, c.text)) << text;
    }
}

TEST_F(CpuFrameTest, DisposedFrameRefusesEveryOperation) {
    ComPtr<ICommonMediaVideoCpuFrame> frame = CreatedFrame(4, 4);
    ComPtr<IObjectLock> lock = LockOf(frame.Get());
    ComPtr<IDisposable> dispose;
    ASSERT_EQ(frame->QueryInterface(IID_IDisposable, dispose.PutVoid()), S_OK);
    ASSERT_EQ(lock->LockObject(1), S_OK);
    // A refused disposal must leave the frame intact. While the lock is held, setters are refused
    // with E_ACCESSDENIED, and after the unlock the same setter works again.
    const auto [locked, lockedText] = Run([&] { return dispose->Dispose(); });
    EXPECT_EQ(locked, E_ACCESSDENIED);
    EXPECT_TRUE(Contains(lockedText, "Frame-Dispose failed, because the frame is locked")) << lockedText;
    MediaRatio ratio{1, 1};
    EXPECT_EQ(Run([&] { return frame->SetPixelAspectRatio(&ratio); }).first, E_ACCESSDENIED);
    lock->UnlockObject();
    EXPECT_EQ(frame->SetPixelAspectRatio(&ratio), S_OK);  // usable again
    // S_FALSE and S_OK are both success codes, so the answer has to be compared exactly; a test
    // for a negative status could not tell them apart.
    EXPECT_EQ(dispose->IsDisposed(), S_FALSE);
    ASSERT_EQ(dispose->Dispose(), S_OK);
    EXPECT_EQ(dispose->IsDisposed(), S_OK);

    const MediaVideoSize size{2, 2};
    const GUID guid = MediaFormat_BGR_UNIT8;
    const MediaTime time{0, 1, 25};
    const MediaFrameRate rate{25, 1, 0};
    const MediaVideoInterlace interlace{0, 0};
    const CVideoFrameCpuMemoryProperty memory{};
    ComPtr<IValueSet> set;
    // The lambdas hold references to the locals above, which therefore have to outlive this list.
    // Some calls pass mostly null arguments, as Create1 and GetObject do, and must still answer
    // that the frame is disposed rather than complain about an argument. A second Dispose is
    // refused in the same way.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> operations = {
        {"SetTimecode", [&] { return frame->SetTimecode(&time); }},
        {"SetPixelAspectRatio", [&] { return frame->SetPixelAspectRatio(&ratio); }},
        {"SetFrameRate", [&] { return frame->SetFrameRate(&rate); }},
        {"SetVideoInterlace", [&] { return frame->SetVideoInterlace(&interlace); }},
        {"SetSize", [&] { return frame->SetSize(&size); }},
        {"SetFormat", [&] { return frame->SetFormat(&guid); }},
        {"SetFramePacking", [&] { return frame->SetFramePacking(&FramePacking_Standard); }},
        {"SetCameraType", [&] { return frame->SetCameraType(&CameraType_Standard); }},
        {"SetInterpupillaryDistance", [&] { return frame->SetInterpupillaryDistance(6.5f); }},
        {"ShareVideoFrameCpuMemory", [&] { return frame->ShareVideoFrameCpuMemory(frame.Get(), nullptr, &memory); }},
        {"Create0", [&] { return frame->Create0(); }},
        {"Create1", [&] {
             return frame->Create1(nullptr, 2, 2, &guid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
         }},
        {"LockObject", [&] { return lock->LockObject(1); }},
        {"Dispose", [&] { return dispose->Dispose(); }},
        {"GetValueSet", [&] { return frame->GetValueSet(set.Put()); }},
        {"GetObject", [&] { return frame->GetObject(nullptr, IID_IUnknown, set.PutVoid()); }},
        {"Value_GetData", [&] {
             // Asking a disposed frame for its value set interface still succeeds; it is the read
             // through that interface that is refused.
             GUID format{};
             return Read(frame.Get(), MediaVideoFrameKey_Format, &format);
         }},
    };
    for (const auto& [name, operation] : operations) {
        const auto [hr, text] = Run(operation);
        EXPECT_EQ(hr, E_OBJECT_DISPOSED) << name;
        // Each label is also the prefix expected in the diagnostic, so it has to match the text
        // the frame writes and not necessarily the method called, as with Value_GetData.
        EXPECT_TRUE(Contains(text, std::string(name) + ": CommonMediaVideoCpuFrame is disposed")) << text;
    }
    GUID clsid{};
    // Class information stays available after disposal: both the interface query and the class id
    // still succeed.
    ComPtr<IClassInfo> info;
    ASSERT_EQ(frame->QueryInterface(IID_IClassInfo, info.PutVoid()), S_OK);
    EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_CommonMediaVideoCpuFrame);
}

TEST_F(CpuFrameTest, PropertyReads) {
    ComPtr<ICommonMediaVideoCpuFrame> frame = CreatedFrame(4, 3);
    CVideoFrameCpuMemoryProperty memory{};
    const auto unlocked = Run([&] { return Read(frame.Get(), MediaVideoFrameKey_CpuMemory, &memory); });
    EXPECT_EQ(unlocked.first, E_ACCESSDENIED);
    EXPECT_TRUE(Contains(unlocked.second, "CVideoFrameCpuMemoryProperty only available if the frame locked"));
    ComPtr<IObjectLock> lock = LockOf(frame.Get());
    ASSERT_EQ(lock->LockObject(1), S_OK);
    // A buffer of 95 bytes is refused even with the lock held; the same read with the structure's
    // full size succeeds next.
    const auto shortRead = Run([&] { return Read(frame.Get(), MediaVideoFrameKey_CpuMemory, &memory, 95); });
    EXPECT_EQ(shortRead.first, E_INVALIDARG);
    EXPECT_TRUE(Contains(shortRead.second, "Get Property data-value with wrong arguments"));
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_CpuMemory, &memory), S_OK);
    // Four pixels of three bytes make 12 bytes per row, padded to a pitch of 16.
    EXPECT_EQ(memory.Planes[0].Pitch, 16);
    // The stereo view can be read from an ordinary frame as well; its left picture then points at
    // the frame's own pixels.
    CVideoS3DFrameCpuMemoryProperty s3d{};
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_S3DCpuMemory, &s3d), S_OK);
    EXPECT_EQ(s3d.Left.Planes[0].Data, memory.Planes[0].Data);
    lock->UnlockObject();

    // A ratio with a zero numerator is accepted by the setter but reads back as 1:1. The read
    // overwrites the same variable, so the checks below see the frame's answer.
    MediaRatio ratio{0, 1};
    ASSERT_EQ(frame->SetPixelAspectRatio(&ratio), S_OK);
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_PixelAspectRatio, &ratio), S_OK);
    EXPECT_EQ(ratio.Numerator, 1);
    EXPECT_EQ(ratio.Denominator, 1);
    MediaTime time{};
    // Unset properties do not all answer alike: the timecode gives E_FAIL with a message, the
    // distance gives E_NOT_FOUND, while field of view and interlace return default values.
    const auto unset = Run([&] { return Read(frame.Get(), MediaVideoFrameKey_TimeCode, &time); });
    EXPECT_EQ(unset.first, E_FAIL);
    EXPECT_TRUE(Contains(unset.second, "TimeCode not defined"));
    float distance = 0;
    EXPECT_EQ(Run([&] { return Read(frame.Get(), MediaVideoFrameKey_InterpupillaryDistance, &distance); }).first,
              E_NOT_FOUND);
    MediaSphericalFieldOfView fov{};
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_SphericalFieldOfView, &fov), S_OK);
    // The default horizontal field of view is a full circle in radians, 2 * pi.
    EXPECT_NEAR(fov.Horizontal, 6.2831853f, 1e-6);
    // Starting from 9 shows that the read really wrote the zero instead of leaving the variable as
    // it was.
    MediaVideoInterlace interlace{9, 9};
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_VideoInterlace, &interlace), S_OK);
    EXPECT_EQ(interlace.Interlaced, 0);

    ComPtr<IValueSet> set;
    ASSERT_EQ(frame->GetValueSet(set.Put()), S_OK);
    GUID format{};
    EXPECT_EQ(Run([&] { return set->GetValueData(&MediaVideoFrameKey_Format, &IID_IUnknown, &format, 16); }).first,
              E_UNEXPECTED);  // type must be the key
    // Through the value set the frame's own keys are read-only, while a foreign key can be written
    // and read back, the read answering its length of 4 bytes.
    EXPECT_EQ(set->SetValueData(&MediaVideoFrameKey_Format, &MediaVideoFrameKey_Format, &format, 16),
              E_ACCESSDENIED);
    const GUID own = MakeGuid("0F6C3A59-2F0B-4E7A-9D0E-6A1B2C3D4E5F");
    const int32_t value = 42;
    int32_t back = 0;
    EXPECT_EQ(set->SetValueData(&own, &own, &value, 4), S_OK);  // other keys go to the inner set
    EXPECT_EQ(set->GetValueData(&own, &own, &back, 4), 4);
    EXPECT_EQ(back, 42);
    EXPECT_EQ(set->GetCount(), 13);
}

TEST_F(CpuFrameTest, SharedMemoryIsServedAndItsLockGivenBack) {
    // Four rows of 16 bytes. The picture is 10 pixels wide, so every row ends in 6 bytes of
    // padding.
    std::vector<uint8_t> pixels(16 * 4);
    CVideoFrameCpuMemoryProperty shared{};
    shared.Format = MediaFormat_Gray_UNIT8;
    shared.Width = 10;
    shared.Height = 4;
    // A nonzero value in a field that has no part in the size or pitch shows, through the memcmp
    // below, that the structure is handed on unchanged.
    shared.Extra[0] = 7;
    shared.Planes[0] = {pixels.data(), 16, 0};
    // The share lock is another frame's, locked by the caller; disposal unlocks it once.
    ComPtr<ICommonMediaVideoCpuFrame> owner = CreatedFrame(4, 4);
    ComPtr<IObjectLock> ownerLock = LockOf(owner.Get());
    ASSERT_EQ(ownerLock->LockObject(1), S_OK);

    ComPtr<ICommonMediaVideoCpuFrame> frame = NewFrame();
    // With neither an owner object nor a share lock there is nothing to keep the memory valid, and
    // the call is refused. A lock alone is enough for the next call.
    EXPECT_EQ(Run([&] { return frame->ShareVideoFrameCpuMemory(nullptr, nullptr, &shared); }).first, E_INVALIDARG);
    ASSERT_EQ(frame->ShareVideoFrameCpuMemory(nullptr, ownerLock.Get(), &shared), S_OK);
    // Memory can be shared with a frame once; a second attempt is denied even with the same
    // arguments.
    const auto twice = Run([&] { return frame->ShareVideoFrameCpuMemory(nullptr, ownerLock.Get(), &shared); });
    EXPECT_EQ(twice.first, E_ACCESSDENIED);
    const GUID bgr = MediaFormat_BGR_UNIT8;
    // Create1 brings its own size and format, which a frame with shared memory refuses, pointing
    // to Create0.
    const auto create1 = Run([&] {
        return frame->Create1(nullptr, 2, 2, &bgr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
    });
    EXPECT_EQ(create1.first, E_FAIL);
    EXPECT_TRUE(Contains(create1.second, "use Create0() instead"));
    // Size and format were never set on this frame. Create0 takes them from the shared structure,
    // which is why the size reads back with a width of 10.
    ASSERT_EQ(frame->Create0(), S_OK);
    EXPECT_EQ(Run([&] { return frame->Create0(); }).first, E_FAIL);  // "Frame already created"

    // This is the new frame's own lock, separate from ownerLock, which stays held on the owner
    // throughout.
    ComPtr<IObjectLock> lock = LockOf(frame.Get());
    ASSERT_EQ(lock->LockObject(1), S_OK);
    CVideoFrameCpuMemoryProperty memory{};
    ASSERT_EQ(Read(frame.Get(), MediaVideoFrameKey_CpuMemory, &memory), S_OK);
    EXPECT_EQ(std::memcmp(&memory, &shared, sizeof memory), 0);
    MediaVideoSize size{};
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_Size, &size), S_OK);
    EXPECT_EQ(size.Width, 10);
    lock->UnlockObject();

    ComPtr<IDisposable> ownerDispose;
    ASSERT_EQ(owner->QueryInterface(IID_IDisposable, ownerDispose.PutVoid()), S_OK);
    // The owner cannot be disposed yet, because the frame that borrows its lock is still alive.
    EXPECT_EQ(Run([&] { return ownerDispose->Dispose(); }).first, E_ACCESSDENIED);
    frame.Reset();  // the last release gives the share lock back
    // This pointer refers to the same frame and holds a reference of its own, so both have to be
    // released before the owner's lock is given back and its disposal can succeed.
    lock.Reset();
    EXPECT_EQ(ownerDispose->Dispose(), S_OK);
}

TEST_F(CpuFrameTest, SharedStereoViewsMustMatchTheSharedFrame) {
    std::vector<uint8_t> pixels(32 * 4);
    CVideoFrameCpuMemoryProperty video{};
    video.Format = MediaFormat_Gray_UNIT8;
    video.Width = 32;
    video.Height = 4;
    video.Planes[0] = {pixels.data(), 32, 0};
    CVideoS3DFrameCpuMemoryProperty s3d{};
    // Splits the 32-pixel-wide picture into two views side by side, each 16 wide and 4 high. That
    // is why a right width of 16 passes below and 32 is a mismatch.
    ASSERT_EQ(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &video, kFramePacking_SideBySide), S_OK);
    struct Case {
        int32_t rightWidth;
        HRESULT expected;
    };
    for (const Case c : {Case{16, S_OK}, Case{32, E_INVALIDARG}}) {
        // An empty frame is enough as owner here: it is passed as the object behind the shared
        // memory, with no lock given.
        ComPtr<ICommonMediaVideoCpuFrame> owner = NewFrame();
        ComPtr<ICommonMediaVideoCpuFrame> frame = NewFrame();
        CVideoS3DFrameCpuMemoryProperty views = s3d;
        views.Right.Width = c.rightWidth;
        // The packing has to describe the same split as the views; with it in place, the changed
        // right width is the one thing that differs between the two cases.
        ASSERT_EQ(frame->SetFramePacking(&FramePacking_S3D_SideBySide), S_OK);
        // Sharing accepts inconsistent views. They are compared with the shared frame in Create0,
        // when both structures are known.
        ASSERT_EQ(frame->ShareVideoS3DFrameCpuMemory(owner.Get(), nullptr, &views), S_OK);
        ASSERT_EQ(frame->ShareVideoFrameCpuMemory(owner.Get(), nullptr, &video), S_OK);
        const auto [hr, text] = Run([&] { return frame->Create0(); });
        EXPECT_EQ(hr, c.expected) << c.rightWidth;
        if (hr < 0) {
            EXPECT_TRUE(Contains(text, "Format/Size mismatch")) << text;
        }
    }
    // Stereo views alone do not make a frame.
    ComPtr<ICommonMediaVideoCpuFrame> owner = NewFrame();
    ComPtr<ICommonMediaVideoCpuFrame> alone = NewFrame();
    const MediaVideoSize size{16, 4};
    // Size and format are valid, so the refusal from Create0 can come only from the missing
    // picture memory.
    alone->SetSize(&size);
    alone->SetFormat(&MediaFormat_Gray_UNIT8);
    ASSERT_EQ(alone->ShareVideoS3DFrameCpuMemory(owner.Get(), nullptr, &s3d), S_OK);
    const auto [hr, text] = Run([&] { return alone->Create0(); });
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_TRUE(Contains(text, "Shared S3D MemBlock without VideoFrameCpuMemory defined")) << text;
}

// ---- Factory ----

TEST_F(CpuFrameTest, FactoryCreatesOnlyFrames) {
    // Baseline for the leak checks: once factory, settings and frames are released, the count has
    // to be back at this value.
    const int32_t before = GetLiveObjectCount();
    ComPtr<ICommonMediaVideoCpuFrameFactory> factory;
    ASSERT_EQ(CreateClassObject(CLSID_CommonMediaVideoCpuFrameFactory, &factory), S_OK);
    ComPtr<IValueSet> settings;
    ASSERT_EQ(CreateValueSet(settings.Put()), S_OK);
    const MediaVideoSize size{6, 2};
    // The last argument is the length of the value in bytes: 8 for the two 32-bit sides of the
    // size, 16 for a GUID and 24 for the time.
    settings->SetValueData(&MediaVideoFrameKey_Size, &MediaVideoFrameKey_Size, &size, 8);
    settings->SetValueData(&MediaVideoFrameKey_Format, &MediaVideoFrameKey_Format, &MediaFormat_Gray_UNIT8, 16);
    const MediaTime time{25, 1, 25};
    settings->SetValueData(&MediaVideoFrameKey_TimeCode, &MediaVideoFrameKey_TimeCode, &time, 24);
    // Counted with the factory and the settings alive. Every refused request below has to return
    // to this number, so a half-made frame left behind would be noticed.
    const int32_t withSet = GetLiveObjectCount();

    ComPtr<IUnknown> none;
    // GetObject does not hand out a frame by its lock interface, although CreateFrame does further
    // down.
    EXPECT_EQ(factory->GetObject(settings.Get(), IID_IObjectLock, none.PutVoid()), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(GetLiveObjectCount(), withSet);
    EXPECT_EQ(Run([&] { return factory->GetObject(nullptr, IID_IMediaVideoFrame, none.PutVoid()); }).first, E_POINTER);
    EXPECT_EQ(GetLiveObjectCount(), withSet);

    ComPtr<IMediaVideoFrame> frame;
    ASSERT_EQ(factory->GetObject(settings.Get(), IID_IMediaVideoFrame, frame.PutVoid()), S_OK);
    MediaVideoSize read{};
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_Size, &read), S_OK);
    EXPECT_EQ(read.Width, 6);
    MediaTime readTime{};
    EXPECT_EQ(Read(frame.Get(), MediaVideoFrameKey_TimeCode, &readTime), S_OK);
    EXPECT_EQ(readTime.Ticks, 25);
    // Emptied before the next request, so that the null check after the failure reflects that
    // request, and the live count no longer includes this frame.
    frame.Reset();

    const GUID gray = MediaFormat_Gray_UNIT8;
    // A size of 0x0 makes the creation step fail inside the factory. The caller gets that step's
    // status and a null pointer, and the unfinished frame is released.
    const auto [hr, text] = Run([&] {
        return factory->CreateFrame(IID_IMediaVideoFrame, frame.PutVoid(), 0, 0, &gray, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_TRUE(Contains(text, "Frame->Create1")) << text;
    EXPECT_EQ(frame.Get(), nullptr);
    EXPECT_EQ(GetLiveObjectCount(), withSet);

    // CreateFrame returns the frame directly by its lock interface, so this pointer is the one
    // reference and resetting it frees the frame.
    ComPtr<IObjectLock> lock;
    ASSERT_EQ(factory->CreateFrame(IID_IObjectLock, lock.PutVoid(), 2, 2, &gray, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(lock->LockObject(1), S_OK);
    lock->UnlockObject();
    lock.Reset();
    char name[40] = {};
    ComPtr<IClassInfo> info;
    ASSERT_EQ(factory->QueryInterface(IID_IClassInfo, info.PutVoid()), S_OK);
    // The name has 31 characters and needs 32 bytes with its terminator, so 30 is refused and 40
    // is enough. The length returned leaves out the terminator.
    EXPECT_EQ(info->GetClassName(name, 30), E_INVALIDARG);
    EXPECT_EQ(info->GetClassName(name, sizeof name), 31);
    EXPECT_STREQ(name, "CommonMediaVideoCpuFrameFactory");
    // Releases what is still held, the class information pointer included, since it also keeps the
    // factory alive; otherwise the final count would stay above the baseline.
    info.Reset();
    factory.Reset();
    settings.Reset();
    EXPECT_EQ(GetLiveObjectCount(), before);
}

}  // namespace
