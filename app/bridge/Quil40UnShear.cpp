/*
 * Drives the engine's rolling-shutter object for one clip: it creates the object, runs the shutter
 * estimation, renders corrected frames and feeds the engine decoded source frames. prepare() opens
 * the reader pool and makes or keeps the object, doUnShear() then sends the settings and
 * estimates, and renderFrame() uses the same object afterwards. The engine calls back through
 * plain functions, which find their owner through a registry and the user data. The shared record
 * is guarded by recordMutex_ and the slots by poolMutex_. A slot's own mutex is taken after the
 * pool's.
 */
#include "Quil40UnShear.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include <QLoggingCategory>

#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"

using QuilPlatform::DispatchQueue;
namespace PixelFormat = QuilPlatform::PixelFormat;

namespace {

// The default threshold is warning, so the info message at the end of doUnShear() stays silent
// until logging rules enable it.
Q_LOGGING_CATEGORY(lcUnShear, "quillane.unshear", QtWarningMsg)

constexpr uint32_t kEngineMajorMinor = 0x0004000Au;

// Only differences of these values are used. A stored 0 means that the clock of a run has not
// started.
int64_t MicrosecondsNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id that ties an engine thread to its reader slot; see doFrameCallback().
uint32_t KernelThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// NaN needs its own test because NaN != 0 is true: 25.0 passes, 0.0 and NaN do not.
bool NonZero(float v) { return v != 0.0f && !std::isnan(v); }

// The engine table each live engine object was made with, so that the callbacks (plain
// functions) can read the object's user data through the right table.
std::mutex& RegistryMutex() {
    static std::mutex mutex;
    return mutex;
}
// prepare() adds an entry before it installs the callbacks, and deleteEngineObject() removes it
// before destroying the object, so a handle found here has not yet been given to destroy().
std::map<const T_Unshear*, const QuilUnshearEngine*>& Registry() {
    static std::map<const T_Unshear*, const QuilUnshearEngine*> registry;
    return registry;
}
// Null for a handle that is not registered, which OwnerOf() turns into kStatusNoOwner.
const QuilUnshearEngine* EngineOf(const T_Unshear* pUJ) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = Registry().find(pUJ);
    return it != Registry().end() ? it->second : nullptr;
}

// The owner of an engine object by its user data; the status when there is none.
int32_t OwnerOf(const T_Unshear* pUJ, Quil40UnShear** owner) {
    *owner = nullptr;
    const QuilUnshearEngine* engine = EngineOf(pUJ);
    if (engine == nullptr) return Quil40UnShear::kStatusNoOwner;
    Quil40UnShearBackEnd* record = nullptr;
    // The user data is the address of the back-end record, so the engine copies a pointer into
    // `record`. The const_cast is there because the table takes a non-const handle for reads too.
    const int32_t rc = engine->getValue(const_cast<T_Unshear*>(pUJ), UJVTyp_UserData, nullptr, 0, &record, sizeof record);
    if (rc < 0) return rc;
    if (record == nullptr || record->owner == nullptr) return Quil40UnShear::kStatusNoOwner;
    *owner = static_cast<Quil40UnShear*>(record->owner);
    return 0;
}

// The platform pixel format a QuillaneFormat request is read in; 0 for requests not served.
// 20 is the engine's V,U,Y, which no reader delivers.
uint32_t ReadFormatFor(uint32_t quillaneFormat) {
    // The request numbers are the engine's own and must not be mixed with the platform's format
    // codes: request 3 is read as ARGB32, while 20 gives 0 and doFrameCallback() then stops.
    switch (quillaneFormat) {
        case 1: return PixelFormat::BGRA32;
        case 2: return PixelFormat::BGR24;
        case 3: return PixelFormat::ARGB32;
        case 11: return PixelFormat::ARGB64;
        case 17: return PixelFormat::Grey8;
        case 18: return PixelFormat::Grey16;
        default: return 0;
    }
}

