// Movies a user really has, and broken ones, through the stabilisation benchmark and through
// the movie reader into QuillaneGmpScanImage: each run ends with exit 0 and a correct output
// movie, or a non-zero exit and a message naming the movie and the cause; nothing crashes, no
// failure passes for a success and no wrong movie is left behind. The movies are made here
// with the ffmpeg tool, small and short.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchTest.h"
#include "Quillane.h"
#include "bench/media/MovieReader.h"

using namespace QuillaneBench;
namespace fs = std::filesystem;

namespace {

struct Hostile {
    const char* name;
    const char* file;
    // ffmpeg arguments after the input options, or a special recipe (see Make).
    const char* recipe;
    bool succeeds;
    bool readable;            // the reader delivers every frame
    int outWidth, outHeight;  // the output movie of a run that succeeds (or is cut)
    int frames;               // frames in the output movie (or decoded before the cut)
    const char* cause;        // part of the message of a run that fails
};

const char* kTestSrc = "-f lavfi -i testsrc2=size=";

// clang-format off
const Hostile kHostile[] = {
    {"ZeroBytes", "zero.mp4", "empty", false, false, 0, 0, 0, "Invalid data"},
    {"First10KB", "first10k.mp4", "first10k", false, false, 0, 0, 0, "the movie's index is missing"},
    {"TextRenamed", "text.mp4", "text", false, false, 0, 0, 0, "Invalid data"},
    {"AudioOnly", "audio.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 -c:a aac", false, false, 0, 0, 0,
     "no video track"},
    {"OnePixel", "one.mp4", "-f lavfi -i color=c=gray:s=16x16:r=25 -frames:v 12 -vf scale=1:1 -c:v libx264 -pix_fmt yuv444p",
     false, true, 0, 0, 12, "1x1 frames are too small"},
    {"Odd853x480", "odd.mp4", "852x480:rate=25 -frames:v 12 -vf scale=853:480 -c:v libx264 -pix_fmt yuv444p",
     true, true, 852, 480, 12, nullptr},
    {"Odd4097x2161", "big.mp4", "4096x2160:rate=25 -frames:v 2 -vf scale=4097:2161 -c:v libx264 -preset ultrafast -pix_fmt yuv444p",
     true, true, 4096, 2160, 2, nullptr},
    {"SizeUpMidStream", "up.mp4", "concat 320x180 320x240", true, true, 320, 180, 20, nullptr},
    {"SizeDownMidStream", "down.mp4", "concat 320x240 320x180", true, true, 320, 240, 20, nullptr},
    {"CutInHalf", "cut.mp4", "cut 0.5", false, false, 320, 240, -1, "file cut short"},
    // The index at the front, sound interleaved, the data cut at a third, halfway just before
    // a frame (no B-frames: every frame in the file decodes, as many as it holds) and near the
    // end: the index promises frames the file no longer holds.
    {"FrontIndexWithSoundCutAtAThird", "cut33s.mp4", "cut 0.33 sound", false, false, 320, 240, -1, "file cut short"},
    {"FrontIndexWithSoundCutHalfwayBeforeAFrame", "cut50s.mp4", "cut 0.5 sound at-frame", false, false, 320, 240, -1,
     "file cut short"},
    {"FrontIndexWithSoundCutNearTheEnd", "cut90s.mp4", "cut 0.9 sound", false, false, 320, 240, -1, "file cut short"},
    {"TenBit", "10bit.mp4", "320x240:rate=25 -frames:v 12 -c:v libx264 -pix_fmt yuv420p10le", true, true, 320, 240, 12, nullptr},
    {"Chroma444", "444.mp4", "320x240:rate=25 -frames:v 12 -c:v libx264 -pix_fmt yuv444p", true, true, 320, 240, 12, nullptr},
    {"Grey", "grey.mkv", "320x240:rate=25 -frames:v 12 -c:v ffv1 -pix_fmt gray", true, true, 320, 240, 12, nullptr},
};
// clang-format on

struct RunResult {
    bool exited = false;
    int status = -1;
    std::string out, err;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Frames and size of a movie as the ffmpeg tool's prober counts them by decoding.
bool Probe(const std::string& movie, int* width, int* height, int* frames, const fs::path& scratch) {
    const fs::path out = scratch / "probe.txt";
    if (!Sh("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames -of csv=p=0 " +
            Quoted(movie) + " > " + Quoted(out.string()))) {
        return false;
    }
    return std::sscanf(ReadText(out).c_str(), "%d,%d,%d", width, height, frames) == 3;
}

class HostileMovies : public BenchTest, public ::testing::WithParamInterface<Hostile> {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "hostile_movies.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        BenchTest::SetUp();
        QuietMovieLibraries();
    }

    static std::string Path(const std::string& name) { return (dir_ / name).string(); }

