// The rolling-shutter pass of a clip's analysis run: the proxy's name and frame times, a
// method-2 run that writes a ProRes proxy and scans it, later runs that skip what is still
// valid, cancel and failures at each stage, and one run on the engine's own exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <opencv2/imgproc.hpp>

#include "UnShearTestSupport.h"
#include "kit/SkewedPan.h"
#include "bridge/QuilAnalysis.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"

using namespace std::chrono_literals;
using UnShearTest::FakeEngine;
using Recorder = UnShearTest::KeyRecorder;
namespace fs = std::filesystem;

namespace {

// The status a cancelled run ends with, and also what the engine's callback gets when it is told
// to stop.
constexpr int32_t kStopped = int32_t(0x80000007);

// What a proxy's container says about itself. The defaults stay in place when the file cannot be
// opened or has no video stream, so check opened before the rest.
struct ProxyProbe {
    bool opened = false;
    uint32_t codecTag = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    AVRational sar{0, 1}, timeBase{0, 1};
    std::vector<int64_t> pts;
};

// Reads the file with libavformat directly instead of the bridge's reader, so the written proxy is
// judged independently of the code under test. Times stay in the stream's own time base.
ProxyProbe Probe(const std::string& path) {
    ProxyProbe p;
    AVFormatContext* fmt = nullptr;
    // A failed open leaves no context behind, so returning here needs no cleanup.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return p;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vi >= 0) {
            const AVStream* st = fmt->streams[vi];
            p.opened = true;
            // Everything is copied out, since the stream belongs to the context that is closed
            // below.
            p.codecTag = st->codecpar->codec_tag;
            p.codec = st->codecpar->codec_id;
            p.width = st->codecpar->width;
            p.height = st->codecpar->height;
            p.sar = st->codecpar->sample_aspect_ratio;
            p.timeBase = st->time_base;
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == vi) p.pts.push_back(pkt->pts);
                // Each packet read holds a reference to its data, which has to be dropped before
                // the packet is reused.
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    // Reached with or without a video stream, so a context that was opened is closed on both ways.
    avformat_close_input(&fmt);
    return p;
}

// Every frame of a movie as B,G,R,A.
std::vector<cv::Mat> Frames(const std::string& path) {
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    std::vector<cv::Mat> out;
    if (!reader) return out;
    reader->setPixelFormatType(QuilPlatform::PixelFormat::BGRA32);
    if (reader->open() != 0) return out;
    for (int64_t i = 0; i < reader->frameCount(); ++i) {
        int32_t planes = 0;
        uint8_t* data[3] = {};
        int32_t w[3] = {}, h[3] = {}, bpr[3] = {};
        // Ends at the first frame that cannot be read. The caller sees a shorter list, which is
        // why the tests check its size before indexing.
        if (reader->getFrame(i, &planes, data, w, h, bpr) != 0) break;
        // The matrix merely wraps the reader's plane with its row length; cloning makes the frame
        // independent of the reader and of the next call.
        out.push_back(cv::Mat(h[0], w[0], CV_8UC4, data[0], size_t(bpr[0])).clone());
    }
    reader->close();
    return out;
}

// Mean absolute difference of the colour channels away from the borders that the shift
// uncovers.
double Distance(const cv::Mat& a, const cv::Mat& b) {
    // Leaves out 16 columns on each side and 8 rows at top and bottom, so 320 x 240 is compared
    // over 288 x 224. Both images must be of equal size and larger than the margins.
    const cv::Rect inner(16, 8, a.cols - 32, a.rows - 16);
    cv::Mat diff;
    cv::absdiff(a(inner), b(inner), diff);
    const cv::Scalar m = cv::mean(diff);
    // The fourth channel is alpha and says nothing about the picture, so it stays out of the mean.
    return (m[0] + m[1] + m[2]) / 3.0;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
}

// Keeps each URL the analysis announces, empty ones included, so a test can check the last one or
// that no real path was ever given out.
class ClipDelegate : public QuilDelegate {
public:
    void proxyFileChanged(QuilAnalysis*, const std::string& url) override { proxies.push_back(url); }
    std::vector<std::string> proxies;
};