// Holds a slot's mutex for one request.
class SlotGuard {
public:
    // Keeps a reference only, so whoever makes a guard must hold the slot longer than the guard
    // lives. doFrameCallback() does this by declaring its shared pointer first.
    explicit SlotGuard(Quil40UnShearReaderInstance& slot) : slot_(slot) { slot_.lock(); }
    ~SlotGuard() { slot_.unLock(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

private:
    Quil40UnShearReaderInstance& slot_;
};

}  // namespace

const QuilUnshearEngine& QuilUnshearEngine::exports() {
    // The entries are matched to the table's members by position, so their order must follow the
    // declaration of QuilUnshearEngine.
    static const QuilUnshearEngine table = {&QuillaneVersion,         &QuillaneCreateUnshear,
                                            &QuillaneDeleteUnshear,   &QuillaneGetUnshearValue,
                                            &QuillaneSetUnshearValue, &QuillaneEstimateUnshearShutterSpeed,
                                            &QuillaneUnshearRenderFrame};
    return table;
}

// ---- creation ----------------------------------------------------------------------------------

std::shared_ptr<Quil40UnShear> Quil40UnShear::createQuilUnShear(const QuilUnshearEngine* engine) {
    // A null engine selects the real exports; another table replaces every engine call of this
    // object. The object has to live in a shared_ptr, since ProgressCallback() takes a weak
    // reference from it.
    return std::shared_ptr<Quil40UnShear>(new Quil40UnShear(engine != nullptr ? engine : &QuilUnshearEngine::exports()));
}

Quil40UnShear::Quil40UnShear(const QuilUnshearEngine* engine)
    : engine_(engine), record_(std::make_unique<Quil40UnShearBackEnd>()) {
    record_->owner = this;
}

Quil40UnShear::~Quil40UnShear() { close(); }

// The engine object goes first, while the readers and the owner its callbacks rely on still exist.
// A second call is harmless, as when the destructor follows an explicit close(): the handle is
// already null and the pool empty.
void Quil40UnShear::close() {
    deleteEngineObject();
    cleanupReaderInstances();
    std::lock_guard<std::mutex> lock(recordMutex_);
    record_->owner = nullptr;
}

void Quil40UnShear::deleteEngineObject() {
    T_Unshear* handle = nullptr;
    {
        // The handle is taken and cleared in one locked step, so of two calls only one gets it and
        // destroy() runs once per object. Neither mutex is held while the engine destroys it.
        std::lock_guard<std::mutex> lock(recordMutex_);
        handle = record_->handle;
        record_->handle = nullptr;
    }
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        Registry().erase(handle);
    }
    engine_->destroy(handle);
}

bool Quil40UnShear::hasEngineObject() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return record_->handle != nullptr;
}

Quil40UnShearBackEnd Quil40UnShear::backEnd() const {
    // A snapshot: later changes do not reach the copy. The handle in it still belongs to this
    // object and is valid only until deleteEngineObject() runs.
    std::lock_guard<std::mutex> lock(recordMutex_);
    return *record_;
}

float Quil40UnShear::shutterSpeed() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return record_->shutterSpeed;
}

// ---- main-thread publication -------------------------------------------------------------------

void Quil40UnShear::onMain(const std::function<void()>& block) {
    // On the main thread the block runs directly, because a sync to its own queue would wait for
    // itself. On both paths the block has finished on return, which is why callers may capture
    // locals by reference.
    if (QuilPlatform::IsMainThread()) {
        block();
    } else {
        DispatchQueue::main().sync(block);
    }
}

// The flags are copied under the lock and published after it is released. recordMutex_ is not
// recursive, so anything a published value sets off could otherwise deadlock by reading the
// record.
void Quil40UnShear::publishFlags() {
    bool detection = false, correction = false;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        detection = record_->needDetection;
        correction = record_->needCorrection;
    }
    setValue("needCMOSDetection", needCMOSDetection_, detection);
    setValue("needCMOSCorrection", needCMOSCorrection_, correction);
}

// ---- flags -------------------------------------------------------------------------------------

uint32_t Quil40UnShear::unshearMethodType() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return static_cast<uint32_t>(record_->methodType);
}

