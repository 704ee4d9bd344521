// The rolling-shutter object over an engine stand-in: its flags, the engine object's life,
// detection with progress and cancel, and the reader pool that serves the engine's frame
// requests (per-thread slots, parallel or one at a time, formats, delivered sizes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "UnShearTestSupport.h"
#include "TestMovies.h"
#include "bridge/Quil40UnShear.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace std::chrono_literals;
using UnShearTest::FakeEngine;
using Notices = UnShearTest::KeyRecorder;
using UnShearTest::PushTarget;

namespace {

constexpr int32_t kStopped = int32_t(0x80000007);

class UnShearObject : public ::testing::Test {
protected:
    void SetUp() override {
        QuilPlatform::BindMainQueueToCurrentThread();
        engine = &FakeEngine::Install();
        pan.frames = 30;
        movie = UnShearTest::PanMovie(pan, "unshear_pan320.mp4");
        ASSERT_FALSE(movie.empty());
        unshear = Quil40UnShear::createQuilUnShear(&FakeEngine::Table());
        unshear->setSourceMetrics({double(pan.width), double(pan.height)}, 0, 1.0f, 29.97003f);
    }
    void TearDown() override {
        unshear->close();
        unshear.reset();
        QuilPlatform::MainQueuePump();
        FakeEngine::Uninstall();
    }
    // Method 2 over [first, end), prepared on the movie.
    void Prepare(int64_t first, int64_t end) {
        unshear->setUnshearMethodType(2);
        unshear->setStartFrame(first);
        unshear->setEndFrame(end);
        unshear->prepare(movie);
    }
    // One frame request from the calling thread, as the engine makes it.
    int32_t Request(int64_t frame, uint32_t format, int32_t width, int32_t height, PushTarget* target) {
        T_Unshear* handle = engine->onlyHandle();
        T_UnshearFrameArguments args{};
        args.Width = width;
        args.Height = height;
        args.Format = format;
        args.FrameNumber = frame;
        target->args = &args;
        return Quil40UnShear::FrameCallback(handle, &args, &UnShearTest::FakePush, target);
    }

    UnShearTest::Pan pan;
    std::string movie;
    FakeEngine* engine = nullptr;
    std::shared_ptr<Quil40UnShear> unshear;
};

}  // namespace

// Method, start and end changes against both flags; method 2 to 0 clears all four.
TEST_F(UnShearObject, FlagRules) {
    struct Step {
        const char* what;
        std::function<void(Quil40UnShear&)> apply;
        bool detection, correction;
    };
    const std::vector<Step> steps = {
        {"method 2", [](Quil40UnShear& u) { u.setUnshearMethodType(2); }, true, true},
        {"proxy made", [](Quil40UnShear& u) { u.completeProxy(); }, true, false},
        {"same start", [](Quil40UnShear& u) { u.setStartFrame(0); }, true, false},
        {"new end", [](Quil40UnShear& u) { u.setEndFrame(300); }, true, true},
        {"proxy made", [](Quil40UnShear& u) { u.completeProxy(); }, true, false},
        {"same end", [](Quil40UnShear& u) { u.setEndFrame(300); }, true, false},
        {"new start", [](Quil40UnShear& u) { u.setStartFrame(12); }, true, true},
        {"proxy made", [](Quil40UnShear& u) { u.completeProxy(); }, true, false},
        {"proxy invalidated", [](Quil40UnShear& u) { u.resetNeedCMOSCorrection(); }, true, true},
        {"same method", [](Quil40UnShear& u) { u.completeProxy(); u.setUnshearMethodType(2); }, true, false},
        {"method 0", [](Quil40UnShear& u) { u.setUnshearMethodType(0); }, false, false},
        {"range with method 0", [](Quil40UnShear& u) { u.setStartFrame(20); }, false, false},
        {"method 1", [](Quil40UnShear& u) { u.setUnshearMethodType(1); }, true, true},
    };
    Notices notices(*unshear, {"needCMOSDetection", "needCMOSCorrection"});
    for (const Step& step : steps) {
        step.apply(*unshear);
        EXPECT_EQ(unshear->needCMOSDetection(), step.detection) << step.what;
        EXPECT_EQ(unshear->needCMOSCorrection(), step.correction) << step.what;
        const Quil40UnShearBackEnd r = unshear->backEnd();
        EXPECT_EQ(r.needDetection, step.detection) << step.what;
        EXPECT_EQ(r.needCorrection, step.correction) << step.what;
        if (std::string(step.what) == "method 0") {
            EXPECT_FALSE(r.autoShutterSpeed);
            EXPECT_FALSE(r.detect);
            EXPECT_EQ(r.methodType, 0);
        }
    }
    EXPECT_FALSE(notices.offMain);
    EXPECT_EQ(engine->calls, 0) << "flags alone make no engine call";
}

