// The analysis driver's run side: the run, its reader and rolling-shutter pass, the watchdog and
// the completion.
#include "Quil40AnalysisInternal.h"
#include "Quil40AnalysisShared.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <QLoggingCategory>

#include "bridge/QuilDataStreamHelpers.h"
#include "platform/Localize.h"
#include "platform/PixelFormat.h"
#include "platform/UsableCores.h"

using QuilPlatform::DispatchQueue;
using QuilPlatform::Localized;
namespace PixelFormat = QuilPlatform::PixelFormat;


namespace {

// Registration, removal and observeValueForKey all compare this pointer by its address, not by its
// text, so every use must go through this one constant.
const char* const kUnShearBindingContext = "QuilUnShearBindingContext";
// observeUnShearObject and unobserveUnShearObject walk this same list, so a key added here is both
// registered and removed. It also needs a branch in observeValueForKey to have an effect.
const char* const kUnShearKeys[] = {"needCMOSDetection", "needCMOSCorrection", "unshearprogress", "unshearframe",
                                    "unsheartracked", "cmosTimeRemain"};

// The watchdog's countdown: each period without a signal takes off one step, so 1200000 / 1000
// gives 1200 silent periods in a row before the first warning.
constexpr int64_t kDeadManStart = 1200000;
constexpr int64_t kDeadManStep = 1000;

// A cause and the engine's status, as analyzeError tells them.
std::string EngineFailure(const std::string& cause, int32_t status) {
    // "0x" and eight digits and the terminator take 11 bytes, so 16 are enough. The cast prints a
    // negative status by its bit pattern: -1 becomes 0xFFFFFFFF.
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    return cause + " (" + code + ")";
}

// The cause a pass gave, or what stopped where it gave none.
std::string PassFailure(const std::string& cause, const std::string& otherwise) { return cause.empty() ? otherwise : cause; }

// Seconds on the steady clock, for the remaining-time estimate.
double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The machine's load per processor: the lower of the one-minute load average and the threads
// runnable now besides this one, so that neither a load just ended (the average lags) nor a
// moment's burst counts. 0 when unknown.
double MachineLoadPerCore() {
    double average = 0.0;
    long running = 0, total = 0;
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return 0.0;
    const int read = std::fscanf(file, "%lf %*f %*f %ld/%ld", &average, &running, &total);
    std::fclose(file);
    if (read != 3) return 0.0;
    // The calling thread is itself runnable and is taken out of the count, never below zero. With
    // an average of 6.0 and 3 runnable threads the load is min(6, 2) = 2, or 0.25 on 8 cores.
    const double load = std::min(average, double(std::max(0L, running - 1)));
    return load / double(QuilPlatform::UsableCores());
}

// Seconds each thread of this process has run and waited runnable for a processor, by thread
// id (the kernel's schedstat of each task); empty where the kernel does not keep them.
std::map<long, std::pair<double, double>> ReadThreadTimes() {
    std::map<long, std::pair<double, double>> times;
    std::error_code ec;
    // With the error code passed, a folder that can't be opened gives an end iterator instead of
    // an exception: the loop does not run and the map comes back empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::FILE* file = std::fopen((entry.path() / "schedstat").c_str(), "r");
        // A thread can end between the listing and the open; it is left out and the others are
        // still read.
        if (file == nullptr) continue;
        // The first two numbers of schedstat are nanoseconds of running and of waiting, hence the
        // factor 1e-9. A line that gives fewer than two adds no entry.
        unsigned long long ran = 0, waited = 0;
        if (std::fscanf(file, "%llu %llu", &ran, &waited) == 2)
            times[std::atol(entry.path().filename().c_str())] = {double(ran) * 1e-9, double(waited) * 1e-9};
        std::fclose(file);
    }
    return times;
}

// Period of the threads' times read while a stage reports frames.
constexpr double kContentionPeriod = 0.25;

}  // namespace

// ---- run side ----------------------------------------------------------------------------------

bool Quil40AnalysisInternal::canStartAnalysis(const std::shared_ptr<QuilAVVideoReader>& reader,
                                              const std::shared_ptr<Quil40DeshakeObjInternal>& deshake, int64_t start,
                                              int64_t last) const {
    // An empty or reversed range is refused, and so is a second run while one is in flight,
    // because both would share the same flags, reader and back end.
    return reader != nullptr && deshake != nullptr && start < last && !runInFlight_;
}

// Takes the run's inputs into members and hands the work to the analysis queue. From there control
// goes through startBlock to the optional rolling-shutter pass, then back to the main thread for
// _doAnalyze, and every path ends in completeAnalysis.
bool Quil40AnalysisInternal::analyze(const std::shared_ptr<QuilAVVideoReader>& reader,
                                     const std::shared_ptr<Quil40DeshakeObjInternal>& deshake, int64_t start,
                                     int64_t last) {
    if (!canStartAnalysis(reader, deshake, start, last)) return false;
    // Set before anything is queued, so a second call is refused at once. completeAnalysis clears
    // it as its last step.
    runInFlight_ = true;
    analyzeComplete_ = false;
    cancelAnalyze_ = false;
    analyzeCanceled_ = false;
    analyzeFailed_ = false;
    analyzeError_.clear();
    reader_ = reader;
    deshake_ = deshake;
    startFrame_ = start;
    lastFrame_ = last;
    // Each run gets a new group, so the notify in startBlock waits for this run's enter and leave
    // alone.
    analyzeDispatchGroup_ = QuilPlatform::DispatchGroup();
    // The queued block holds a strong reference, which keeps this object alive until the block has
    // run even if its owner lets go of it.
    auto self = shared_from_this();
    analysisQueue_.async([self] { self->startBlock(); });
    return false;
}

// Runs on the analysis queue. _doUnShear has entered the group, if it does so at all, by the time
// it returns, so the notify placed afterwards waits for a proxy still being finished. If the group
// was never entered, the notify is due at once.
void Quil40AnalysisInternal::startBlock() {
    startDeadMan();
    const bool proceed = _doUnShear();
    auto self = shared_from_this();
    if (proceed && !cancelAnalyze_) {
        analyzeDispatchGroup_.notify(DispatchQueue::main(), [self] {
            // Tested again because the wait for the proxy's file can be long and a cancel may have
            // come during it.
            if (self->cancelAnalyze_) {
                self->completeAnalysis(kStatusNotScanned, std::nullopt);
            } else if (!self->_doAnalyze()) {
                // _doAnalyze answers false when it started nothing, so the run is completed here.
                // On true it has completed the run itself or the scan will; completing it here as
                // well would end the run twice.
                self->completeAnalysis(kStatusNotScanned, std::nullopt);
            }
        });
    } else {
        // A pass that failed ends the run as failed with its cause; a cancelled one as cancelled.
        const std::string failure = cancelAnalyze_ ? std::string() : passFailure_;
        DispatchQueue::main().async([self, failure] {
            // The status selects the outcome: kStatusNotScanned makes completeAnalysis report a
            // cancelled run, kStatusPassFailed together with the cause a failed one.
            self->completeAnalysis(failure.empty() ? kStatusNotScanned : kStatusPassFailed, std::nullopt, failure);
        });
    }
}

