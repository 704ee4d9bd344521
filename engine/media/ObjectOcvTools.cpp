// OcvTools: frames from matrices and back, matrix headers over locked frames, stereo halves.
#include <cstring>
#include <mutex>

#include "media/MediaGuidNames.h"
#include "media/OcvTools.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalLock.h"
#include "runtime/Object.h"
#include "values/ElementCopy.h"
#include "values/ValueSetGroup.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// A pairing of an OpenCV element type with a frame format, used by two tables that are read in
// opposite directions. The format is held by address, so the tables need no copy of a GUID defined
// elsewhere.
struct TypeFormat {
    int32_t type;
    const GUID* format;
};

// The format of an element type (FormatFromType and the automatic format).
const TypeFormat kTypeFormats[] = {
    {CV_8UC1, &MediaFormat_Gray_UNIT8},    {CV_16UC1, &MediaFormat_Gray_UNIT16},
    {CV_32FC1, &MediaFormat_Gray_FLOAT32}, {CV_16SC2, &MediaFormat_UV_SINT16},
    {CV_32FC2, &MediaFormat_UV_FLOAT32},   {CV_8UC3, &MediaFormat_BGR_UNIT8},
    {CV_16UC3, &MediaFormat_BGR_UNIT16},   {CV_8UC4, &MediaFormat_BGRA_UNIT8},
    {CV_16UC4, &MediaFormat_BGRA_UNIT16},  {CV_32FC4, &MediaFormat_BGRA_FLOAT32},
};

// The element type that views plane 0 of a single-plane format, in the order formats are tried.
const TypeFormat kFormatTypes[] = {
    {CV_8UC3, &MediaFormat_BGR_UNIT8},
    {CV_16UC3, &MediaFormat_BGR_UNIT16},
    {CV_8UC4, &MediaFormat_BGRX_UNIT8},
    {CV_8UC4, &MediaFormat_BGRA_UNIT8},
    {CV_8UC4, &MediaFormat_ARGB_UNIT8},
    {CV_16UC4, &MediaFormat_BGRA_UNIT16},
    {CV_16UC4, &MediaFormat_ARGB_UNIT16},
    {CV_32FC4, &MediaFormat_BGRA_FLOAT32},
    {CV_8UC3, &MediaFormat_VUY444},
    {CV_16UC3, &MediaFormat_VUY444_INT16},
    {CV_32FC3, &MediaFormat_VUY444_FLOAT32},
    {CV_8UC4, &MediaFormat_VUYA444},
    {CV_16UC4, &MediaFormat_VUYA444_INT16},
    {CV_32FC4, &MediaFormat_VUYA444_FLOAT32},
    {CV_8UC1, &MediaFormat_Gray_UNIT8},
    {CV_8UC1, &MediaFormat_Alpha_UNIT8},
    {CV_16UC1, &MediaFormat_Gray_UNIT16},
    {CV_16UC1, &MediaFormat_Alpha_UNIT16},
    {CV_32FC1, &MediaFormat_Gray_FLOAT32},
    {CV_32FC1, &MediaFormat_Alpha_FLOAT32},
    {CV_16SC2, &MediaFormat_UV_SINT16},
    {CV_32FC2, &MediaFormat_UV_FLOAT32},
};

// Returns null for a type without a row, and the callers turn that into a failure. CV_32FC3 is
// such a type: VUY444_FLOAT32 maps to it in the other table, but nothing maps back.
const GUID* FormatOfType(int32_t type) {
    for (const TypeFormat& row : kTypeFormats) {
        if (row.type == type) return row.format;
    }
    return nullptr;
}

// Returns a code instead of throwing, so that a catch block can pass it straight on as the
// method's result. The exception text goes in as an argument of %s, which keeps percent signs in
// it from being read as format directives.
HRESULT ReportOcvException(const cv::Exception& e) {
    const SourceLocation where = TESSARY_HERE;
    DebugOutputPrint(DebugLevel_Error, &where, "ocv-Excption\n %s\n", e.what());
    return E_UNEXPECTED;
}