// Gives each test an analysis over the pan movie, a fake engine and a proxy folder of its own.
// Members are public because the observers and failure cases below reach into the fixture through
// a pointer or reference.
class UnShearPass : public ::testing::Test {
public:
    void SetUp() override {
        QuilPlatform::BindMainQueueToCurrentThread();
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        engine = &FakeEngine::Install();
        movie = UnShearTest::PanMovie(pan, "unshear_pan320x40.mp4");
        ASSERT_FALSE(movie.empty());
        // The process id separates test processes running side by side, the counter separates
        // tests within one process. Tests can therefore demand exact folder contents.
        static std::atomic<int> counter{0};
        folder = (fs::temp_directory_path() / ("quil-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
                     .string();
        fs::create_directories(folder);
        // The proxy folder is set for the class and not for one analysis, so it would carry over
        // to later tests if TearDown did not clear it.
        Quil40AnalysisInternal::setProxyFolder(folder);
        // Built on the fake engine's function table, which lets the tests count, delay and fail
        // the calls of each stage.
        unshear = Quil40UnShear::createQuilUnShear(&FakeEngine::Table());
        Make(unshear, movie);
    }
    void Make(std::shared_ptr<IQuil40UnShear> object, const std::string& source) {
        // The outgoing analysis must stop reporting to the old delegate before both are replaced.
        if (analysis) analysis->setDelegate({});
        analysis = QuilAnalysis::createQuilAnalysis(std::move(object));
        deshake = QuilDeshakeObj::createQuilDeshake();
        reader = QuilAVVideoReader::createVideoReaderWithURL(source);
        // A failure here ends Make alone; the calling test goes on without a new delegate.
        ASSERT_TRUE(reader);
        delegate = std::make_shared<ClipDelegate>();
        analysis->setDelegate(delegate);
    }
    void TearDown() override {
        if (analysis) {
            // A run still in flight uses the reader, the engine and the folder, so it has to end
            // before any of them is taken away.
            QuilPlatform::MainQueuePumpUntil([&] { return !driver()->runInFlight(); }, 60s);
            analysis->close();
        }
        // Runs blocks already posted to the main queue while the objects they may refer to still
        // exist.
        QuilPlatform::MainQueuePump();
        analysis.reset();
        unshear.reset();
        Quil40AnalysisInternal::setProxyFolder({});
        std::error_code ec;
        fs::remove_all(folder, ec);
        // Some tests keep their source movies in this sibling folder. Removing a folder that was
        // never made is not an error.
        fs::remove_all(folder + "-source", ec);
        // Comes last because the rolling-shutter object released above was built on the fake
        // engine's table.
        FakeEngine::Uninstall();
    }
    // Looked up on each call, so it is still right after Make has put another analysis in place.
    Quil40AnalysisInternal* driver() { return analysis->internalQuilAnalysis().get(); }
    // The range is half open: Run(0, 30) covers frames 0 to 29. The result just tells whether the
    // run ended in time; how it ended is in lastRunStatus().
    bool Run(int64_t start, int64_t last) {
        analysis->analyze(reader, deshake, start, last);
        return QuilPlatform::MainQueuePumpUntil([&] { return !driver()->runInFlight(); }, 120s);
    }
    // Builds the name from the analysis's current GUID and the stem of the fixture's movie, so it
    // does not fit a clip that Make opened from another file.
    std::string ExpectedName(int64_t start, int64_t end, const char* word) {
        std::string uuid = driver()->strguid();
        // tolower is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        for (char& c : uuid) c = char(std::tolower(static_cast<unsigned char>(c)));
        return fs::path(movie).stem().string() + uuid + "-sf" + std::to_string(start) + "-ef" + std::to_string(end) + "-" +
               word + ".jelloproxy.mov";
    }

    UnShearTest::Pan pan;  // 320 x 240, 40 frames
    FakeEngine* engine = nullptr;
    std::string movie, folder;
    std::shared_ptr<Quil40UnShear> unshear;
    std::shared_ptr<QuilAnalysis> analysis;
    std::shared_ptr<QuilDeshakeObj> deshake;
    std::shared_ptr<QuilAVVideoReader> reader;
    std::shared_ptr<ClipDelegate> delegate;
};

}  // namespace

TEST(UnShearProxyName, Table) {
    const std::string uuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    const std::string lower = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    struct Case {
        std::string source;
        int64_t start, end;
        uint32_t method;
        std::string expected;
    };
    // Just the last extension is cut off, so "holiday.2019.mp4" keeps "holiday.2019". The GUID is
    // written in lower case, both frame numbers go in unchanged, and the method selects the word
    // before ".jelloproxy.mov".
    const std::vector<Case> cases = {
        {"/movies/clip.mov", 0, 300, 1, "clip" + lower + "-sf0-ef300-ujmPTek_OF.jelloproxy.mov"},
        {"/movies/clip.mov", 12, 40, 2, "clip" + lower + "-sf12-ef40-ujmPTek_FP.jelloproxy.mov"},
        {"holiday.2019.mp4", 0, 9, 3, "holiday.2019" + lower + "-sf0-ef9-ujmPTek_OF_Fast.jelloproxy.mov"},
        {"/a/b c/Take 1.MOV", 5, 6, 4, "Take 1" + lower + "-sf5-ef6-ujmTTek_OF.jelloproxy.mov"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quil40AnalysisInternal::ProxyFileName(c.source, uuid, c.start, c.end, c.method), c.expected) << c.source;
    }
    // Long names are trimmed to fit 255 bytes, on a character boundary.
    const std::string tail = lower + "-sf1000-ef99999-ujmPTek_FP.jelloproxy.mov";
    // One-, two- and three-byte UTF-8 characters. The fixed tail takes 77 bytes and leaves 178 for
    // the stem: 178, 89 or 59 characters, the last using 177 bytes because a third of a character
    // cannot be kept.
    for (const std::string& unit : {std::string("a"), std::string("\xC3\xA9"), std::string("\xE2\x82\xAC")}) {
        std::string stem;
        while (stem.size() + unit.size() <= 250) stem += unit;
        const std::string name = Quil40AnalysisInternal::ProxyFileName("/m/" + stem + ".mov", uuid, 1000, 99999, 2);
        EXPECT_LE(name.size(), 255u) << unit;
        // Trimming may waste at most one byte less than a character, so a three-byte unit must
        // still reach 253 bytes. It catches a cut that is shorter than needed.
        EXPECT_GE(name.size(), 255u - unit.size() + 1) << unit;
        ASSERT_EQ(name.substr(name.size() - tail.size()), tail);
        const std::string kept = name.substr(0, name.size() - tail.size());
        EXPECT_EQ(kept.size() % unit.size(), 0u) << "cut inside a character";
        // What is kept must be the beginning of the stem: names are shortened from their end.
        EXPECT_EQ(stem.compare(0, kept.size(), kept), 0);
    }
}

TEST(UnShearProxyName, FrameTimes) {
    struct Case {
        int64_t k;
        float rate;
        int32_t timescale;
        int64_t expected;
    };
    // A frame's time is k * timescale / rate, rounded to a whole tick. The rate is just a float
    // close to 30000/1001, yet frame 300 must land exactly on 300 * 1001 = 300300. A rate of zero
    // gives 0 instead of a division by zero.
    for (const Case& c : std::vector<Case>{{0, 29.97003f, 30000, 0},
                                           {1, 29.97003f, 30000, 1001},
                                           {2, 29.97003f, 30000, 2002},
                                           {300, 29.97003f, 30000, 300300},
                                           {1, 25.0f, 90000, 3600},
                                           {7, 24.0f, 24000, 7000},
                                           {3, 59.94006f, 60000, 3003},
                                           {1, 0.0f, 30000, 0}}) {
        EXPECT_EQ(Quil40AnalysisInternal::ProxyFrameTime(c.k, c.rate, c.timescale), c.expected) << c.k << " @ " << c.rate;
    }
}

// Method 2 over frames 0..30: detection, a ProRes 422 proxy of the corrected frames in the
// proxy folder, the scan of the proxy, and its URL for the clip.
TEST_F(UnShearPass, Method2RunWritesAndScansTheProxy) {
    // Choosing a method marks both stages as due, detection and correction; the run clears the
    // marks when it succeeds.
    driver()->setUnshearMethodType(2);  // "Vibrations / Wobble"
    EXPECT_TRUE(driver()->needCMOSDetection());
    EXPECT_TRUE(driver()->needCMOSCorrection());
    Recorder recorder(*driver(), {"analyzeState", "unshearprogress", "analyzeFrame"});
    ASSERT_TRUE(Run(0, 30));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    EXPECT_EQ(engine->creates, 1);
    EXPECT_EQ(engine->estimates, 1);
    // One render per frame of the half-open range, 0 to 29.
    EXPECT_EQ(engine->renders, 30);

    const std::string name = ExpectedName(0, 30, "ujmPTek_FP");
    // The proxy is the sole file in the folder, so no partly written or temporary file stays
    // behind.
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{name});
    const std::string path = (fs::path(folder) / name).string();
    EXPECT_EQ(driver()->jelloProxyURL(), path);
    ASSERT_FALSE(delegate->proxies.empty());
    EXPECT_EQ(delegate->proxies.back(), path);
    EXPECT_FALSE(driver()->needCMOSDetection());
    EXPECT_FALSE(driver()->needCMOSCorrection());