// Runs the detection and then the correction on the analysis queue, and hops to the main thread
// for the steps that touch observed state. True lets startBlock wait for the group and go on to
// the scan; false ends the run, as failed if passFailure_ has a text and as cancelled if it is
// empty.
bool Quil40AnalysisInternal::_doUnShear() {
    signalDeadMan("_doUnShear");
    passFailure_.clear();
    bool detection = false, correction = false;
    // Synchronous, because the two flags are needed below, and they are read after the new range
    // has had its chance to change them.
    DispatchQueue::main().sync([&] {
        // The run's range is the object's: a range other than the last one raises its flags.
        if (unShear_) {
            unShear_->setStartFrame(startFrame_);
            unShear_->setEndFrame(lastFrame_);
        }
        detection = needCMOSDetection_;
        correction = needCMOSCorrection_;
    });
    // Neither pass is wanted: the scan goes straight over the source, or over a proxy kept from
    // before. The group has not been entered, so there is nothing to leave.
    if (!detection && !correction) return true;
    if (!unShear_) return false;

    // From here every exit leaves the group once: the proxy's completion when a proxy was
    // rendered, every other exit before returning.
    analyzeDispatchGroup_.enter();
    bool detected = false;
    if (detection) {
        signalDeadMan("_initUnShear");
        DispatchQueue::main().sync([&] { _initUnShear(); });
        const bool ok = unShear_->doUnShear();
        signalDeadMan("_completeUnShear");
        // Called whether the detection succeeded or not, so that the prepare in _initUnShear is
        // matched by its unprepare and analyzing_ is false again.
        DispatchQueue::main().sync([&] { _completeUnShear(); });
        if (!ok || cancelAnalyze_) {
            // A stop that was asked for leaves passFailure_ empty, which is what makes the run end
            // as cancelled and not as failed.
            if (!ok && !cancelAnalyze_) passFailure_ = PassFailure(unShear_->lastFailure(), "the rolling-shutter detection failed");
            leaveUnShearGroup();
            return false;
        }
        detected = true;
    }
    bool needCorrection = false;
    // Asked of the object again instead of using the flag read at the start, since the detection
    // has run in between.
    DispatchQueue::main().sync([&] { needCorrection = unShear_->needCMOSCorrection(); });
    if (needCorrection && !cancelAnalyze_) {
        bool writerReady = false;
        signalDeadMan("_prepareUnShearProxy");
        DispatchQueue::main().sync([&] {
            _prepareUnShearProxy();
            // _prepareUnShearProxy returns nothing; it has succeeded exactly when both members are
            // set.
            writerReady = proxyWriter_ && proxyAdaptor_;
        });
        if (writerReady) {
            const bool rendered = renderUnShearProxyFile();
            signalDeadMan("_completeUnShearProxy");
            DispatchQueue::main().sync([&] { _completeUnShearProxy(rendered); });
            // The group is not left here: _completeUnShearProxy does that, perhaps later, when the
            // writer has finished. A leave at this point would let the scan open a movie that is
            // still being written.
            return rendered;
        }
        if (!cancelAnalyze_) passFailure_ = "the rolling-shutter correction could not write its movie";
        leaveUnShearGroup();
        return false;
    }
    leaveUnShearGroup();
    // A detection that needs no correction after it lets the scan go on over the source.
    return detected && !cancelAnalyze_;
}

// Every leave of the group goes through here, so the counter tells how often it happened. It must
// match the one enter in _doUnShear.
void Quil40AnalysisInternal::leaveUnShearGroup() {
    ++unShearGroupLeaves_;
    analyzeDispatchGroup_.leave();
}

void Quil40AnalysisInternal::reachFrame(int64_t frame) {
    // The frames of a pass are reached in order: a notice that arrives late changes nothing.
    if (frame > analyzeFrame_) setValue("analyzeFrame", analyzeFrame_, frame);
}

void Quil40AnalysisInternal::postMain(std::function<void()> block) { DispatchQueue::main().async(std::move(block)); }

// Starts the estimate for the given stages and takes the first reading of the threads' times,
// which the next measureContention subtracts from its own. The picture size is passed in millions
// of pixels: 1920 x 1080 gives 2.0736.
void Quil40AnalysisInternal::beginEstimate(std::vector<AnalysisTimeEstimate::Stage> stages, QuilPlatform::Size size) {
    const double load = MachineLoadPerCore();
    threadTimes_ = ReadThreadTimes();
    threadTimesAt_ = SteadySeconds();
    estimate_.begin(std::move(stages), std::max<int64_t>(0, lastFrame_ - startFrame_), SteadySeconds(),
                    size.width * size.height / 1e6, load);
    qCDebug(lcAnalysis, "estimate over %lld frames of %.0fx%.0f, load %.2f per core",
            static_cast<long long>(lastFrame_ - startFrame_), size.width, size.height, load);
}

// Adds up how long this process's threads ran and how long they waited for a processor since the
// last reading, and gives both sums to the estimate. The new reading then becomes the base for the
// next call.
void Quil40AnalysisInternal::measureContention(double now, bool always) {
    // Progress can come with every frame and a reading opens a file per thread, so calls within
    // 0.25 s of the last are dropped. Stage borders pass always, to lose no time between two
    // stages.
    if (!always && now - threadTimesAt_ < kContentionPeriod) return;
    auto times = ReadThreadTimes();
    double ran = 0.0, waited = 0.0;
    // Threads alive at both readings: one ended meanwhile takes its times with it.
    for (const auto& [id, t] : times) {
        const auto before = threadTimes_.find(id);
        if (before == threadTimes_.end()) continue;
        // Clamped at zero because the system can give an ended thread's id to a new one, whose
        // times start lower than those remembered.
        ran += std::max(0.0, t.first - before->second.first);
        waited += std::max(0.0, t.second - before->second.second);
    }
    threadTimes_ = std::move(times);
    threadTimesAt_ = now;
    const int processors = QuilPlatform::UsableCores();
    estimate_.observeThreads(ran, waited, now, processors);
    qCDebug(lcAnalysis, "threads at %.3f: stage %d, ran %.3f s, waited %.3f s; tracking slowed %.2f times, later passes %.2f",
            now, int(estimate_.stage()), ran, waited, estimate_.trackingSlowdown(), estimate_.laterSlowdown());
}

// Moves the estimate to its next stage. The parameter is the moment the stage began, which can lie
// before now when the notice waited in the main queue.
void Quil40AnalysisInternal::enterStage(AnalysisTimeEstimate::Stage stage, double at) {
    // The stage before counts its threads' times up to here.
    measureContention(SteadySeconds(), true);
    estimate_.enter(stage, at);
    publishRemaining(at);
}

// The count is of frames finished in the current stage, starting at 1, not a frame number of the
// clip. Callers stamp the time where the work was done, so that a busy main thread does not
// distort the pace.
void Quil40AnalysisInternal::stageProgress(int64_t done, double at) {
    measureContention(SteadySeconds(), false);
    estimate_.progress(done, at);
    qCDebug(lcAnalysis, "stage progress at %.3f: %lld frames", at, static_cast<long long>(done));
    publishRemaining(at);
}

void Quil40AnalysisInternal::publishRemaining(double at) {
    // A stamp from a delayed notice lies in the past; the remaining time is told for the present,
    // so the later of the two counts.
    const double now = std::max(at, SteadySeconds());
    std::string pass;
    // Builds a text such as "<pass name> (2 of 5)". It stays empty when no estimate runs or the
    // stage has no pass number.
    if (estimate_.running() && estimate_.passNumber() > 0) {
        pass = Localized(AnalysisTimeEstimate::passName(estimate_.stage())) + " (" + std::to_string(estimate_.passNumber()) +
               " " + Localized("of") + " " + std::to_string(estimate_.passCount()) + ")";
    }
    analyzePass_ = pass;
    // Announced at every step, also when the value stays (the floor of a second, a new pass).
    willChangeValueForKey("timeRemain");
    // -1 stands for an unknown remaining time.
    timeRemain_ = estimate_.running() ? estimate_.shown(now) : -1.0;
    didChangeValueForKey("timeRemain");
    qCDebug(lcAnalysis, "remaining at %.3f: stage %d, %.2f s shown, %.2f s forecast", now, int(estimate_.stage()),
            timeRemain_, estimate_.running() ? estimate_.remaining(now) : -1.0);
}

