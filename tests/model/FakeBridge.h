// Stand-ins for a clip's analysis and deshake objects: they record what the model asks and
// finish runs when the test says so, posting the completion to the main queue as the engine
// bridge does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "model/QuilBridgeInterfaces.h"
#include "platform/Dispatch.h"

namespace ModelTest {

// Keeps the deshaker's flags as plain fields and announces each set through the observation calls.
// close only notes that it was called.
class FakeDeshaker : public QuilModel::IQuilDeshakeObj {
public:
    bool ready() const override { return ready_; }
    void setReady(bool v) override { set("ready", ready_, v); }
    bool bypass() const override { return bypass_; }
    void setBypass(bool v) override { set("bypass", bypass_, v); }
    int64_t displayMode() const override { return displayMode_; }
    void setDisplayMode(int64_t v) override { set("displayMode", displayMode_, v); }
    void close() override { closed = true; }
    bool closed = false;

private:
    // Sends the two notices around the write even when the value stays the same, so observers can
    // be told of a set that changed nothing.
    template <typename T>
    void set(const char* key, T& field, T value) {
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }
    bool ready_ = false;
    // Bypass starts on, which matches a clip that has not been analysed yet.
    bool bypass_ = true;
    int64_t displayMode_ = 0;
};

// Driven from both sides: the clip calls the interface methods, whose arguments are recorded in
// the public fields, and the test calls finish, fail or progress to play the engine's part. It
// must be owned by a shared_ptr, because finish and fail use shared_from_this to keep it alive
// until the main queue has run them.
class FakeAnalysis : public QuilModel::IQuilAnalysis, public std::enable_shared_from_this<FakeAnalysis> {
public:
    ~FakeAnalysis() override { ++destroyed(); }
    // A static inside the function needs no separate definition for this header, and being atomic
    // it counts correctly whichever thread drops the last reference.
    static std::atomic<int>& destroyed() {
        static std::atomic<int> count{0};
        return count;
    }

    void setDelegate(std::weak_ptr<QuilModel::IQuilAnalysisDelegate> d) override { delegate = std::move(d); }
    bool needAnalysis() const override { return needAnalysis_; }
    bool needCMOSDetection() const override { return false; }
    bool needCMOSCorrection() const override { return false; }
    void setNeedAnalysis(bool v) override { set("needAnalysis", needAnalysis_, v); }
    // A different frame raises the need for analysis, but without a notice, unlike
    // setNeedAnalysis. The call is recorded even when the frame is the same, which lets a test see
    // whether the clip passed it on.
    void setStartFrame(int64_t f) override {
        if (f != startFrame) needAnalysis_ = true;
        startFrame = f;
        startCalls.push_back(f);
    }
    // Works as setStartFrame does. The value is an exclusive end: 75 for a movie of 75 frames.
    void setLastFrame(int64_t f) override {
        if (f != lastFrame) needAnalysis_ = true;
        lastFrame = f;
        lastCalls.push_back(f);
    }
    void setRequiredFormats(const std::shared_ptr<QuilAVVideoReader>& r) override { formatsReader = r; }

    bool analyze(const std::shared_ptr<QuilAVVideoReader>& r, const std::shared_ptr<QuilModel::IQuilDeshakeObj>& d, int64_t first,
                 int64_t end) override {
        // A refused run leaves no trace in runs, reader or deshaker.
        if (refuseRuns) return false;
        runs.push_back({first, end});
        // Strong references, released by finish or fail once the run is over.
        reader = r;
        deshaker = d;
        set("analyzing", analyzing_, true);
        return true;
    }
    // The run stays open until the test calls finish or fail, which allows checks between the
    // cancel and the end.
    void cancelAnalysis() override { ++cancels; }