    const ProxyProbe probe = Probe(path);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.codec, AV_CODEC_ID_PRORES);
    // 'apcn' is the codec tag of standard ProRes 422, as opposed to its lighter and heavier
    // variants.
    EXPECT_EQ(probe.codecTag, MKTAG('a', 'p', 'c', 'n'));
    EXPECT_EQ(probe.width, pan.width);
    EXPECT_EQ(probe.height, pan.height);
    // An unset ratio (numerator 0) and 1:1 both stand for square pixels.
    EXPECT_TRUE(probe.sar.num == 0 || probe.sar.num == probe.sar.den) << probe.sar.num << "/" << probe.sar.den;
    EXPECT_EQ(probe.timeBase.num, 1);
    EXPECT_EQ(probe.timeBase.den, 30000);
    ASSERT_EQ(probe.pts.size(), 30u);
    EXPECT_EQ(probe.pts[0], 0);
    EXPECT_EQ(probe.pts[1], 1001);
    // At 30000 ticks a second each frame lasts 1001, so the last one starts at 29029. Checking the
    // far end shows that the step stays constant.
    EXPECT_EQ(probe.pts[29], 29 * 1001);

    // Proxy frame k is source frame k corrected: closer to the unskewed pan than the source.
    const std::vector<cv::Mat> proxy = Frames(path), source = Frames(movie);
    ASSERT_EQ(proxy.size(), 30u);
    double before = 0, after = 0;
    for (int k = 0; k < 30; ++k) {
        // The same pan drawn without the rolling-shutter skew, which is the picture a perfect
        // correction would give.
        const cv::Mat truth = UnShearTest::PanFrame(pan, k, false);
        before += Distance(source[size_t(k)], truth);
        after += Distance(proxy[size_t(k)], truth);
    }
    std::printf("distance to the unskewed pan: source %.2f, proxy %.2f\n", before / 30, after / 30);
    // Both sums run over the same 30 frames, so the proxy has to remove at least 40 percent of the
    // source's distance on average.
    EXPECT_LT(after, 0.6 * before);
    // Guards against an offset of one frame: the first proxy frame must look more like pan frame 0
    // than frame 1.
    EXPECT_LT(Distance(proxy[0], UnShearTest::PanFrame(pan, 0, false)), Distance(proxy[0], UnShearTest::PanFrame(pan, 1, false)));

    // The scan ran over the proxy from index 0; its range is the proxy's.
    EXPECT_EQ(deshake->startFrame(), 0);
    EXPECT_EQ(deshake->endFrame(), 30);
    EXPECT_TRUE(deshake->internalDeShake()->ready());

    std::vector<std::string> states;
    for (const QVariant& v : recorder.values["analyzeState"]) states.push_back(v.toString().toStdString());
    // The position of each state in the recorded list gives the order of the stages; detection has
    // to show up before correction.
    const auto detecting = std::find(states.begin(), states.end(), "Analyzing CMOS Sensor");
    const auto correcting = std::find(states.begin(), states.end(), "Correcting CMOS Distortions");
    EXPECT_NE(detecting, states.end());
    EXPECT_NE(correcting, states.end());
    EXPECT_LT(detecting, correcting);
    EXPECT_FALSE(recorder.offMain);
    EXPECT_EQ(driver()->unShearGroupLeaves(), 1);
}

