// The platform movie writer: round trips through every container and codec (probed with the
// ffprobe tool), refusals, cancel and failure (no file left), and the completion queue.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AssetReader.h"
#include "platform/Dispatch.h"
#include "platform/MediaAsset.h"
#include "platform/MovieWriter.h"
#include "platform/PixelFormat.h"
#include "platform/UsableCores.h"
#include "../support/FileSizeLimit.h"
#include "PlatformTestFolder.h"
#include "../support/HangGuard.h"

namespace fs = std::filesystem;
using namespace QuilPlatform;

namespace {

fs::path Dir() { return PlatformTest::Folder("writer"); }

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 512> buf{};
        while (fgets(buf.data(), int(buf.size()), p) != nullptr) out += buf.data();
        pclose(p);
    }
    return out;
}

// "codec_type,codec_name,codec_tag_string,pix_fmt,channels,frames" per stream.
std::string Probe(const std::string& path) {
    return Capture("ffprobe -v error -count_frames -show_entries "
                   "stream=codec_type,codec_name,codec_tag_string,pix_fmt,channels,nb_read_frames -of csv=p=0 '" +
                   path + "'");
}

std::string Brand(const std::string& path) {
    return Capture("ffprobe -v error -show_entries format_tags=major_brand -of csv=p=0 '" + path + "'");
}

// A frame of a colour that changes with i, in pixel format 32.
PixelBufferRef Frame(int width, int height, int i) {
    PixelBufferRef b = PixelBuffer::create(width, height, PixelFormat::ARGB32);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->baseAddress() + b->bytesPerRow() * size_t(y);
        for (int x = 0; x < width; ++x) {
            row[4 * x] = 255;
            row[4 * x + 1] = uint8_t(40 + 10 * i);
            row[4 * x + 2] = uint8_t(x * 255 / width);
            row[4 * x + 3] = uint8_t(y * 255 / height);
        }
    }
    return b;
}

std::vector<float> Tone(int frames, int channels) {
    std::vector<float> s(size_t(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) s[size_t(i) * channels + c] = 0.3f * std::sin(float(i) * 0.06f * float(c + 1));
    return s;
}

// Settings of a 64 x 48 video in `codec`.
VideoSettings SmallVideo(VideoCodec codec = VideoSettings{}.codec) {
    VideoSettings video;
    video.codec = codec;
    video.width = 64;
    video.height = 48;
    return video;
}

// A JPEG movie writer to path that has written its first frame (its partial file made).
std::shared_ptr<MovieWriter> StartedJpegWriter(const std::string& path) {
    auto writer = MovieWriter::create(path);
    EXPECT_TRUE(writer->addVideoInput(SmallVideo(VideoCodec::JPEG)));
    EXPECT_TRUE(writer->startWriting()) << writer->error();
    EXPECT_TRUE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::zero()));
    return writer;
}

bool WriteMovie(const std::string& path, VideoCodec codec, bool audio, int frames, int width = 64, int height = 48,
                std::string* error = nullptr) {
    auto writer = MovieWriter::create(path);
    if (!writer) return false;
    VideoSettings video;
    video.codec = codec;
    video.width = width;
    video.height = height;
    video.frameDuration = MediaTime::make(1001, 30000);
    if (!writer->addVideoInput(video)) return false;
    if (audio && !writer->addAudioInput(AudioSettings{})) return false;
    if (!writer->startWriting()) {
        if (error) *error = writer->error();
        return false;
    }
    writer->startSession(MediaTime::zero());
    auto adaptor = PixelBufferAdaptor::create(writer, width, height, PixelFormat::ARGB32);
    for (int i = 0; i < frames; ++i) {
        if (!adaptor->appendPixelBuffer(Frame(width, height, i), MediaTime::make(1001 * i, 30000))) return false;
    }
    if (audio) {
        const std::vector<float> tone = Tone(48000 * frames * 1001 / 30000, 2);
        if (!writer->appendAudioSamples(tone.data(), int64_t(tone.size() / 2))) return false;
    }
    return writer->finishWritingAndWait();
}