    // Ends the running run on the main queue; `reportCanceled` is what the analysis reports.
    void finish(bool success, bool reportCanceled = true) {
        auto self = shared_from_this();
        QuilPlatform::DispatchQueue::main().async([self, success, reportCanceled] {
            self->set("analyzedProgress", self->progress_, 100u);
            // analyzing drops before the outcome is announced, so an observer of the outcome
            // already sees the run as over. On success needAnalysis is also cleared before
            // analyzeComplete is announced.
            self->set("analyzing", self->analyzing_, false);
            if (success) {
                self->set("needAnalysis", self->needAnalysis_, false);
                self->set("analyzeComplete", self->complete_, true);
            } else {
                // Announced even when the value is false, which is how a test reports an end that
                // was not a cancel.
                self->set("analyzeCanceled", self->canceled_, reportCanceled);
                self->set("needAnalysis", self->needAnalysis_, true);
            }
            // Released after the notices, so observers still find the reader and deshaker in
            // place.
            self->reader.reset();
            self->deshaker.reset();
        });
    }
    // Ends the running run as failed by the reader or the engine, with its cause.
    void fail(const std::string& error) {
        // Unlike finish, this leaves analyzedProgress and needAnalysis as they were.
        auto self = shared_from_this();
        QuilPlatform::DispatchQueue::main().async([self, error] {
            self->set("analyzing", self->analyzing_, false);
            // Stored before the notice so that an observer of analyzeFailed can read the cause.
            self->error_ = error;
            self->set("analyzeFailed", self->failed_, true);
            self->reader.reset();
            self->deshaker.reset();
        });
    }
    void progress(uint32_t percent, int64_t frame) {
        set("analyzedProgress", progress_, percent);
        set("analyzeFrame", frame_, frame);
    }
    // Counts up, so the observed value differs from one call to the next.
    void changeSettings() { set("settingsChange", settings_, settings_ + 1); }
    // The estimate of the time left (negative: none yet).
    void setTimeRemain(double seconds) { set("timeRemain", remain_, seconds); }
    // The same with the pass the run is in, set before the notice as the bridge does.
    void setTimeRemain(double seconds, const std::string& pass) {
        pass_ = pass;
        set("timeRemain", remain_, seconds);
    }

    bool analyzing() const override { return analyzing_; }
    uint32_t analyzedProgress() const override { return progress_; }
    uint32_t unshearprogress() const override { return 0; }
    int64_t analyzeFrame() const override { return frame_; }
    double timeRemain() const override { return remain_; }
    std::string analyzePass() const override { return pass_; }
    bool analyzeComplete() const override { return complete_; }
    bool analyzeCanceled() const override { return canceled_; }
    bool analyzeFailed() const override { return failed_; }
    std::string analyzeError() const override { return error_; }
    bool updateDeshaker(const std::shared_ptr<QuilModel::IQuilDeshakeObj>&) override {
        ++deshakerUpdates;
        return true;
    }
    void copySettings(const QuilModel::IQuilAnalysis* other) override { copiedFrom = other; }
    std::string cameraOptics() const override { return optics_; }
    void setCameraOptics(const std::string& o) override { set("cameraOptics", optics_, o); }
    void close() override { closed = true; }

    std::weak_ptr<QuilModel::IQuilAnalysisDelegate> delegate;
    // The tests set no frame to -99, so a 0 found here must have come from the clip.
    int64_t startFrame = -99, lastFrame = -99;
    std::vector<int64_t> startCalls, lastCalls;
    std::vector<std::pair<int64_t, int64_t>> runs;
    std::shared_ptr<QuilAVVideoReader> reader, formatsReader;
    std::shared_ptr<QuilModel::IQuilDeshakeObj> deshaker;
    int cancels = 0;
    int deshakerUpdates = 0;
    // Serves to compare addresses; it does not keep the other analysis alive.
    const QuilModel::IQuilAnalysis* copiedFrom = nullptr;
    bool closed = false;
    // Runs are refused (the analysis cannot start).
    bool refuseRuns = false;

private:
    template <typename T>
    void set(const char* key, T& field, T value) {
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }
    double remain_ = -1;
    std::string pass_;
    bool needAnalysis_ = true;
    bool analyzing_ = false;
    uint32_t progress_ = 0;
    int64_t frame_ = -1;
    // complete_ and failed_ never go back to false here; a later run with the same outcome still
    // sends a fresh notice.
    bool complete_ = false;
    bool canceled_ = false;
    bool failed_ = false;
    std::string error_;
    int settings_ = 0;
    std::string optics_ = "No camera selected";
};

// Installs the stand-ins as the bridge factory for the life of the object (then the factory
// before it again) and keeps the analyses it made reachable.
class FakeBridge {
public:
    // The current factory is saved in the initialiser, before the body replaces it, so nested
    // objects restore in the right order.
    FakeBridge() : previous_(QuilModel::BridgeFactory()) {
        // The first function captures this, so it must not be called after the object is gone; the
        // destructor takes it out of use.
        QuilModel::SetBridgeFactory({[this] {
                                         auto a = std::make_shared<FakeAnalysis>();
                                         analyses.push_back(a);
                                         return a;
                                     },
                                     [] { return std::make_shared<FakeDeshaker>(); }});
    }
    ~FakeBridge() { QuilModel::SetBridgeFactory(previous_); }
    // Weak, so that the list does not keep an analysis alive and tests can watch it being
    // destroyed.
    std::vector<std::weak_ptr<FakeAnalysis>> analyses;

private:
    QuilModel::QuilBridgeFactory previous_;
};

}  // namespace ModelTest