// Counts the time down without any new progress: the watchdog asks for it after each period, and
// the detection whenever its own remaining time changes.
void Quil40AnalysisInternal::refreshRemaining() {
    if (!estimate_.running()) return;
    measureContention(SteadySeconds(), false);
    publishRemaining(SteadySeconds());
}

// Closes the estimate and logs what each stage took. The flag is true only for a run that was
// scanned to its end without a cancel.
void Quil40AnalysisInternal::endEstimate(bool whole) {
    // A run can end before an estimate began, for example when it was cancelled before the first
    // pass.
    if (!estimate_.running()) return;
    // Read before the end, so that the last stage still gets its threads' times.
    measureContention(SteadySeconds(), true);
    qCDebug(lcAnalysis, "estimate ends at %.3f, tracking slowed %.2f times, later passes %.2f", SteadySeconds(),
            estimate_.trackingSlowdown(), estimate_.laterSlowdown());
    estimate_.end(whole, SteadySeconds());
    // Five values in the order of the log line below: three for the rolling-shutter passes, then
    // the motion scan and the stream build.
    const double* took = estimate_.stageSeconds();
    qCInfo(lcAnalysis, "stage seconds: rows tracked %.2f, solved %.2f, corrected %.2f; motion %.2f; stream %.2f", took[0],
           took[1], took[2], took[3], took[4]);
    analyzePass_.clear();
}

// Runs the detection alone over the given range, in the calling thread. It uses neither the run's
// group nor its estimate, and the observed keys still bring its progress here.
bool Quil40AnalysisInternal::doUnShear(int64_t start, int64_t last) {
    if (!unShear_) return false;
    unShear_->setStartFrame(start);
    unShear_->setEndFrame(last);
    return unShear_->doUnShear();
}

// Gives the rolling-shutter object the source's metrics, range and path, then sets the published
// state for the detection. Runs on the main thread before doUnShear, and _completeUnShear undoes
// the preparation.
void Quil40AnalysisInternal::_initUnShear() {
    if (!unShear_ || !reader_) return;
    // Opened just for the metrics read below and closed again before the detection starts.
    reader_->open();
    setValue("unshearprogress", unshearprogress_, 0u);
    const QuilPlatform::Size size = reader_->frameSize();
    int64_t fieldOrder = unShear_->fieldOrder();
    // Translates the reader's scan type to the object's field order: 0 to 0, 1 to 5, 2 to 6. Any
    // other type keeps the order the object already has.
    switch (reader_->scanType()) {
        case 0: fieldOrder = 0; break;
        case 1: fieldOrder = 5; break;
        case 2: fieldOrder = 6; break;
        default: break;
    }
    unShear_->setSourceMetrics(size, fieldOrder, static_cast<float>(reader_->pixelAspectRatio()),
                               static_cast<float>(reader_->frameRate()));
    reader_->close();
    unShear_->setStartFrame(startFrame_);
    unShear_->setEndFrame(lastFrame_);
    const auto asset = reader_->urlAsset();
    unShear_->prepare(asset ? asset->path() : std::string());
    setValue("analyzeState", analyzeState_, Localized("Analyzing CMOS Sensor"));
    setValue("analyzing", analyzing_, true);
    setValue("analyzeFrame", analyzeFrame_, startFrame_);  // the detection starts at the range's start
    using Stage = AnalysisTimeEstimate::Stage;
    // The list already holds the scan's stages, because one estimate covers the whole run:
    // _doAnalyze goes on with it instead of beginning another. RowsCorrect is listed only when a
    // correction is expected.
    if (needCMOSCorrection_)
        beginEstimate({Stage::RowsTrack, Stage::RowsSolve, Stage::RowsCorrect, Stage::Motion, Stage::Stream}, size);
    else
        beginEstimate({Stage::RowsTrack, Stage::RowsSolve, Stage::Motion, Stage::Stream}, size);
    enterStage(Stage::RowsTrack, SteadySeconds());
    if (auto delegate = delegate_.lock()) delegate->startCMOSDetection(this);
}

// Ends the detection's share of the published state, also after a failure or a cancel, so 100 here
// means over and not successful.
void Quil40AnalysisInternal::_completeUnShear() {
    if (!unShear_) return;
    unShear_->unprepare();
    setValue("unshearprogress", unshearprogress_, 100u);
    // Needed before the scan can start: _doAnalyze refuses to run while analyzing_ is true.
    setValue("analyzing", analyzing_, false);
    if (auto delegate = delegate_.lock()) delegate->completeDetectionProgress(this);
}

// Removes the old proxy and sets up the writer for a new one. Each early return leaves
// proxyWriter_ and proxyAdaptor_ empty, and _doUnShear takes that as a failure to write the movie.
void Quil40AnalysisInternal::_prepareUnShearProxy() {
    if (!unShear_ || !reader_ || cancelAnalyze_) return;
    std::error_code ec;
    if (!jelloProxyURL_.empty()) {
        // The delegate is told of an empty path before the file is deleted, so it hears of the
        // change while the old file still exists.
        if (auto delegate = delegate_.lock()) delegate->proxyFileChanged(this, std::string());
        std::filesystem::remove(jelloProxyURL_, ec);
    }
    setJelloProxyURL({});
    proxyWriter_.reset();
    proxyAdaptor_.reset();
    pendingProxyPath_.clear();
    if (!unShear_->needCMOSCorrection()) return;

    const std::string folder = proxyFolder();
    const auto asset = reader_->urlAsset();
    if (folder.empty() || !asset) {
        qCWarning(lcAnalysis, "no proxy folder or no source: no rolling-shutter proxy");
        return;
    }
    // The name is made from the source, the id, the range and the method, so repeating a run leads
    // to the same path and can meet a file from an earlier one.
    const std::string path =
        (std::filesystem::path(folder) / ProxyFileName(asset->path(), strguid_, unShear_->startFrame(),
                                                       unShear_->endFrame(), unShear_->unshearMethodType()))
            .string();
    // symlink_status looks at the entry itself, so a link whose target is gone counts as existing
    // and is removed too. If the removal fails, no writer is made.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !std::filesystem::remove(path, ec)) {
        qCWarning(lcAnalysis, "removeItemAtPath Error: %s", ec.message().c_str());
        return;
    }
    std::string error;
    auto writer = QuilPlatform::MovieWriter::create(path, QuilPlatform::MovieFileType::QuickTime, &error);
    if (!writer) {
        qCWarning(lcAnalysis, "proxy writer not made: %s", error.c_str());
        return;
    }
    reader_->open();
    const QuilPlatform::Size size = reader_->frameSize();
    // A source without a usable time scale gets 600 ticks per second, so the division by the scale
    // stays valid.
    const int32_t timescale = reader_->naturalTimeScale() > 0 ? reader_->naturalTimeScale() : 600;
    const double rate = unShear_->rate() > 0.0f ? double(unShear_->rate()) : reader_->frameRate();
    const double h = reader_->pixelAspectRatioHorizSpacing(), v = reader_->pixelAspectRatioVerticalSpacing();
    QuilPlatform::VideoSettings settings;
    settings.codec = QuilPlatform::VideoCodec::ProRes422;
    settings.width = static_cast<int>(size.width);
    settings.height = static_cast<int>(size.height);
    // One frame's length in ticks, rounded and at least 1: 600 ticks at 25 frames per second give
    // 24, and 24000 at 23.976 give 1001.
    settings.frameDuration =
        QuilPlatform::MediaTime::make(std::max<int64_t>(1, std::llround(double(timescale) / rate)), timescale);
    // The ratio of the two spacings, 4 and 3 giving 1.333. If either is missing the pixels count
    // as square.
    settings.pixelAspectRatio = h > 0.0 && v > 0.0 ? h / v : 1.0;
    // Kept for renderUnShearProxyFile, which must time its frames in the same scale.
    proxyTimescale_ = timescale;
    std::shared_ptr<QuilPlatform::PixelBufferAdaptor> adaptor;
    if (writer->addVideoInput(settings)) {
        adaptor = QuilPlatform::PixelBufferAdaptor::create(writer, settings.width, settings.height,
                                                           QuilPlatform::PixelFormat::BGRA32);
    }
    setValue("analyzeState", analyzeState_, Localized("Correcting CMOS Distortions"));
    setValue("analyzing", analyzing_, true);
    reader_->close();
    if (!adaptor) {
        qCWarning(lcAnalysis, "proxy writer refused %dx%d", settings.width, settings.height);
        return;
    }
    // Done only once the adaptor exists, since the matching unprepareCMOSCorrection is in
    // _completeUnShearProxy, which runs only when a writer was ready.
    unShear_->prepareCMOSCorrection(asset->path());
    // The members are set last, together, so the caller never sees a writer without its adaptor or
    // its path.
    pendingProxyPath_ = path;
    proxyWriter_ = std::move(writer);
    proxyAdaptor_ = std::move(adaptor);
}