    // Makes the movie of the case; false when the tool failed.
    static bool Make(const Hostile& c) {
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        const std::string out = Path(c.file);
        const std::string recipe = c.recipe;
        if (recipe == "empty") return bool(std::ofstream(out));
        if (recipe == "text") return bool(std::ofstream(out) << "A letter, not a movie.\n");
        if (recipe == "first10k" || recipe.rfind("cut ", 0) == 0) {
            // A movie with its index at the end loses it in its first 10 KB; one with the index
            // first ("cut <share kept> [sound]") keeps the index and loses the rest of the data.
            // With "at-frame" the cut moves on to the start of the next video sample's data.
            const bool cut = recipe != "first10k";
            const bool sound = recipe.find(" sound") != std::string::npos;
            const bool atFrame = recipe.find(" at-frame") != std::string::npos;
            const double share = cut ? std::stod(recipe.substr(4)) : 0.0;
            const std::string whole = Path(std::string(c.file) + ".whole.mp4");
            const std::string input = kTestSrc + std::string("320x240:rate=25") +
                                      (sound ? " -f lavfi -i sine=frequency=440:sample_rate=48000 -c:a aac -shortest" : "");
            const std::string flags = std::string(cut ? " -movflags +faststart" : "") + (atFrame ? " -bf 0" : "");
            if (!Sh(ff + input + " -frames:v 20 -c:v libx264 -g 5 -pix_fmt yuv420p" + flags + " " + Quoted(whole))) return false;
            const auto size = fs::file_size(whole);
            auto keep = cut ? uintmax_t(double(size) * share) : std::min<uintmax_t>(size, 10240);
            if (atFrame) {
                const fs::path positions = dir_ / (std::string(c.file) + ".pos");
                if (!Sh("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " + Quoted(whole) + " > " +
                        Quoted(positions.string()))) {
                    return false;
                }
                std::istringstream lines(ReadText(positions));
                uintmax_t pos = 0;
                while (lines >> pos && pos < keep) {}
                if (pos < keep) return false;
                keep = pos;
            }
            std::ifstream in(whole, std::ios::binary);
            std::vector<char> bytes(keep);
            in.read(bytes.data(), std::streamsize(keep));
            std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(keep));
            return true;
        }
        if (recipe.rfind("concat ", 0) == 0) {
            // Two recordings of 10 frames joined by the concat demuxer without re-encoding.
            std::istringstream sizes(recipe.substr(7));
            std::string a, b;
            sizes >> a >> b;
            const std::string list = Path(std::string(c.file) + ".txt");
            std::ofstream(list) << "file '" << Path(std::string(c.file) + ".a.ts") << "'\nfile '" << Path(std::string(c.file) + ".b.ts")
                                << "'\n";
            return Sh(ff + kTestSrc + a + ":rate=25 -frames:v 10 -c:v libx264 -g 5 -pix_fmt yuv420p -f mpegts " +
                      Quoted(Path(std::string(c.file) + ".a.ts"))) &&
                   Sh(ff + kTestSrc + b + ":rate=25 -frames:v 10 -c:v libx264 -g 5 -pix_fmt yuv420p -f mpegts " +
                      Quoted(Path(std::string(c.file) + ".b.ts"))) &&
                   Sh(ff + "-f concat -safe 0 -i " + Quoted(list) + " -c copy " + Quoted(out));
        }
        if (recipe.rfind("-f ", 0) == 0) return Sh(ff + recipe + " " + Quoted(out));
        return Sh(ff + kTestSrc + recipe + " " + Quoted(out));
    }

    static RunResult RunBench(const std::vector<std::string>& args, const std::string& tag) {
        std::string command = Quoted(QUILLANE_STAB_BENCH);
        for (const std::string& a : args) command += " " + Quoted(a);
        const fs::path out = dir_ / (tag + ".stdout"), err = dir_ / (tag + ".stderr");
        command += " > " + Quoted(out.string()) + " 2> " + Quoted(err.string());
        RunResult r;
        const int status = std::system(command.c_str());
        r.exited = status != -1 && WIFEXITED(status);
        r.status = r.exited ? WEXITSTATUS(status) : -1;
        r.out = ReadText(out);
        r.err = ReadText(err);
        return r;
    }

    static fs::path dir_;
};

fs::path HostileMovies::dir_;