// While the rolling-shutter detection runs, the run's remaining time holds the passes still to
// come (the correction and the scan), beyond the detection's own estimate.
TEST_F(UnShearPass, RemainingTimeHoldsThePassesStillToCome) {
    driver()->setUnshearMethodType(2);
    // Notes two estimates at the same notification, the run's and the detection's own, since
    // values taken at different moments could not be compared.
    struct Watch : QuilPlatform::IObserver {
        UnShearPass* t = nullptr;
        std::vector<std::pair<double, double>> detecting;  // (the run's, the detection's own)
        void observeValueForKey(const std::string&, QuilPlatform::Observable*, const QuilPlatform::ObservedChange&,
                                const void*) override {
            // Negative estimates are skipped, and so are changes from the later stages.
            if (t->driver()->analyzeState() == "Analyzing CMOS Sensor" && t->driver()->timeRemain() >= 0)
                detecting.emplace_back(t->driver()->timeRemain(), t->unshear->cmosTimeRemain());
        }
    } watch;
    watch.t = this;
    // Each detection frame takes a moment, so that the estimates are above nothing.
    engine->estimateHook = [](int64_t) { std::this_thread::sleep_for(2ms); };
    driver()->addObserver(&watch, "timeRemain", QuilPlatform::ObserveNew, &watch);
    ASSERT_TRUE(Run(0, 30));
    driver()->removeObserver(&watch, "timeRemain", &watch);
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    // Without this check the loop below would pass even if nothing had been recorded.
    ASSERT_FALSE(watch.detecting.empty());
    for (const auto& [run, own] : watch.detecting) EXPECT_GT(run, own);
}