// Renders each corrected frame of the range and appends it to the proxy, on the analysis queue. It
// returns true only if the last frame was written and no cancel came; finishing or discarding the
// file is left to _completeUnShearProxy.
bool Quil40AnalysisInternal::renderUnShearProxyFile() {
    signalDeadMan("renderUnShearProxyFile: ");
    if (cancelAnalyze_) return false;
    const auto writer = proxyWriter_;
    const auto adaptor = proxyAdaptor_;
    if (!writer->startWriting()) {
        qCWarning(lcAnalysis, "outError: %s", writer->error().c_str());
        return false;
    }
    int64_t start = 0, end = 0, field = 0;
    float rate = 0.0f;
    // The range and rate are taken in one step on the main thread, where they are also set, so the
    // loop works with one consistent set.
    DispatchQueue::main().sync([&] {
        start = unShear_->startFrame();
        end = unShear_->endFrame();
        field = unShear_->fieldOrder();
        rate = unShear_->rate();
    });
    const int32_t scale = std::max<int32_t>(1, proxyTimescale_);
    writer->startSession(QuilPlatform::MediaTime::make(0, scale));
    const uint32_t format = static_cast<uint32_t>(QuilEngineFormat(QuilPlatform::PixelFormat::BGRA32));

    auto self = shared_from_this();
    const int64_t inFlight = writer->videoFramesInFlight();
    // Queued before the loop queues its first progress notice, so the estimate is in RowsCorrect
    // by the time frames are counted.
    postMain([self, inFlight] {
        self->setValue("unshearprogress", self->unshearprogress_, 0u);
        self->setValue("analyzeFrame", self->analyzeFrame_, int64_t(-1));
        self->estimate_.setFramesInFlight(AnalysisTimeEstimate::Stage::RowsCorrect, inFlight);
        self->enterStage(AnalysisTimeEstimate::Stage::RowsCorrect, SteadySeconds());
        self->setValue("analyzeState", self->analyzeState_, Localized("Correcting CMOS Distortions"));
    });
    // Starts as false, so an empty range counts as not rendered.
    bool result = false;
    for (int64_t frame = start; frame < end; ++frame) {
        if (cancelAnalyze_) break;
        signalDeadMan("renderUnShearProxyFile: ");
        // A buffer source, when set, replaces the adaptor's pool; either way the buffer may come
        // back empty.
        QuilPlatform::PixelBufferRef buffer = proxyBufferSource_ ? proxyBufferSource_(*adaptor->pixelBufferPool(), frame)
                                                                 : adaptor->pixelBufferPool()->createPixelBuffer();
        if (!buffer) {
            // A proxy without this frame would be scanned as if whole: the render fails.
            qCWarning(lcAnalysis, "no pixel buffer for proxy frame %lld", static_cast<long long>(frame));
            passFailure_ = "no memory for frame " + std::to_string(frame) + " of the rolling-shutter correction";
            result = false;
            break;
        }
        // Times count from the start of the range: with a range from 100 on, frame 100 is at time
        // 0.
        const QuilPlatform::MediaTime time = QuilPlatform::MediaTime::make(ProxyFrameTime(frame - start, rate, scale), scale);
        const bool rendered = unShear_->renderFrame(frame, field, format, buffer);
        // A frame that was not rendered is not appended. Keeping the two answers apart lets the
        // message below tell a writing error from a rendering one.
        result = rendered && adaptor->appendPixelBuffer(buffer, time);
        // This loop's hold on the buffer ends here, before the next one is asked for, so that it
        // does not keep two at a time.
        buffer.reset();
        if (!result && !cancelAnalyze_)
            passFailure_ = rendered ? "the rolling-shutter correction could not write frame " + std::to_string(frame) + ": " +
                                          writer->error()
                                    : PassFailure(unShear_->lastFailure(), "the rolling-shutter correction stopped at frame " +
                                                                               std::to_string(frame));
        if (!result || cancelAnalyze_) break;
        const double at = SteadySeconds();
        const int64_t done = frame - start + 1;
        // Counts the frames before this one, so the loop stays under 100: for 100 to 300, frame
        // 299 gives 199 * 100 / 200 = 99. The 100 is sent after the loop, however it ended.
        const auto percent = static_cast<uint32_t>((frame - start) * 100 / (end - start));
        postMain([self, percent, frame, done, at] {
            self->setValue("unshearprogress", self->unshearprogress_, percent);
            self->setValue("analyzeFrame", self->analyzeFrame_, frame);
            self->stageProgress(done, at);
        });
    }
    postMain([self] { self->setValue("unshearprogress", self->unshearprogress_, 100u); });
    // A cancel during the last frame still discards the movie, though all its frames may be
    // written.
    return cancelAnalyze_ ? false : result;
}

// Ends the correction on the main thread. Each of its three ways out calls finish exactly once,
// which balances the enter made in _doUnShear; a path without it would leave the run waiting for
// ever.
void Quil40AnalysisInternal::_completeUnShearProxy(bool rendered) {
    setValue("analyzing", analyzing_, false);
    unShear_->unprepareCMOSCorrection();
    auto writer = std::move(proxyWriter_);
    proxyAdaptor_.reset();
    const std::string path = std::move(pendingProxyPath_);
    // A string that was moved from holds an unspecified value, so it is emptied explicitly.
    pendingProxyPath_.clear();
    auto self = shared_from_this();
    // Runs on the main thread: keeps the proxy or removes it, then leaves the run's group.
    auto finish = [self, writer, path](bool kept) {
        if (kept) {
            qCInfo(lcAnalysis, "finishWritingWithCompletionHandler: keepanduseProxy");
            // Set before the group is left: the scan that the group releases reads jelloProxyURL_
            // to choose between proxy and source.
            self->setJelloProxyURL(path);
            self->unShear_->completeProxy();
        } else {
            std::error_code ec;
            if (!path.empty() && std::filesystem::exists(std::filesystem::symlink_status(path, ec)) &&
                !std::filesystem::remove(path, ec)) {
                qCWarning(lcAnalysis, "removeItemAtPath Error: %s", ec.message().c_str());
            }
            self->setJelloProxyURL({});
        }
        self->leaveUnShearGroup();
    };
    if (!writer) {
        finish(false);
        return;
    }
    if (!rendered || cancelAnalyze_) {
        // The writer is stopped before finish deletes its file.
        writer->cancelWriting();
        finish(false);
        return;
    }
    // Returns at once; the group stays entered until the writer reports back. The cancel is tested
    // again then, because it may arrive while the file is being closed.
    writer->finishWriting(DispatchQueue::main(), [self, writer, finish] {
        finish(writer->status() == QuilPlatform::MovieWriterStatus::Completed && !self->cancelAnalyze_);
    });
}