void Quil40UnShear::setUnshearMethodType(uint32_t method) {
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // Only a change touches the flags. Going from 1 to 2 asks for detection and correction
        // again, going to 0 clears all four flags, and setting 2 twice leaves a finished detection
        // finished.
        if (static_cast<int32_t>(method) != record_->methodType) {
            record_->methodType = static_cast<int32_t>(method);
            const bool on = method != 0;
            record_->needCorrection = on;
            record_->autoShutterSpeed = on;
            record_->detect = on;
            record_->needDetection = on;
        }
    }
    publishFlags();
}

void Quil40UnShear::setStartFrame(int64_t frame) { setRangeFrame(frame, startFrame_, &Quil40UnShearBackEnd::firstFrame); }

void Quil40UnShear::setEndFrame(int64_t frame) { setRangeFrame(frame, endFrame_, &Quil40UnShearBackEnd::endFrame); }

// Serves both ends of the range; `recorded` picks the record's field. A new frame makes earlier
// results stale, so both flags are raised, but only with a method chosen: moving the start from 0
// to 10 raises them for method 1 and clears them for method 0.
void Quil40UnShear::setRangeFrame(int64_t frame, int64_t& own, int64_t Quil40UnShearBackEnd::*recorded) {
    if (frame != own) {
        own = frame;
        std::lock_guard<std::mutex> lock(recordMutex_);
        if (frame != (*record_).*recorded) {
            (*record_).*recorded = frame;
            record_->needDetection = record_->needCorrection = record_->methodType != 0;
        }
    }
    publishFlags();
}

void Quil40UnShear::completeProxy() {
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // Only the correction is done with; a pending detection stays pending.
        record_->needCorrection = false;
    }
    publishFlags();
}

void Quil40UnShear::resetNeedCMOSCorrection() {
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // Asks for the correction again whatever the method is, and leaves the detection flag
        // alone.
        record_->needCorrection = true;
    }
    publishFlags();
}

// ---- engine object -----------------------------------------------------------------------------

void Quil40UnShear::setSourceMetrics(QuilPlatform::Size size, int64_t fieldOrder, float par, float rate) {
    // Only stored here. The engine object follows at the next prepare(), which compares these
    // values with those the object was made with.
    size_ = size;
    fieldOrder_ = fieldOrder;
    par_ = par;
    rate_ = rate;
}

