// Frame views as OpenCV matrices; field layout of interlaced frames.
#include "media/MediaMat.h"

#include <memory>
#include <utility>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Reports a failed unlock where it cannot be thrown (destructors, assignment).
void ReportUnlockFailure(HRESULT hr, const SourceLocation& where) {
    if (hr >= 0) return;
    IException* e = CreateException(hr, &where, "UnlockObject");
    ReportException(&where, e);
    e->Release();
}

}  // namespace

// CLockedFrame

CLockedFrame::CLockedFrame(IMediaVideoFrame* frame, IObjectLock* lock) : frame_(frame), lock_(lock) {
    // Both references last until Close, so the frame and its lock outlive every matrix sharing
    // this holder.
    frame_->AddRef();
    lock_->AddRef();
}

CLockedFrame::~CLockedFrame() { ReportUnlockFailure(Close(), TESSARY_HERE); }

// A cleared frame_ marks the holder as closed, so the destructor may call this again after an
// explicit Close without unlocking twice.
HRESULT CLockedFrame::Close() {
    if (!frame_) return S_OK;
    // The view goes first because its pixels are valid only while the frame is locked; the
    // references go last because the unlock still needs them.
    view_.release();
    IObjectLock* lock = std::exchange(lock_, nullptr);
    IMediaVideoFrame* frame = std::exchange(frame_, nullptr);
    const HRESULT unlocked = lock->UnlockObject();
    frame->Release();
    lock->Release();
    return unlocked < 0 ? unlocked : S_OK;
}

// BulletMediaMat

BulletMediaMat::BulletMediaMat(const BulletMediaMat& other) : holder(other.holder), mat(other.mat) {
    if (holder) holder->AddRef();
}

// Takes its own reference, which ReleaseHolder later gives back. An empty view leaves mat empty
// while the frame stays held.
BulletMediaMat::BulletMediaMat(CLockedFrame* h) : holder(h) {
    if (!holder) return;
    holder->AddRef();
    if (holder->View().data) mat = holder->View();
}

BulletMediaMat& BulletMediaMat::operator=(const BulletMediaMat& other) {
    if (this == &other) return *this;
    if (holder != other.holder) {
        CLockedFrame* incoming = other.holder;
        // The new holder is referenced before the old one is let go. When both sides share one
        // holder the counts stay as they are and only the matrix header changes.
        if (incoming) incoming->AddRef();
        ReportUnlockFailure(ReleaseHolder(), TESSARY_HERE);
        holder = incoming;
    }
    mat = other.mat;
    return *this;
}

BulletMediaMat::~BulletMediaMat() { ReportUnlockFailure(ReleaseHolder(), TESSARY_HERE); }

HRESULT BulletMediaMat::ReleaseHolder() {
    if (!holder) return S_OK;
    // Must be worked out before Close empties the view. Matrices over foreign memory have a null
    // u, so a view or a field of the frame matches, while a matrix with its own buffer does not
    // and survives the release.
    const bool viewsFrame = mat.u == holder->View().u;
    CLockedFrame* h = std::exchange(holder, nullptr);
    HRESULT hr = S_OK;
    // True when the last reference is gone: that caller unlocks the frame and deletes the holder,
    // and other matrices keep it locked until then.
    if (h->Release()) {
        hr = h->Close();
        delete h;
    }
    if (viewsFrame) mat.release();
    return hr;
}

void BulletMediaMat::Release() {
    const HRESULT hr = ReleaseHolder();
    if (hr < 0) TESSARY_THROW(hr, "UnlockObject");
}

void BulletMediaMat::Assign(const cv::Mat& m) {
    if (&m == &mat) return;
    // The header is copied first because m may be the holder's own view, which Release can
    // destroy.
    const cv::Mat shared = m;
    Release();
    mat = shared;
}