// The detection reads frames ahead of its tracking and in no strict order: the frame reached is
// the last one the engine has tracked, never ahead of it and never going back.
TEST_F(UnShearPass, TheDetectionReachesTheFramesTrackedNotTheFramesRead) {
    driver()->setUnshearMethodType(2);
    constexpr int64_t kLag = 8;
    // Reads in swapped pairs (1, 0, 3, 2, ...); the tracking trails the reads by kLag frames.
    engine->reportOrder = [](int64_t first, int64_t end) {
        std::vector<int64_t> order;
        for (int64_t f = first; f < end; f += 2) {
            // The later frame of each pair goes first, and an odd frame at the end goes alone: for
            // 5 up to 8 the order is 6, 5, 7.
            if (f + 1 < end) order.push_back(f + 1);
            order.push_back(f);
        }
        return order;
    };
    engine->trackedFrames = 0;
    std::atomic<int64_t> reads{0};
    engine->estimateHook = [&](int64_t) {
        // The first eight reads leave the count at 0 and the ninth makes it 1, so by the end of 30
        // reads 22 frames are tracked.
        engine->trackedFrames = std::max<int64_t>(0, ++reads - kLag);
        std::this_thread::sleep_for(1ms);
    };
    struct Watch : QuilPlatform::IObserver {
        UnShearPass* t = nullptr;
        std::vector<std::pair<int64_t, int64_t>> detecting;  // (reached, tracked by then)
        void observeValueForKey(const std::string&, QuilPlatform::Observable*, const QuilPlatform::ObservedChange&,
                                const void*) override {
            if (t->driver()->analyzeState() == "Analyzing CMOS Sensor")
                detecting.emplace_back(t->driver()->analyzeFrame(), t->engine->trackedFrames.load());
        }
    } watch;
    watch.t = this;
    driver()->addObserver(&watch, "analyzeFrame", QuilPlatform::ObserveNew, &watch);
    // A range that starts at 5 tells source frame numbers from plain counts, which would begin at
    // 0.
    ASSERT_TRUE(Run(5, 35));
    driver()->removeObserver(&watch, "analyzeFrame", &watch);
    engine->trackedFrames = -1;
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    ASSERT_GT(watch.detecting.size(), 3u);
    // Starts at -1, a value the driver may report when no frame has been reached.
    int64_t before = -1;
    for (const auto& [reached, tracked] : watch.detecting) {
        EXPECT_GE(reached, before) << "Reached went back";
        // With 10 frames tracked from frame 5 on, the last one is 14, so the value must be below
        // 15. Before anything is tracked, frame 5 itself is allowed.
        EXPECT_LT(reached, 5 + std::max<int64_t>(tracked, 1)) << "Reached is ahead of the frames tracked";
        before = reached;
    }
    // The bound is 25. With 22 frames tracked the last one is 26, which leaves one frame of slack
    // for the final notification.
    EXPECT_GE(watch.detecting.back().first, 5 + 30 - kLag - 2) << "Reached followed the tracking";
}