// Opens a fresh reader pool for the source, then makes sure an engine object with the current
// metrics exists. The result is false on every path and says nothing about success;
// hasEngineObject() tells whether there is an object.
bool Quil40UnShear::prepare(const std::string& sourcePath) {
    cancelDetection_ = false;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        sourcePath_ = sourcePath;
    }
    allocateReaderInstances();

    const auto width = static_cast<int32_t>(size_.width);
    const auto height = static_cast<int32_t>(size_.height);
    const auto field = static_cast<int32_t>(fieldOrder_);
    // The upper 32 bits of the engine version must match exactly, while the lower 32 may differ.
    // Field orders 0 to 6 are taken except 3. Sizes are tested after truncation, so a width of 0.5
    // counts as 0 and is refused.
    const bool accepted = (engine_->version() >> 32) == kEngineMajorMinor && width != 0 && height != 0 &&
                          fieldOrder_ >= 0 && fieldOrder_ <= 6 && fieldOrder_ != 3 && NonZero(par_) && NonZero(rate_);
    if (accepted) {
        bool same = false;
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            Quil40UnShearBackEnd& r = *record_;
            // With equal metrics the existing object is kept along with the settings it was given.
            // A change of the rate alone, say from 25 to 30, is enough to replace it.
            same = r.width == width && r.height == height && r.fieldOrder == field && r.pixelAspect == par_ &&
                   r.rate == rate_;
            r.width = width;
            r.height = height;
            r.fieldOrder = field;
            r.pixelAspect = par_;
            r.rate = rate_;
        }
        // Called outside the block above because deleteEngineObject() locks recordMutex_ itself.
        if (!same) deleteEngineObject();
        if (!hasEngineObject()) {
            T_Unshear* handle = nullptr;
            const int32_t created = engine_->create(&handle, width, height, field, par_, rate_);
            if (created >= 0 && handle != nullptr) {
                {
                    std::lock_guard<std::mutex> lock(RegistryMutex());
                    // Registered before the callback is installed, since OwnerOf() needs the table
                    // to read the user data.
                    Registry()[handle] = engine_;
                }
                // The engine gets the address of this local and the size of a pointer, so what it
                // stores is the record's address. The record is allocated on its own and keeps
                // that address for the life of this object.
                Quil40UnShearBackEnd* record = record_.get();
                {
                    std::lock_guard<std::mutex> lock(recordMutex_);
                    record_->handle = handle;
                }
                int32_t rc = engine_->setValue(handle, UJVTyp_UserData, nullptr, 0, &record, sizeof record);
                if (rc >= 0) {
                    // The typed variable lets the compiler check the callback's signature before
                    // the cast drops the type. Unlike the user data, the function pointer is
                    // passed as the value itself, not by address.
                    const UnshearFrameCallback callback = &Quil40UnShear::FrameCallback;
                    rc = engine_->setValue(handle, UJVTyp_FrameCallback, nullptr, 0,
                                           reinterpret_cast<const void*>(callback), sizeof(void*));
                }
                if (rc < 0) qCWarning(lcUnShear, "rolling-shutter object set-up failed: 0x%08x", unsigned(rc));
            } else {
                qCWarning(lcUnShear, "QuillaneCreateUnshear failed: 0x%08x", unsigned(created));
            }
        }
    } else {
        qCWarning(lcUnShear, "rolling-shutter object refused: %dx%d field %d aspect %g rate %g", width, height, field,
                  double(par_), double(rate_));
    }
    // Back to the start values: 0 percent, and -1 for no frame read or tracked yet.
    setValue("unshearprogress", unshearprogress_, 0u);
    setValue("unshearframe", unshearframe_, int64_t(-1));
    setValue("unsheartracked", unsheartracked_, int64_t(-1));
    return false;
}

