#pragma once
// Movies made in a test by shell commands (ffmpeg and friends), probed with ffprobe, and the
// fixture of tests that import, analyse and export them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "export/QuilExporter.h"
#include "model/QuilClip.h"
#include "model/QuilEngineBridge.h"
#include "platform/CompositionReader.h"
#include "platform/Dispatch.h"
#include "../support/PesTimes.h"

#define FFMPEG "ffmpeg -nostdin -loglevel error -y "

// Rewrites every track's one-entry edit list of an MP4 whose index follows its data (argv[1]) to
// three entries: media 0-1.8 s, 1 s empty, media 1.8-3 s; writes the result to argv[2].
#define kGapInEditList                                                                                         \
    "import struct, sys\n"                                                                                    \
    "d = bytearray(open(sys.argv[1], 'rb').read())\n"                                                        \
    "size = lambda at: struct.unpack('>I', d[at:at + 4])[0]\n"                                               \
    "def find(s, e, typ):\n"                                                                                 \
    "    while s < e and d[s + 4:s + 8] != typ: s += size(s)\n"                                              \
    "    return s if s < e else None\n"                                                                      \
    "def child(box, typ): return find(box + 8, box + size(box), typ)\n"                                      \
    "moov = find(0, len(d), b'moov'); mvhd = child(moov, b'mvhd')\n"                                         \
    "scale = struct.unpack('>I', d[mvhd + 20:mvhd + 24])[0]\n"                                               \
    "traks, at = [], moov + 8\n"                                                                             \
    "while (at := find(at, moov + size(moov), b'trak')) is not None: traks.append(at); at += size(at)\n"     \
    "grow = 0\n"                                                                                             \
    "for trak in reversed(traks):\n"                                                                         \
    "    edts = child(trak, b'edts'); elst = child(edts, b'elst'); mdhd = child(child(trak, b'mdia'), b'mdhd')\n" \
    "    media = struct.unpack('>I', d[mdhd + 20:mdhd + 24])[0]; first = struct.unpack('>i', d[elst + 20:elst + 24])[0]\n" \
    "    entries = [(scale * 9 // 5, first), (scale, -1), (scale * 6 // 5, first + media * 9 // 5)]\n"        \
    "    box = struct.pack('>I4sII', 16 + 12 * len(entries), b'elst', 0, len(entries))\n"                    \
    "    box += b''.join(struct.pack('>IiHH', length, at, 1, 0) for length, at in entries)\n"                 \
    "    delta = len(box) - size(elst); d[elst:elst + size(elst)] = box\n"                                    \
    "    for parent in (edts, trak): struct.pack_into('>I', d, parent, size(parent) + delta)\n"              \
    "    struct.pack_into('>I', d, child(trak, b'tkhd') + 28, 4 * scale); grow += delta\n"                   \
    "struct.pack_into('>I', d, moov, size(moov) + grow); struct.pack_into('>I', d, mvhd + 24, 4 * scale)\n"  \
    "open(sys.argv[2], 'wb').write(d)\n"

namespace MovieRecipes {

// A movie to make: its file name and the shell commands that make it ({out} is its path, {dir}
// a folder for its parts).
struct Recipe {
    const char* name;
    std::vector<std::string> commands;
};

// The command with {out} replaced by the movie's path and {dir} by a folder for its parts.
inline std::string FilledCommand(std::string command, const std::string& out, const std::string& dir) {
    for (const auto& [key, value] : {std::pair{std::string("{out}"), out}, std::pair{std::string("{dir}"), dir}}) {
        for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), "'" + value + "'");
    }
    return command;
}

// The recipe's movie as made once for the build tree (QUIL_TEST_MOVIE_DIR/recipes/<hash of the
// name and commands>/<name>), made now where it is not there yet: the test processes share it
// (a movie is made in a folder of its own and renamed into place whole, so processes making it
// at once leave one complete movie). Empty when a command fails; `failed` then names it.
inline std::string MadeOnce(const Recipe& recipe, std::string* failed) {
    namespace fs = std::filesystem;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the name and each command, each closed by a 0
    const auto add = [&](const std::string& text) {
        for (const char c : text + '\0') hash = (hash ^ uint8_t(c)) * 1099511628211ull;
    };
    add(recipe.name);
    for (const std::string& command : recipe.commands) add(command);
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    const fs::path recipes = fs::path(QUIL_TEST_MOVIE_DIR) / "recipes";
    const fs::path movie = recipes / key / recipe.name;
    std::error_code ec;
    if (fs::exists(movie, ec)) return movie.string();
    fs::create_directories(recipes, ec);
    std::string work = (recipes / (std::string(".") + key + ".XXXXXX")).string();
    if (!::mkdtemp(work.data())) {
        if (failed) *failed = "no folder to make " + std::string(recipe.name) + " in under " + recipes.string();
        return {};
    }
    for (const std::string& command : recipe.commands) {
        const std::string filled = FilledCommand(command, work + "/" + recipe.name, work);
        if (std::system(filled.c_str()) != 0) {
            if (failed) *failed = filled;
            fs::remove_all(work, ec);
            return {};
        }
    }
    // Another process may have put its own in place meanwhile: that one stays.
    if (::rename(work.c_str(), (recipes / key).c_str()) != 0) fs::remove_all(work, ec);
    return fs::exists(movie, ec) ? movie.string() : std::string();
}

// The numbers of ffprobe's comma-separated lines, in order ("N/A" left out).
inline std::vector<double> ProbedNumbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, '\n');) {
        std::istringstream fields(field);
        for (std::string value; std::getline(fields, value, ',');) {
            if (!value.empty() && value != "N/A") out.push_back(std::stod(value));
        }
    }
    return out;
}