TEST(MovieWriter, RoundTripsProbeAsWritten) {
    if (std::system("ffprobe -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
    struct Case {
        const char* file;
        VideoCodec codec;
        bool audio;
        const char* video;      // the probed video line: codec, type, tag, pixels, frames
        const char* audioLine;  // the start of the audio line: codec, type, tag, channels
        const char* brand;
    };
    const Case cases[] = {
        {"prores.mov", VideoCodec::ProRes422, false, "prores,video,apcn,yuv422p10le,10", nullptr, "qt"},
        {"jpeg.m4v", VideoCodec::JPEG, false, "mjpeg,video,mp4v,yuvj420p,10", nullptr, "isom"},
        {"h264.mp4", VideoCodec::H264, true, "h264,video,avc1,yuv420p,10", "aac,audio,mp4a,2,", "isom"},
        {"h264.m4v", VideoCodec::H264, true, "h264,video,avc1,yuv420p,10", "aac,audio,mp4a,2,", "M4V"},
        {"jpeg.mov", VideoCodec::JPEG, true, "mjpeg,video,jpeg,yuvj420p,10", "aac,audio,mp4a,2,", "qt"},
        // Matroska has no codec tags and no brand.
        {"h264.mkv", VideoCodec::H264, true, "h264,video,[0][0][0][0],yuv420p,10", "aac,audio,[0][0][0][0],2,", ""},
        {"jpeg.mkv", VideoCodec::JPEG, false, "mjpeg,video,[0][0][0][0],yuvj420p,10", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (Dir() / c.file).string();
        std::string error;
        ASSERT_TRUE(WriteMovie(path, c.codec, c.audio, 10, 64, 48, &error)) << error;
        const std::string probe = Probe(path);
        EXPECT_NE(probe.find(c.video), std::string::npos) << probe;
        if (c.audioLine != nullptr) {
            EXPECT_NE(probe.find(c.audioLine), std::string::npos) << probe;
        } else {
            EXPECT_EQ(probe.find("audio"), std::string::npos) << probe;
        }
        EXPECT_EQ(Brand(path).rfind(c.brand, 0), 0u) << Brand(path);
        // The platform's own asset reads it back.
        auto asset = MediaAsset::createWithPath(path);
        ASSERT_TRUE(asset->load()) << asset->error();
        ASSERT_EQ(asset->tracksWithMediaType(MediaType::Video).size(), 1u);
        EXPECT_NEAR(asset->tracksWithMediaType(MediaType::Video)[0]->nominalFrameRate, 29.97, 0.01);
        fs::remove(path);
    }
}

TEST(MovieWriter, RefusesWhatItCannotWriteAndLeavesNoFile) {
    const fs::path dir = Dir();
    EXPECT_EQ(MovieWriter::create((dir / "a.avi").string()), nullptr);
    for (const char* name : {"p.mp4", "p.m4v", "p.mkv"}) {
        auto writer = MovieWriter::create((dir / name).string());
        VideoSettings prores;
        prores.codec = VideoCodec::ProRes422;
        prores.width = 64;
        prores.height = 48;
        EXPECT_FALSE(writer->addVideoInput(prores)) << name;
    }
    struct Odd {
        VideoCodec codec;
        int width, height;
    };
    for (const Odd& o : {Odd{VideoCodec::H264, 65, 48}, Odd{VideoCodec::H264, 64, 47}, Odd{VideoCodec::JPEG, 63, 48},
                         Odd{VideoCodec::ProRes422, 65, 48}}) {
        const std::string path = (dir / "odd.mov").string();
        std::string error;
        EXPECT_FALSE(WriteMovie(path, o.codec, false, 2, o.width, o.height, &error));
        EXPECT_NE(error.find("even"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(path));
    }
    // A size the encoder refuses is named, with the encoder, in words.
    {
        const std::string path = (dir / "wide.mp4").string();
        std::string error;
        EXPECT_FALSE(WriteMovie(path, VideoCodec::H264, false, 1, 16400, 16, &error));
        EXPECT_NE(error.find("the encoder libx264 cannot take frames of 16400x16 pixels"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "no temporary file is left behind";
}

TEST(MovieWriter, CancelAndFailureLeaveNoMovie) {
    const fs::path dir = Dir();
    const std::string path = (dir / "cancel.mp4").string();
    {
        std::ofstream(path) << "an older file";
    }
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        auto writer = MovieWriter::create(path);
        VideoSettings video = SmallVideo();
        ASSERT_TRUE(writer->addVideoInput(video));
        ASSERT_TRUE(writer->startWriting());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(writer->appendPixelBuffer(Frame(64, 48, i), MediaTime::make(i, 30)));
        if (mode == 0) {
            writer->cancelWriting();
            EXPECT_EQ(writer->status(), MovieWriterStatus::Cancelled);
        } else if (mode == 1) {
            EXPECT_FALSE(writer->appendPixelBuffer(Frame(32, 48, 0), MediaTime::make(9, 30)));
            EXPECT_EQ(writer->status(), MovieWriterStatus::Failed);
        } else {
            EXPECT_FALSE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::make(2, 30))) << "time going back";
            EXPECT_EQ(writer->status(), MovieWriterStatus::Failed);
        }
        EXPECT_FALSE(writer->finishWritingAndWait());
        EXPECT_FALSE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::make(20, 30)));
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "an older file");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
    fs::remove(path);
    // A writer dropped unfinished leaves nothing either.
    {
        auto writer = MovieWriter::create(path);
        VideoSettings video = SmallVideo();
        ASSERT_TRUE(writer->addVideoInput(video));
        ASSERT_TRUE(writer->startWriting());
        ASSERT_TRUE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::zero()));
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

// The file's failures are told with the movie's path and the system's reason, and leave no
// file: a write refused part-way (as on a full disk), and a path that names a folder, which is
// refused before the first frame (as a folder where no file can be made is) rather than when
// the finished movie would be moved over it.
TEST(MovieWriter, FailuresOfTheFileNameTheMovieAndTheReason) {
    const fs::path dir = Dir() / "failures";
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        const std::string path = (dir / "full.mov").string();
        auto writer = MovieWriter::create(path);
        VideoSettings video = SmallVideo(VideoCodec::ProRes422);
        video.width = 640;
        video.height = 360;
        ASSERT_TRUE(writer->addVideoInput(video));
        bool refused = false;
        int64_t appended = 0;
        {
            TestSupport::FileSizeLimit limit(1 << 20);
            ASSERT_TRUE(limit.held());
            ASSERT_TRUE(writer->startWriting()) << writer->error();
            for (int i = 0; i < 300 && !refused; ++i) {
                refused = !writer->appendPixelBuffer(Frame(640, 360, i), MediaTime::make(i, 30));
                appended += refused ? 0 : 1;
            }
            EXPECT_FALSE(writer->finishWritingAndWait());
        }
        EXPECT_TRUE(refused) << "the write fails part-way, before the trailer";
        EXPECT_GT(appended, 1);
        EXPECT_EQ(writer->status(), MovieWriterStatus::Failed);
        EXPECT_EQ(writer->error(), "cannot write " + path + ": " + std::strerror(EFBIG));
    }
    {
        const std::string path = (dir / "folder.mp4").string();
        fs::create_directories(fs::path(path) / "inside");
        auto writer = MovieWriter::create(path);
        ASSERT_TRUE(writer->addVideoInput(SmallVideo()));
        EXPECT_FALSE(writer->startWriting());
        EXPECT_EQ(writer->status(), MovieWriterStatus::Failed);
        EXPECT_EQ(writer->error(), "cannot create " + path + ": " + std::strerror(EISDIR));
        EXPECT_FALSE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::zero()));
        EXPECT_TRUE(fs::is_directory(fs::path(path) / "inside"));
        fs::remove_all(path);
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "no temporary file is left behind";
    fs::remove_all(dir);
}