// No sanitizer finding and no signal: a crash is never an acceptable answer.
void ExpectNoCrash(const RunResult& r) {
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

TEST_P(HostileMovies, BenchEndsWithACorrectMovieOrANamedCause) {
    const Hostile& c = GetParam();
    ASSERT_TRUE(Make(c)) << "the ffmpeg tool could not make " << c.file;
    const std::string movie = Path(c.file);
    const std::string output = Path(std::string(c.name) + ".out.mp4");
    const RunResult r = RunBench({"--no-quality", "--no-render-pass", "--work", Path(std::string(c.name) + ".work"), "-o", output, movie},
                                 c.name);
    ExpectNoCrash(r);
    if (c.succeeds) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_NE(r.out.find("analysed " + std::to_string(c.frames) + " of " + std::to_string(c.frames) + " frames"), std::string::npos)
            << r.out;
        int w = 0, h = 0, n = 0;
        ASSERT_TRUE(Probe(output, &w, &h, &n, dir_)) << output;
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
        EXPECT_EQ(n, c.frames);
        if (c.outWidth != 0 && (w != 0) && std::string(c.name).rfind("Odd", 0) == 0) {
            // Said before the analysis.
            const size_t said = r.out.find("the output drops the last");
            EXPECT_NE(said, std::string::npos) << r.out;
            EXPECT_LT(said, r.out.find("analysed")) << r.out;
        }
    } else {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
        if (c.frames < 0 && c.outWidth != 0) {
            // Cut data: the frames that decoded, finished as a valid movie, and the message
            // names the frame reached and says so.
            EXPECT_NE(r.err.find("stopped at frame "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("finished as a valid movie"), std::string::npos) << r.err;
            int w = 0, h = 0, n = 0;
            ASSERT_TRUE(Probe(output, &w, &h, &n, dir_)) << output;
            EXPECT_EQ(w, c.outWidth);
            EXPECT_EQ(h, c.outHeight);
            EXPECT_GT(n, 0);
            EXPECT_LT(n, 20);
            EXPECT_NE(r.err.find("holds the " + std::to_string(n) + " frames that decoded"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("stopped at frame " + std::to_string(n)), std::string::npos) << r.err;
        } else {
            EXPECT_FALSE(fs::exists(output));
        }
    }
    EXPECT_FALSE(fs::exists(output + ".part"));
}

// The same movies read frame by frame and scanned into one analysis: every frame comes whole
// at the track's size and is accepted, or the reader fails naming the movie.
TEST_P(HostileMovies, ReaderFramesIntoQuillaneGmpScanImage) {
    const Hostile& c = GetParam();
    if (!fs::exists(Path(c.file))) {
        ASSERT_TRUE(Make(c)) << "the ffmpeg tool could not make " << c.file;
    }
    const std::string movie = Path(c.file);
    ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    std::string error;
    const int64_t count = MovieReader::CountFrames(movie, &error);
    MovieReader reader;
    const bool opened = count > 0 && reader.Open(movie, FrameFormat::Grey);
    if (!opened) {
        EXPECT_FALSE(c.readable) << error << reader.Error();
        const std::string& text = count <= 0 ? error : reader.Error();
        EXPECT_NE(text.find(c.file), std::string::npos) << text;
        return;
    }
    const int width = reader.Info().Width, height = reader.Info().Height;
    T_GlobalMotionPath* gmp = nullptr;
    ASSERT_EQ(QuillaneCreateGmp(&gmp, count, 0), QUILLANE_S_OK);
    T_SettingsB settings{};
    ASSERT_TRUE(QuillaneApplyProfile(42, &settings));
    cv::Mat grey;
    int32_t frame = 0;
    while (reader.Read(&grey)) {
        ASSERT_EQ(grey.size(), cv::Size(width, height)) << frame;
        if (width >= 64 && height >= 64) {
            // Whole frames: the picture reaches the last rows and columns.
            cv::Scalar mean, dev;
            cv::meanStdDev(grey.rowRange(height - height / 8, height), mean, dev);
            EXPECT_GT(dev[0], 2.0) << "bottom rows of frame " << frame;
            cv::meanStdDev(grey.colRange(width - width / 8, width), mean, dev);
            EXPECT_GT(dev[0], 2.0) << "right columns of frame " << frame;
        }
        T_ScanImageParam p{};
        p.Image = T_Bitmap{width, height, 1.0f, QuillaneFormat_Gray_8, {{int32_t(grey.step[0]), 0, grey.data}, {}, {}, {}}};
        p.FrameRate = 25.0f;
        p.Settings = settings;
        EXPECT_EQ(QuillaneGmpScanImage(gmp, frame, &p), QUILLANE_S_OK) << frame;
        ++frame;
    }
    if (c.readable) {
        EXPECT_TRUE(reader.Error().empty()) << reader.Error();
        EXPECT_EQ(frame, c.frames);
    } else {
        EXPECT_NE(reader.Error().find(c.file), std::string::npos) << reader.Error();
        EXPECT_NE(reader.Error().find(c.cause), std::string::npos) << reader.Error();
        EXPECT_NE(reader.Error().find("stopped at frame " + std::to_string(frame)), std::string::npos) << reader.Error();
    }
    EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileMovies, ::testing::ValuesIn(kHostile), [](const auto& info) { return info.param.name; });

}  // namespace