namespace {

// A local static is created on first use, and only once even when threads race for it, so the
// folder can be set at any point of the program's start.
std::mutex& ProxyFolderMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& ProxyFolderValue() {
    static std::string folder;
    return folder;
}

}  // namespace

// The folder belongs to the process, not to one object: all analyses share it, and the lock lets
// it be set while a run reads it.
void Quil40AnalysisInternal::setProxyFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(ProxyFolderMutex());
    ProxyFolderValue() = folder;
}

// Returns a copy made under the lock. An empty folder means that no proxy can be made.
std::string Quil40AnalysisInternal::proxyFolder() {
    std::lock_guard<std::mutex> lock(ProxyFolderMutex());
    return ProxyFolderValue();
}

// The word is part of the proxy's file name, so proxies of different methods do not overwrite each
// other. An unknown type gives an empty word.
std::string Quil40AnalysisInternal::MethodWord(uint32_t methodType) {
    switch (methodType) {
        case 1: return "ujmPTek_OF";
        case 2: return "ujmPTek_FP";
        case 3: return "ujmPTek_OF_Fast";
        case 4: return "ujmTTek_OF";
        default: return {};
    }
}

// Joins the source's stem with a tail that identifies the run. Only the stem is ever shortened,
// since the tail tells proxies apart.
std::string Quil40AnalysisInternal::ProxyFileName(const std::string& sourcePath, const std::string& uuid, int64_t start,
                                                  int64_t end, uint32_t methodType) {
    // Common file systems limit a name to 255 bytes. A tail of 85 bytes leaves 170 for the stem.
    constexpr size_t kNameMax = 255;
    std::string stem = std::filesystem::path(sourcePath).stem().string();
    std::string lower = uuid;
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast by way of unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string tail =
        lower + "-sf" + std::to_string(start) + "-ef" + std::to_string(end) + "-" + MethodWord(methodType) + ".jelloproxy.mov";
    const size_t room = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
    if (stem.size() > room) {
        // Cut before a UTF-8 continuation byte never: back up to the start of a character.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return stem + tail;
}

// The time of the k-th proxy frame in units of the time scale. It is computed from k each time, so
// rounding errors do not add up over a long clip.
int64_t Quil40AnalysisInternal::ProxyFrameTime(int64_t k, float rate, int32_t timescale) {
    // Written as a negation so that a NaN rate ends here too, like zero and negative ones.
    if (!(rate > 0.0f)) return 0;
    // Whole steps of 100 ns, rounded down; the small addend keeps a quotient that falls just short
    // of an integer from losing a step. Frame 3 at 25 per second is 1200000 steps, or 0.12 s,
    // which is 72 at a scale of 600.
    const auto ticks = static_cast<int64_t>(std::floor(static_cast<double>(k) * 10000000.0 / double(rate) + 0.00001));
    return std::llround(static_cast<double>(ticks) * 1e-7 * static_cast<double>(timescale));
}

// Prepares the scan on the main thread and queues scanLoop. False means that nothing was started
// and the caller must complete the run; true means that completion has happened or will come from
// the scan.
bool Quil40AnalysisInternal::_doAnalyze() {
    if (!reader_ || !deshake_ || cancelAnalyze_ || analyzing_ || !needAnalysis_) return false;
    signalDeadMan("_doAnalyze");
    setValue("pending", pending_, false);
    // The deshaker is bypassed while its data is replaced. A successful completion takes the
    // bypass off again, a failed or cancelled one leaves it on.
    if (!deshake_->bypass()) deshake_->setBypass(true);

    int64_t start = startFrame_;
    int64_t end = lastFrame_;
    // Taken from the source even when a proxy is scanned, since the proxy holds just the run's
    // range.
    const int64_t sourceCount = reader_->frameCount();
    qCInfo(lcAnalysis, "endFrame: %lld frameCount: %lld", static_cast<long long>(end),
           static_cast<long long>(sourceCount));

    std::shared_ptr<QuilAVVideoReader> scanReader = reader_;
    int64_t startOffset = 0;
    if (!jelloProxyURL_.empty()) {
        scanReader = QuilAVVideoReader::createVideoReaderWithURL(jelloProxyURL_);
        if (!scanReader) return false;
    }
    if (scanReader->formatMaps().empty()) setRequiredFormats(scanReader);
    scanReader->open();
    // A proxy's frames are numbered from 0, and startOffset leads back to the clip. For a range of
    // 100 to 300 the scan covers 0 to 200, and its frame 5 is reported as 105.
    if (!jelloProxyURL_.empty()) {
        startOffset = start;
        start = 0;
        end = scanReader->frameCount();
    }
    // ScannableGrey accepts no other format, so without this request the scan would stop at its
    // first frame.
    scanReader->setPixelFormatType(PixelFormat::Grey8);

    const QuilPlatform::Size size = scanReader->frameSize();
    deshake_->setStartFrame(start);
    deshake_->setEndFrame(end);
    deshake_->setFrameRate(scanReader->frameRate());
    deshake_->setMaxFrames(sourceCount);
    deshake_->setReady(false);
    deshake_->setHorizSpacing(scanReader->pixelAspectRatioHorizSpacing());
    deshake_->setVerticalSpacing(scanReader->pixelAspectRatioVerticalSpacing());
    deshake_->setFrameSize({size.width, size.height});
    // The stream of the last run is dropped here; applyAnalyze sets the new one after the scan.
    deshake_->setDataStream({});

    cancelAnalyze_ = false;
    setValue("analyzeCanceled", analyzeCanceled_, false);
    setValue("analyzeState", analyzeState_, Localized("Analyzing Camera Movement"));
    setValue("analyzedProgress", analyzedProgress_, 0u);
    setValue("analyzing", analyzing_, true);

    const int32_t prepared = prepare(end - start);
    if (prepared < 0) {
        scanReader->close();
        completeAnalysis(prepared, std::nullopt, EngineFailure("the engine could not start the analysis", prepared));
        // True although nothing was scanned: the run has just been completed, and false would make
        // startBlock complete it again.
        return true;
    }

    const int64_t scanType = scanReader->scanType();
    deshake_->setField(static_cast<uint64_t>(scanType));
    const int32_t fieldCode = QuilEngineFieldCode(static_cast<uint64_t>(scanType));

    setValue("analyzeFrame", analyzeFrame_, int64_t(-1));
    // After a detection the run's estimate is still going and the scan joins it. Otherwise the run
    // has just these two stages.
    if (!estimate_.running())
        beginEstimate({AnalysisTimeEstimate::Stage::Motion, AnalysisTimeEstimate::Stage::Stream}, size);
    enterStage(AnalysisTimeEstimate::Stage::Motion, SteadySeconds());
    signalDeadMan("_doAnalyze");

    // From here to the completion the scan owns the back end; the main thread leaves it alone.
    scanOwnsBackEnd_ = true;
    auto self = shared_from_this();
    auto deshake = deshake_;
    // A plain pointer, as backEnd_ keeps the ownership. It stays valid through the scan because
    // close() only leaves a request while scanOwnsBackEnd_ is set.
    Analysis40Internal* backEnd = backEnd_.get();
    const float pixelAspect = static_cast<float>(scanReader->pixelAspectRatio());
    const float frameRate = static_cast<float>(scanReader->frameRate());
    // The scan runs with the settings of its start; edits made meanwhile reach the stream
    // when it is built.
    const T_SettingsB settings = settingsSnapshot();
    analysisQueue_.async([self, scanReader, deshake, backEnd, start, end, startOffset, fieldCode, pixelAspect, frameRate,
                          settings] {
        self->scanLoop(scanReader, deshake, backEnd, start, end, startOffset, fieldCode, pixelAspect, frameRate, settings);
    });
    return true;
}

namespace {

// Decoded frames the reader keeps ahead of the scan: enough to carry the scan over its slower
// frames while decoding goes on, within about kReadAheadBytes of decoded 4:2:0 pictures.
constexpr double kReadAheadBytes = 96.0 * 1024 * 1024;
constexpr int kReadAheadMin = 4;
constexpr int kReadAheadMax = 16;

// The budget is 100663296 bytes. A 3840 x 2160 picture takes 12441600, which gives 8 frames; 1920
// x 1080 would give 32 and is held at 16, and 7680 x 4320 would give 2 and is raised to 4. The
// lower bound of one byte avoids a division by zero.
int ReadAheadFrames(QuilPlatform::Size size) {
    const double frameBytes = std::max(1.0, size.width * size.height * 1.5);
    return static_cast<int>(std::clamp(kReadAheadBytes / frameBytes, double(kReadAheadMin), double(kReadAheadMax)));
}

// The engine's pool takes every core for the scan: the decoder gets half of them (at least one
// thread), about its share of the processor time per frame, instead of a thread per core
// competing with the pool (and frame threading's own cost where cores are few).
int ScanDecoderThreads() { return std::max(1, QuilPlatform::UsableCores() / 2); }

// A frame the engine can scan: one packed 8-bit grey plane.
bool ScannableGrey(const QuilPlatform::PixelBufferRef& b) {
    // The engine takes the row length as a 32-bit number and reads a full width from each row, so
    // a row shorter than the width or longer than INT32_MAX is refused.
    return b && !b->isPlanar() && b->pixelFormatType() == PixelFormat::Grey8 && b->baseAddress() != nullptr &&
           b->width() > 0 && b->height() > 0 && b->bytesPerRow() >= size_t(b->width()) &&
           b->bytesPerRow() <= size_t(INT32_MAX);
}


}  // namespace

// Feeds the frames to the engine one by one on the analysis queue, then builds the data stream and
// queues the completion. It ends early on an unreadable frame, an engine error or a cancel, and
// closes the reader and queues the completion in all those cases.
void Quil40AnalysisInternal::scanLoop(std::shared_ptr<QuilAVVideoReader> reader,
                                      std::shared_ptr<Quil40DeshakeObjInternal> deshake, Analysis40Internal* backEnd,
                                      int64_t start, int64_t end, int64_t startOffset, int32_t fieldCode, float pixelAspect,
                                      float frameRate, const T_SettingsB& settings) {
    auto self = shared_from_this();
    int32_t result = 0;
    std::string failure;

    // The reader decodes ahead on its own thread while the engine scans; the frames it hands
    // over are the decoder's luma planes, scanned in place.
    const int clipDecoderThreads = reader->decoderThreads();
    // The reader can be the clip's own and not one made for the proxy, so its two decoding
    // settings are remembered and put back after the scan.
    const int clipReadAhead = reader->readAhead();
    reader->setDecoderThreads(ScanDecoderThreads());
    reader->setReadAhead(ReadAheadFrames(reader->frameSize()));

    // Zeroed first. The values that hold for the whole scan are set once here, and the loop fills
    // in just the picture's size, pitch and address.
    T_ScanImageParam param{};
    param.Field = fieldCode;
    param.Image.PixelAspect = pixelAspect;
    param.Image.Format = QuilEngineFormat(PixelFormat::Grey8);
    param.FrameRate = frameRate;
    param.Settings = settings;
    using SteadyClock = std::chrono::steady_clock;
    // Two separate sums, the wait for the reader and the work of the engine, to show which of them
    // held the scan up.
    SteadyClock::duration reading{}, scanning{};
    // Set before the run started (tests).
    const ScanFrameSource source = scanFrameSource_;
    for (int64_t i = start; i < end; ++i) {
        signalDeadMan("_doAnalyze: getFrame");
        const auto readStart = SteadyClock::now();
        const QuilPlatform::PixelBufferRef frame = source ? source(*reader, i) : reader->getFrameBuffer(i);
        const auto scanStart = SteadyClock::now();
        reading += scanStart - readStart;
        if (!ScannableGrey(frame)) {
            result = kStatusReaderFailed;
            // The reader's own words come first. The fallback names the frame by its number in the
            // clip, not in the proxy.
            failure = reader->lastError();
            if (failure.empty()) failure = "frame " + std::to_string(startOffset + i) + " could not be read";
            break;
        }
        param.Image.Width = frame->width();
        param.Image.Height = frame->height();
        param.Image.Plane[0].Pitch = static_cast<int32_t>(frame->bytesPerRow());
        param.Image.Plane[0].Data = frame->baseAddress();
        // The engine counts from 0 whatever the range. It reads the pixels in place, and frame
        // holds them until this pass of the loop ends.
        result = backEnd->gmp != nullptr ? QuillaneGmpScanImage(backEnd->gmp, static_cast<int32_t>(i - start), &param)
                                         : QUILLANE_E_POINTER;
        scanning += SteadyClock::now() - scanStart;
        signalDeadMan("_doAnalyze: ScanFrame");
        deshake->setMaxFrames(i - start);

        const double at = SteadySeconds();
        currentAnalysFrame_ = i;
        const int64_t frameNo = startOffset + i;
        const int64_t done = i - start + 1;
        // Widened to 64 bits before the multiplication so that long ranges don't overflow. The
        // last of 200 frames gives 99; completeAnalysis sets the 100.
        const auto progress =
            static_cast<uint32_t>(static_cast<uint64_t>(i - start) * 100u / static_cast<uint64_t>(end - start));
        DispatchQueue::main().async([self, progress, frameNo, done, at] {
            self->setValue("analyzedProgress", self->analyzedProgress_, progress);
            self->setValue("analyzeFrame", self->analyzeFrame_, frameNo);
            self->stageProgress(done, at);
        });
        if (result < 0) {
            failure = EngineFailure("the engine stopped the analysis at frame " + std::to_string(frameNo), result);
            break;
        }
        // The result stays that of the last scanned frame; completeAnalysis recognises the cancel
        // by the flag.
        if (cancelAnalyze_) break;
    }
    lastScanReadSeconds_ = std::chrono::duration<double>(reading).count();
    lastScanEngineSeconds_ = std::chrono::duration<double>(scanning).count();
    signalDeadMan("_doAnalyze: ");
    // Closing ends the decoding run and its read-ahead.
    reader->close();
    reader->setDecoderThreads(clipDecoderThreads);
    reader->setReadAhead(clipReadAhead);
    // Taken before the build, so that the stage starts here even if the main thread gets to the
    // notice later.
    const double buildStart = SteadySeconds();
    DispatchQueue::main().async([self, buildStart] { self->enterStage(AnalysisTimeEstimate::Stage::Stream, buildStart); });
    // Runs after a failed or cancelled scan as well. It is still on the analysis queue, and the
    // back end is the scan's until completeAnalysis takes it back.
    std::optional<T_SettingsB> applied = applyAnalyze(*backEnd, deshake);
    signalDeadMan("_doAnalyze: ");
    // Queued behind all of the scan's progress notices, so none of them can change the published
    // values after the run has ended.
    DispatchQueue::main().async([self, result, applied, failure] { self->completeAnalysis(result, applied, failure); });
}

// Builds a new back end for the given number of frames and returns 0 or the status of what failed.
// It is built in a local and stored only when complete, so a failure leaves backEnd_ empty.
int32_t Quil40AnalysisInternal::prepare(int64_t frames) {
    backEnd_.reset();
    auto backEnd = std::make_unique<Analysis40Internal>(static_cast<int32_t>(fieldType_), pixelAspectRatio_);
    const uint64_t version = versionFunction_ ? versionFunction_() : QuillaneVersion();
    // Only the upper 32 bits must match; engines that differ in the lower half are accepted.
    if ((version >> 32) != QUILLANE_VERSION_MAJOR_MINOR) {
        qCWarning(lcAnalysis, "engine version %llx refused", static_cast<unsigned long long>(version));
        return kStatusNotScanned;
    }
    const int32_t created = backEnd->createGmp(frames);
    if (created < 0) {
        qCWarning(lcAnalysis, "QuillaneCreateGmp failed with 0x%08x", static_cast<unsigned>(created));
        return created;
    }
    backEnd->supportVariation = supportVariation_;
    // The engine takes each value together with a level: the source's intrinsics at 0, the
    // target's at 1.
    const int32_t level0 = 0, level1 = 1;
    backEnd->sourceIntrinsic = sourceIntrinsic_;
    QuillaneSetGmpValue(backEnd->gmp, GmpVTyp_CameraIntrinsic, &level0, sizeof level0, &backEnd->sourceIntrinsic,
                        sizeof(T_CameraIntrinsic));
    // Without distortion removal both levels get the same intrinsics, so the target does not
    // differ from the source.
    backEnd->targetIntrinsic = removeCameraDistortion_ ? targetIntrinsic_ : sourceIntrinsic_;
    QuillaneSetGmpValue(backEnd->gmp, GmpVTyp_CameraIntrinsic, &level1, sizeof level1, &backEnd->targetIntrinsic,
                        sizeof(T_CameraIntrinsic));
    backEnd->profileID = profileID_;
    backEnd_ = std::move(backEnd);
    return 0;
}

// Releases nothing: it marks the analysis as complete when there is a back end, which can also be
// so after a cancelled scan.
void Quil40AnalysisInternal::unprepare() {
    if (hasBackEnd()) setValue("analyzeComplete", analyzeComplete_, true);
}

std::optional<T_SettingsB> Quil40AnalysisInternal::applyAnalyze(Analysis40Internal& backEnd,
                                                                 const std::shared_ptr<Quil40DeshakeObjInternal>& deshake) {
    // A fresh copy, not the one the scan began with, so edits made during the scan are in the
    // stream.
    T_SettingsB settings = settingsSnapshot();
    const int32_t built = backEnd.CreateAnalysisDataStream(&settings);
    if (built < 0) qCWarning(lcAnalysis, "data stream not built: 0x%08x", static_cast<unsigned>(built));
    if (deshake) deshake->setDataStream(backEnd.stream);
    // Without a value completeAnalysis keeps the current settings.
    if (built < 0) return std::nullopt;
    return settings;
}

// The one end of every run, on the main thread. It takes the back end back, closes the estimate,
// publishes the outcome and then stops the watchdog; callers must see to it that it runs once per
// run.
void Quil40AnalysisInternal::completeAnalysis(int32_t status, std::optional<T_SettingsB> applied, const std::string& failure) {
    signalDeadMan("completeAnalysis");
    lastRunStatus_ = status;
    scanOwnsBackEnd_ = false;
    endEstimate(status >= 0 && !cancelAnalyze_);
    // A close() during the scan could not free the back end; now it can go.
    if (closeRequested_) {
        backEnd_.reset();
    } else if (backEnd_) {
        // Optics chosen while the scan ran reach the back end now; the check below compares
        // them with the stream.
        sendOpticsToBackEnd();
    }
    // The settings the stream was built with become the current ones, before
    // initializeFromSettings and updateOnChange work with them.
    if (applied) editSettings([&](T_SettingsB& s) { s = *applied; });
    if (status >= 0 && !cancelAnalyze_) {
        setValue("analyzedProgress", analyzedProgress_, 100u);
        setValue("analyzing", analyzing_, false);
        setNeedAnalysis(false);
        if (deshake_) deshake_->setBypass(false);
        notifyProxyChanged();
        signalDeadMan("completeAnalysis");
        initializeFromSettings();
        updateOnChange();
    } else {
        if (deshake_) deshake_->setBypass(true);
        setValue("analyzedProgress", analyzedProgress_, 100u);
        setValue("analyzing", analyzing_, false);
        // A run the reader or the engine ended failed; one that was stopped, or that never
        // reached the scan, was cancelled.
        const bool failed = status < 0 && !cancelAnalyze_ && status != kStatusNotScanned;
        // Cleared only after the line above has used it to tell a failure from a cancel.
        cancelAnalyze_ = false;
        if (failed) {
            // The text is set before the flag, so whoever reacts to analyzeFailed already finds
            // the reason.
            setValue("analyzeError", analyzeError_, failure.empty() ? EngineFailure("the analysis failed", status) : failure);
            setValue("analyzeFailed", analyzeFailed_, true);
        } else {
            setValue("analyzeCanceled", analyzeCanceled_, true);
        }
        setNeedAnalysis(true);
        notifyProxyChanged();
        signalDeadMan("completeAnalysis");
        if (status < 0) qCInfo(lcAnalysis, "analysis ended with 0x%08x", static_cast<unsigned>(status));
    }
    unprepare();
    stopDeadMan();
    // Last, so that a new run asked for by something notified above is still refused until this
    // one is wholly over.
    runInFlight_ = false;
}

// Only asks for the stop and returns at once. The loops look at the flag between frames, and the
// run still ends through completeAnalysis.
void Quil40AnalysisInternal::cancelAnalysis() {
    unShear_->cancelUnShear();
    cancelAnalyze_ = true;
}

// Takes the given object only when there is none yet; one already in place stays.
bool Quil40AnalysisInternal::updateDeshaker(const std::shared_ptr<Quil40DeshakeObjInternal>& deshake) {
    if (!deshake_) deshake_ = deshake;
    return true;
}

void Quil40AnalysisInternal::setStartFrame(int64_t frame) {
    // Setting the same frame again must not call for a new analysis.
    if (frame == startFrame_) return;
    startFrame_ = frame;
    setNeedAnalysis(true);
    unShear_->setStartFrame(frame);
}

void Quil40AnalysisInternal::setLastFrame(int64_t frame) {
    if (frame == lastFrame_) return;
    lastFrame_ = frame;
    setNeedAnalysis(true);
    unShear_->setEndFrame(frame);
}

void Quil40AnalysisInternal::setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& reader) {
    if (reader) MapRequiredFormats(*reader, false);
}

