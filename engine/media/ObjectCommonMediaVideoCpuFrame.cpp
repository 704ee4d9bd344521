// CommonMediaVideoCpuFrame: a picture in main memory with its properties as a value set.
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "media/MediaFrame.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalLock.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/Object.h"
#include "values/ValueSetController.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Largest width or height CheckSize lets through, inclusive: 63999 passes and 64000 is refused.
constexpr int32_t kMaxFrameSide = 63999;
constexpr float kPi = 3.14159265358979323846f;

// The keys handed to the value-set base as this class's fixed keys. A new key also needs a size in
// FrameKeySize and a branch in ReadProperty; without the branch a read would succeed and return
// only zero bytes.
const GUID* const kFrameKeys[] = {
    &MediaVideoFrameKey_TimeCode,          &MediaVideoFrameKey_Format,
    &MediaVideoFrameKey_Size,              &MediaVideoFrameKey_CpuMemory,
    &MediaVideoFrameKey_S3DCpuMemory,      &MediaVideoFrameKey_FrameRate,
    &MediaVideoFrameKey_PixelAspectRatio,  &MediaVideoFrameKey_VideoInterlace,
    &MediaVideoFrameKey_FramePacking,      &MediaVideoFrameKey_CameraType,
    &MediaVideoFrameKey_SphericalFieldOfView, &MediaVideoFrameKey_InterpupillaryDistance,
};
constexpr int32_t kFrameKeyCount = static_cast<int32_t>(sizeof kFrameKeys / sizeof kFrameKeys[0]);

// The default spherical field of view, {2 pi, pi}.
const MediaSphericalFieldOfView gDefaultFieldOfView = {2.0f * kPi, kPi};

// Exact byte size of the value under each key, or the negative E_NOT_FOUND for a foreign key,
// which callers detect with "< 0". The numbers must equal the sizes that ReadProperty copies: the
// caller's buffer is checked against this number alone, so a struct that grew without a change
// here would be written past its end.
int32_t FrameKeySize(const GUID& key) {
    if (key == MediaVideoFrameKey_TimeCode) return 24;
    if (key == MediaVideoFrameKey_Format) return 16;
    if (key == MediaVideoFrameKey_Size) return 8;
    if (key == MediaVideoFrameKey_CpuMemory) return 96;
    if (key == MediaVideoFrameKey_S3DCpuMemory) return 192;
    if (key == MediaVideoFrameKey_FrameRate) return 24;
    if (key == MediaVideoFrameKey_PixelAspectRatio) return 16;
    if (key == MediaVideoFrameKey_VideoInterlace) return 2;
    if (key == MediaVideoFrameKey_FramePacking) return 16;
    if (key == MediaVideoFrameKey_CameraType) return 16;
    if (key == MediaVideoFrameKey_SphericalFieldOfView) return 8;
    if (key == MediaVideoFrameKey_InterpupillaryDistance) return 4;
    return E_NOT_FOUND;
}

// A value of settings under key (type = key, exact size); false when missing or failing.
template <class T>
bool ReadSetting(IValueSet* settings, const GUID& key, T* out) {
    // Read into a local first, so a failing call that has written part of the value can't disturb
    // *out. Create2 relies on this to keep what the setters stored earlier.
    T value{};
    if (settings->GetValueData(&key, &key, &value, static_cast<int32_t>(sizeof(T))) < 0) return false;
    *out = value;
    return true;
}

// A value that may be absent. Assigning null clears it and resets the value to its default, which
// is how the setters taking a pointer remove a property again.
template <class T>
struct Optional {
    T value{};
    bool set = false;
    void Assign(const T* p) {
        set = p != nullptr;
        value = p ? *p : T{};
    }
};