// Later runs: the same range skips both stages and scans the kept proxy; another range makes
// a new proxy from the speed measured before; the scan reports source frame numbers.
TEST_F(UnShearPass, LaterRunsSkipWhatIsStillValid) {
    driver()->setUnshearMethodType(2);
    ASSERT_TRUE(Run(5, 35));
    ASSERT_EQ(driver()->lastRunStatus(), 0);
    const std::string first = driver()->jelloProxyURL();
    EXPECT_EQ(fs::path(first).filename().string(), ExpectedName(5, 35, "ujmPTek_FP"));

    // Asks for a new scan while the marks for detection and correction stay down, so the second
    // run has just the scan to do.
    driver()->setNeedAnalysis(true);
    Recorder recorder(*driver(), {"analyzeFrame"});
    ASSERT_TRUE(Run(5, 35));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    // The counters have not moved since the first run, so neither stage went to the engine again.
    EXPECT_EQ(engine->creates, 1);
    EXPECT_EQ(engine->estimates, 1);
    EXPECT_EQ(engine->renders, 30);
    EXPECT_EQ(driver()->jelloProxyURL(), first);
    EXPECT_TRUE(fs::exists(first));
    // The scan counts in proxy frames, 0 to 30, whereas the frames reported while it runs are
    // shifted back to the source's 5 to 34.
    EXPECT_EQ(deshake->endFrame(), 30);
    std::vector<int64_t> frames;
    for (const QVariant& v : recorder.values["analyzeFrame"]) frames.push_back(v.toLongLong());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), 34);
    for (int64_t f : frames) EXPECT_TRUE(f == -1 || (f >= 5 && f < 35)) << f;

    // The same end again changes nothing; a new end raises both flags.
    driver()->setLastFrame(35);
    EXPECT_FALSE(driver()->needCMOSCorrection());
    driver()->setLastFrame(33);
    EXPECT_TRUE(driver()->needCMOSDetection());
    EXPECT_TRUE(driver()->needCMOSCorrection());
    // The old proxy covers another range, so its URL is withdrawn as soon as the end changes and
    // not at the next run.
    EXPECT_TRUE(driver()->jelloProxyURL().empty());
    ASSERT_TRUE(Run(5, 33));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    // Both marks were raised, but the speed measured earlier still serves, so no second engine
    // object is made.
    EXPECT_EQ(engine->creates, 1);
    EXPECT_EQ(fs::path(driver()->jelloProxyURL()).filename().string(), ExpectedName(5, 33, "ujmPTek_FP"));
    // 30 renders from the first run and 28 for frames 5 to 32.
    EXPECT_EQ(engine->renders, 58);
    EXPECT_EQ(deshake->endFrame(), 28);

    // A run started straight on another range corrects that range.
    ASSERT_TRUE(Run(6, 33));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    EXPECT_EQ(fs::path(driver()->jelloProxyURL()).filename().string(), ExpectedName(6, 33, "ujmPTek_FP"));
    // Another 27 for frames 6 to 32. The new start is noticed by the run itself, without a setter
    // being called first.
    EXPECT_EQ(engine->renders, 85);
    EXPECT_EQ(deshake->endFrame(), 27);
}

// Method 0: no pass and no engine call; the source is scanned.
TEST_F(UnShearPass, Method0MakesNoEngineCall) {
    // No method is set, so the run uses the one a new analysis starts with.
    ASSERT_TRUE(Run(0, 20));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    EXPECT_EQ(engine->calls, 0);
    EXPECT_TRUE(FilesIn(folder).empty());
    EXPECT_TRUE(driver()->jelloProxyURL().empty());
    EXPECT_EQ(driver()->unShearGroupLeaves(), 0);
}