TEST(MovieWriter, FinishesOnTheChosenQueueWithEveryCore) {
    const std::string path = (Dir() / "queue.mov").string();
    auto writer = MovieWriter::create(path);
    VideoSettings video = SmallVideo(VideoCodec::ProRes422);
    ASSERT_TRUE(writer->addVideoInput(video));
    ASSERT_TRUE(writer->startWriting());
    EXPECT_EQ(writer->videoThreadCount(), QuilPlatform::UsableCores());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->appendPixelBuffer(Frame(64, 48, i), MediaTime::make(i, 25)));
    // The movie takes its name only when finished; until then it is a file of its own beside it.
    const std::string temporary = writer->temporaryPath();
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(path).parent_path());
    EXPECT_FALSE(fs::exists(path));
    const DispatchQueue queue = DispatchQueue::createSerial("writer.test");
    std::atomic<bool> onQueue{false}, done{false};
    writer->finishWriting(queue, [&] {
        // The completion runs as a block of the queue: a sync onto it from here runs at once.
        bool inner = false;
        queue.sync([&] { inner = true; });
        onQueue.store(inner);
        done.store(true);
    });
    for (const auto guard = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard; !done.load() && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done.load());
    EXPECT_TRUE(onQueue.load());
    EXPECT_EQ(writer->status(), MovieWriterStatus::Completed);
    EXPECT_EQ(writer->videoFramesWritten(), 3);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(temporary));
    fs::remove(path);
}