// A frame passes through fixed stages: setters and shared memory first, then one successful
// Create0, Create1 or Create2, then lock and unlock, then Dispose. Pixel pointers are given out
// only while a lock is held, and disposal is refused during that time. The object is its own value
// set: reads of the fixed keys arrive in GetStaticValueData.
class CommonMediaVideoCpuFrame final
    : public TObject<ICommonMediaVideoCpuFrame, IObjectLock, IDisposable, TClassInfoImpl<CommonMediaVideoCpuFrame>,
                     CObjectNameImpl, CValueSetController, CStaticKeyStoreControl> {
public:
    static constexpr GUID kClassId = CLSID_CommonMediaVideoCpuFrame;
    static constexpr const char* kClassName = "CommonMediaVideoCpuFrame";

    CommonMediaVideoCpuFrame() {
        SetStaticKeys(kFrameKeys, kFrameKeyCount);
        InstallControl(this);
        const HRESULT hr = AttachNewValueSet();
        // Any failure to attach the value set is reported as E_OUTOFMEMORY, whatever hr was.
        if (hr < 0) TESSARY_THROW(E_OUTOFMEMORY, "CreateValueSet");
    }
    // Dispose may never have been called, so the memory is let go here as well; after a Dispose
    // this finds nothing left to release.
    ~CommonMediaVideoCpuFrame() override { ReleaseMemory(); }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(ICommonMediaVideoCpuFrame), TESSARY_QI_ENTRY(IMediaVideoCpuFrame),
             TESSARY_QI_ENTRY(IMediaVideoFrame), TESSARY_QI_ENTRY(IMediaSettings), TESSARY_QI_ENTRY(IObjectProvider),
             TESSARY_QI_ENTRY(IObjectLock), TESSARY_QI_ENTRY(IDisposable), TESSARY_QI_ENTRY(IClassInfo),
             TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IValueSet)});
    }

    // IObjectProvider / IMediaSettings
    HRESULT GetObject(IUnknown*, const GUID&, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            CheckNotDisposed("GetObject");
            // No object is provided for any request; only a null ppv or a disposed frame gives a
            // different error.
            return E_NOT_SUPPORTED_BY_INSTANCE;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT GetValueSet(IValueSet** valueSet) override {
        try {
            TESSARY_CHECK(valueSet != nullptr, E_POINTER, "valueSet");
            CheckNotDisposed("GetValueSet");
            // The frame itself is the value set, so the reference added here keeps the whole frame
            // alive until the caller releases it.
            IValueSet* face = this;
            face->AddRef();
            *valueSet = face;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // ICommonMediaVideoCpuFrame
    HRESULT SetTimecode(const MediaTime* timeCode) override {
        // The four setters that go through Unlocked work before and after creation, as long as no
        // lock is held. Null removes the property.
        return Unlocked("SetTimecode", [&] { timeCode_.Assign(timeCode); });
    }
    HRESULT SetPixelAspectRatio(const MediaRatio* ratio) override {
        return Unlocked("SetPixelAspectRatio", [&] { pixelAspectRatio_.Assign(ratio); });
    }
    HRESULT SetFrameRate(const MediaFrameRate* rate) override {
        return Unlocked("SetFrameRate", [&] { frameRate_.Assign(rate); });
    }
    HRESULT SetVideoInterlace(const MediaVideoInterlace* interlace) override {
        return Unlocked("SetVideoInterlace", [&] { interlace_.Assign(interlace); });
    }
    HRESULT SetSize(const MediaVideoSize* size) override {
        // A null size becomes 0 x 0, which CheckSize refuses later, so a size must still come from
        // another source before creation.
        return BeforeCreate("SetSize", [&] { size_ = size ? *size : MediaVideoSize{0, 0}; });
    }
    HRESULT SetFormat(const GUID* format) override {
        // The null check sits inside the lambda so that it runs after the state check and its
        // failure is turned into a status code by BeforeCreate.
        return BeforeCreate("SetFormat", [&] { TESSARY_CHECK_POINTER(format); format_ = *format; });
    }
    HRESULT SetFramePacking(const GUID* packing) override {
        return BeforeCreate("SetFramePacking", [&] { TESSARY_CHECK_POINTER(packing); framePacking_ = *packing; });
    }
    HRESULT SetCameraType(const GUID* cameraType) override {
        return BeforeCreate("SetCameraType", [&] { TESSARY_CHECK_POINTER(cameraType); cameraType_ = *cameraType; });
    }
    HRESULT SetInterpupillaryDistance(float distance) override {
        // Takes a plain float, so this setter can't clear the distance; a null argument to Create1
        // can.
        return BeforeCreate("SetInterpupillaryDistance", [&] { interpupillaryDistance_.Assign(&distance); });
    }
    HRESULT SetLockAccessFlags(int32_t mask) override {
        // Applies to later LockObject calls only: flags already held stay held even if the new
        // mask excludes them. Neither disposal nor creation is checked.
        lockAccessMask_.store(mask);
        return S_OK;
    }
    // Adopts the caller's pixels without copying them: only the description is copied, and
    // references are kept on the share object and lock. SharedMemory calls UnlockObject on the
    // lock at the end but never LockObject, so the caller must pass a lock that is already held.
    // When a check fails nothing has been taken and the lock remains the caller's.
    HRESULT ShareVideoFrameCpuMemory(IUnknown* shareObject, IObjectLock* shareLock,
                                     const CVideoFrameCpuMemoryProperty* memory) override {
        try {
            CheckNotCreated("ShareVideoFrameCpuMemory");
            TESSARY_CHECK(memory != nullptr, E_POINTER, "shareMem");
            TESSARY_CHECK(shareObject || shareLock, E_INVALIDARG, "One of 'shareObject' or 'shareLock' must be used");
            // Take overwrites its pointers without releasing them, so a second call would leak the
            // first description and its references.
            TESSARY_CHECK(!sharedVideo_.memory, E_ACCESSDENIED,
                          "SharedMem already set - ShareVideoFrameCpuMemory twice called");
            sharedVideo_.Take(new CVideoFrameCpuMemoryProperty(*memory), shareObject, shareLock);
            // Size and format follow the shared description, so that creation checks these values
            // and the Size and Format keys report them.
            size_ = {memory->Width, memory->Height};
            format_ = memory->Format;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // Adds descriptions of the two eyes to a shared frame. Size and format are not taken from
    // here: BuildSharedFrame demands that ShareVideoFrameCpuMemory was called too, in either
    // order, and compares the eyes with that memory.
    HRESULT ShareVideoS3DFrameCpuMemory(IUnknown* shareObject, IObjectLock* shareLock,
                                        const CVideoS3DFrameCpuMemoryProperty* memory) override {
        try {
            CheckNotCreated("ShareVideoS3DFrameCpuMemory");
            TESSARY_CHECK(memory != nullptr, E_POINTER, "shareMem");
            TESSARY_CHECK(shareObject || shareLock, E_INVALIDARG, "One of 'shareObject' or 'shareLock' must be used");
            TESSARY_CHECK(!sharedS3D_.memory, E_ACCESSDENIED,
                          "SharedMem already set - ShareVideoS3DFrameCpuMemory twice called");
            sharedS3D_.Take(new CVideoS3DFrameCpuMemoryProperty(*memory), shareObject, shareLock);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT Create0() override {
        try {
            TESSARY_CHECK(!created_, E_FAIL, "Frame already created");
            CheckNotDisposed("Create0");
            // Either kind of shared memory leads to the shared path, so eye memory without frame
            // memory is rejected there instead of being ignored in favour of a new allocation.
            if (sharedVideo_.memory || sharedS3D_.memory) {
                BuildSharedFrame();
            } else {
                CreateFrame(nullptr);
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // Sets all properties and allocates in one call. Arguments replace what the setters stored: a
    // null ratio, rate, interlace, time code or distance clears the value, and a null packing or
    // camera type means standard. They are stored before CreateFrame runs, so they remain after a
    // failed creation, which may be tried again.
    HRESULT Create1(IMemoryAllocator32* allocator, int32_t width, int32_t height, const GUID* format,
                    const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace, const MediaTime* timeCode,
                    const MediaFrameRate* frameRate, const GUID* framePacking, const GUID* cameraType,
                    const float* interpupillaryDistance, const MediaSphericalFieldOfView* fieldOfView) override {
        try {
            TESSARY_CHECK(!created_, E_FAIL, "Frame already created");
            TESSARY_CHECK(!sharedVideo_.memory, E_FAIL,
                          "Create1() does not support shared-memory definition; use Create0() instead");
            CheckNotDisposed("Create1");
            TESSARY_CHECK_POINTER(format);
            size_ = {width, height};
            format_ = *format;
            pixelAspectRatio_.Assign(pixelAspectRatio);
            frameRate_.Assign(frameRate);
            interlace_.Assign(interlace);
            timeCode_.Assign(timeCode);
            interpupillaryDistance_.Assign(interpupillaryDistance);
            framePacking_ = framePacking ? *framePacking : FramePacking_Standard;
            cameraType_ = cameraType ? *cameraType : CameraType_Standard;
            // Unlike the other optional arguments, null leaves the stored value alone; while none
            // is set, reads give the default of {2 pi, pi}.
            if (fieldOfView) fieldOfView_.Assign(fieldOfView);
            CreateFrame(allocator);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT Create2(IValueSet* settings) override {
        try {
            TESSARY_CHECK(settings != nullptr, E_POINTER, "settings");
            TESSARY_CHECK(!created_, E_FAIL, "Frame already created");
            CheckNotDisposed("Create2");
            // With shared memory the size and format are fixed by its description, so settings
            // must not override them.
            if (!sharedVideo_.memory) {
                ReadSetting(settings, MediaVideoFrameKey_Size, &size_);
                ReadSetting(settings, MediaVideoFrameKey_Format, &format_);
            }
            // Keys missing from settings keep what the setters stored; a value set can add or
            // replace properties here but not clear them.
            ReadOptional(settings, MediaVideoFrameKey_PixelAspectRatio, &pixelAspectRatio_);
            ReadOptional(settings, MediaVideoFrameKey_VideoInterlace, &interlace_);
            ReadOptional(settings, MediaVideoFrameKey_TimeCode, &timeCode_);
            ReadOptional(settings, MediaVideoFrameKey_FrameRate, &frameRate_);
            ReadSetting(settings, MediaVideoFrameKey_FramePacking, &framePacking_);
            ReadSetting(settings, MediaVideoFrameKey_CameraType, &cameraType_);
            ReadOptional(settings, MediaVideoFrameKey_SphericalFieldOfView, &fieldOfView_);
            ReadOptional(settings, MediaVideoFrameKey_InterpupillaryDistance, &interpupillaryDistance_);
            if (sharedVideo_.memory || sharedS3D_.memory) {
                BuildSharedFrame();
            } else {
                CreateFrame(nullptr);
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IObjectLock
    HRESULT LockObject(uint32_t mode) override {
        try {
            CheckNotDisposed("LockObject");
            TESSARY_CHECK(created_, E_ACCESSDENIED, "Frame not created yet");
            const int32_t flags = static_cast<int32_t>(mode);
            // Granting and recording happen under one hold of the spin word, so two threads can't
            // both be judged against the same old state. A refusal leaves the block before the
            // flags or the count change.
            std::lock_guard<CSpinWord> guard(lockWord_);
            TESSARY_CHECK(LockGranted(flags), E_ACCESSDENIED, "Lock()");
            // Flags of nested locks add up, because UnlockObject isn't told which flags to give
            // back; they are cleared together when the count returns to 0.
            heldFlags_ |= flags;
            ++lockCount_;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT UnlockObject() override {
        bool unpaired = false;
        {
            std::lock_guard<CSpinWord> guard(lockWord_);
            // An unlock without a lock must not drive the count below 0, or the next LockObject
            // would leave it at 0 and the frame would look unlocked while in use. The caller still
            // gets S_OK.
            if (lockCount_ <= 0) {
                unpaired = true;
                lockCount_ = 0;
                heldFlags_ = 0;
            } else if (--lockCount_ == 0) {
                heldFlags_ = 0;
            }
        }
        // Traced after the spin word is released, so no thread spins while the message is written.
        if (unpaired) TESSARY_TRACE(DebugLevel_Warning, "UnlockObject without a lock\n");
        return S_OK;
    }

    // IDisposable
    HRESULT Dispose() override {
        try {
            CheckNotDisposed("Dispose");
            // A locked frame has pixel pointers in use, so it is kept whole and can be disposed
            // after the last unlock. A second Dispose ends in E_OBJECT_DISPOSED at the check
            // above.
            if (IsLocked()) {
                const SourceLocation where = TESSARY_HERE;
                DebugOutputPrint(DebugLevel_Error, &where, "Frame-Dispose failed, because the frame is locked\n");
                return E_ACCESSDENIED;
            }
            // Set before the memory goes, because ReleaseMemory calls the caller's share lock and
            // object; if they call back into this frame, they already find it disposed.
            disposing_ = true;
            created_ = false;
            ReleaseMemory();
            disposing_ = false;
            disposed_ = true;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // S_OK and S_FALSE are both success codes, so callers must compare with S_OK instead of
    // testing for success.
    HRESULT IsDisposed() override { return (disposed_ || disposing_) ? S_OK : S_FALSE; }

    // Value-set hooks
    int32_t GetStaticValueSize(const GUID* key) override { return key ? FrameKeySize(*key) : E_NOT_FOUND; }
    // The data type of each fixed key is the key itself, and GetStaticValueData insists on that. A
    // null type just asks whether the key exists.
    HRESULT GetStaticDataType(const GUID* key, GUID* type) override {
        if (!key || FrameKeySize(*key) < 0) return E_NOT_FOUND;
        if (type) *type = *key;
        return S_OK;
    }
    // Answers the number of bytes written, or a negative code. The buffer size must match exactly:
    // for the time code 24 is accepted, while 23 and 32 are both refused.
    int32_t GetStaticValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override {
        try {
            CheckNotDisposed("Value_GetData");
            const int32_t expected = key ? FrameKeySize(*key) : E_NOT_FOUND;
            if (expected < 0) return E_NOT_FOUND;
            TESSARY_CHECK(type && *type == *key, E_UNEXPECTED, "Property only supports: type == key");
            TESSARY_CHECK(buffer && size == expected, E_INVALIDARG, "Get Property data-value with wrong arguments");
            // ReadProperty writes nothing for an unset interlace, so the zeros stored here are
            // what the caller then reads.
            std::memset(buffer, 0, static_cast<size_t>(size));
            ReadProperty(*key, buffer);
            return expected;
        }
        TESSARY_CATCH_RETURN
    }

private:
    // Memory the caller shares: a copy of the description, the share object and lock.
    template <class Description>
    struct SharedMemory {
        Description* memory = nullptr;
        IUnknown* object = nullptr;
        IObjectLock* lock = nullptr;

        // Expects an empty holder. Owns the description from here on and adds one reference each
        // to the object and the lock, either of which may be null.
        void Take(Description* m, IUnknown* o, IObjectLock* l) {
            memory = m;
            object = o;
            lock = l;
            if (object) object->AddRef();
            if (lock) lock->AddRef();
        }
        // Each pointer is cleared before its calls go out, so a nested or repeated Drop can't
        // unlock or release twice. The lock is undone before the share object is released. There
        // is no destructor, so the owner has to call this.
        void Drop() {
            delete memory;
            memory = nullptr;
            if (IObjectLock* l = lock) {
                lock = nullptr;
                l->UnlockObject();
                l->Release();
            }
            if (IUnknown* o = object) {
                object = nullptr;
                o->Release();
            }
        }
    };

    bool Disposed() const { return disposed_ || disposing_; }

    // The source location is that of the guard that refuses, not of the public method, which is
    // why the text starts with the operation's name.
    [[noreturn]] static void Refuse(HRESULT code, const std::string& text, const SourceLocation& where) {
        throw CreateException(code, &where, text.c_str());
    }

    void CheckNotDisposed(const char* operation) const {
        if (Disposed()) Refuse(E_OBJECT_DISPOSED, std::string(operation) + ": CommonMediaVideoCpuFrame is disposed",
                               TESSARY_HERE);
    }
    void CheckNotCreated(const char* operation) const {
        CheckNotDisposed(operation);
        if (created_) {
            Refuse(E_ACCESSDENIED, std::string(operation) + ": not allowed if the object is already created",
                   TESSARY_HERE);
        }
    }
    // For changes also allowed after creation. IsLocked takes the spin word, so this must not be
    // called while holding it.
    void CheckUnlocked(const char* operation) {
        CheckNotDisposed(operation);
        if (IsLocked()) {
            Refuse(E_ACCESSDENIED, std::string(operation) + ": not allowed if the object is locked", TESSARY_HERE);
        }
    }
    // A setter's body under its guard, failures answered as status codes.
    template <class Assign>
    HRESULT Unlocked(const char* operation, Assign&& assign) {
        try {
            CheckUnlocked(operation);
            assign();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // The guard for what creation fixes: size, format, packing, camera type and distance. It needs
    // no lock check, since LockObject refuses a frame that isn't created.
    template <class Assign>
    HRESULT BeforeCreate(const char* operation, Assign&& assign) {
        try {
            CheckNotCreated(operation);
            assign();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    bool IsLocked() {
        std::lock_guard<CSpinWord> guard(lockWord_);
        return lockCount_ > 0;
    }

    // Reads the count and held flags directly, so the caller must hold lockWord_. A request needs
    // bit 1 or 2 and nothing outside the access mask; the first lock then succeeds.
    bool LockGranted(int32_t flags) const {
        if ((flags & 3) == 0) return false;
        if ((flags & ~lockAccessMask_.load()) != 0) return false;
        if (lockCount_ == 0) return true;
        // A nested lock can't widen the low bits: with 1 held, a request for 3 leaves 2 uncovered
        // and is refused, while with 3 held a request for 1 passes.
        if (((flags & 3) & ~heldFlags_) != 0) return false;
        // Bit 0x10 counts as common when held together with bit 1, and 0x20 when held with bit 2.
        // Once one is common, a request may carry no other of the two: with 0x11 held, 0x11 and
        // 0x01 pass, but 0x21 leaves 0x20 and is refused. With only 0x01 held nothing is common,
        // so 0x11 passes if the mask allows it.
        int32_t common = 0;
        if ((heldFlags_ & 0x11) == 0x11) common |= 0x10;
        if ((heldFlags_ & 0x22) == 0x22) common |= 0x20;
        return common == 0 || ((flags & 0x30) & ~common) == 0;
    }

    template <class T>
    static void ReadOptional(IValueSet* settings, const GUID& key, Optional<T>* out) {
        T value{};
        // Assigns only on success, since Assign(nullptr) would clear a value set earlier.
        if (ReadSetting(settings, key, &value)) out->Assign(&value);
    }

    // Both creation paths start here. The initial size of 0 x 0 fails, so a frame that was never
    // given a size can't be created.
    static void CheckSize(int32_t width, int32_t height) {
        TESSARY_CHECK(width >= 1 && width <= kMaxFrameSide && height >= 1 && height <= kMaxFrameSide, E_INVALIDARG,
                      "wrong Size-Property");
    }

    // Puts all planes into one segment. Results are collected in locals and stored in the members
    // at the very end, so a failure on the way frees the segment and leaves the frame uncreated.
    void CreateFrame(IMemoryAllocator32* allocator) {
        CheckSize(size_.Width, size_.Height);
        int32_t alignments[kMaxMediaPlanes] = {};
        int32_t pitches[kMaxMediaPlanes] = {};
        int64_t sizes[kMaxMediaPlanes] = {};
        const int32_t planes = GetFormatVideoPlaneLayout(format_, size_.Width, size_.Height, kMaxMediaPlanes,
                                                         alignments, pitches, sizes, nullptr, nullptr);
        TESSARY_CHECK(planes >= 1, E_INVALIDARG, "Unsupported video format");
        // Rounds v up to a multiple of a; an alignment of 0 or 1 returns v unchanged, which also
        // avoids dividing by 0.
        auto roundUp = [](int64_t v, int64_t a) { return a > 1 ? (v + a - 1) / a * a : v; };
        int64_t offsets[kMaxMediaPlanes] = {};
        int64_t total = 0;
        for (int32_t i = 0; i < planes; ++i) {
            offsets[i] = total;
            // Each plane is padded to the alignment of the plane after it, the last one to 4
            // bytes. With sizes 10 and 6 and alignments of 16, the offsets are 0 and 16 and the
            // total is 16 + 8 = 24.
            total += roundUp(sizes[i], i + 1 < planes ? alignments[i + 1] : 4);
        }
        // Holds the shared allocator until the function ends; the raw pointer taken from it below
        // adds no reference of its own.
        ComPtr<IMemoryAllocator32> shared;
        if (!allocator) {
            TESSARY_CHECK_HR(GetSharedInstance(CLSID_CommonMemoryAllocator32, &shared), "CreateSingletonMemoryAllocator");
            allocator = shared.Get();
        }
        ComPtr<IMemorySegment32> segment;
        TESSARY_CHECK_HR(allocator->AllocMemorySegment32(total, alignments[0], 0, IID_IMemorySegment32,
                                                         segment.PutVoid()),
                         "AllocMemorySegment32");
        void* base = nullptr;
        TESSARY_CHECK_HR(segment->GetSegm32(&base, nullptr), "GetSegm32");
        // Starts zeroed, so entries past the format's last plane have a null Data and a Pitch of
        // 0.
        CVideoFrameCpuMemoryProperty memory{};
        memory.Format = format_;
        memory.Width = size_.Width;
        memory.Height = size_.Height;
        for (int32_t i = 0; i < planes; ++i) {
            memory.Planes[i].Data = static_cast<uint8_t*>(base) + offsets[i];
            memory.Planes[i].Pitch = pitches[i];
        }
        memory_ = memory;
        segment_ = std::move(segment);
        created_ = true;
    }

    // Allocates nothing: it checks the descriptions the caller shared and marks the frame created.
    void BuildSharedFrame() {
        CheckSize(size_.Width, size_.Height);
        if (sharedS3D_.memory) {
            TESSARY_CHECK(sharedVideo_.memory != nullptr, E_INVALIDARG,
                          "Shared S3D MemBlock without VideoFrameCpuMemory defined - use "
                          "ShareVideoFrameCpuMemory() too");
            // Both eyes must be views of the shared frame: its format and the eye size its
            // packing gives.
            const CVideoFrameCpuMemoryProperty& video = *sharedVideo_.memory;
            // Starts as the full frame, and stays so when the packing GUID has no matching packing
            // value; each eye must then be as large as the whole frame.
            MediaVideoSize eye{video.Width, video.Height};
            int32_t packing = 0;
            if (VideoFramePackingFromGuid(&packing, framePacking_) >= 0) {
                GetVideoS3DFrameSize(&eye, {video.Width, video.Height}, packing);
            }
            for (const CVideoFrameCpuMemoryProperty* view : {&sharedS3D_.memory->Left, &sharedS3D_.memory->Right}) {
                TESSARY_CHECK(view->Format == video.Format && view->Width == eye.Width && view->Height == eye.Height,
                              E_INVALIDARG, "Format/Size mismatch between shared S3D and shared VidMem ");
            }
        }
        created_ = true;
    }

    // Ends the frame's hold on its own segment and on shared memory. Plane pointers in memory_ are
    // not cleared, so callers must make sure that nothing reads them afterwards; the disposed
    // check does so for property reads.
    void ReleaseMemory() {
        segment_.Reset();
        sharedVideo_.Drop();
        sharedS3D_.Drop();
    }

    // Shared memory takes precedence; memory_ is filled only when CreateFrame has allocated.
    const CVideoFrameCpuMemoryProperty& Memory() const { return sharedVideo_.memory ? *sharedVideo_.memory : memory_; }

    // Expects a known key and a zeroed buffer of that key's size. Unset properties differ by key:
    // time code, frame rate and distance fail, while pixel aspect ratio, interlace and field of
    // view answer with a default.
    void ReadProperty(const GUID& key, void* buffer) {
        if (key == MediaVideoFrameKey_TimeCode) {
            TESSARY_CHECK(timeCode_.set, E_FAIL, "TimeCode not defined");
            std::memcpy(buffer, &timeCode_.value, sizeof(MediaTime));
        } else if (key == MediaVideoFrameKey_Format) {
            std::memcpy(buffer, &format_, sizeof(GUID));
        } else if (key == MediaVideoFrameKey_Size) {
            std::memcpy(buffer, &size_, sizeof(MediaVideoSize));
        } else if (key == MediaVideoFrameKey_CpuMemory) {
            // The plane pointers are tied to the lock: as Dispose refuses a locked frame, they can
            // be used until the matching unlock, provided the caller also keeps its reference to
            // the frame.
            TESSARY_CHECK(IsLocked(), E_ACCESSDENIED, "CVideoFrameCpuMemoryProperty only available if the frame locked");
            std::memcpy(buffer, &Memory(), sizeof(CVideoFrameCpuMemoryProperty));
        } else if (key == MediaVideoFrameKey_S3DCpuMemory) {
            TESSARY_CHECK(IsLocked(), E_ACCESSDENIED,
                          "CVideoS3DFrameCpuMemoryProperty only available if the frame locked");
            if (sharedS3D_.memory) {
                std::memcpy(buffer, sharedS3D_.memory, sizeof(CVideoS3DFrameCpuMemoryProperty));
            } else {
                // Without shared eye memory the two views are worked out anew on each read from
                // the frame's memory and packing. A packing that can't be split this way makes the
                // read fail.
                CVideoS3DFrameCpuMemoryProperty s3d{};
                TESSARY_CHECK_HR(BuildVideoS3DFrameCpuMemoryFrom(&s3d, &Memory(), framePacking_),
                                 "BuildVideoS3DFrameCpuMemoryFrom");
                std::memcpy(buffer, &s3d, sizeof s3d);
            }
        } else if (key == MediaVideoFrameKey_FrameRate) {
            TESSARY_CHECK(frameRate_.set, E_FAIL, "FrameRate not defined");
            // Copied field by field, so the 7 padding bytes after Flag in the stored struct (24
            // bytes, 17 of them used) are not passed on.
            MediaFrameRate rate{};
            rate.TicksPerSecond = frameRate_.value.TicksPerSecond;
            rate.TicksPerFrame = frameRate_.value.TicksPerFrame;
            rate.Flag = frameRate_.value.Flag;
            std::memcpy(buffer, &rate, sizeof rate);
        } else if (key == MediaVideoFrameKey_PixelAspectRatio) {
            // A ratio with a 0 on either side reads as 1:1, just like an unset one, so readers can
            // divide by either part.
            MediaRatio ratio{1, 1};
            if (pixelAspectRatio_.set && pixelAspectRatio_.value.Numerator != 0 &&
                pixelAspectRatio_.value.Denominator != 0) {
                ratio = pixelAspectRatio_.value;
            }
            std::memcpy(buffer, &ratio, sizeof ratio);
        } else if (key == MediaVideoFrameKey_VideoInterlace) {
            if (interlace_.set) std::memcpy(buffer, &interlace_.value, sizeof(MediaVideoInterlace));
        } else if (key == MediaVideoFrameKey_FramePacking) {
            std::memcpy(buffer, &framePacking_, sizeof(GUID));
        } else if (key == MediaVideoFrameKey_CameraType) {
            std::memcpy(buffer, &cameraType_, sizeof(GUID));
        } else if (key == MediaVideoFrameKey_SphericalFieldOfView) {
            const MediaSphericalFieldOfView& fov = fieldOfView_.set ? fieldOfView_.value : gDefaultFieldOfView;
            std::memcpy(buffer, &fov, sizeof fov);
        } else if (key == MediaVideoFrameKey_InterpupillaryDistance) {
            TESSARY_CHECK(interpupillaryDistance_.set, E_NOT_FOUND, "InterpupillaryDistance not defined");
            std::memcpy(buffer, &interpupillaryDistance_.value, sizeof(float));
        }
    }

    Optional<MediaTime> timeCode_;
    Optional<MediaRatio> pixelAspectRatio_;
    Optional<MediaFrameRate> frameRate_;
    Optional<MediaVideoInterlace> interlace_;
    Optional<MediaSphericalFieldOfView> fieldOfView_;
    Optional<float> interpupillaryDistance_;
    MediaVideoSize size_{0, 0};
    GUID cameraType_ = CameraType_Standard;
    GUID framePacking_ = FramePacking_Standard;
    GUID format_{};
    CVideoFrameCpuMemoryProperty memory_{};
    // Atomic because SetLockAccessFlags writes it without taking lockWord_.
    std::atomic<int32_t> lockAccessMask_{kDefaultFrameLockAccessMask};
    bool created_ = false;
    bool disposing_ = false;
    bool disposed_ = false;
    CSpinWord lockWord_;
    int32_t lockCount_ = 0;  // guarded by lockWord_
    int32_t heldFlags_ = 0;  // guarded by lockWord_
    // Owns the pixels that the plane pointers in memory_ refer to; it must live as long as those
    // are handed out.
    ComPtr<IMemorySegment32> segment_;
    SharedMemory<CVideoFrameCpuMemoryProperty> sharedVideo_;
    SharedMemory<CVideoS3DFrameCpuMemoryProperty> sharedS3D_;
};

}  // namespace

// Empty on purpose: a reference to it makes the linker take this object file from a static
// library, and the class registration below comes along.
void LinkCommonMediaVideoCpuFrame() {}

}  // namespace Orvane::Media

// The class sits in an unnamed namespace and can't be named from elsewhere, so the registration
// has to stay in the same source file; users reach the class by its id.
TESSARY_REGISTER_CLASS(Orvane::Media::CommonMediaVideoCpuFrame, Orvane::Media::CLSID_CommonMediaVideoCpuFrame,
                       "CommonMediaVideoCpuFrame")