// Cancel and failures in either stage: a cancel ends the run with 0x80000007, a failure as
// failed with its cause; no file is left, no URL, the group is left once, and the flags keep
// what is still to do.
TEST_F(UnShearPass, CancelAndFailuresLeaveNoProxy) {
    // The pan movie cut to its first third: the index promises frames the file no longer has.
    const std::string cut = folder + "-source/cut.mp4";
    {
        // The cut movie lies next to the proxy folder and not inside it, because each case demands
        // that the proxy folder is empty.
        fs::create_directories(folder + "-source");
        std::ifstream in(movie, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 3));
    }
    struct Case {
        const char* what;
        std::function<void(UnShearPass&)> arm;
        // Whether detection is still due afterwards. A stop in the render stage comes after the
        // speed was measured, so just the correction remains.
        bool detectionAfter;
        bool callbacksStopped;
        // A failure's cause, in the run's error; none for a cancel.
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"cancel during detection",
         [](UnShearPass& t) { t.engine->estimateHook = [&t](int64_t f) { if (f == 4) t.driver()->cancelAnalysis(); }; },
         true, true, nullptr},
        {"a frame the reader cannot give during detection",
         [cut](UnShearPass& t) {
             // Detection opens the clip through this factory, so it alone gets the shortened movie
             // while the run's own reader keeps the intact one.
             t.unshear->setReaderFactory([cut](const std::string&) { return QuilAVVideoReader::createVideoReaderWithURL(cut); });
         },
         true, true, "cut.mp4"},
        {"cancel during the render",
         [](UnShearPass& t) {
             t.engine->renderHook = [&t](int64_t f) {
                 // The hook still reports success for the frame, so it is the cancel that ends the
                 // run and not a render error.
                 if (f == 6) t.driver()->cancelAnalysis();
                 return 0;
             };
         },
         false, true, nullptr},
        {"a frame fails to render",
         [](UnShearPass& t) { t.engine->renderHook = [](int64_t f) { return f == 6 ? int32_t(0x80004005) : 0; }; }, false,
         false, "the rolling-shutter correction stopped at frame 6"},
        {"no pixel buffer for a frame",
         [](UnShearPass& t) {
             t.driver()->setProxyBufferSource([](QuilPlatform::PixelBufferPool& pool, int64_t f) {
                 // An empty buffer for frame 6 after six good ones, so the failure comes when part
                 // of the proxy has already been rendered.
                 return f == 6 ? QuilPlatform::PixelBufferRef() : pool.createPixelBuffer();
             });
         },
         false, false, "frame 6 of the rolling-shutter correction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine = &FakeEngine::Install();
        // A new object for each case, since a speed measured in one would spare the next its
        // detection.
        unshear = Quil40UnShear::createQuilUnShear(&FakeEngine::Table());
        Make(unshear, movie);
        driver()->setUnshearMethodType(2);
        // Done after Make, because the hooks go onto the objects it has just put in place.
        c.arm(*this);
        ASSERT_TRUE(Run(0, 20));
        if (c.cause) {
            EXPECT_EQ(driver()->lastRunStatus(), Quil40AnalysisInternal::kStatusPassFailed);
            EXPECT_TRUE(analysis->analyzeFailed());
            EXPECT_FALSE(analysis->analyzeCanceled());
            // The error must contain the cause somewhere; the rest of its wording is left open.
            EXPECT_NE(analysis->analyzeError().find(c.cause), std::string::npos) << analysis->analyzeError();
        } else {
            EXPECT_EQ(driver()->lastRunStatus(), kStopped);
            EXPECT_TRUE(analysis->analyzeCanceled());
            EXPECT_FALSE(analysis->analyzeFailed());
        }
        EXPECT_TRUE(FilesIn(folder).empty());
        EXPECT_TRUE(driver()->jelloProxyURL().empty());
        // Announcements are allowed, but each has to be empty: a clip never hears of a proxy that
        // was not finished.
        for (const std::string& p : delegate->proxies) EXPECT_TRUE(p.empty()) << p;
        EXPECT_EQ(driver()->unShearGroupLeaves(), 1);
        EXPECT_EQ(driver()->needCMOSDetection(), c.detectionAfter);
        EXPECT_TRUE(driver()->needCMOSCorrection());
        EXPECT_FALSE(driver()->analyzing());
        // In the case of the unreadable frame the callback stops the engine with the same status,
        // although the run itself ends as failed and not as cancelled.
        if (c.callbacksStopped) {
            EXPECT_EQ(engine->lastCallbackStatus, kStopped);
        }
    }
    // After a failed render the next run corrects only.
    engine->renderHook = nullptr;
    driver()->setProxyBufferSource(nullptr);
    // Continues from the last case, where detection had succeeded before the buffer failed. An
    // unchanged count after the next run shows that the measured speed was kept.
    const int estimates = engine->estimates;
    ASSERT_TRUE(Run(0, 20));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    EXPECT_EQ(engine->estimates, estimates);
    EXPECT_EQ(FilesIn(folder).size(), 1u);
}