// Sends the range, method and shutter settings to the engine and, when automatic speed is on and
// the engine asks for it, runs the estimation. It blocks until the estimation ends, while frames
// and progress arrive through the callbacks.
bool Quil40UnShear::doUnShear() {
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        for (auto& slot : slots_) {
            SlotGuard guard(*slot);
            // Sets the format of request 3 in advance. doFrameCallback() still switches a reader
            // when a request asks for another one.
            if (slot->reader) slot->reader->setPixelFormatType(PixelFormat::ARGB32);
        }
    }
    // Drops any earlier cancel request; one made from here on is seen by both callbacks.
    cancelDetection_ = false;
    noteFailure({});
    onMain([&] {
        setValue("unshearframe", unshearframe_, int64_t(-1));
        setValue("unsheartracked", unsheartracked_, int64_t(-1));
    });

    T_Unshear* handle = nullptr;
    int64_t range[2] = {};
    int32_t method = 0;
    bool autoSpeed = false, detect = false;
    float speed = 1.0f;
    {
        // Everything needed is copied out here because the engine must be called without this
        // lock: ProgressCallback() locks the same mutex during the estimation.
        std::lock_guard<std::mutex> lock(recordMutex_);
        record_->firstFrame = startFrame_;
        record_->endFrame = endFrame_;
        handle = record_->handle;
        range[0] = record_->firstFrame;
        range[1] = record_->endFrame;
        method = record_->methodType;
        autoSpeed = record_->autoShutterSpeed;
        detect = record_->detect;
        speed = record_->shutterSpeed;
    }
    // The first negative status skips all the steps after it and is the one logged at the end.
    int32_t status = handle != nullptr ? 0 : kStatusNoEngineObject;
    if (status >= 0) status = engine_->setValue(handle, UJVTyp_FrameNumberRange, nullptr, 0, range, sizeof range);
    // Method 0 means no correction and is not sent, so the engine keeps the method it had.
    if (status >= 0 && method != 0) status = engine_->setValue(handle, UJVTyp_Method, nullptr, 0, &method, sizeof method);
    if (status >= 0) status = engine_->setValue(handle, UJVTyp_AutoShutterSpeed, nullptr, 0, &autoSpeed, sizeof autoSpeed);
    if (status >= 0) status = engine_->setValue(handle, UJVTyp_ShutterSpeed, nullptr, 0, &speed, sizeof speed);

    int32_t last = 0;  // the last call of the estimate step, when it made any
    if (status >= 0 && detect && autoSpeed) {
        bool needs = false;
        last = engine_->getValue(handle, UJVTyp_NeedsEstimation, nullptr, 0, &needs, sizeof needs);
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            record_->needDetection = last >= 0 && needs;
        }
        if (last >= 0 && needs) {
            {
                std::lock_guard<std::mutex> lock(recordMutex_);
                // A start time of 0 lets the first progress report start the clock, so the time
                // before it does not count in the estimate of what remains.
                record_->startTime = record_->lastTime = 0;
                record_->elapsed = record_->extraDuration = 0.0;
            }
            last = engine_->estimate(handle, &Quil40UnShear::ProgressCallback);
            if (last >= 0) {
                float mean = 1.0f;
                last = engine_->getValue(handle, UJVTyp_ShutterMeanSpeed, nullptr, 0, &mean, sizeof mean);
                if (last >= 0) {
                    std::lock_guard<std::mutex> lock(recordMutex_);
                    // The measured mean replaces the stored speed, so shutterSpeed() returns it
                    // and the next run sends it to the engine.
                    record_->shutterSpeed = mean;
                }
            }
            if (last >= 0) {
                needs = false;
                last = engine_->getValue(handle, UJVTyp_NeedsEstimation, nullptr, 0, &needs, sizeof needs);
                std::lock_guard<std::mutex> lock(recordMutex_);
                // The engine is asked again after the estimation; if that question fails, the flag
                // keeps its value.
                record_->needDetection = last >= 0 ? needs : record_->needDetection;
            }
        }
        if (last < 0) status = last;
    }
    onMain([&] { publishFlags(); });
    if (status < 0) qCInfo(lcUnShear, "detection ended with 0x%08x", unsigned(status));
    // Success needs a last answer of exactly 0. A positive one is no error and is not logged, but
    // still gives false. When no estimation was called for, `last` is still 0 and the settings
    // alone decide.
    return status >= 0 && last == 0;
}

// Closes the readers but keeps the engine object with its results, so that renderFrame() can use
// them after prepareCMOSCorrection().
bool Quil40UnShear::unprepare() {
    setValue("unshearprogress", unshearprogress_, 0u);
    publishFlags();
    cleanupReaderInstances();
    cancelDetection_ = false;
    return false;
}

// Opens a new pool for the correction pass and forgets the last failure. The engine object is not
// touched: it must come from an earlier prepare().
bool Quil40UnShear::prepareCMOSCorrection(const std::string& sourcePath) {
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        sourcePath_ = sourcePath;
    }
    cancelDetection_ = false;
    noteFailure({});
    allocateReaderInstances();
    return false;
}

bool Quil40UnShear::unprepareCMOSCorrection() {
    cleanupReaderInstances();
    return false;
}

// Renders one corrected frame into the caller's buffer. Without an engine object or a base address
// it returns false. The record lock is not held while rendering, so the object must not be closed
// or prepared anew meanwhile.
bool Quil40UnShear::renderFrame(int64_t frame, int64_t fieldOrder, uint32_t format,
                                const QuilPlatform::PixelBufferRef& buffer) {
    T_Unshear* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        handle = record_->handle;
    }
    if (handle == nullptr || !buffer || buffer->baseAddress() == nullptr) return false;
    T_UnshearRenderParam param{};
    param.Field = static_cast<int32_t>(fieldOrder);
    param.Tar.Width = buffer->width();
    param.Tar.Height = buffer->height();
    param.Tar.PixelAspect = 1.0f;
    param.Tar.Format = static_cast<int32_t>(format);
    // Only the first plane is described to the engine, even for a planar buffer.
    param.Tar.Plane[0].Pitch = static_cast<int32_t>(buffer->isPlanar() ? buffer->bytesPerRowOfPlane(0) : buffer->bytesPerRow());
    param.Tar.Plane[0].Data = buffer->isPlanar() ? buffer->baseAddressOfPlane(0) : buffer->baseAddress();
    return engine_->render(handle, frame, &param) >= 0;
}