// The engine object is made once for the same size, field code, aspect and rate, anew for a
// change, and not at all for metrics the engine cannot take.
TEST_F(UnShearObject, EngineObjectPerSourceMetrics) {
    struct Case {
        const char* what;
        QuilPlatform::Size size;
        int64_t field;
        float par, rate;
        uint64_t version;
        int creates, deletes;
        bool object;
    };
    const float nan = std::nanf("");
    const QuilPlatform::Size s{320, 240};
    const std::vector<Case> cases = {
        {"first", s, 0, 1.0f, 29.97003f, 0x0004000A00650001ull, 1, 0, true},
        {"same five values", s, 0, 1.0f, 29.97003f, 0x0004000A00650001ull, 1, 0, true},
        {"other rate", s, 0, 1.0f, 25.0f, 0x0004000A00650001ull, 2, 1, true},
        {"interlaced", s, 5, 1.0f, 25.0f, 0x0004000A00650001ull, 3, 2, true},
        {"other aspect", s, 5, 0.9f, 25.0f, 0x0004000A00650001ull, 4, 3, true},
        {"field code 3", s, 3, 0.9f, 25.0f, 0x0004000A00650001ull, 4, 3, true},
        {"field code 7", s, 7, 0.9f, 25.0f, 0x0004000A00650001ull, 4, 3, true},
        {"zero width", {0, 240}, 0, 1.0f, 25.0f, 0x0004000A00650001ull, 4, 3, true},
        {"NaN rate", s, 0, 1.0f, nan, 0x0004000A00650001ull, 4, 3, true},
        {"zero aspect", s, 0, 0.0f, 25.0f, 0x0004000A00650001ull, 4, 3, true},
        {"engine 4.11", s, 0, 1.0f, 25.0f, 0x0004000B00000000ull, 4, 3, true},
    };
    for (const Case& c : cases) {
        engine->version = c.version;
        unshear->setSourceMetrics(c.size, c.field, c.par, c.rate);
        unshear->prepare(movie);
        EXPECT_EQ(engine->creates, c.creates) << c.what;
        EXPECT_EQ(engine->deletes, c.deletes) << c.what;
        EXPECT_EQ(unshear->hasEngineObject(), c.object) << c.what;
        EXPECT_EQ(unshear->unshearframe(), -1) << c.what;
    }
    // Each new object gets the record as user data and the frame callback, once.
    T_Unshear* handle = engine->onlyHandle();
    ASSERT_NE(handle, nullptr);
    const auto& sets = engine->object(handle).sets;
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].type, UJVTyp_UserData);
    EXPECT_EQ(sets[1].type, UJVTyp_FrameCallback);
    EXPECT_EQ(engine->object(handle).callback, &Quil40UnShear::FrameCallback);

    // A refused creation leaves no object: detection answers NO.
    unshear->close();
    auto other = Quil40UnShear::createQuilUnShear(&FakeEngine::Table());
    engine->createStatus = int32_t(0x80070005);
    other->setSourceMetrics(s, 0, 1.0f, 25.0f);
    other->setUnshearMethodType(2);
    other->prepare(movie);
    EXPECT_FALSE(other->hasEngineObject());
    EXPECT_FALSE(other->doUnShear());
    other->close();
}