void Quil40AnalysisInternal::resetNeedCMOSCorrection() { unShear_->resetNeedCMOSCorrection(); }

void Quil40AnalysisInternal::close() {
    // Until the completion has run, the engine may be reading and writing the back end on the
    // other thread.
    if (scanOwnsBackEnd_) {
        // The scan still uses the back end: it goes when the run completes.
        closeRequested_ = true;
        cancelAnalysis();
    } else {
        backEnd_.reset();
    }
    unShear_->close();
}

// Gives an empty stream while a scan is under way, since the analysis queue may be building the
// stream at that moment.
QuilDataStream Quil40AnalysisInternal::currentDataStream() const {
    return backEnd_ && !scanOwnsBackEnd_ ? backEnd_->stream : QuilDataStream{};
}

bool Quil40AnalysisInternal::hasBackEnd() const { return backEnd_ != nullptr; }

// ---- watchdog ------------------------------------------------------------------------------------

void Quil40AnalysisInternal::startDeadMan() {
    // The waiter below shares ownership of this state, so it can still use it after the analysis
    // object is gone.
    std::shared_ptr<DeadMan> deadMan = deadMan_;
    deadMan->active = true;
    // A waiter left over from an earlier run sees that the number has changed and ends, even
    // though active is true again.
    const uint64_t generation = ++deadMan->generation;
    const std::chrono::milliseconds period = watchdogPeriod_;
    // Weak, so the watchdog does not prolong the life of the object it watches.
    std::weak_ptr<Quil40AnalysisInternal> weak = weak_from_this();
    DispatchQueue::global(QuilPlatform::QueuePriority::High).async([deadMan, generation, period, periodEnd = watchdogPeriodEnd_,
                                                                    weak] {
        int64_t counter = kDeadManStart;
        auto live = [&] { return deadMan->active.load() && deadMan->generation.load() == generation; };
        while (live()) {
            // When this function is set it takes the place of the timed wait, and its return ends
            // the period.
            if (periodEnd) periodEnd();
            bool signalled = false;
            {
                std::unique_lock<std::mutex> lock(deadMan->mutex);
                // A signal only marks the period; the waiter looks at it when the period ends,
                // so a scan that signals every frame wakes no thread. Only a stop wakes it early.
                if (!periodEnd)
                    deadMan->wake.wait_until(lock, std::chrono::steady_clock::now() + period, [&] { return !live(); });
                // Reads and clears in one step, so a signal that arrives in between is not lost
                // but counts for the next period.
                signalled = deadMan->signal.exchange(false);
            }
            if (!live()) break;
            // The remaining time goes down between progress notices too (the stream build
            // sends none).
            DispatchQueue::main().async([weak] {
                if (auto self = weak.lock()) self->refreshRemaining();
            });
            if (signalled) {
                counter = kDeadManStart;
                continue;
            }
            // Warns from the 1200th silent period in a row and again after each further one. It
            // only logs and stops nothing; a single signal starts the count anew.
            counter -= kDeadManStep;
            if (counter <= 0) qCWarning(lcAnalysis, "WE ARE DEAD amd HUNG!!");
        }
        qCInfo(lcAnalysis, "DEADMAN done ");
    });
}

