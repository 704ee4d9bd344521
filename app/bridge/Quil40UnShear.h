// A clip's rolling-shutter object: what the analysis driver uses of it (IQuil40UnShear) and
// the object itself (Quil40UnShear), which drives one engine rolling-shutter object.
//
// The object is observable under "needCMOSDetection", "needCMOSCorrection" (its flags),
// "unshearprogress", "unshearframe", "unsheartracked" and "cmosTimeRemain" (the progress of its
// detection),
// all changed on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quillane.h"
#include "bridge/QuilAVVideoReader.h"
#include "platform/Observable.h"
#include "platform/PixelBuffer.h"

class IQuil40UnShear : public QuilPlatform::Observable {
public:
    ~IQuil40UnShear() override = default;

    // Rolling-shutter method: 0 none ("Standard"), 1..4 the engine's correction methods.
    virtual uint32_t unshearMethodType() const = 0;
    virtual void setUnshearMethodType(uint32_t method) = 0;
    virtual bool needCMOSDetection() const = 0;
    virtual bool needCMOSCorrection() const = 0;
    virtual void resetNeedCMOSCorrection() = 0;
    virtual uint32_t unshearprogress() const = 0;
    virtual int64_t unshearframe() const = 0;
    // When the engine reported `unshearframe`: seconds on the steady clock, negative when not
    // known. The notice reaches the main thread later, often many at once.
    virtual double unshearframeAt() const { return -1.0; }
    // Frames of the range the engine has tracked in this detection (they trail the frames it
    // reads); -1 when the engine does not tell. Only grows within a detection; its time is
    // unshearframeAt().
    virtual int64_t unsheartracked() const { return -1; }
    virtual double cmosTimeRemain() const = 0;

    virtual void setStartFrame(int64_t frame) = 0;
    virtual void setEndFrame(int64_t frame) = 0;
    // Any thread.
    virtual void cancelUnShear() = 0;
    virtual void close() = 0;

    // ---- the rolling-shutter pass (an object without engine answers NO throughout) ----------
    // The source's metrics, before prepare(). Main thread.
    virtual void setSourceMetrics(QuilPlatform::Size /*size*/, int64_t /*fieldOrder*/, float /*par*/, float /*rate*/) {}
    virtual int64_t startFrame() const { return 0; }
    virtual int64_t endFrame() const { return 0; }
    virtual int64_t fieldOrder() const { return 0; }
    virtual float rate() const { return 0.0f; }
    // Makes the engine object ready for the source and builds the reader pool. Main thread.
    virtual bool prepare(const std::string& /*sourcePath*/) { return false; }
    // Detection: sets the engine's values and estimates the shutter speed when needed; YES on
    // success. On the analysis thread; the main thread must stay free meanwhile.
    virtual bool doUnShear() { return false; }
    virtual bool unprepare() { return false; }
    virtual bool prepareCMOSCorrection(const std::string& /*sourcePath*/) { return false; }
    virtual bool unprepareCMOSCorrection() { return false; }
    // Renders corrected frame `frame` into `buffer` (format: a QuillaneFormat code).
    virtual bool renderFrame(int64_t /*frame*/, int64_t /*fieldOrder*/, uint32_t /*format*/,
                             const QuilPlatform::PixelBufferRef& /*buffer*/) {
        return false;
    }
    // The proxy is written: need-correction lowered. Main thread.
    virtual void completeProxy() {}
    // Why the last detection or render could not go on (a frame the reader could not give),
    // empty when nothing failed. Any thread.
    virtual std::string lastFailure() const { return {}; }
};

// The engine calls the object makes, as a table so that tests can stand in for the engine.
struct QuilUnshearEngine {
    uint64_t (*version)();
    int32_t (*create)(T_Unshear** ppUJ, int32_t width, int32_t height, int32_t fieldOrder, float pixelAspect, float rate);
    int32_t (*destroy)(T_Unshear* pUJ);
    int32_t (*getValue)(T_Unshear* pUJ, int32_t type, const void* pArg, int32_t argSize, void* pResult, int32_t resultSize);
    int32_t (*setValue)(T_Unshear* pUJ, int32_t type, const void* pArg, int32_t argSize, const void* pOption,
                        int32_t optionSize);
    int32_t (*estimate)(T_Unshear* pUJ, UnshearProgressCallback progress);
    int32_t (*render)(T_Unshear* pUJ, int64_t frameNumber, T_UnshearRenderParam* pParam);