// Detection sets the range, method, automatic speed and last speed in that order, estimates
// while the engine asks for it, and the next estimate starts from the speed measured last.
TEST_F(UnShearObject, DetectionAndTheNextEstimate) {
    Prepare(0, 10);
    Notices notices(*unshear, {"unshearprogress", "cmosTimeRemain", "unshearframe"});
    ASSERT_TRUE(unshear->doUnShear());
    EXPECT_EQ(engine->estimates, 1);
    T_Unshear* handle = engine->onlyHandle();
    std::vector<int32_t> types;
    for (const auto& call : engine->object(handle).sets) types.push_back(call.type);
    const std::vector<int32_t> expected = {UJVTyp_UserData,   UJVTyp_FrameCallback,    UJVTyp_FrameNumberRange,
                                           UJVTyp_Method,     UJVTyp_AutoShutterSpeed, UJVTyp_ShutterSpeed};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(engine->object(handle).first, 0);
    EXPECT_EQ(engine->object(handle).end, 10);
    EXPECT_EQ(engine->object(handle).method, 2);
    EXPECT_FLOAT_EQ(unshear->shutterSpeed(), engine->measuredSpeed);
    EXPECT_FALSE(unshear->needCMOSDetection());
    EXPECT_TRUE(unshear->needCMOSCorrection());
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return unshear->unshearframe() == 9; }, kHangGuard));

    // A new range on the same source: the object stays, detection runs again from the speed
    // measured before.
    unshear->unprepare();
    unshear->setEndFrame(20);
    EXPECT_TRUE(unshear->needCMOSDetection());
    unshear->prepare(movie);
    engine->object(handle).estimated = false;
    ASSERT_TRUE(unshear->doUnShear());
    EXPECT_EQ(engine->creates, 1);
    ASSERT_EQ(engine->speedsAtEstimate.size(), 2u);
    EXPECT_FLOAT_EQ(engine->speedsAtEstimate[0], 1.0f);
    EXPECT_FLOAT_EQ(engine->speedsAtEstimate[1], engine->measuredSpeed);
    EXPECT_FALSE(notices.offMain);

    // Nothing to estimate any more: detection succeeds without an estimate.
    ASSERT_TRUE(unshear->doUnShear());
    EXPECT_EQ(engine->estimates, 2);
}

// Progress: the percent never goes down (reports arrive out of order), remaining time follows
// the reports, the first report counts the whole elapsed time per frame.
TEST_F(UnShearObject, ProgressNeverDecreases) {
    Prepare(10, 30);
    engine->reportOrder = [](int64_t first, int64_t) {
        return std::vector<int64_t>{first, first + 6, first + 3, first + 10, first + 8, first + 19};
    };
    engine->estimateHook = [](int64_t) { std::this_thread::sleep_for(20ms); };
    Notices notices(*unshear, {"unshearprogress", "cmosTimeRemain", "unshearframe"});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(unshear->doUnShear());
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return unshear->unshearframe() == 29; }, kHangGuard));
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<uint32_t> percents;
    for (const QVariant& v : notices.values["unshearprogress"]) percents.push_back(v.toUInt());
    EXPECT_EQ(percents, (std::vector<uint32_t>{30, 50, 95}));
    // The first report has no elapsed time yet; later ones spread the elapsed time over the
    // frames done: at least 20 ms per report, and never more than the whole run took, however
    // slow the machine.
    const auto& remain = notices.values["cmosTimeRemain"];
    ASSERT_GE(remain.size(), 4u);
    for (const QVariant& v : remain) {
        EXPECT_GT(v.toDouble(), 0.0);
        EXPECT_LT(v.toDouble(), run) << "seconds, within the run's " << run << " s";
    }
    EXPECT_LT(remain.back().toDouble(), remain.front().toDouble());
    EXPECT_FALSE(notices.offMain);
    unshear->unprepare();
    EXPECT_EQ(unshear->unshearprogress(), 0u);
}