// Cheap enough for every frame: it sets one flag and wakes nobody. The text passed by the callers
// is not used.
void Quil40AnalysisInternal::signalDeadMan(const char*) {
    if (deadMan_->active) deadMan_->signal = true;
}

void Quil40AnalysisInternal::stopDeadMan() {
    if (!deadMan_->active) return;
    // Taking the waiter's mutex keeps the change from falling between its test and its sleep,
    // where the wake-up would be missed and it would sleep out the period.
    std::lock_guard<std::mutex> lock(deadMan_->mutex);
    deadMan_->active = false;
    deadMan_->signal = true;
    deadMan_->wake.notify_all();
}

// ---- rolling-shutter coupling ---------------------------------------------------------------------

void Quil40AnalysisInternal::observeUnShearObject() {
    // Registering twice would deliver each change twice, while the removal takes each key off
    // once.
    if (observingUnShear_) return;
    for (const char* key : kUnShearKeys) {
        unShear_->addObserver(this, key, QuilPlatform::ObserveNew, kUnShearBindingContext);
    }
    observingUnShear_ = true;
}

void Quil40AnalysisInternal::unobserveUnShearObject() {
    if (!observingUnShear_) return;
    for (const char* key : kUnShearKeys) unShear_->removeObserver(this, key, kUnShearBindingContext);
    observingUnShear_ = false;
}