// The header over plane 0 of a described frame; throws the refusals of MatFromCpuMemory.
cv::Mat HeaderOverPlane0(const CVideoFrameCpuMemoryProperty& memory) {
    // CV_8UC1 has the value 0, so only a negative result means that the format has no matching
    // type.
    const int32_t type = OcvTypeOfFormat(memory.Format);
    if (type < 0) {
        const char* name = GetMediaGuidName(memory.Format, nullptr, 0);
        TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, name ? name : "?");
    }
    TESSARY_CHECK(memory.Planes[0].Data != nullptr, E_INVALIDARG, "Planes[0].Data");
    TESSARY_CHECK(memory.Width >= 1 && memory.Height >= 1, E_INVALIDARG, "Size");
    // The product is formed in 64 bits, because width times element size could overflow 32 bits. A
    // CV_8UC3 row of 1920 pixels needs 1920 * 3 = 5760 bytes.
    const int64_t rowSize = static_cast<int64_t>(memory.Width) * static_cast<int64_t>(CV_ELEM_SIZE(type));
    const int32_t pitch = memory.Planes[0].Pitch;
    // A pitch of 0 stands for tightly packed rows and becomes AUTO_STEP below. Any other pitch
    // must hold a full row, which also refuses negative pitches.
    TESSARY_CHECK(pitch == 0 || pitch >= rowSize, E_INVALIDARG, "Planes[0].Pitch");
    // The matrix neither copies nor owns these pixels, so the plane memory has to outlive every
    // use of the header.
    return cv::Mat(memory.Height, memory.Width, type, memory.Planes[0].Data,
                   pitch == 0 ? static_cast<size_t>(cv::Mat::AUTO_STEP) : static_cast<size_t>(pitch));
}

// Reads the memory description of a frame the caller has locked.
CVideoFrameCpuMemoryProperty ReadMemory(IMediaVideoFrame* frame) {
    ComPtr<IValueSet> set;
    frame->GetValueSet(set.Put());
    CVideoFrameCpuMemoryProperty memory{};
    // A frame that yields no value set ends in the same check as a failed read, with E_POINTER as
    // its code.
    const HRESULT hr = set ? set->GetValueData(&MediaVideoFrameKey_CpuMemory, &MediaVideoFrameKey_CpuMemory, &memory,
                                               static_cast<int32_t>(sizeof memory))
                           : E_POINTER;
    TESSARY_CHECK_HR(hr, "Memory.ReadFrom");
    return memory;
}