// Frame notices reach the main thread together when it was busy (here: all after the
// estimate); each carries the time the engine reported its frame, which the remaining-time
// estimate measures the pace by.
TEST_F(UnShearObject, EachFrameNoticeCarriesWhenTheEngineReportedIt) {
    Prepare(0, 10);
    engine->estimateHook = [](int64_t) { std::this_thread::sleep_for(30ms); };
    Notices notices(*unshear, {"unshearframe"});
    std::vector<double> reported, delivered;
    std::vector<int> turns;  // the main queue's turn that delivered each notice
    int turn = 0;
    notices.hook = [&](const std::string&) {
        reported.push_back(unshear->unshearframeAt());
        delivered.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        turns.push_back(turn);
    };
    ASSERT_TRUE(unshear->doUnShear());
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return ++turn, unshear->unshearframe() == 9; }, kHangGuard));
    ASSERT_EQ(reported.size(), 10u);
    EXPECT_EQ(turns.front(), turns.back()) << "delivered together";
    for (size_t i = 1; i < reported.size(); ++i) {
        EXPECT_GE(reported[i] - reported[i - 1], 0.025) << "report " << i;
        EXPECT_LE(reported[i], delivered[i]);
    }
}

// After a cancel both callbacks answer 0x80000007 and detection fails; an engine object
// without owner gets 0x80000008.
TEST_F(UnShearObject, CancelStopsBothCallbacks) {
    Prepare(0, 20);
    engine->estimateHook = [&](int64_t f) {
        if (f == 5) unshear->cancelUnShear();
    };
    EXPECT_FALSE(unshear->doUnShear());
    EXPECT_EQ(engine->lastCallbackStatus, kStopped);
    EXPECT_TRUE(unshear->cancelDetection());
    T_Unshear* handle = engine->onlyHandle();
    PushTarget target;
    EXPECT_EQ(Request(0, 1, 320, 240, &target), kStopped);
    EXPECT_EQ(Quil40UnShear::ProgressCallback(handle, 3, 0, 20), kStopped);
    EXPECT_EQ(target.pushes, 0);
    // unprepare clears the cancel (and drops the pool, so requests still fail).
    unshear->unprepare();
    EXPECT_FALSE(unshear->cancelDetection());
    EXPECT_EQ(Quil40UnShear::ProgressCallback(handle, 3, 0, 20), 0);

    T_Unshear* stranger = reinterpret_cast<T_Unshear*>(&target);
    EXPECT_EQ(Quil40UnShear::ProgressCallback(stranger, 3, 0, 20), int32_t(0x80000008));
    engine->object(handle).userData = nullptr;
    EXPECT_EQ(Quil40UnShear::ProgressCallback(handle, 3, 0, 20), int32_t(0x80000008));
}

// Requested formats: the table's are read and handed over in the requested code; others
// (including 20, the engine's V,U,Y) are refused.
TEST_F(UnShearObject, RequestFormats) {
    Prepare(0, 20);
    struct Case {
        uint32_t format;
        int32_t status;
    };
    for (const Case& c : std::vector<Case>{{1, 0}, {3, 0}, {17, 0}, {2, 0}, {5, kStopped}, {20, kStopped}, {0, kStopped},
                                           {99, kStopped}}) {
        PushTarget target;
        EXPECT_EQ(Request(4, c.format, 320, 240, &target), c.status) << c.format;
        EXPECT_EQ(target.pushes, c.status == 0 ? 1 : 0) << c.format;
        if (c.status == 0) {
            EXPECT_EQ(target.seen.Field, 0);
            EXPECT_EQ(uint32_t(target.seen.Image.Format), c.format);
            EXPECT_EQ(target.seen.Image.Width, 320);
            EXPECT_EQ(target.seen.Image.Height, 240);
        }
    }
    // The frame handed over is the source frame (grey of the first pull against a BGRA read).
    PushTarget bgra, grey;
    ASSERT_EQ(Request(7, 1, 320, 240, &bgra), 0);
    ASSERT_EQ(Request(7, 17, 160, 120, &grey), 0);
    const cv::Mat expected = UnShearTest::PanFrame(pan, 7, true);
    cv::Mat diff;
    cv::absdiff(bgra.target, expected, diff);
    EXPECT_LT(cv::mean(diff)[0], 6.0);
    EXPECT_EQ(grey.target.size(), cv::Size(160, 120));
}