// The temporary is created exclusively: a user's file of any name beside the target survives
// a completed and a cancelled movie, and two writers of one target never share it.
TEST(MovieWriter, TheTemporaryNeverTakesAnExistingFile) {
    const fs::path dir = Dir() / "temporaries";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "movie.mov").string();
    const std::vector<std::string> users = {path + ".part", (dir / ".movie.mov.part").string()};
    for (const auto& u : users) std::ofstream(u) << "the user's " << u;
    auto start = [&] { return StartedJpegWriter(path); };
    auto first = start();
    auto second = start();
    const std::string a = first->temporaryPath(), b = second->temporaryPath();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        EXPECT_EQ(fs::path(t).parent_path(), dir);
        EXPECT_EQ(std::count(users.begin(), users.end(), t), 0) << t;
    }
    second->cancelWriting();
    EXPECT_FALSE(fs::exists(b));
    std::atomic<bool> done{false};
    first->finishWriting(DispatchQueue::createSerial("writer.temporaries"), [&] { done.store(true); });
    for (const auto guard = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard; !done.load() && std::chrono::steady_clock::now() < guard;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done.load());
    EXPECT_EQ(first->status(), MovieWriterStatus::Completed);
    EXPECT_FALSE(fs::exists(a));
    for (const auto& u : users) {
        std::ifstream in(u);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "the user's " + u);
    }
    // Only the movie was added.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.path() != fs::path(path) ? 1 : 0;
    EXPECT_EQ(files, users.size());
    EXPECT_TRUE(fs::exists(path));
    fs::remove_all(dir);
}

// The partial files a writer left when its process was killed (no one holds them) go when the
// next movie of the same target starts; the partial files of movies being written (a writer of
// this process, or a lock another holder keeps) and files of other names stay.
TEST(MovieWriter, LeftOverPartialFilesOfTheTargetGoWithTheNextMovie) {
    const fs::path dir = Dir() / "leftovers";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "movie.mov").string();
    auto start = [&] { return StartedJpegWriter(path); };
    auto file = [&](const std::string& name) {
        const std::string p = (dir / name).string();
        std::ofstream(p) << name;
        return p;
    };
    const std::vector<std::string> leftOver = {file(".movie.mov.Kq3xZ0aB.part"), file(".movie.mov.00000000.part")};
    const std::vector<std::string> others = {file(".movie.mov.part"),          file(".movie.mov.short.part"),
                                             file(".movie.mov.Kq3xZ0aBc.part"), file(".movie.mov.Kq3x-0aB.part"),
                                             file(".other.mov.Kq3xZ0aB.part"),  file("movie.mov.Kq3xZ0aB.part")};
    // Held as a writer of another process holds its file.
    const std::string held = file(".movie.mov.HeLd0thr.part");
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    auto running = start();
    const std::string runningPartial = running->temporaryPath();
    for (const auto& p : leftOver) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : leftOver) std::ofstream(p) << "left again";
    auto next = start();  // the same target while the first is written
    for (const auto& p : leftOver) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(runningPartial)) << "the partial file of a movie being written stays";
    EXPECT_TRUE(fs::exists(held));
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;

    next->cancelWriting();
    EXPECT_TRUE(running->finishWritingAndWait()) << running->error();
    EXPECT_TRUE(fs::exists(path));
    ::close(holder);
    auto last = start();  // the holder has gone: its file is left over now
    EXPECT_FALSE(fs::exists(held));
    last->cancelWriting();
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    fs::remove_all(dir);
}

// A movie whose name takes all 255 bytes (ASCII or multi-byte) is still written: its
// temporary's name is cut to fit.
TEST(MovieWriter, NamesOfTheLongestLengthAreWritten) {
    const fs::path dir = Dir() / "longnames";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& unit : {std::string("m"), std::string("\xC3\xA9")}) {
        std::string name;
        while (name.size() + unit.size() + 4 <= 255) name += unit;
        name += ".mov";
        const std::string path = (dir / name).string();
        auto writer = MovieWriter::create(path);
        VideoSettings video = SmallVideo(VideoCodec::ProRes422);
        ASSERT_TRUE(writer->addVideoInput(video));
        ASSERT_TRUE(writer->startWriting()) << writer->error();
        EXPECT_LE(fs::path(writer->temporaryPath()).filename().string().size(), 255u);
        EXPECT_TRUE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::zero()));
        EXPECT_TRUE(writer->finishWritingAndWait()) << writer->error();
        EXPECT_TRUE(fs::exists(path)) << unit;
    }
    fs::remove_all(dir);
}