// Frames are made either directly through a factory's CreateFrame or, for settings and factories
// without that interface, through a value set group that describes the frame. Both ways then share
// one pixel copy under the frame's lock. The public methods turn exceptions into HRESULTs, while
// the private helpers throw.
class OcvTools final : public TObject<IOcvTools, TClassInfoImpl<OcvTools>, CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_OcvTools;
    static constexpr const char* kClassName = "OcvTools";

    OcvTools() {
        TESSARY_CHECK(CreateValueSet(properties_.Put()) >= 0, E_OUTOFMEMORY, "CreateValueSet");
        TESSARY_CHECK(CreateValueSetGroup(group_.Put()) >= 0, E_OUTOFMEMORY, "CreateValueSetGroup");
        // The group refers to properties_ from here on, so later calls only rewrite the values in
        // that set and need not insert it again.
        TESSARY_CHECK(group_->InsertValueSet(0, properties_.Get(), nullptr, ValueSetGroupAccess_NotWriteable) >= 0,
                      E_OUTOFMEMORY, "InsertValueSet");
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IOcvTools), TESSARY_QI_ENTRY(IClassInfo),
                                    TESSARY_QI_ENTRY(IObjectName)});
    }

    HRESULT FrameFromMat(const GUID& riid, void** ppv, const cv::Mat& mat, const GUID& format,
                         const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                         const MediaTime* timeCode, const MediaFrameRate* frameRate) override {
        try {
            // Passing false with a null factory and null settings selects this object's own
            // factory and the CreateFrame path.
            InternalFrameFromMat(riid, ppv, mat, false, nullptr, nullptr, format, pixelAspectRatio, interlace,
                                 timeCode, frameRate);
            return S_OK;
        } catch (const cv::Exception& e) {
            return ReportOcvException(e);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT FrameFromMat2(const GUID& riid, void** ppv, const cv::Mat& mat, ICommonMediaVideoCpuFrameFactory* factory,
                          IValueSet* settings, const GUID& format, const MediaRatio* pixelAspectRatio,
                          const MediaVideoInterlace* interlace, const MediaTime* timeCode,
                          const MediaFrameRate* frameRate) override {
        try {
            // The factory and the settings may each be null. Without a factory the object's own
            // one is used, but settings then fail with E_UNEXPECTED, because they need the
            // caller's factory.
            InternalFrameFromMat(riid, ppv, mat, true, factory, settings, format, pixelAspectRatio, interlace,
                                 timeCode, frameRate);
            return S_OK;
        } catch (const cv::Exception& e) {
            return ReportOcvException(e);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT MatFromFrame(cv::Mat* mat, IMediaVideoFrame* frame) override {
        try {
            TESSARY_CHECK(mat != nullptr, E_POINTER, "mat");
            TESSARY_CHECK(frame != nullptr, E_POINTER, "frame");
            // Emptying the target first means that a failure in any later step leaves an empty
            // matrix, not the old picture.
            mat->release();
            CObjectLockGuard lock;
            TESSARY_CHECK_HR(lock.Enter(frame, kOcvToolsLockMode), "Lock.Enter");
            // The header points into the locked frame, so the clone has to be taken while the lock
            // is held. The caller gets pixels of its own that stay valid after the frame is
            // unlocked.
            const cv::Mat header = HeaderOverPlane0(ReadMemory(frame));
            *mat = header.clone();
            return S_OK;
        } catch (const cv::Exception& e) {
            return ReportOcvException(e);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT FormatFromType(GUID* format, int32_t type) override {
        try {
            TESSARY_CHECK(format != nullptr, E_POINTER, "format");
            // For an unknown type the output is still written, as GUID_Null, along with E_FAIL.
            const GUID* found = FormatOfType(type);
            *format = found ? *found : GUID_Null;
            return found ? S_OK : E_FAIL;
        }
        TESSARY_CATCH_RETURN
    }

    // Unlike MatFromFrame this copies nothing: the result is a view, and the caller must keep the
    // described memory valid while using it. When the description is refused, the old content of
    // the matrix stays.
    HRESULT MatFromCpuMemory(cv::Mat* mat, const CVideoFrameCpuMemoryProperty& memory) override {
        try {
            TESSARY_CHECK(mat != nullptr, E_POINTER, "mat");
            *mat = HeaderOverPlane0(memory);
            return S_OK;
        } catch (const cv::Exception& e) {
            return ReportOcvException(e);
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT UnpackMat(cv::Mat* target, const cv::Mat& source, const GUID& framePacking) override {
        try {
            int32_t packing = 0;
            TESSARY_CHECK_HR(VideoFramePackingFromGuid(&packing, framePacking), "VideoFramePackingFromGuid");
            IOcvTools* self = this;
            return self->UnpackMat(target, source, packing);
        }
        TESSARY_CATCH_RETURN
    }

    // The result shares its pixels with the source in every packing, so writing to one shows in
    // the other. Only the first view is returned: the left or the upper half.
    HRESULT UnpackMat(cv::Mat* target, const cv::Mat& source, int32_t framePacking) override {
        try {
            TESSARY_CHECK(target != nullptr, E_POINTER, "pTar");
            switch (framePacking) {
                case kFramePacking_Standard:
                    *target = source;
                    return S_OK;
                case kFramePacking_SideBySide: {
                    // The division rounds down: 1920 columns give columns 0 to 959, and 5 columns
                    // give 2, leaving out the middle one. The view keeps the row step of the
                    // source.
                    const cv::Mat left = source(cv::Rect(0, 0, source.cols / 2, source.rows));
                    *target = left;
                    return S_OK;
                }
                case kFramePacking_TopBottom: {
                    const cv::Mat top = source(cv::Rect(0, 0, source.cols, source.rows / 2));
                    *target = top;
                    return S_OK;
                }
                default:
                    TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "framePacking");
            }
        } catch (const cv::Exception& e) {
            return ReportOcvException(e);
        }
        TESSARY_CATCH_RETURN
    }

private:
    // Creates the factory on first use and hands out a counted reference, which stays good after
    // the lock is released. The lock is free again before InternalFrameFromMat takes it for the
    // property path.
    ComPtr<ICommonMediaVideoCpuFrameFactory> OwnFactory() {
        std::lock_guard<CSpinWord> guard(lock_);
        if (!factory_) {
            TESSARY_CHECK_HR(CreateClassObject(CLSID_CommonMediaVideoCpuFrameFactory, &factory_),
                             "CreateCommonMediaVideoCpuFrameFactory");
        }
        return factory_;
    }

    // Writes a property of the next frame into the property set, or removes it when not given.
    void UpdateProperty(const GUID& key, const void* value, int32_t size) {
        // The set lives on between calls, so a value that is not given must be removed, or the
        // time code of an earlier frame would turn up in this one. The caller holds lock_.
        const HRESULT hr = value ? properties_->SetValueData(&key, &key, value, size) : properties_->RemoveGUID(&key);
        TESSARY_CHECK_HR(hr, "UpdateValue");
    }

    void InternalFrameFromMat(const GUID& riid, void** ppv, const cv::Mat& mat, bool callerFactory,
                              ICommonMediaVideoCpuFrameFactory* given, IValueSet* settings, const GUID& formatIn,
                              const MediaRatio* pixelAspectRatio, const MediaVideoInterlace* interlace,
                              const MediaTime* timeCode, const MediaFrameRate* frameRate) {
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        TESSARY_CHECK(mat.data != nullptr, E_POINTER, "mat.data");

        ComPtr<ICommonMediaVideoCpuFrameFactory> factory;
        if (callerFactory && given) {
            // If the caller's factory lacks this interface, the pointer stays null and the choice
            // below falls to GetObject.
            given->QueryInterface(IID_ICommonMediaVideoCpuFrameFactory, factory.PutVoid());
        } else {
            factory = OwnFactory();
        }

        GUID format = formatIn;
        // GUID_Null asks for the format that belongs to the element type: CV_16UC3 becomes
        // BGR_UNIT16, and CV_8UC4 becomes BGRA_UNIT8, never ARGB or BGRX. Those have to be named
        // by the caller.
        if (format == GUID_Null) {
            const GUID* automatic = FormatOfType(mat.type());
            TESSARY_CHECK(automatic != nullptr, E_FAIL, "Autodetect Format");
            format = *automatic;
        }

        ComPtr<IMediaVideoFrame> frame;
        // CreateFrame has no parameter for the caller's settings, so it serves only calls without
        // them.
        if (!settings && factory) {
            TESSARY_CHECK_HR(factory->CreateFrame(IID_IMediaVideoFrame, frame.PutVoid(), mat.cols, mat.rows, &format,
                                                  pixelAspectRatio, interlace, timeCode, frameRate, nullptr, nullptr,
                                                  nullptr, nullptr),
                             "FrameFactory->Create");
        } else {
            TESSARY_CHECK(callerFactory && given, E_UNEXPECTED, "unsupported else");
            ComPtr<IValueSet> combined;
            TESSARY_CHECK_HR(group_->GetValueSet(combined.Put()), "GetValueSet");
            HRESULT created = E_FAIL;
            {
                // properties_ and group_ are shared by all calls on this object. The lock is held
                // through GetObject so that another thread cannot replace the values while the
                // frame is being made from them.
                std::lock_guard<CSpinWord> guard(lock_);
                TESSARY_CHECK_HR(properties_->SetValueData(&MediaVideoFrameKey_Format, &MediaVideoFrameKey_Format,
                                                           &format, static_cast<int32_t>(sizeof format)),
                                 "WriteValue");
                UpdateProperty(MediaVideoFrameKey_PixelAspectRatio, pixelAspectRatio, 16);
                UpdateProperty(MediaVideoFrameKey_VideoInterlace, interlace, 2);
                UpdateProperty(MediaVideoFrameKey_TimeCode, timeCode, 24);
                UpdateProperty(MediaVideoFrameKey_FrameRate, frameRate, 24);
                if (settings) {
                    TESSARY_CHECK_HR(group_->InsertValueSet(0, settings, &IID_IMediaVideoFrame,
                                                            ValueSetGroupAccess_NotWriteable),
                                     "InsertValueSet");
                }
                // The result is kept and checked only after the settings are taken out of the
                // group, so that a failed creation does not leave them there for the next call.
                created = given->GetObject(combined.Get(), IID_IMediaVideoFrame, frame.PutVoid());
                if (settings) TESSARY_CHECK_HR(group_->RemoveGUID(&IID_IMediaVideoFrame), "RemoveGUID");
            }
            TESSARY_CHECK_HR(created, "Create Frame");
        }

        CObjectLockGuard lock;
        // The plane pointer is read and written under this lock. The guard is declared after the
        // frame, so it is destroyed first, while the frame is still referenced.
        TESSARY_CHECK_HR(lock.Enter(frame.Get(), kOcvToolsLockMode), "Lock.Enter");
        const CVideoFrameCpuMemoryProperty memory = ReadMemory(frame.Get());
        // This must come before the header is built, since the header takes the matrix's element
        // type, not one derived from the frame's format. Bytes are copied as they are, with no
        // conversion of channels.
        CheckFrameFitsMat(memory, mat);
        cv::Mat header(memory.Height, memory.Width, mat.type(), memory.Planes[0].Data,
                       memory.Planes[0].Pitch == 0 ? static_cast<size_t>(cv::Mat::AUTO_STEP)
                                                   : static_cast<size_t>(memory.Planes[0].Pitch));
        // copyTo reallocates its target when size or type differ, and the pixels would then land
        // in a new buffer instead of the frame. Comparing the data pointer afterwards detects
        // that.
        uint8_t* const target = header.data;
        mat.copyTo(header);
        TESSARY_CHECK(header.data == target, E_UNEXPECTED, "copyTo");
        // The output pointer is first handed on here, so a failure in an earlier step leaves it
        // untouched.
        TESSARY_CHECK_HR(frame->QueryInterface(riid, ppv), "Frame->QueryInterface");
    }

    // The pixel copy writes plane 0 with the matrix's element type and row size: the frame
    // must have the matrix's size and bytes per pixel, and room for its rows.
    static void CheckFrameFitsMat(const CVideoFrameCpuMemoryProperty& memory, const cv::Mat& mat) {
        TESSARY_CHECK(memory.Width == mat.cols && memory.Height == mat.rows, E_INVALIDARG,
                      "Frame size differs from the matrix");
        int32_t bits[kMaxMediaPlanes] = {};
        const int32_t planes = GetFormatVideoPlaneLayout(memory.Format, memory.Width, memory.Height, kMaxMediaPlanes,
                                                         nullptr, nullptr, nullptr, bits, nullptr);
        // A CV_16UC3 matrix has 6 bytes per element and so needs a format with 48 bits per pixel
        // in plane 0. Formats whose pixels do not fill whole bytes are refused.
        TESSARY_CHECK(planes >= 1 && bits[0] % 8 == 0 && static_cast<size_t>(bits[0] / 8) == mat.elemSize(),
                      E_INVALIDARG, "Frame format differs from the matrix type");
        const int64_t rowSize = static_cast<int64_t>(mat.cols) * static_cast<int64_t>(mat.elemSize());
        TESSARY_CHECK(memory.Planes[0].Data != nullptr &&
                          (memory.Planes[0].Pitch == 0 || memory.Planes[0].Pitch >= rowSize),
                      E_INVALIDARG, "Planes[0]");
    }

    // Guards the creation of factory_ and the rewriting of properties_ and group_ for a frame.
    CSpinWord lock_;
    ComPtr<IValueSet> properties_;
    ComPtr<IValueSetGroup> group_;
    ComPtr<ICommonMediaVideoCpuFrameFactory> factory_;
};

}  // namespace

// Several formats share one type, so this does not undo FormatOfType: ARGB_UNIT8 gives CV_8UC4,
// which leads back to BGRA_UNIT8. The result is -1 for a format without a row, as no element type
// is negative.
int32_t OcvTypeOfFormat(const GUID& format) {
    for (const TypeFormat& row : kFormatTypes) {
        if (*row.format == format) return row.type;
    }
    return -1;
}

// Does nothing when run. A reference to it makes a linker take this object file from a static
// library, and the class registration below comes with it.
void LinkOcvTools() {}

}  // namespace Orvane::Media

TESSARY_REGISTER_CLASS(Orvane::Media::OcvTools, Orvane::Media::CLSID_OcvTools, "OcvTools")