HRESULT BulletMediaMat::Join() {
    if (!holder) return S_OK;
    try {
        // The clone has to be made while the frame is still locked. Once mat owns it, Release sees
        // that it no longer views the frame and leaves it in place; a failed unlock throws and is
        // returned as a status.
        cv::Mat copy = mat.clone();
        mat = copy;
        Release();
        return S_OK;
    } catch (const cv::Exception& e) {
        const SourceLocation where = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Error, &where, "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
    TESSARY_CATCH_RETURN
}

void BulletMediaMat::GetVideoFieldProperties(int32_t* fieldStructure, int32_t* fieldNumber, bool second,
                                             int32_t* packing) const {
    // Without a held frame the structure is None, unlike the Progressive reported for a frame that
    // is not interlaced.
    if (!holder || !holder->Frame()) {
        if (fieldStructure) *fieldStructure = kFieldStructure_None;
        if (fieldNumber) *fieldNumber = 0;
        return;
    }
    TESSARY_CHECK_HR(VideoFieldProperties(holder->Frame(), fieldStructure, fieldNumber, packing, second),
                     "VideoFieldProperties");
}

BulletMediaMat BulletMediaMat::FromUnlockedFrame(IMediaVideoFrame* pFrame, IOcvTools* pTools, uint32_t lockMode) {
    TESSARY_CHECK(pTools != nullptr, E_POINTER, "pTools");
    TESSARY_CHECK(pFrame != nullptr, E_POINTER, "pFrame");
    ComPtr<IValueSet> set;
    pFrame->GetValueSet(set.Put());
    ComPtr<IObjectLock> lock;
    TESSARY_CHECK_HR(pFrame->QueryInterface(IID_IObjectLock, lock.PutVoid()), "Query IObjectLock");
    TESSARY_CHECK_HR(lock->LockObject(lockMode), "LockObject");

    // From here on every failure closes the holder, which unlocks the frame again.
    std::unique_ptr<CLockedFrame> holder(new CLockedFrame(pFrame, lock.Get()));
    // The memory description is read only after LockObject has succeeded.
    CVideoFrameCpuMemoryProperty memory{};
    HRESULT hr = set ? set->GetValueData(&MediaVideoFrameKey_CpuMemory, &MediaVideoFrameKey_CpuMemory, &memory,
                                         static_cast<int32_t>(sizeof memory))
                     : E_POINTER;
    if (hr < 0) {
        // Closed by hand so the frame is unlocked before the throw; the holder's destructor then
        // finds nothing left to do. The unlock result is dropped in favour of the read error.
        holder->Close();
        TESSARY_THROW(hr, "Memory.ReadFrom");
    }
    hr = pTools->MatFromCpuMemory(&holder->View(), memory);
    if (hr < 0) {
        holder->Close();
        TESSARY_THROW(hr, "MatFromCpuMemory");
    }
    return BulletMediaMat(holder.release());
}

BulletMediaMat BulletMediaMat::FromField(const BulletMediaMat& source, bool second) {
    int32_t structure = kFieldStructure_None;
    int32_t number = 0;
    source.GetVideoFieldProperties(&structure, &number, second, nullptr);
    // A picture that is not interlaced, or has no data, comes back whole, sharing the source's
    // holder.
    if (structure != kFieldStructure_Interlaced || number == 0 || !source.mat.data) return source;
    const cv::Mat& s = source.mat;
    // Sharing the holder keeps the frame locked while the field is in use, even after source is
    // gone. The full view this sets is replaced below.
    BulletMediaMat result(source.holder);
    const int rows = s.rows / 2;
    if (rows == 0) {
        result.mat = cv::Mat();
        return result;
    }
    // Field 2 begins one row down, and the doubled step then skips the other field: 1080 rows with
    // a step of 5760 become 540 rows with a step of 11520.
    uint8_t* data = s.data + (number == 2 ? s.step[0] : 0);
    result.mat = cv::Mat(rows, s.cols, s.type(), data, s.step[0] * 2);
    return result;
}

// Field layout

int32_t VideoFieldPropertiesFromInterlace(const MediaVideoInterlace& interlace, int32_t* fieldStructure,
                                          int32_t* fieldNumber, bool second) {
    int32_t structure = kFieldStructure_Progressive;
    int32_t number = 0;
    if (interlace.Interlaced != 0) {
        structure = kFieldStructure_Interlaced;
        const bool firstIsEven = interlace.FieldOrder != 0;
        // Number 1 means the rows from row 0, 2 those from row 1. With a nonzero FieldOrder the
        // first field is 1 and the second 2; with 0 they swap.
        number = (firstIsEven != second) ? 1 : 2;
    }
    if (fieldStructure) *fieldStructure = structure;
    if (fieldNumber) *fieldNumber = number;
    return number;
}

HRESULT VideoFieldProperties(IMediaVideoFrame* pFrame, int32_t* fieldStructure, int32_t* fieldNumber,
                             int32_t* packing, bool second) {
    if (!pFrame) return E_POINTER;
    ComPtr<IValueSet> set;
    pFrame->GetValueSet(set.Put());
    MediaVideoInterlace interlace{0, 0};
    if (!set || set->GetValueData(&MediaVideoFrameKey_VideoInterlace, &MediaVideoFrameKey_VideoInterlace, &interlace,
                                  static_cast<int32_t>(sizeof interlace)) < 0) {
        // A frame without this value counts as progressive. The reset also discards anything a
        // failed read may have left behind.
        interlace = {0, 0};
    }
    VideoFieldPropertiesFromInterlace(interlace, fieldStructure, fieldNumber, second);
    if (packing) {
        *packing = kFramePacking_Standard;
        GUID guid{};
        // A missing or unrecognised packing GUID keeps the standard value and is not an error.
        if (set && set->GetValueData(&MediaVideoFrameKey_FramePacking, &MediaVideoFrameKey_FramePacking, &guid,
                                     static_cast<int32_t>(sizeof guid)) >= 0) {
            if (guid == FramePacking_S3D_SideBySide) *packing = kFramePacking_SideBySide;
            if (guid == FramePacking_S3D_TopBottom) *packing = kFramePacking_TopBottom;
        }
    }
    return S_OK;
}

}  // namespace Orvane::Media