void Quil40UnShear::noteFailure(const std::string& failure) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    // An empty text clears the record; otherwise the first failure wins. If frame 10 fails and
    // then frame 11, frame 10 stays reported, as later errors often just follow from the first.
    if (failure.empty() || failure_.empty()) failure_ = failure;
}

std::string Quil40UnShear::lastFailure() const {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

// ---- reader pool -------------------------------------------------------------------------------

void Quil40UnShear::setReaderFactory(std::function<std::shared_ptr<QuilAVVideoReader>(const std::string&)> factory) {
    std::lock_guard<std::mutex> lock(poolMutex_);
    // Applies to readers made from now on; slots already in the pool keep theirs. An empty
    // function brings back the default reader.
    readerFactory_ = std::move(factory);
}

// Needs poolMutex_ held, as it reads the factory and the path. A factory's reader is returned as
// it is, without the thread limit below. With 8 usable cores a default reader gets 4 threads, with
// 1 core it gets 1.
std::shared_ptr<QuilAVVideoReader> Quil40UnShear::makeReader() const {
    if (readerFactory_) return readerFactory_(sourcePath_);
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(sourcePath_);
    // The slots decode side by side, one per engine thread, and the pool starts with two: each
    // decoder takes half the usable cores (at least one) instead of one thread per core.
    if (reader) reader->setDecoderThreads(std::max(1, QuilPlatform::UsableCores() / 2));
    return reader;
}

void Quil40UnShear::setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader) {
    if (reader) MapRequiredFormats(*reader, true);
}

// Needs poolMutex_ held. The slot is returned unopened, and it joins the pool even without a
// reader; a request that lands on such a slot is stopped.
std::shared_ptr<Quil40UnShearReaderInstance> Quil40UnShear::createReaderInstance() {
    auto slot = std::make_shared<Quil40UnShearReaderInstance>(makeReader());
    if (slot->reader) {
        // The formats are probed once per pool (each probe opens and decodes): later slots
        // take the first one's maps.
        if (!formatsProbed_) {
            setRequiredFormats(slot->reader);
            formatMaps_ = slot->reader->formatMaps();
            formatsProbed_ = true;
        } else {
            slot->reader->setFormatMaps(formatMaps_);
        }
    }
    slots_.push_back(slot);
    return slot;
}

// Called with the slot's mutex held. The flag makes later calls return at once, so each slot's
// reader is opened a single time.
void Quil40UnShear::openSlotReader(Quil40UnShearReaderInstance& slot) {
    if (slot.opened || !slot.reader) return;
    slot.reader->open();
    slot.opened = true;
}

// Needs poolMutex_ held. Taking each slot's mutex waits for a read still running there, since a
// request may have let go of the pool mutex. The format maps go too, because the next source may
// differ.
void Quil40UnShear::closeSlotsLocked() {
    for (auto& slot : slots_) {
        SlotGuard guard(*slot);
        if (slot->reader) slot->reader->close();
    }
    slots_.clear();
    formatMaps_.clear();
    formatsProbed_ = false;
}

void Quil40UnShear::allocateReaderInstances() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    closeSlotsLocked();
    // Two slots are opened ahead of the first request; further ones are made in doFrameCallback()
    // when more threads ask.
    for (int i = 0; i < 2; ++i) {
        auto slot = createReaderInstance();
        SlotGuard guard(*slot);
        openSlotReader(*slot);
    }
    poolExists_ = true;
}

void Quil40UnShear::cleanupReaderInstances() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    closeSlotsLocked();
    // Requests that come later are stopped by this flag instead of adding slots to an empty pool.
    poolExists_ = false;
}

size_t Quil40UnShear::readerInstanceCount() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    return slots_.size();
}

std::vector<int64_t> Quil40UnShear::readerInstanceReadCounts() const {
    std::lock_guard<std::mutex> lock(poolMutex_);
    std::vector<int64_t> counts;
    for (const auto& slot : slots_) counts.push_back(slot->readCount);
    return counts;
}