// Each encoder runs one thread per core the process may use, or the thread count the settings name.
TEST(MovieWriter, EncoderThreadsFollowTheSettings) {
    const int cores = QuilPlatform::UsableCores();
    for (VideoCodec codec : {VideoCodec::ProRes422, VideoCodec::H264, VideoCodec::JPEG}) {
        for (int threads : {0, 1}) {
            SCOPED_TRACE(std::to_string(int(codec)) + " threads " + std::to_string(threads));
            const std::string path = (Dir() / "threads.mov").string();
            auto writer = MovieWriter::create(path);
            VideoSettings video = SmallVideo(codec);
            video.encoderThreads = threads;
            ASSERT_TRUE(writer->addVideoInput(video));
            ASSERT_TRUE(writer->startWriting()) << writer->error();
            EXPECT_EQ(writer->videoThreadCount(), threads > 0 ? threads : cores);
            ASSERT_TRUE(writer->appendPixelBuffer(Frame(64, 48, 0), MediaTime::zero()));
            EXPECT_TRUE(writer->finishWritingAndWait()) << writer->error();
            fs::remove(path);
        }
    }
}

// A video append converts the frame before it returns: one buffer repainted between appends
// gives frames of each painted grey, while the encoding thread works behind the appends
// (more frames than it lets wait) and sound is appended from another thread meanwhile.
TEST(MovieWriter, AFrameIsFreeAgainWhenItsAppendReturns) {
    const std::string path = (Dir() / "reused.mov").string();
    auto writer = MovieWriter::create(path);
    VideoSettings video = SmallVideo(VideoCodec::JPEG);
    video.frameDuration = MediaTime::make(1, 25);
    ASSERT_TRUE(writer->addVideoInput(video));
    ASSERT_TRUE(writer->addAudioInput(AudioSettings{}));
    ASSERT_TRUE(writer->startWriting()) << writer->error();
    const int frames = 8;
    std::thread sound([&] {
        const std::vector<float> tone = Tone(48000 * frames / 25, 2);
        EXPECT_TRUE(writer->appendAudioSamples(tone.data(), int64_t(tone.size() / 2)));
    });
    auto grey = [](int i) { return uint8_t(20 + 28 * i); };
    PixelBufferRef buffer = PixelBuffer::create(64, 48, PixelFormat::ARGB32);
    for (int i = 0; i < frames; ++i) {
        for (int y = 0; y < 48; ++y) {
            uint8_t* row = buffer->baseAddress() + buffer->bytesPerRow() * size_t(y);
            for (int x = 0; x < 64; ++x) {
                row[4 * x] = 255;
                row[4 * x + 1] = row[4 * x + 2] = row[4 * x + 3] = grey(i);
            }
        }
        ASSERT_TRUE(writer->appendPixelBuffer(buffer, MediaTime::make(i, 25)));
    }
    sound.join();
    ASSERT_TRUE(writer->finishWritingAndWait()) << writer->error();
    EXPECT_EQ(writer->videoFramesWritten(), frames);

    auto reader = AssetReader::create(MediaAsset::createWithPath(path));
    ASSERT_TRUE(reader);
    auto output = AssetReaderTrackOutput::create(reader->asset()->tracksWithMediaType(MediaType::Video).front(),
                                                 OutputSettings{PixelFormat::BGRA32, false, 0, 0, 0});
    ASSERT_TRUE(reader->addOutput(output) && reader->startReading());
    int read = 0;
    while (auto sample = output->copyNextSampleBuffer()) {
        ASSERT_TRUE(sample->imageBuffer);
        const uint8_t* p = sample->imageBuffer->baseAddress() + sample->imageBuffer->bytesPerRow() * 24 + 32 * 4;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], grey(read), 4) << "frame " << read << " channel " << c;
        ++read;
    }
    EXPECT_EQ(read, frames);
    fs::remove(path);
}

}  // namespace