inline std::string ProbeText(const std::string& what, const std::string& path) {
    return ModelTest::Capture("ffprobe -v error " + what + " -of csv=p=0 '" + path + "' 2>/dev/null");
}

// The pictures the decoder delivers of the movie's first video stream, as ffprobe counts them;
// -1 when it cannot.
inline int CountedFrames(const std::string& path) {
    const std::vector<double> counted = ProbedNumbers(ProbeText("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames", path));
    return counted.empty() ? -1 : int(counted[0]);
}

// The output of a shell command, bytes as they come.
inline std::string CaptureBytes(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// The mean brightness of the middle of every decoded picture of the movie, in the decoder's order.
inline std::vector<double> Brightness(const std::string& path) {
    constexpr size_t kSide = 16;
    const std::string bytes = CaptureBytes("ffmpeg -nostdin -v error -i '" + path +
                                           "' -map 0:v:0 -fps_mode passthrough -vf crop=iw/2:ih/2,scale=16:16,format=gray -f rawvideo - 2>/dev/null");
    std::vector<double> means;
    for (size_t at = 0; at + kSide * kSide <= bytes.size(); at += kSide * kSide) {
        double sum = 0;
        for (size_t i = 0; i < kSide * kSide; ++i) sum += double(uint8_t(bytes[at + i]));
        means.push_back(sum / double(kSide * kSide));
    }
    return means;
}

// The export's levels are the source's scaled (its range and the stabilisation's crop): fitted over
// all frames, exported picture n is nearer source picture shown[n] than the source pictures near
// it (by default, shown[n] is n: each exported picture shows its own source picture).
inline void ExpectEachShowsItsOwnSource(const std::vector<double>& source, const std::vector<double>& exported, int frames,
                                        std::vector<int> shown = {}) {
    // The source pictures compared: those the export shows (a cut source's last picture, the one its
    // data ends inside, is none of them).
    const int pictures = shown.empty() ? frames : int(source.size());
    if (shown.empty()) {
        for (int n = 0; n < frames; ++n) shown.push_back(n);
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int n = 0; n < frames; ++n) {
        const double x = source[size_t(shown[size_t(n)])], y = exported[size_t(n)];
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double gain = (frames * sxy - sx * sy) / (frames * sxx - sx * sx);
    const double offset = (sy - gain * sx) / frames;
    ASSERT_GT(gain, 0.5) << "the exported pictures follow their sources' brightness";
    for (int n = 0; n < frames; ++n) {
        const int own = shown[size_t(n)];
        const auto off = [&](int k) { return std::fabs(exported[size_t(n)] - (gain * source[size_t(k)] + offset)); };
        for (int k = std::max(0, own - 3); k <= std::min(pictures - 1, own + 3); ++k) {
            if (k != own) {
                EXPECT_LT(off(own), off(k)) << "exported frame " << n << " (source picture " << own << ") against source picture " << k;
            }
        }
    }
}

// An exporter and a fresh folder, as the program's own launch path sets them up.
template <class Movie>
class ExportOfMovies : public ::testing::TestWithParam<Movie> {
protected:
    explicit ExportOfMovies(const char* folder) : folderName_(folder) {}
    void SetUp() override {
        QuilModel::InstallEngineBridgeFactory();
        exporter_ = QuilExport::QuilExporter::create();
        folder_ = ModelTest::NewFolder(folderName_);
    }
    void TearDown() override {
        QuilModel::SetBridgeFactory({});
        QuilPlatform::MainQueuePump();
    }
    // The recipe's movie copied into the folder (made once for the build tree); its path.
    std::string make(const Recipe& recipe) {
        const std::string movie = folder_ + "/" + recipe.name;
        std::string failed;
        const std::string made = MadeOnce(recipe, &failed);
        EXPECT_FALSE(made.empty()) << "the movie could not be made: " << failed;
        std::error_code ec;
        if (!made.empty()) {
            EXPECT_TRUE(std::filesystem::copy_file(made, movie, std::filesystem::copy_options::overwrite_existing, ec))
                << made << ": " << ec.message();
        }
        return movie;
    }
    // Exports the clip whole at 160x96 into the folder as `name`.out.mp4 and awaits the end; the
    // written movie's path (a failed export fails the test).
    std::string exportWhole(const QuilModel::QuilClipRef& clip, const std::string& name) {
        exporter_->setExportResolutionName("160x96");
        const std::string out = folder_ + "/" + name + ".out.mp4";
        clip->setOutputURL(out);
        EXPECT_TRUE(exporter_->exportClip(clip));
        EXPECT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return exporter_->exportDone(); }, std::chrono::seconds(120)))
            << "awaited the end of the export";
        EXPECT_EQ(exporter_->result(), QuilExport::ExportResult::Succeeded) << exporter_->errorText();
        return out;
    }
    // The frames playback reads of the clip, through its own composition.
    int64_t PlayedFrames(const QuilModel::QuilClipRef& clip) {
        auto videoComposition = std::make_shared<QuilPlatform::VideoComposition>();
        auto composition = clip->buildComposition(videoComposition, false);
        std::string error;
        auto reader = QuilPlatform::CompositionReader::create(composition, videoComposition, &error);
        EXPECT_TRUE(reader && reader->startReading()) << error;
        if (!reader) return -1;
        int64_t frames = 0;
        for (;;) {
            const QuilPlatform::ComposedFrame frame = reader->copyNextFrame();
            if (frame.status != QuilPlatform::ComposedFrame::Status::Frame) {
                EXPECT_EQ(frame.status, QuilPlatform::ComposedFrame::Status::End) << frame.error;
                return frames;
            }
            ++frames;
        }
    }
    const char* folderName_;
    std::shared_ptr<QuilExport::QuilExporter> exporter_;
    std::string folder_;
};

}  // namespace MovieRecipes
