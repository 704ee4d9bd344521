/*
 * Runs the exporter on small movies and judges it by what it leaves behind: the streams of the
 * written file, the files in the folder, the result and its error text. A start call just begins a
 * run; the run goes on while the test pumps the main queue and has ended when exportDone() is
 * true. Probe then reads the movie back through FFmpeg's libraries. Where timing matters, hooks
 * that the exporter calls during a run hold it, kill it or make it fail at a chosen point, so the
 * tests need no lucky moment.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ModelTestSupport.h"
#include "ExportTestFiles.h"
#include "../support/FileSizeLimit.h"
#include "TestMovies.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilStoryboard.h"
#include "platform/AssetReader.h"
#include "platform/Dispatch.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ExportTestFiles::Bytes;
using ExportTestFiles::Listing;

namespace {

// Holds copies of the values Probe reads, so nothing in it points into the FFmpeg context, which
// is closed before Probe returns. The packets are counted by reading the file through, not taken
// from its header.
struct StreamInfo {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec, tag;
    int width = 0, height = 0, sampleRate = 0, channels = 0;
    int64_t bitRate = 0, packets = 0;
    AVRational timeBase{0, 1};
};

// Returns one entry per stream, in the file's order, or an empty list if the file cannot be
// opened.
std::vector<StreamInfo> Probe(const std::string& path) {
    std::vector<StreamInfo> out;
    AVFormatContext* fmt = nullptr;
    // On failure FFmpeg frees the context itself and leaves the pointer null, so there is nothing
    // to close here.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* p = fmt->streams[i]->codecpar;
        StreamInfo s;
        s.type = p->codec_type;
        s.codec = avcodec_get_name(p->codec_id);
        // The tag holds its first character in the lowest byte: 0x31637661 gives 0x61, 0x76, 0x63,
        // 0x31, which reads "avc1".
        for (int k = 0; k < 4; ++k) s.tag += char((p->codec_tag >> (8 * k)) & 0xFF);
        s.width = p->width;
        s.height = p->height;
        s.sampleRate = p->sample_rate;
        s.channels = p->ch_layout.nb_channels;
        s.bitRate = p->bit_rate;
        s.timeBase = fmt->streams[i]->time_base;
        out.push_back(s);
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(fmt, packet) >= 0) {
        // The stream's index is also its place in out, because the loop above added the streams in
        // order. For video av_read_frame gives one frame per packet, so this count is the movie's
        // number of frames.
        ++out[size_t(packet->stream_index)].packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return out;
}

// Points into the list it is given, or is null if no stream has that type. Called on a temporary,
// as in Find(Probe(path), type), the pointer lasts until the end of that statement, so callers
// copy the entry or read it there.
const StreamInfo* Find(const std::vector<StreamInfo>& streams, AVMediaType type) {
    for (const auto& s : streams) {
        if (s.type == type) return &s;
    }
    return nullptr;
}

// Records every value of the exporter's progress and of a clip's exporting flag. Its
// registrations go with it, also when an assertion ends the test early: no later notice of a
// run can reach it once it is gone.
class Recorder : public IObserver {
public:
    Recorder() = default;
    // Registrations are made under this object's address. A copy would list them as its own
    // without being registered, so copying is barred.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() override { stop(); }
    // The list shares ownership of the watched object, which therefore lives at least until
    // stop(). Don't watch an object whose release is itself under test.
    void watch(std::shared_ptr<Observable> object, const std::string& key) {
        object->addObserver(this, key, ObserveNew, this);
        watched_.emplace_back(std::move(object), key);
    }
    void stop() {
        for (const auto& [object, key] : watched_) object->removeObserver(this, key, this);
        watched_.clear();
    }
    // Takes the value from the object at the time of the notice and not from the change it is
    // handed. A notice sent before the new value is stored would therefore be recorded with the
    // old one.
    void observeValueForKey(const std::string& key, Observable* object, const ObservedChange&, const void*) override {
        const QVariant v = object->valueForKey(key);
        if (key == "exportProgress") progress.push_back(v.toUInt());
        if (key == "exporting") exporting.push_back(v.toBool());
        // Becomes true once a result notice comes while done is still false, and then stays so.
        // Result followed by exportDone gives true; the other order leaves it false.
        if (key == "result") resultBeforeDone = resultBeforeDone || !done;
        if (key == "exportDone") done = v.toBool();
    }
    std::vector<uint32_t> progress;
    std::vector<bool> exporting;
    bool resultBeforeDone = false;
    bool done = false;

private:
    std::vector<std::pair<std::shared_ptr<Observable>, std::string>> watched_;
};

// Gives each test a new folder and an exporter with its initial settings. Tests compare the
// folder's whole listing, so a file written there beside the expected ones makes them fail.
class ExportRun : public ::testing::Test {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        exporter_ = QuilExporter::create();
        folder_ = ModelTest::NewFolder("export");
    }
    void TearDown() override {
        // A test that an assertion ended early may leave its run going. It is cancelled and waited
        // for before the bridge factory is taken away.
        if (exporter_->exporting()) {
            exporter_->cancel();
            MainQueuePumpUntil([&] { return !exporter_->exporting(); }, 120s);
        }
        SetBridgeFactory({});
        MainQueuePump();
    }
    QuilClipRef Clip(const std::string& path) {
        auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path));
        return QuilClip::createClip(item);
    }
    // Exports the clip to folder/name and waits for the final state.
    ExportResult Export(const QuilClipRef& clip, const std::string& name) {
        clip->setOutputURL((fs::path(folder_) / name).string());
        // True means that the run was accepted, not that it worked: tests of failures come through
        // here as well and get Failed from Wait().
        EXPECT_TRUE(exporter_->exportClip(clip));
        return Wait();
    }
    // Holds for each way a run can end: a failed or cancelled one must also stop reporting that it
    // exports and finish with its progress at 100.
    ExportResult Wait() {
        EXPECT_TRUE(MainQueuePumpUntil([&] { return exporter_->exportDone(); }, 300s));
        EXPECT_FALSE(exporter_->exporting());
        EXPECT_EQ(exporter_->exportProgress(), 100u);
        return exporter_->result();
    }
    std::string Out(const std::string& name) const { return (fs::path(folder_) / name).string(); }

    std::shared_ptr<QuilExporter> exporter_;
    std::string folder_;
};

TEST_F(ExportRun, EveryFormatAndCodecPairWritesItsCodecAndTheMixedSound) {
    // The decoded name is FFmpeg's for the codec and the tag is the one stored in the file. Both
    // are needed: JPEG in MPEG-4 has the tag mp4v, which does not tell what it decodes to.
    struct Case {
        const char* format;
        const char* codec;
        const char* file;
        const char* decoded;
        const char* tag;
    };
    const Case cases[] = {
        {"QuickTime Movie (mov)", "ProRes 422 (apcn)", "a.mov", "prores", "apcn"},
        {"QuickTime Movie (mov)", "H.264 (avc1)", "b.mov", "h264", "avc1"},
        {"MPEG-4 (mp4)", "H.264 (avc1)", "c.mp4", "h264", "avc1"},
        {"MPEG-4 (mp4)", "JPEG", "d.mp4", "mjpeg", "mp4v"},
        {"Apple (m4v)", "H.264 (avc1)", "e.m4v", "h264", "avc1"},
        {"Apple (m4v)", "JPEG", "f.m4v", "mjpeg", "mp4v"},
    };
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportResolutionName("640x360");
    // The same exporter and clip serve the six runs, so each run also shows that the one before
    // left nothing that disturbs it.
    for (const auto& c : cases) {
        exporter_->setExportFormatName(c.format);
        exporter_->setExportCodecName(c.codec);
        ASSERT_EQ(Export(clip, c.file), ExportResult::Succeeded) << c.file << ": " << exporter_->errorText();
        const auto streams = Probe(Out(c.file));
        ASSERT_EQ(streams.size(), 2u) << c.file;
        const StreamInfo* v = Find(streams, AVMEDIA_TYPE_VIDEO);
        const StreamInfo* a = Find(streams, AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(v && a) << c.file;
        EXPECT_EQ(v->codec, c.decoded) << c.file;
        EXPECT_EQ(v->tag, c.tag) << c.file;
        EXPECT_EQ(v->width, 640);
        EXPECT_EQ(v->height, 360);
        // Three seconds at 25 frames per second.
        EXPECT_EQ(v->packets, 75) << c.file;
        EXPECT_EQ(a->codec, "aac");
        EXPECT_EQ(a->channels, 2);
        EXPECT_EQ(a->sampleRate, 44100);
        // The encoder's bit rate varies with the sound, so anything within 20000 of the 128000
        // expected passes.
        EXPECT_NEAR(double(a->bitRate), 128000.0, 20000.0) << c.file;
        // 3 s of 1024-sample AAC frames at 44.1 kHz.
        EXPECT_NEAR(double(a->packets), 3.0 * 44100 / 1024, 3.0) << c.file;
    }
    // The whole listing is compared, so a partial file left by any of the six runs would show up
    // here.
    EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"a.mov", "b.mov", "c.mp4", "d.mp4", "e.m4v", "f.m4v"}));
}

TEST_F(ExportRun, EveryPresetSizeAndATrimmedRange) {
    // The sizes on a whole clip of five frames (a 4K encode is the cost here).
    auto shortClip = Clip(TestMovies::Path("model_720p.mp4"));
    for (const char* size : {"960x540", "1280x720", "1920x1080", "3840x2160"}) {
        exporter_->setExportResolutionName(size);
        const std::string name = std::string(size) + ".mp4";
        ASSERT_EQ(Export(shortClip, name), ExportResult::Succeeded) << exporter_->errorText();
        // Copied at once, because the list that Probe returns is gone after this statement.
        const StreamInfo v = *Find(Probe(Out(name)), AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(std::to_string(v.width) + "x" + std::to_string(v.height), size);
        EXPECT_EQ(v.packets, 5);
    }
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportResolutionName("640x360");
    clip->setStartFrame(20);
    // The end frame is not exported: 20 to 45 gives 25 frames, which is one second. The sound must
    // be cut to the same range: 44100 / 1024 is about 43, so 41 to 46 packets pass.
    clip->setEndFrame(45);
    ASSERT_EQ(Export(clip, "trimmed.mp4"), ExportResult::Succeeded);
    EXPECT_EQ(exporter_->frameCount(), 25);
    const auto streams = Probe(Out("trimmed.mp4"));
    EXPECT_EQ(Find(streams, AVMEDIA_TYPE_VIDEO)->packets, 25);
    EXPECT_NEAR(double(Find(streams, AVMEDIA_TYPE_AUDIO)->packets), 1.0 * 44100 / 1024, 3.0);
}

TEST_F(ExportRun, NoSoundGivesVideoOnlyAndAnotherAspectSitsBetweenBars) {
    auto clip = Clip(TestMovies::Path("export_43.mp4"));
    exporter_->setExportResolutionName("1280x720");
    ASSERT_EQ(Export(clip, "bars.mp4"), ExportResult::Succeeded) << exporter_->errorText();
    const auto streams = Probe(Out("bars.mp4"));
    // A source without sound must not get an empty audio track.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].packets, 25);

    auto reader = AssetReader::create(MediaAsset::createWithPath(Out("bars.mp4")));
    ASSERT_TRUE(reader);
    auto asset = MediaAsset::createWithPath(Out("bars.mp4"));
    auto output = AssetReaderTrackOutput::create(reader->asset()->tracksWithMediaType(MediaType::Video).front(),
                                                 OutputSettings{PixelFormat::BGRA32, false, 0, 0, 0});
    ASSERT_TRUE(reader->addOutput(output));
    ASSERT_TRUE(reader->startReading());
    auto sample = output->copyNextSampleBuffer();
    ASSERT_TRUE(sample && sample->imageBuffer);
    const auto& image = sample->imageBuffer;
    ASSERT_EQ(image->width(), 1280);
    // 4:3 in 16:9: 960 x 720 in the middle, 160 black columns each side.
    auto columnMean = [&](int x) {
        double sum = 0;
        for (int y = 0; y < 720; ++y) {
            // Steps by bytesPerRow, since a row may be padded beyond its width * 4 bytes of
            // pixels. The fourth byte of a BGRA pixel, its alpha, is left out of the mean.
            const uint8_t* p = image->baseAddress() + size_t(y) * image->bytesPerRow() + size_t(x) * 4;
            sum += (p[0] + p[1] + p[2]) / 3.0;
        }
        return sum / 720;
    };
    // The picture covers columns 160 to 1119. Columns 155 and 1125 lie close outside it, so a
    // picture scaled too wide is caught, while the limit of 20 leaves room for what coding adds to
    // black.
    for (int x : {2, 80, 155, 1125, 1200, 1277}) EXPECT_LT(columnMean(x), 20.0) << x;
    double inside = 0;
    for (int x = 200; x < 1080; x += 40) inside += columnMean(x);
    // The loop takes columns 200, 240 and so on up to 1040, which are 22 samples.
    EXPECT_GT(inside / 22, 40.0);
}

TEST_F(ExportRun, ACancelNearAThirdLeavesTheOldFileAndNoTemporary) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportResolutionName("1920x1080");
    const std::string target = Out("keep.mp4");
    { std::ofstream(target) << "the user's own file"; }
    Recorder recorder;
    for (const char* key : {"exportProgress", "result", "exportDone"}) recorder.watch(exporter_, key);
    clip->setOutputURL(target);
    // The video pump waits after frame 25 (a third) until the cancel has been sent.
    std::promise<void> cancelSent;
    // The flag and the future are held by the hook itself, so they stay valid for as long as the
    // exporter keeps it. The flag is atomic because the hook blocks its thread while the main
    // thread goes on and reads it.
    auto held = std::make_shared<std::atomic<bool>>(false);
    exporter_->setFrameHookForTesting([sent = cancelSent.get_future().share(), held](uint64_t written) {
        if (written != 25) return;
        *held = true;
        sent.wait_for(120s);
    });
    ASSERT_TRUE(exporter_->exportClip(clip));
    // Waits for both sides: the pump stands in the hook, and the main thread has been told of
    // frame 25. The cancel then meets a run whose progress is already known.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return *held && exporter_->exportedFrame().value_or(0) >= 25; }, 300s));
    ASSERT_TRUE(exporter_->exporting());
    exporter_->cancel();
    // Sent after cancel(), or the pump could go on and write further frames before it was told to
    // stop.
    cancelSent.set_value();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter_->exportDone(); }, 300s));
    exporter_->setFrameHookForTesting(nullptr);
    recorder.stop();
    EXPECT_EQ(exporter_->result(), ExportResult::Cancelled);
    EXPECT_TRUE(exporter_->cancelled());
    // An observer that acts on exportDone must already find the result set, so the result has to
    // be announced first.
    EXPECT_TRUE(recorder.resultBeforeDone);
    // Progress may stand still or jump to 100 at the end, but must not go back, even when the run
    // is cancelled.
    EXPECT_TRUE(std::is_sorted(recorder.progress.begin(), recorder.progress.end()));
    EXPECT_EQ(Bytes(target), "the user's own file");
    // The old file alone: the partial file of the cancelled run is gone by the time exportDone is
    // true.
    EXPECT_EQ(Listing(folder_), std::vector<std::string>{"keep.mp4"});
    EXPECT_FALSE(clip->exporting());

    // The next run starts afresh and replaces the file only when complete.
    exporter_->setExportResolutionName("640x360");
    ASSERT_EQ(Export(clip, "keep.mp4"), ExportResult::Succeeded);
    EXPECT_FALSE(exporter_->cancelled());
    EXPECT_EQ(Find(Probe(target), AVMEDIA_TYPE_VIDEO)->packets, 75);
}

// An export killed with its process leaves its partial file beside the destination; the next
// export to that destination removes it, and leaves the partial file of an export to the same
// destination that this process is running.
TEST_F(ExportRun, TheNextExportRemovesWhatAKilledExportLeft) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child starts the binary afresh and runs this test from its beginning up to
    // the EXPECT_EXIT, instead of forking a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The killed process (a fresh image of this binary) writes into this process's folder.
    const char* const kFolder = "QUIL_KILLED_EXPORT_FOLDER";
    // The child inherits the variable and leaves it alone, so it writes into the parent's folder
    // although its own SetUp made another one.
    if (!std::getenv(kFolder)) ::setenv(kFolder, folder_.c_str(), 1);
    const std::string folder = std::getenv(kFolder);
    const std::string target = (fs::path(folder) / "out.mov").string();
    exporter_->setExportFormatName("QuickTime Movie (mov)");
    exporter_->setExportCodecName("ProRes 422 (apcn)");
    exporter_->setExportResolutionName("640x360");
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    clip->setOutputURL(target);
    EXPECT_EXIT(
        {
            std::error_code ec;
            fs::remove_all(ModelTest::Home(), ec);  // the killed process's own, never torn down
            exporter_->setFrameHookForTesting([](uint64_t written) {
                // SIGKILL cannot be caught, so no destructor or cleanup of the child runs. After
                // ten frames the partial file has been started and the movie is far from complete.
                if (written == 10) ::kill(::getpid(), SIGKILL);
            });
            exporter_->exportClip(clip);
            MainQueuePumpUntil([] { return false; }, 120s);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Put back for the other tests, as the flag holds for the whole program.
    GTEST_FLAG_SET(death_test_style, style);
    ::unsetenv(kFolder);
    // Matches names such as .out.mov.X.part. The leading dot and the destination's name tie a
    // partial file to this destination, so finished movies and the files of other exports don't
    // count.
    auto partials = [&] {
        std::vector<std::string> found;
        for (const std::string& name : Listing(folder))
            if (name.rfind(".out.mov.", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0)
                found.push_back(name);
        return found;
    };
    const std::vector<std::string> killed = partials();
    ASSERT_EQ(killed.size(), 1u) << "the killed export's partial file";
    EXPECT_GT(fs::file_size(fs::path(folder) / killed[0]), 0u);

    // An export to the same destination, held after its first frame while the next one runs.
    auto running = QuilExporter::create();
    running->setExportFormatName("QuickTime Movie (mov)");
    running->setExportCodecName("ProRes 422 (apcn)");
    running->setExportResolutionName("640x360");
    // Holds the run until it is released. The hook waits on frame 1 alone, so the frames after it
    // pass freely.
    std::promise<void> release;
    running->setFrameHookForTesting([held = release.get_future().share()](uint64_t written) {
        if (written == 1) held.wait_for(120s);
    });
    auto second = Clip(TestMovies::Path("export_25.mp4"));
    second->setOutputURL(target);
    ASSERT_TRUE(running->exportClip(second));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return running->exportedFrame().value_or(0) >= 1; }, 120s));
    std::vector<std::string> runningPartial = partials();
    // Two partial files are there now. With the killed run's name taken out, what remains is the
    // one that belongs to the held run.
    std::erase(runningPartial, killed[0]);
    ASSERT_EQ(runningPartial.size(), 1u);

    // Starts while the other run is still held, so when the exporter clears up it finds a dead
    // file and a live one for the same destination and must tell them apart.
    ASSERT_EQ(Export(clip, "out.mov"), ExportResult::Succeeded) << exporter_->errorText();
    EXPECT_EQ(partials(), runningPartial) << "the killed export's file goes, the running one's stays";
    EXPECT_EQ(Find(Probe(target), AVMEDIA_TYPE_VIDEO)->packets, 75);
    // Released after the checks above. If this run had finished earlier, its partial file would
    // have gone by itself and shown nothing.
    release.set_value();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return running->exportDone(); }, 300s));
    EXPECT_EQ(running->result(), ExportResult::Succeeded) << running->errorText();
    EXPECT_TRUE(partials().empty());
}

TEST_F(ExportRun, AnExporterLetGoDuringItsRunEndsItAsACancelThatNotifiesNoOne) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    const std::string target = Out("keep.mp4");
    { std::ofstream(target) << "the user's own file"; }
    clip->setOutputURL(target);
    auto exporter = QuilExporter::create();
    exporter->setExportResolutionName("640x360");
    // The pump waits after frame 25 until the exporter is let go.
    std::mutex m;
    std::condition_variable cv;
    bool letGo = false;
    // Captures by reference, which works because the test sets letGo and waits for the run's
    // partial file to go before these locals are destroyed.
    exporter->setFrameHookForTesting([&](uint64_t written) {
        if (written != 25) return;
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 120s, [&] { return letGo; });
    });
    Recorder recorder;
    // Watches the clip and not the exporter: the recorder shares ownership of what it watches and
    // would keep the exporter alive past the reset below.
    recorder.watch(clip, "exporting");
    ASSERT_TRUE(exporter->exportClip(clip));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter->exportedFrame().value_or(0) >= 25; }, 300s));
    const std::weak_ptr<QuilExporter> weak = exporter;
    exporter.reset();
    // No block or thread of the run may own the exporter, or letting go of it would not end the
    // run.
    EXPECT_TRUE(weak.expired()) << "the run holds its exporter";
    // Checked while the pump still stands in the hook, so the flag must be cleared by the release
    // itself and not when the writing stops.
    EXPECT_FALSE(clip->exporting());
    {
        // Set under the lock that the hook's wait uses, so the change cannot fall between its
        // check of letGo and its sleep, where the notice would be lost.
        std::lock_guard<std::mutex> lock(m);
        letGo = true;
    }
    cv.notify_all();
    // The run stops by itself: its temporary goes, the old file stays.
    EXPECT_TRUE(MainQueuePumpUntil([&] { return Listing(folder_) == std::vector<std::string>{"keep.mp4"}; }, 300s))
        << ::testing::PrintToString(Listing(folder_));
    // Goes on pumping for at least 100 ms after the files have settled, so that a late notice or a
    // late replacement of the file would still be seen by the checks below.
    for (int i = 0; i < 50; ++i) {
        MainQueuePump();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(Bytes(target) == "the user's own file") << "the old file was replaced";
    // One change to true at the start and one to false at the release; a second false from the
    // ending run would make the list longer.
    EXPECT_EQ(recorder.exporting, (std::vector<bool>{true, false}));
}

TEST_F(ExportRun, FailuresKeepTheOldFileAndTellTheirCause) {
    auto clip = Clip(TestMovies::Path("export_43.mp4"));
    exporter_->setExportResolutionName("320x240");
    const std::string target = Out("keep.mp4");
    { std::ofstream(target) << "precious"; }
    // The encoder refuses: ProRes cannot go into MPEG-4.
    exporter_->setExportCodec(kCodecProRes422);
    EXPECT_EQ(Export(clip, "keep.mp4"), ExportResult::Failed);
    EXPECT_FALSE(exporter_->errorText().empty());
    EXPECT_EQ(Bytes(target), "precious");
    EXPECT_EQ(Listing(folder_), std::vector<std::string>{"keep.mp4"});

    // An unwritable folder (not for root, who writes anyway).
    exporter_->setExportCodecName("H.264 (avc1)");
    // The super-user is not held back by the folder's mode, so this part would not fail for root.
    if (::geteuid() != 0) {
        ::chmod(folder_.c_str(), 0555);
        EXPECT_EQ(Export(clip, "keep.mp4"), ExportResult::Failed);
        ::chmod(folder_.c_str(), 0755);
        EXPECT_FALSE(exporter_->errorText().empty());
        EXPECT_EQ(Bytes(target), "precious");
        EXPECT_EQ(Listing(folder_), std::vector<std::string>{"keep.mp4"});
    }
    EXPECT_FALSE(clip->exporting());
}

// A write refused part-way (as on a full disk) ends the export with the destination's name
// and the system's reason; the old file stays and no partial file is left.
TEST_F(ExportRun, AWriteRefusedPartWayNamesTheDestinationAndTheReason) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportFormatName("QuickTime Movie (mov)");
    exporter_->setExportCodecName("ProRes 422 (apcn)");
    exporter_->setExportResolutionName("640x360");
    const std::string target = Out("full.mov");
    { std::ofstream(target) << "precious"; }
    ExportResult result = ExportResult::None;
    {
        // Files may grow to 1 MiB, which the ProRes export passes after some frames. The limit is
        // held for the inner scope alone, so the checks after it run without it.
        TestSupport::FileSizeLimit limit(1 << 20);
        ASSERT_TRUE(limit.held());
        result = Export(clip, "full.mov");
    }
    EXPECT_EQ(result, ExportResult::Failed);
    // The whole text is compared: it must name the destination the user chose, not the partial
    // file that was being written, and give the system's words for a file grown too large.
    EXPECT_EQ(exporter_->errorText(), "cannot write " + target + ": " + std::strerror(EFBIG));
    // A count above 0 shows that the refusal came during the writing. A failure to create the file
    // would leave the count empty.
    EXPECT_GT(exporter_->exportedFrame().value_or(0), 0u) << "the failure comes part-way";
    EXPECT_EQ(Bytes(target), "precious");
    EXPECT_EQ(Listing(folder_), std::vector<std::string>{"full.mov"});
}

// A destination that is a folder is refused before the first frame, in the words of a folder
// where no file can be made; the folder is left as it was.
TEST_F(ExportRun, AFolderAsDestinationIsRefusedBeforeTheFirstFrame) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportResolutionName("640x360");
    // Atomic, because the hook may run on another thread than the check. The count outlives both
    // runs, so it must still be 0 after the second.
    std::atomic<uint64_t> frames{0};
    exporter_->setFrameHookForTesting([&](uint64_t written) { frames = written; });
    const std::string folder = Out("folder.mp4");
    fs::create_directories(fs::path(folder) / "inside");
    // A folder in which no file can be made: a read-only one, or /sys for the super-user.
    const std::string locked = Out("locked");
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // access() asks for the user running the test: an ordinary user is refused and gets the locked
    // folder, while root may write there and is sent to /sys instead.
    const std::string unwritable = (::access(locked.c_str(), W_OK) != 0 ? locked : std::string("/sys")) + "/out.mp4";
    const struct {
        std::string output, reason;
    } cases[] = {{folder, std::strerror(EISDIR)}, {unwritable, std::strerror(EACCES)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        clip->setOutputURL(c.output);
        ASSERT_TRUE(exporter_->exportClip(clip));
        EXPECT_EQ(Wait(), ExportResult::Failed);
        EXPECT_EQ(exporter_->errorText(), "cannot create " + c.output + ": " + c.reason);
        // An empty value is different from frame 0: it says that no frame was exported at all.
        EXPECT_FALSE(exporter_->exportedFrame().has_value());
        EXPECT_EQ(frames.load(), 0u);
    }
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"inside"});
    EXPECT_EQ(Listing(folder_), (std::vector<std::string>{"folder.mp4", "locked"}));
    EXPECT_TRUE(Listing(locked).empty());
}

// A name its folder cannot take, or a path longer than the system takes, fails before anything
// is read or encoded, naming the cause (counted in bytes: "é" takes two). The longest name and
// path that are taken export whole: the partial file written first is named to fit beside them.
TEST_F(ExportRun, ANameTooLongFailsBeforeTheFirstFrameAndTheLongestTakenExportsWhole) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportResolutionName("640x360");
    clip->setStartFrame(0);
    clip->setEndFrame(10);
    const size_t nameMax = size_t(::pathconf(folder_.c_str(), _PC_NAME_MAX));
    // The system's figure includes the closing NUL, so where it is 4096 a path may have 4095
    // bytes.
    const size_t pathMax = size_t(::pathconf(folder_.c_str(), _PC_PATH_MAX)) - 1;  // its NUL not counted
    ASSERT_GT(nameMax, 20u);
    // A folder whose path leaves room for a name of 100 bytes, and no more.
    std::string deep = Out("deep");
    while (pathMax - 101 - deep.size() > 250) deep += "/" + std::string(200, 'd');
    // The loop adds 201 bytes at a time and stops with 50 to 250 bytes still to fill, so this last
    // folder name has 49 to 249 bytes: not empty, and within a limit of 255. The folder's path is
    // then pathMax - 101 bytes long, which leaves a slash and a name of 100.
    deep += "/" + std::string(pathMax - 101 - deep.size() - 1, 'e');
    fs::create_directories(deep);
    ASSERT_EQ(deep.size() + 1 + 100, pathMax);
    auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string longest = std::string(nameMax - 4, 'n') + ".mp4";
    // With a limit of 255 this is 1 + 125 * 2 + 4 = 255 bytes, just taken.
    const std::string accented = "x" + repeat("é", (nameMax - 5) / 2) + ".mp4";  // whole when nameMax is odd
    // With a limit of 255 this is 126 * 2 + 4 = 256 bytes but just 130 characters, so a check that
    // counted characters would let it pass.
    const std::string accentedOver = repeat("é", (nameMax - 2) / 2) + ".mp4";
    const struct {
        std::string folder, name, refusal;  // no refusal: it exports whole
    } cases[] = {
        {folder_, longest, ""},
        {folder_, std::string(nameMax - 3, 'n') + ".mp4",
         "the file name is " + std::to_string(nameMax + 1) + " bytes long; this folder takes at most " + std::to_string(nameMax)},
        {folder_, accented, ""},
        {folder_, accentedOver,
         "the file name is " + std::to_string(accentedOver.size()) + " bytes long; this folder takes at most " +
             std::to_string(nameMax)},
        {deep, std::string(96, 'p') + ".mp4", ""},
        {deep, std::string(97, 'p') + ".mp4",
         "the path is " + std::to_string(pathMax + 1) + " bytes long; the system takes at most " + std::to_string(pathMax)},
    };
    // Holds for an even limit too: 254 gives 126 * 2 + 4 = 256.
    ASSERT_GT(accentedOver.size(), nameMax);
    for (const auto& c : cases) {
        const std::string output = c.folder + "/" + c.name;
        SCOPED_TRACE(std::to_string(c.name.size()) + " bytes in a folder of " + std::to_string(c.folder.size()));
        // The partial files seen beside the movie while it is written.
        auto partials = std::make_shared<std::vector<std::string>>();
        auto seen = std::make_shared<std::mutex>();
        std::atomic<uint64_t> frames{0};
        exporter_->setFrameHookForTesting([&frames, partials, seen, folder = c.folder](uint64_t written) {
            frames = written;
            // Looks once, at the first frame, when the partial file must be there. Looking at each
            // frame would put its name in the list ten times.
            if (written != 1) return;
            std::lock_guard lock(*seen);
            for (const auto& name : Listing(folder))
                if (name.size() > 5 && name.front() == '.' && name.compare(name.size() - 5, 5, ".part") == 0)
                    partials->push_back(name);
        });
        // Taken before each case, since the movies of earlier cases stay in the same folder.
        const std::vector<std::string> before = Listing(c.folder);
        // The check can be asked by itself, without a run, and must give the same words that the
        // run's error text carries below.
        EXPECT_EQ(QuilExporter::NameRefusal(output), c.refusal);
        clip->setOutputURL(output);
        ASSERT_TRUE(exporter_->exportClip(clip));
        const ExportResult result = Wait();
        // Taken out at the end of the case, because the hook refers to this round's frames
        // counter.
        exporter_->setFrameHookForTesting({});
        std::lock_guard lock(*seen);
        if (c.refusal.empty()) {
            EXPECT_EQ(result, ExportResult::Succeeded) << exporter_->errorText();
            // Compares 0 when no video stream is found, so a bad file fails the check instead of
            // reading through a null pointer.
            EXPECT_EQ(Find(Probe(output), AVMEDIA_TYPE_VIDEO) ? Find(Probe(output), AVMEDIA_TYPE_VIDEO)->packets : 0, 10);
            ASSERT_EQ(partials->size(), 1u);
            const std::string& partial = partials->front();
            EXPECT_LE(partial.size(), nameMax);
            EXPECT_LE(c.folder.size() + 1 + partial.size(), pathMax);
            // Decoding puts a replacement character where the bytes are not valid UTF-8, so a name
            // cut in the middle of "é" would not come back the same.
            EXPECT_EQ(QString::fromUtf8(partial.data(), qsizetype(partial.size())).toStdString(), partial) << "cut inside a character";
            // The partial name must begin with a dot and the movie's first character. One byte is
            // enough for that, as the names that are taken begin with n, x or p.
            EXPECT_EQ(partial.compare(0, 2, "." + c.name.substr(0, 1)), 0) << partial;
            std::vector<std::string> after = before;
            after.push_back(c.name);
            std::sort(after.begin(), after.end());
            EXPECT_EQ(Listing(c.folder), after) << "the movie alone, under its name";
        } else {
            EXPECT_EQ(result, ExportResult::Failed);
            EXPECT_EQ(exporter_->errorText(), "cannot create " + output + ": " + c.refusal);
            EXPECT_FALSE(exporter_->exportedFrame().has_value()) << "nothing was encoded";
            EXPECT_EQ(frames.load(), 0u);
            EXPECT_TRUE(partials->empty());
            // A refused name leaves no trace, not even an empty or partial file.
            EXPECT_EQ(Listing(c.folder), before);
        }
    }
}

TEST_F(ExportRun, TheSourceAsOutputIsRefusedBeforeAnythingOpens) {
    const std::string source = ModelTest::CopyFixture("export_43.mp4", folder_, "source.mp4");
    const std::string before = Bytes(source);
    auto clip = Clip(source);
    const std::string link = folder_ + "-link";
    fs::create_directory_symlink(folder_, link);
    const std::string cwd = fs::current_path().string();
    fs::current_path(folder_);
    // Four spellings of one file: its plain path, one relative to the current folder, one with a
    // dot in the middle and one through a linked folder. Comparing the strings would catch just
    // the first.
    for (const std::string& out : {source, std::string("./source.mp4"), folder_ + "/./source.mp4", link + "/source.mp4"}) {
        clip->setOutputURL(out);
        ASSERT_TRUE(exporter_->exportClip(clip));
        EXPECT_EQ(Wait(), ExportResult::Failed) << out;
        EXPECT_NE(exporter_->errorText().find("source"), std::string::npos) << exporter_->errorText();
    }
    // The current folder belongs to the whole process, so it is set back before the next test.
    fs::current_path(cwd);
    // The source must be unchanged to the byte: opening it for writing, even for a moment, would
    // have emptied it.
    EXPECT_EQ(Bytes(source), before);
    EXPECT_EQ(Listing(folder_), std::vector<std::string>{"source.mp4"});
}

TEST_F(ExportRun, ASecondStartIsRefusedAndChangesNothing) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    auto other = Clip(TestMovies::Path("export_43.mp4"));
    exporter_->setExportResolutionName("1920x1080");
    clip->setOutputURL(Out("first.mp4"));
    other->setOutputURL(Out("second.mp4"));
    ASSERT_TRUE(exporter_->exportClip(clip));
    // Refused by the return value alone: the running export keeps its clip, its output and its
    // frame count, and the refused clip is not marked as exporting.
    EXPECT_FALSE(exporter_->exportClip(other));
    auto board = QuilStoryboard::create();
    // The other way to start is refused as well while a run is going, whatever it is given to
    // export.
    EXPECT_FALSE(exporter_->exportStoryboard(*board, board->composition(), board->videoComposition(), Out("third.mp4")));
    EXPECT_EQ(exporter_->outputURL(), Out("first.mp4"));
    // The 75 frames of the first clip; the other clip has 25, so a count taken over from it would
    // show.
    EXPECT_EQ(exporter_->frameCount(), 75);
    EXPECT_EQ(exporter_->clip(), clip);
    EXPECT_FALSE(other->exporting());
    EXPECT_EQ(Wait(), ExportResult::Succeeded);
    EXPECT_FALSE(fs::exists(Out("second.mp4")));
}

TEST_F(ExportRun, AFailedArrangementEndsBothPumpsAndTheRun) {
    auto clip = Clip(TestMovies::Path("export_25.mp4"));
    exporter_->setExportResolutionName("640x360");
    for (const std::string pump : {"audio", "video"}) {
        exporter_->setArrangeHookForTesting([pump](const std::string& which) {
            // Fails one pump and lets the other arrange normally. The healthy one must end too, or
            // Wait() would run into its time limit.
            if (which == pump) throw std::runtime_error("arranging failed");
        });
        EXPECT_EQ(Export(clip, "x.mp4"), ExportResult::Failed) << pump;
        EXPECT_FALSE(fs::exists(Out("x.mp4")));
    }
    exporter_->setArrangeHookForTesting({});
    EXPECT_TRUE(Listing(folder_).empty());
}

TEST_F(ExportRun, StoryboardRunsCountFramesByRateAndMarkNoClip) {
    auto a = Clip(TestMovies::Path("export_2997_5s.mp4"));
    auto b = Clip(TestMovies::Path("export_2997_5s.mp4"));
    // A clip export first: the storyboard run must not take this clip.
    auto single = Clip(TestMovies::Path("export_43.mp4"));
    exporter_->setExportResolutionName("320x240");
    // Leaves the exporter with a clip from a finished run, which the storyboard run must not mark
    // again. The recorder starts after it, so its list has to stay empty.
    ASSERT_EQ(Export(single, "single.mp4"), ExportResult::Succeeded);
    Recorder marks;
    marks.watch(single, "exporting");

    auto board = QuilStoryboard::create();
    board->addClip(a);
    board->addClip(b);
    ASSERT_NEAR(board->duration() * board->frameRate(), 300.0, 0.5);
    ASSERT_TRUE(exporter_->exportStoryboard(*board, board->composition(), board->videoComposition(), Out("board.mov")));
    // Adding 0.5 before cutting off the fraction rounds to the nearest frame: a product of 299.9
    // gives 300 and not 299.
    EXPECT_EQ(exporter_->frameCount(), int64_t(board->duration() * board->frameRate() + 0.5));
    EXPECT_EQ(Wait(), ExportResult::Succeeded) << exporter_->errorText();
    marks.stop();
    EXPECT_TRUE(marks.exporting.empty());
    const StreamInfo v = *Find(Probe(Out("board.mov")), AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(v.packets, 300);
    // The storyboard's frame duration is the movie's time base.
    EXPECT_EQ(v.timeBase.den % board->videoComposition()->frameDuration.timescale, 0) << v.timeBase.num << "/" << v.timeBase.den;

    // An empty storyboard's count is 0: progress stays 0 while the frames are written.
    auto empty = QuilStoryboard::create();
    Recorder recorder;
    recorder.watch(exporter_, "exportProgress");
    // The frames to write come from the other board's composition, while the count comes from the
    // empty one, so frames are written with a total of 0 to measure them by.
    ASSERT_TRUE(exporter_->exportStoryboard(*empty, board->composition(), board->videoComposition(), Out("zero.mov")));
    EXPECT_EQ(exporter_->frameCount(), 0);
    EXPECT_EQ(Wait(), ExportResult::Succeeded);
    recorder.stop();
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_EQ(recorder.progress.back(), 100u);
    // Leaves out the last value, the 100 set at the end. A progress worked out by dividing by the
    // count of 0 would show up among the others.
    for (size_t i = 0; i + 1 < recorder.progress.size(); ++i) EXPECT_EQ(recorder.progress[i], 0u);
}

TEST_F(ExportRun, TheStoryboardExportsItselfToItsOutputWithItsCodec) {
    auto a = Clip(TestMovies::Path("export_43.mp4"));
    a->setEndFrame(10);
    auto board = QuilStoryboard::create();
    board->addClip(a);
    board->setExporter(exporter_);
    board->setOutputURL(Out("own.mov"));
    board->setExportCodec(kCodecJPEG);
    exporter_->setExportResolutionName("320x240");
    EXPECT_FALSE(board->exportStoryboard());  // not analysed
    EXPECT_FALSE(exporter_->exporting());
    // Marks the clip as needing no analysis instead of running one, which is what canExport() was
    // waiting for.
    a->quilAnalysis()->setNeedAnalysis(false);
    ASSERT_TRUE(board->canExport());
    ASSERT_TRUE(board->exportStoryboard());
    // The codec and the output were set on the storyboard, so finding them on the exporter shows
    // that the storyboard handed them over.
    EXPECT_EQ(exporter_->exportCodec(), kCodecJPEG);
    EXPECT_EQ(exporter_->outputURL(), Out("own.mov"));
    EXPECT_EQ(Wait(), ExportResult::Succeeded) << exporter_->errorText();
    const StreamInfo v = *Find(Probe(Out("own.mov")), AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(v.codec, "mjpeg");
    EXPECT_EQ(v.packets, int64_t(board->duration() * board->frameRate() + 0.5));
}

TEST_F(ExportRun, TheRealClipKeepsItsSoundAndDropsItsDataTracks) {
    const std::string real = TestMovies::CameraClip();
    // The camera movie is not on every machine; without it the test counts as skipped and not as
    // passed.
    if (real.empty()) GTEST_SKIP() << "no camera clip on this machine";
    auto clip = Clip(real);
    // Cuts the clip to its first 60 frames, which also fixes the number of packets expected below.
    clip->setEndFrame(60);
    exporter_->setExportFormatName("MPEG-4 (mp4)");
    exporter_->setExportResolutionName("1280x720");
    ASSERT_EQ(Export(clip, "real.mp4"), ExportResult::Succeeded) << exporter_->errorText();
    const auto streams = Probe(Out("real.mp4"));
    // Two streams, video and sound: the data tracks that a camera adds must not reach the export.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(Find(streams, AVMEDIA_TYPE_VIDEO)->codec, "h264");
    EXPECT_EQ(Find(streams, AVMEDIA_TYPE_VIDEO)->packets, 60);
    EXPECT_EQ(Find(streams, AVMEDIA_TYPE_AUDIO)->codec, "aac");
}

}  // namespace