// ---- engine callbacks --------------------------------------------------------------------------

int32_t Quil40UnShear::FrameCallback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push,
                                     void* pushHandle) {
    Quil40UnShear* owner = nullptr;
    const int32_t rc = OwnerOf(pUJ, &owner);
    if (rc < 0) return rc;
    // Cancelling works by polling: the flag is read before every frame and at every progress
    // report, and the stop status is returned to the engine.
    if (owner->cancelDetection_) return kStatusStopped;
    return owner->doFrameCallback(pUJ, args, push, pushHandle);
}

int32_t Quil40UnShear::ProgressCallback(const T_Unshear* pUJ, int64_t current, int64_t first, int64_t end) {
    Quil40UnShear* owner = nullptr;
    const int32_t rc = OwnerOf(pUJ, &owner);
    if (rc < 0) return rc;
    if (owner->cancelDetection_) return kStatusStopped;
    // The frames tracked, where the engine tells them: `current` is the last frame read, which
    // runs far ahead of the tracking.
    int64_t tracked = -1;
    if (owner->engine_->getValue(const_cast<T_Unshear*>(pUJ), UJVTyp_TrackedFrames, nullptr, 0, &tracked,
                                 sizeof tracked) < 0)
        tracked = -1;
    // With first 100, end 300 and 50 frames tracked, `done` is 150. After 5 seconds that is 0.1
    // seconds per frame, so 150 frames leave 15 seconds, and the percentage is 50 * 100 / 200 =
    // 25.
    const int64_t done = tracked >= 0 ? first + tracked : current;
    double remaining = 0.0;
    {
        std::lock_guard<std::mutex> lock(owner->recordMutex_);
        Quil40UnShearBackEnd& r = *owner->record_;
        r.lastTime = MicrosecondsNow();
        if (r.startTime == 0) r.startTime = r.lastTime;
        r.elapsed = static_cast<double>(r.lastTime - r.startTime) * 1e-6;
        const double perFrame = done > first ? r.elapsed / static_cast<double>(done - first) : r.elapsed;
        remaining = static_cast<double>(end - done) * perFrame;
    }
    int64_t percent = end != first ? (done - first) * 100 / (end - first) : 0;
    // A position before the range, such as 90 with first 100, would give a negative percentage,
    // and the unsigned comparison below would read it as a huge one.
    if (percent < 0 || done == 0) percent = 0;
    std::weak_ptr<Quil40UnShear> weak = owner->weak_from_this();
    // Taken on the engine's thread, so a busy main queue does not shift the time.
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Posted without waiting, so the engine is not held up. The block may run after the object is
    // gone, hence the weak reference.
    DispatchQueue::main().async([weak, percent, remaining, current, tracked, at] {
        auto self = weak.lock();
        if (!self) return;
        // Published progress only rises during a run; prepare() and unprepare() set it back to 0.
        if (static_cast<uint64_t>(percent) > self->unshearprogress_) {
            self->setValue("unshearprogress", self->unshearprogress_, static_cast<uint32_t>(percent));
        }
        self->setValue("cmosTimeRemain", self->cmosTimeRemain_, remaining);
        // Stored before unshearframe is set, so that whoever reacts to the new frame finds the
        // time that belongs to it.
        self->unshearframeAt_ = at;
        if (tracked > self->unsheartracked_) self->setValue("unsheartracked", self->unsheartracked_, tracked);
        self->setValue("unshearframe", self->unshearframe_, current);
    });
    return owner->doProcessCallback(pUJ, current, first, end);
}

int32_t Quil40UnShear::doProcessCallback(const T_Unshear*, int64_t, int64_t, int64_t) { return 0; }