    // The engine library's own exports.
    static const QuilUnshearEngine& exports();
};

// The state shared with the engine object: its user data points here.
struct Quil40UnShearBackEnd {
    T_Unshear* handle = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t fieldOrder = -1;
    float pixelAspect = 0.0f;
    float rate = 0.0f;
    int64_t firstFrame = 0;
    int64_t endFrame = 0;
    bool autoShutterSpeed = true;
    bool detect = false;
    float shutterSpeed = 1.0f;
    int32_t methodType = 0;
    bool needDetection = false;
    bool needCorrection = false;
    void* owner = nullptr;
    int64_t startTime = 0;  // microseconds since the epoch; 0 before the first report
    int64_t lastTime = 0;
    double elapsed = 0.0;
    double extraDuration = 0.0;
};

// One slot of the reader pool: a reader of its own, bound to the first thread that uses it.
class Quil40UnShearReaderInstance {
public:
    static constexpr uint32_t kFree = 0xFFFFFFFFu;
    explicit Quil40UnShearReaderInstance(std::shared_ptr<QuilAVVideoReader> reader) : reader(std::move(reader)) {}
    void lock() { mutex_.lock(); }
    void unLock() { mutex_.unlock(); }
    int64_t currentFrame() const { return reader ? reader->currentReadPosition() : -1; }

    std::shared_ptr<QuilAVVideoReader> reader;
    std::atomic<uint32_t> portID{kFree};  // kernel thread id of the bound thread
    std::atomic<int64_t> readCount{0};
    std::atomic<bool> inUse{false};
    bool opened = false;  // under the slot's lock

private:
    std::mutex mutex_;
};

class Quil40UnShear : public IQuil40UnShear, public std::enable_shared_from_this<Quil40UnShear> {
public:
    // Statuses of the engine callbacks.
    static constexpr int32_t kStatusStopped = static_cast<int32_t>(0x80000007);
    static constexpr int32_t kStatusNoOwner = static_cast<int32_t>(0x80000008);
    static constexpr int32_t kStatusNoEngineObject = static_cast<int32_t>(0x8000FFFF);

    // A new object over the engine's exports, or over `engine` (which must outlive it).
    static std::shared_ptr<Quil40UnShear> createQuilUnShear(const QuilUnshearEngine* engine = nullptr);
    ~Quil40UnShear() override;
    Quil40UnShear(const Quil40UnShear&) = delete;
    Quil40UnShear& operator=(const Quil40UnShear&) = delete;

    // ---- IQuil40UnShear ------------------------------------------------------------------------
    uint32_t unshearMethodType() const override;
    void setUnshearMethodType(uint32_t method) override;
    bool needCMOSDetection() const override { return needCMOSDetection_; }
    bool needCMOSCorrection() const override { return needCMOSCorrection_; }
    void resetNeedCMOSCorrection() override;
    uint32_t unshearprogress() const override { return unshearprogress_; }
    int64_t unshearframe() const override { return unshearframe_; }
    double unshearframeAt() const override { return unshearframeAt_; }
    int64_t unsheartracked() const override { return unsheartracked_; }
    double cmosTimeRemain() const override { return cmosTimeRemain_; }
    void setStartFrame(int64_t frame) override;
    void setEndFrame(int64_t frame) override;
    void cancelUnShear() override { cancelDetection_ = true; }
    void close() override;

    void setSourceMetrics(QuilPlatform::Size size, int64_t fieldOrder, float par, float rate) override;
    int64_t startFrame() const override { return startFrame_; }
    int64_t endFrame() const override { return endFrame_; }
    int64_t fieldOrder() const override { return fieldOrder_; }
    float rate() const override { return rate_; }
    bool prepare(const std::string& sourcePath) override;
    bool doUnShear() override;
    bool unprepare() override;
    bool prepareCMOSCorrection(const std::string& sourcePath) override;
    bool unprepareCMOSCorrection() override;
    bool renderFrame(int64_t frame, int64_t fieldOrder, uint32_t format, const QuilPlatform::PixelBufferRef& buffer) override;
    void completeProxy() override;
    std::string lastFailure() const override;