// A reader that delivers another size than requested: the frame goes to the engine as
// delivered (its own size and row bytes), never described larger than the buffer.
TEST_F(UnShearObject, WrongDeliveredSizeIsHandedOverAsDelivered) {
    // A reader with a quarter turn delivers 240 x 320 for a request of 320 x 240.
    auto item = std::make_shared<TestMovies::AssetItem>(movie, 1);
    unshear->setReaderFactory([item](const std::string&) { return QuilAVVideoReader::createVideoReader(item.get()); });
    Prepare(0, 20);
    PushTarget target;
    ASSERT_EQ(Request(3, 1, 320, 240, &target), 0);
    EXPECT_EQ(target.seen.Image.Width, 240);
    EXPECT_EQ(target.seen.Image.Height, 320);
    EXPECT_GE(target.seen.Image.Plane[0].Pitch, 240 * 4);
    EXPECT_EQ(target.target.size(), cv::Size(320, 240)) << "the push function scales it";
}

// Slots: two are opened before the engine runs; a thread keeps its slot; a third thread gets
// a third one, made on its own thread while the main thread is busy elsewhere.
TEST_F(UnShearObject, EachRequestingThreadGetsItsSlot) {
    Prepare(0, 20);
    EXPECT_EQ(unshear->readerInstanceCount(), 2u);
    std::atomic<int> failures{0};
    auto requests = [&](int64_t first) {
        for (int64_t f = first; f < first + 3; ++f) {
            PushTarget target;
            if (Request(f, 1, 320, 240, &target) != 0) ++failures;
        }
    };
    // Three live threads (so that no thread id is reused) request in turn.
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (turn.load() != t) std::this_thread::yield();
            requests(t * 3);
            ++turn;
            while (turn.load() != 3) std::this_thread::yield();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(unshear->readerInstanceCount(), 3u);
    EXPECT_EQ(unshear->readerInstanceReadCounts(), (std::vector<int64_t>{3, 3, 3}));
    // The main thread requesting too makes a fourth.
    requests(10);
    EXPECT_EQ(unshear->readerInstanceReadCounts(), (std::vector<int64_t>{3, 3, 3, 3}));
    unshear->unprepareCMOSCorrection();
    EXPECT_EQ(unshear->readerInstanceCount(), 0u);
    PushTarget target;
    EXPECT_EQ(Request(0, 1, 320, 240, &target), kStopped) << "no pool, no frames";
}

// With multiThreader the slots read at the same time; without it one request at a time.
TEST_F(UnShearObject, ParallelOrSerialRequests) {
    Prepare(0, 20);
    for (bool parallel : {true, false}) {
        unshear->setMultiThreader(parallel);
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < 3; ++k) {
                    T_UnshearFrameArguments args{};
                    args.Width = 320;
                    args.Height = 240;
                    args.Format = 1;
                    args.FrameNumber = t * 4 + k;
                    PushTarget target;
                    target.args = &args;
                    struct Ctx {
                        PushTarget* target;
                        std::atomic<int>* inside;
                        std::atomic<int>* most;
                    } ctx{&target, &inside, &most};
                    auto push = [](T_Unshear* pUJ, void* h, int64_t n, const T_UnshearFrameImage* image) -> int32_t {
                        auto* c = static_cast<Ctx*>(h);
                        const int now = ++*c->inside;
                        int seen = c->most->load();
                        while (now > seen && !c->most->compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::sleep_for(30ms);
                        --*c->inside;
                        return UnShearTest::FakePush(pUJ, c->target, n, image);
                    };
                    if (Quil40UnShear::FrameCallback(engine->onlyHandle(), &args, push, &ctx) != 0) ++failures;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures, 0) << parallel;
        if (parallel) {
            EXPECT_GE(most.load(), 2);
        } else {
            EXPECT_EQ(most.load(), 1);
        }
    }
}