// Serves one frame request of the engine: finds the calling thread's slot, reads the frame in the
// requested format and hands it to the push function, whose status is the result.
int32_t Quil40UnShear::doFrameCallback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push,
                                       void* pushHandle) {
    if (args == nullptr || push == nullptr) return kStatusStopped;
    std::unique_lock<std::mutex> pool(poolMutex_);
    if (!poolExists_) return kStatusStopped;
    const uint32_t id = KernelThreadId();
    std::shared_ptr<Quil40UnShearReaderInstance> slot;
    for (auto& s : slots_) {
        if (s->portID == id) {
            slot = s;
            break;
        }
    }
    if (!slot) {
        for (auto& s : slots_) {
            if (s->portID == Quil40UnShearReaderInstance::kFree) {
                slot = s;
                break;
            }
        }
    }
    // A thread without a slot gets a new one, made here under the pool mutex: the main thread
    // may be waiting on this thread.
    if (!slot) slot = createReaderInstance();
    // The thread keeps this slot for its later requests, so its reads stay on one decoder. With
    // threads A, B and C and two slots, A and B claim those and C gets a third.
    slot->portID = id;
    // The slot is this thread's alone: its lock is free. A new slot's reader opens under it,
    // outside the pool mutex when requests run side by side.
    SlotGuard guard(*slot);
    // Without side-by-side requests the pool mutex is held until the push returns, so frames are
    // read one at a time.
    if (multiThreader_) pool.unlock();
    if (!slot->reader) return kStatusStopped;
    openSlotReader(*slot);
    QuilAVVideoReader& reader = *slot->reader;
    reader.setFrameReadSize({double(args->Width), double(args->Height)}, true);
    const uint32_t format = ReadFormatFor(args->Format);
    if (format == 0) return kStatusStopped;
    if (reader.pixelFormatType() != format) reader.setPixelFormatType(format);

    slot->inUse = true;
    int32_t planes = 0;
    uint8_t* data[3] = {};
    int32_t width[3] = {}, height[3] = {}, bytesPerRow[3] = {};
    const int32_t read = reader.getFrame(args->FrameNumber, &planes, data, width, height, bytesPerRow);
    // Only a frame in one packed plane is accepted: the plane count must be 0 and the first
    // pointer set.
    if (read != 0 || planes != 0 || data[0] == nullptr) {
        slot->inUse = false;
        const std::string error = reader.lastError();
        noteFailure(error.empty() ? "frame " + std::to_string(args->FrameNumber) + " could not be read" : error);
        return kStatusStopped;
    }
    // A different size is only logged, because the image below carries the size that was really
    // read.
    if (width[0] != args->Width || height[0] != args->Height) {
        qCWarning(lcUnShear, " getFrame size wrong?!?! : width[%zu] height[%zu]  Args: %d %d", size_t(width[0]),
                  size_t(height[0]), args->Width, args->Height);
    }
    ++slot->readCount;
    slot->inUse = false;

    // The frame as delivered: the push function scales it to the requested size.
    T_UnshearFrameImage image{};
    image.Field = 0;
    image.Image.Width = width[0];
    image.Image.Height = height[0];
    image.Image.PixelAspect = par_;
    image.Image.Format = static_cast<int32_t>(args->Format);
    image.Image.Plane[0].Pitch = bytesPerRow[0];
    image.Image.Plane[0].Data = data[0];
    // The pixels still belong to the reader. The slot's mutex is held until the push returns, so
    // closing the pool cannot take them away during the copy or scaling.
    return push(pUJ, pushHandle, args->FrameNumber, &image);
}

// Reads a value by the name it is published under; an unknown key gives an invalid QVariant. The
// frame numbers go through qlonglong, the 64-bit type QVariant holds directly.
QVariant Quil40UnShear::valueForKey(const std::string& key) const {
    if (key == "needCMOSDetection") return needCMOSDetection_;
    if (key == "needCMOSCorrection") return needCMOSCorrection_;
    if (key == "unshearprogress") return unshearprogress_;
    if (key == "unshearframe") return QVariant::fromValue<qlonglong>(unshearframe_);
    if (key == "unsheartracked") return QVariant::fromValue<qlonglong>(unsheartracked_);
    if (key == "cmosTimeRemain") return cmosTimeRemain_;
    if (key == "unshearMethodType") return unshearMethodType();
    if (key == "multiThreader") return bool(multiThreader_);
    if (key == "cancelDetection") return bool(cancelDetection_);
    return {};
}