// A source whose name is 250 bytes long still gets a proxy.
TEST_F(UnShearPass, LongSourceNameStillGivesAProxy) {
    // In a folder of this test's own: test processes run side by side.
    const fs::path own = folder + "-source";
    // 246 letters and ".mp4" make 250 bytes, which is a legal name by itself but has no room left
    // for the GUID, range and method that a proxy name adds.
    const fs::path link = own / (std::string(246, 'n') + ".mp4");
    std::error_code ec;
    fs::create_directories(own, ec);
    fs::copy_file(movie, link, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    Make(unshear, link.string());
    driver()->setUnshearMethodType(2);
    ASSERT_TRUE(Run(0, 10));
    EXPECT_EQ(driver()->lastRunStatus(), 0);
    const auto files = FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(files[0].size(), 255u);
    // Searching backwards from position 0 can match just there, so this tests the beginning: at
    // least 100 bytes of the source's name survive the trimming.
    EXPECT_EQ(files[0].rfind(std::string(100, 'n'), 0), 0u);
}

// The engine's own rolling-shutter object: a method-2 run straightens a skewed pan.
TEST_F(UnShearPass, EngineExportsStraightenASkewedPan) {
    T_Unshear* probe = nullptr;
    // Tries to make the engine's object once beforehand. A negative result skips the test, so a
    // build without that object does not count as a failure.
    const int32_t created = QuillaneCreateUnshear(&probe, 640, 360, 0, 1.0f, 29.97003f);
    if (created < 0) {
        GTEST_SKIP() << "the engine's rolling-shutter object is not available (QuillaneCreateUnshear: 0x" << std::hex
                     << uint32_t(created) << ")";
    }
    // The trial object has served its purpose; the run makes its own.
    QuillaneDeleteUnshear(probe);
    constexpr int kFrames = 48;
    QuillaneKit::SkewedPanOptions options;
    options.Speed = 2.0;  // readout over half the frame period
    options.MaxFrames = kFrames + 8;
    const QuillaneKit::SkewedPan skewedPan(options);
    const fs::path path = fs::path(QUIL_TEST_MOVIE_DIR) / "unshear_kitpan640.mp4";
    std::error_code ec;
    // The movie is kept between runs, so a changed pan or encoder setting takes effect only after
    // the old file is deleted.
    if (!fs::exists(path, ec)) {
        // Written under a name holding the process id and renamed when complete, so that a process
        // running alongside does not open half a movie.
        const fs::path temp = path.parent_path() / ("." + std::to_string(::getpid()) + ".kitpan.mp4");
        const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt gray -s 640x360 -r 30000/1001 -i - "
                                    "-c:v libx264 -preset veryfast -crf 12 -pix_fmt yuv420p -video_track_timescale 30000 " +
                                    temp.string();
        FILE* pipe = ::popen(command.c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        bool ok = true;
        for (int i = 0; i < kFrames && ok; ++i) {
            const cv::Mat frame = skewedPan.Render(double(i));
            // Sends the frame as one block of one byte per pixel, matching the gray 640 x 360
            // input announced to ffmpeg. The loop ends at the first short write.
            ok = std::fwrite(frame.data, frame.total(), 1, pipe) == 1;
        }
        // pclose stands first so that ffmpeg is waited for even after a failed write.
        ASSERT_TRUE(::pclose(pipe) == 0 && ok);
        fs::rename(temp, path, ec);
    }
    unshear.reset();
    // Without an object passed in, the analysis works on the engine's own exports instead of the
    // fake table.
    Make(nullptr, path.string());
    driver()->setUnshearMethodType(2);
    ASSERT_TRUE(Run(0, kFrames));
    ASSERT_EQ(driver()->lastRunStatus(), 0);
    const std::string proxyPath = driver()->jelloProxyURL();
    ASSERT_FALSE(proxyPath.empty());
    const ProxyProbe probed = Probe(proxyPath);
    EXPECT_EQ(probed.codecTag, MKTAG('a', 'p', 'c', 'n'));
    const std::vector<cv::Mat> proxy = Frames(proxyPath), source = Frames(path.string());
    ASSERT_EQ(proxy.size(), size_t(kFrames));
    double in = 0, out = 0;
    // Three frames from the inner part of the clip, away from its first and last frames.
    for (int n : {20, 27, 34}) {
        // The reference has no skew, so what is measured against it is the skew left in each
        // picture.
        const cv::Mat truth = skewedPan.Render(double(n), QuillaneKit::kGlobalShutter);
        cv::Mat a, b;
        cv::cvtColor(source[size_t(n)], a, cv::COLOR_BGRA2GRAY);
        cv::cvtColor(proxy[size_t(n)], b, cv::COLOR_BGRA2GRAY);
        in += std::fabs(QuillaneKit::MeasureSkew(a, truth));
        // Absolute values keep skews of opposite sign from cancelling each other out.
        out += std::fabs(QuillaneKit::MeasureSkew(b, truth));
    }
    std::printf("engine: skew of the source %.2f px, of the proxy %.2f px\n", in / 3, out / 3);
    // The source must be clearly skewed, by more than 3 pixels on average. Otherwise the
    // comparison that follows would say little about the correction.
    EXPECT_GT(in / 3, 3.0);
    // Both sums cover the same three frames, so this limits the average as well: of a 5 pixel skew
    // at most 2 may remain.
    EXPECT_LE(out, 0.4 * in);
}