void Quil40AnalysisInternal::notifyProxyChanged() {
    if (auto delegate = delegate_.lock()) delegate->proxyFileChanged(this, jelloProxyURL_);
}

// Follows the object's correction flag and drops the proxy where it no longer fits. Switching the
// correction on discards it, because a new one has to be rendered.
void Quil40AnalysisInternal::OnCMOSCorrectionChange() {
    const bool u = unShear_->needCMOSCorrection();
    if (u == needCMOSCorrection_) {
        // The flag is unchanged, but with the correction off and method type 0 no proxy applies,
        // so one from an earlier method is dropped and a new analysis is called for.
        if (!u && unShear_->unshearMethodType() == 0) {
            setJelloProxyURL({});
            notifyProxyChanged();
            setNeedAnalysis(true);
        }
        return;
    }
    setNeedCMOSCorrection(u);
    if (u) {
        setJelloProxyURL({});
        notifyProxyChanged();
        setNeedAnalysis(true);
    }
}

// Brings the rolling-shutter object's changes into this object's own values. During a detection
// the analysis queue is held by doUnShear, so the detection's progress reaches the estimate
// through here.
void Quil40AnalysisInternal::observeValueForKey(const std::string& key, QuilPlatform::Observable*,
                                                const QuilPlatform::ObservedChange&, const void* context) {
    if (context != kUnShearBindingContext) return;
    if (key == "unshearprogress") {
        setValue("unshearprogress", unshearprogress_, unShear_->unshearprogress());
        if (auto delegate = delegate_.lock()) delegate->CMOSDetectionProgress(this);
    } else if (key == "unsheartracked") {
        // The frames the engine has tracked: what the detection has done, in order.
        const int64_t tracked = unShear_->unsheartracked();
        if (tracked <= 0) return;
        // The count becomes the last frame reached: 5 tracked from frame 100 on means frame 104.
        reachFrame(unShear_->startFrame() + tracked - 1);
        // A notice that comes after the stage has moved on must not count as progress of the next
        // one.
        if (estimate_.running() && estimate_.stage() == AnalysisTimeEstimate::Stage::RowsTrack) {
            // A negative stamp means that the engine gave no time, and then the present is used.
            const double at = unShear_->unshearframeAt();
            stageProgress(tracked, at >= 0.0 ? at : SteadySeconds());
        }
    } else if (key == "unshearframe") {
        // An engine that does not tell its tracked frames: the frames handed to it stand in.
        // The time is the engine's: notices queued behind a busy main thread arrive together.
        if (unShear_->unsheartracked() >= 0) return;
        const int64_t frame = unShear_->unshearframe();
        if (frame < 0) return;
        reachFrame(frame);
        if (estimate_.running() && estimate_.stage() == AnalysisTimeEstimate::Stage::RowsTrack) {
            const double at = unShear_->unshearframeAt();
            // Turns a frame number into a count: frame 104 of a range from 100 on is the fifth.
            stageProgress(frame - unShear_->startFrame() + 1, at >= 0.0 ? at : SteadySeconds());
        }
    } else if (key == "cmosTimeRemain") {
        // Keeps the watchdog quiet through a long detection, during which _doUnShear waits in one
        // call and sends no signal.
        signalDeadMan("cmosTimeRemain: ");
        setValue("analyzeState", analyzeState_, Localized("Analyzing CMOS Sensor"));
        // Within a run the run's estimate counts; a detection alone tells its own once its
        // first tenth gives a pace.
        if (estimate_.running())
            refreshRemaining();
        else
            setValue("timeRemain", timeRemain_, unShear_->unshearprogress() >= 10 ? unShear_->cmosTimeRemain() : -1.0);
    } else if (key == "needCMOSDetection") {
        setNeedCMOSDetection(unShear_->needCMOSDetection());
    } else if (key == "needCMOSCorrection") {
        OnCMOSCorrectionChange();
    }
}