    // ---- the rest ------------------------------------------------------------------------------
    QuilPlatform::Size size() const { return size_; }
    float par() const { return par_; }
    bool multiThreader() const { return multiThreader_; }
    // YES: frame requests of different threads are served in parallel.
    void setMultiThreader(bool on) { multiThreader_ = on; }
    bool cancelDetection() const { return cancelDetection_; }
    float shutterSpeed() const;
    bool hasEngineObject() const;
    // A copy of the back-end record.
    Quil40UnShearBackEnd backEnd() const;

    // Reader pool.
    void setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader);
    void allocateReaderInstances();
    // A new slot in the pool, made on the calling thread over a new, unopened reader with the
    // pool's format maps (probed on the first slot); the pool mutex is held by the caller.
    std::shared_ptr<Quil40UnShearReaderInstance> createReaderInstance();
    void cleanupReaderInstances();
    size_t readerInstanceCount() const;
    std::vector<int64_t> readerInstanceReadCounts() const;
    // Makes the pool's readers (tests substitute readers of their own).
    void setReaderFactory(std::function<std::shared_ptr<QuilAVVideoReader>(const std::string&)> factory);

    // The engine's callbacks, by way of the static functions below.
    int32_t doFrameCallback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push,
                            void* pushHandle);
    int32_t doProcessCallback(const T_Unshear* pUJ, int64_t current, int64_t first, int64_t end);
    static int32_t FrameCallback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push,
                                 void* pushHandle);
    static int32_t ProgressCallback(const T_Unshear* pUJ, int64_t current, int64_t first, int64_t end);

    QVariant valueForKey(const std::string& key) const override;

private:
    explicit Quil40UnShear(const QuilUnshearEngine* engine);
    // Publishes the record's flags (on the main thread).
    void publishFlags();
    // Runs `block` on the main thread, waiting when called from another thread.
    void onMain(const std::function<void()>& block);
    void deleteEngineObject();
    std::shared_ptr<QuilAVVideoReader> makeReader() const;
    // Sets this object's bound and the record's, which then wants detection and correction
    // again when a method is chosen.
    void setRangeFrame(int64_t frame, int64_t& own, int64_t Quil40UnShearBackEnd::*recorded);
    // Opens the slot's reader once; the caller holds the slot's lock.
    static void openSlotReader(Quil40UnShearReaderInstance& slot);
    // Closes the slots' readers and drops the slots; the caller holds poolMutex_.
    void closeSlotsLocked();
    // Keeps the first failure of a pass (engine threads).
    void noteFailure(const std::string& failure);

    const QuilUnshearEngine* engine_;
    mutable std::mutex recordMutex_;  // the record's fields that both threads touch
    std::unique_ptr<Quil40UnShearBackEnd> record_;

    QuilPlatform::Size size_{};
    int64_t fieldOrder_ = 0;
    float par_ = 0.0f;
    float rate_ = 0.0f;
    int64_t startFrame_ = 0;
    int64_t endFrame_ = 0;
    bool needCMOSDetection_ = false;
    bool needCMOSCorrection_ = false;
    uint32_t unshearprogress_ = 0;
    int64_t unshearframe_ = 0;
    double unshearframeAt_ = -1.0;
    int64_t unsheartracked_ = -1;
    double cmosTimeRemain_ = 0.0;
    std::atomic<bool> multiThreader_{true};
    std::atomic<bool> cancelDetection_{false};
    mutable std::mutex failureMutex_;
    std::string failure_;

    // Reader pool: the pool mutex comes before any slot's mutex.
    mutable std::mutex poolMutex_;
    std::string sourcePath_;
    bool poolExists_ = false;
    std::vector<std::shared_ptr<Quil40UnShearReaderInstance>> slots_;
    std::map<uint32_t, uint32_t> formatMaps_;
    bool formatsProbed_ = false;
    std::function<std::shared_ptr<QuilAVVideoReader>(const std::string&)> readerFactory_;
};
