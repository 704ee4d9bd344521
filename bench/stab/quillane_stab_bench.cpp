// Stabilisation benchmark: runs a movie through the engine's exported functions end to end
// (scan, finish, data stream, render) and writes the stabilised movie; prints frames per
// second and the memory high-water mark per stage, and quality figures of input and output
// measured independently of the engine. Without a movie it generates a shaky test clip.
// The render stage is timed in a pass of its own with no encoder running; the movie is
// written by a second render pass that feeds the encoder.
//
//   quillane_stab_bench [options] [movie]
//   quillane_stab_bench --generate clip.mp4 [generator options]
//   quillane_stab_bench --measure movie.mp4 [--reference unstabilised.mp4]
//   quillane_stab_bench --list-presets
//
// Run with --help for the options.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/MachineLoad.h"
#include "bench/media/MovieReader.h"
#include "bench/media/MovieWriter.h"
#include "bench/stab/EngineRun.h"
#include "bench/stab/ErrorSplit.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/CameraClip.h"
#include "kit/ShakyClip.h"
#include "kit/StreamView.h"

using namespace QuillaneBench;
using QuillaneKit::CameraClip;
using QuillaneKit::CameraClipParams;
using QuillaneKit::ShakyClip;
using QuillaneKit::ShakyClipParams;
namespace fs = std::filesystem;

namespace {

// Printed on standard output by --help and on standard error after the problem by Usage. The
// defaults named here are plain text, so a changed default or a new option in ParseOptions needs a
// matching change in this string.
constexpr const char* kUsage = R"(usage: quillane_stab_bench [options] [movie]
Runs the movie (default: a generated shaky clip) through the engine's exports and writes
the stabilised movie. Prints per-stage speed, the memory high-water mark and quality
figures of input and output.

Every frame is read at the movie track's size, whatever size the stream's frames take on the
way. An odd width or height loses its last column or row in the output (the encoder takes
even sizes); the run says so before the analysis. A movie that cannot be read, or whose data
ends before its last frame, ends the run with a non-zero exit status and a message naming the
movie and the frame reached; in the second case the output is still finished, as a valid
movie of the frames that decoded, and the message says so. A run that fails otherwise leaves
no output movie behind.

Engine run:
  -o, --output FILE     stabilised movie (default: stabilised.mp4 in the work folder)
  --preset N            built-in preset 35..48 (default 42), used as written
  --shutter             add rolling-shutter compensation (ScanFlags 0x10) to the preset
  --no-shutter          leave the preset's ScanFlags as they are (the default)
  --remap MODE          interpolation of the renderer: nearest, bilinear, cubic, or the
                        RemapMode number (default 0: the renderer's default, cubic)
  --camera N            built-in camera intrinsic row for both sides (default 0)
  --layout bgra|argb    pixel layout of the rendered bitmaps (default bgra)
  --max-frames N        use at most N frames of the movie
  --crf N               libx264 quality of the output (default 0: lossless, so that the
                        figures measure the stabiliser and not the encoder)
  --x264-preset NAME    libx264 speed preset of the output (default veryfast)
  --decode-threads N    decoder threads of the timed passes (default 1; 0 lets the decoder
                        choose). The reader decodes a few frames ahead on a thread of its own
                        beside the engine's calls.
  --no-render-pass      skip the render pass without encoder (render is then not timed)
  --no-quality          skip the quality figures of input and output
  --report FILE         also write every figure as key=value lines
  --truth FILE          the movie's true camera path (FILE.truth.csv of --generate): split the
                        output's residual shake into its sources (motion estimation, path,
                        render; see below); implied for a clip the run generates
  --split               the split without a truth: the input's measured motion stands in
  --correction-csv FILE write each frame's planned correction as the renderer applies it (the
                        map from input to output pixels, its zoom, roll and the shift of the
                        picture centre), as the split reads it back, and the engine's analysed
                        motion into the frame; implies --split
  --work DIR            work folder (default: a new folder under $TMPDIR, removed at the end)
  --keep                keep the work folder

Generated clip (used without a movie, or written alone with --generate FILE):
  --generate FILE       write the shaky clip and FILE.truth.csv, then stop
  --clip NAME           parameter set the options below start from: shaky (the defaults
                        given below), steady, handheld; or a clip that looks like a camera's
                        (motion blur, rolling shutter, two depth layers with parallax, a moving
                        object, sensor noise, H.264 at CRF 23), 640x360, 300 frames: strong
                        (hand-held shake of 2-12 Hz), walking (sway and step bounce), drift
                        (steady camera, slow drift). For these only --size, --frames, --fps,
                        --seed and the camera options below apply.
  --size WxH            picture size (default 1920x1080)
  --frames N            frame count (default 300)
  --fps R               frame rate (default 30)
  --jitter PX           translation jitter, standard deviation per axis (default 6)
  --roll-jitter DEG     roll jitter, standard deviation (default 0.3)
  --jitter-corr C       frame-to-frame correlation of the jitter, 0..0.99 (default 0.5)
  --pan PX              amplitude of the smooth path (default 6 % of the width)
  --roll DEG            amplitude of the smooth roll (default 1)
  --noise S             grey-level noise per frame (default 0)
  --seed N              random seed (default 1)
  --path sines|wander   smooth path: slow sines (default) or a hand-held wander of RMS --pan
  --wander-seconds S    time scale of the wander (default 0.6)
  --end-pan PX          a pan to the right over the clip's end (default 0: none)
  --end-pan-seconds S   its duration (default 1)
  --blur S              Gaussian blur of the texture in pixels (default 0)
  --contrast C          contrast of the texture, 1 as made (default 1)
Camera clips (--clip strong, walking or drift):
  --shake-scale K       every shake amplitude times K (default 1)
  --readout R           rolling-shutter readout, share of the frame time (default 0.5; drift 0.3)
  --exposure E          exposure, share of the frame time (default 0.5; drift 0.3)
  --blur-samples N      sub-frame samples of the exposure (default 12)
  --parallax K          the near layer's motion against the far layer's (default 1.75)
  --gen-crf N           libx264 quality of the generated movie (default 23)

Presets:
  --list-presets        print the index and the settings of every built-in preset (35..48
                        within QuillaneGetProfileNums, QuillaneApplyProfile accepting), then stop

Measurement alone:
  --measure FILE        print the quality figures of FILE
  --reference FILE      with --measure: the unstabilised movie, for the zoom between the two
  --motion-csv FILE     with --measure: write the measured motion of every frame pair and the
                        camera path it sums up to
  --crop-share S        centre crop of the ITF (default 0.7)
  --measure-threads N   frame pairs measured at once (default: all cores)
  --dense-meter         refine each pair's rotation and translation by dense alignment of the
                        centre (slower; resolves the motion of a nearly still camera, where the
                        tracked corners' own noise of about 0.1 px would dominate); also for
                        the figures of an engine run

The quality figures of an engine run are measured by a second process after the run
(--measure), so that neither its time nor its memory mixes with the engine's. Residual
shake: RMS of the movie's own camera path (the measured inter-frame motion summed up) minus
its Gaussian low-pass of 5 frames, with 5 frames cut at each end. Kept area: 1 / zoom^2 at
the mean zoom measured between input and output frames.

The split of the residual shake (--truth, --split) reads the engine's planned correction and
its estimated motion back from the renderer (a picture of pixel coordinates rendered with the
nearest-neighbour remap through the smoothed and through the real path) and sets them against
the truth: estimation (the estimated motion against the truth, as the correction carries it),
path (the engine's smoothed path against a 15-frame Gaussian low-pass of the true path) and
render (the output's measured motion against the truth through the planned correction, the
meter's own error included, shown as "meter on input"). Output = ideal path + path -
estimation + render, series by series.
)";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the largest resident size the process has had so far, which Linux reports in KiB. The mark
// does not fall when memory is released, so the difference of two readings tells how far a stage
// pushed the record, not how much memory it held.
long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns the writer options as a value so that Options can use them as a member initialiser. Only
// Crf departs from the writer's own defaults.
MovieWriterOptions LosslessOutput() {
    MovieWriterOptions w;
    w.Crf = 0;
    return w;
}

// The whole command line in parsed form. ParseOptions fills it, and RunBench works on its own
// copy, where it completes the movie, output and truth paths and the engine's frame rate and pixel
// aspect. Both clip parameter sets are held side by side; a non-empty cameraName selects the
// camera set.
struct Options {
    std::string movie;
    std::string output;
    std::string report;
    std::string work;
    std::string generateOnly;
    std::string measure;
    std::string reference;
    std::string motionCsv;
    bool keep = false;
    bool listPresets = false;
    bool quality = true;
    bool renderPass = true;
    int decodeThreads = 1;
    // MeasureOnly replaces a value of 0 or less by the number of hardware threads.
    int measureThreads = 0;
    // A negative value means no limit.
    int64_t maxFrames = -1;
    ColourLayout layout = ColourLayout::BGRA;
    EngineOptions engine;
    // The output is measured: lossless unless --crf asks for a lossy movie.
    MovieWriterOptions writer = LosslessOutput();
    ShakyClipParams clip;
    // A camera clip (--clip strong, walking, drift) in place of the shaky clip when named.
    std::string cameraName;
    CameraClipParams camera;
    int generateCrf = -1;  // -1: 16 for a shaky clip, 23 for a camera clip
    std::string truth;     // truth of the movie's camera path (FILE.truth.csv of --generate)
    bool split = false;    // split the output's residual shake (in part without a truth)
    std::string correctionCsv;  // each frame's planned correction, from the split's read-back
    QualityOptions metrics;
};

// Ends the process with status 2, while a run that fails ends with 1, so a script can tell a bad
// command line from a bad run. As it does not return, the callers can go on after a check without
// an else branch.
[[noreturn]] void Usage(const std::string& problem) {
    std::fprintf(stderr, "quillane_stab_bench: %s\n\n%s", problem.c_str(), kUsage);
    std::exit(2);
}

// Accepts the text only when strtod consumes all of it: end == text catches text without a number,
// and a character left at end catches "12px". Exponents and hexadecimal are numbers to strtod, so
// "1e3" gives 1000 and "0x10" gives 16.
double NumberArg(const std::string& name, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') Usage("bad number for " + name + ": " + text);
    return v;
}

// Needs no error result, because every refused option leaves through Usage. Most options just set
// a field; the checks on single values stand beside their assignment, and what depends on several
// options is settled after the loop.
Options ParseOptions(int argc, char** argv) {
    Options o;
    // The clip's parameter set first, so that the other generator options refine it wherever
    // they stand.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--clip") continue;
        // Camera names are tried first and the shaky presets second; a name that neither function
        // knows ends the program. Setting cameraName is what later makes GenerateClip and
        // GeneratorOptions take the camera parameters.
        if (QuillaneKit::CameraClipPreset(argv[i + 1], &o.camera)) {
            o.cameraName = argv[i + 1];
        } else if (!QuillaneKit::ShakyClipPreset(argv[i + 1], &o.clip)) {
            Usage(std::string("unknown clip ") + argv[i + 1]);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the option's argument, so the main loop does not meet that argument again
        // as an option or as the movie. It has to be called once for each value an option takes.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        // Goes through double and drops the fraction, so "2.9" counts as 2.
        auto integer = [&]() { return static_cast<int64_t>(NumberArg(a, value())); };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "-o" || a == "--output") {
            o.output = value();
        } else if (a == "--preset") {
            o.engine.Preset = static_cast<int32_t>(integer());
        } else if (a == "--shutter") {
            o.engine.ShutterCompensation = true;
        } else if (a == "--no-shutter") {
            o.engine.ShutterCompensation = false;
        } else if (a == "--remap") {
            const std::string v = value();
            if (v == "nearest") {
                o.engine.RemapMode = QREMPMD_Nearest;
            } else if (v == "bilinear") {
                o.engine.RemapMode = QREMPMD_Linear;
            } else if (v == "cubic") {
                o.engine.RemapMode = QREMPMD_Cubic;
            } else {
                // Any other text has to be a number and is handed to the engine unchanged; a
                // misspelt mode name therefore ends in the "bad number" message of NumberArg.
                o.engine.RemapMode = static_cast<int32_t>(NumberArg(a, v.c_str()));
            }
        } else if (a == "--decode-threads") {
            o.decodeThreads = static_cast<int>(integer());
            if (o.decodeThreads < 0) Usage("--decode-threads is 0 or more");
        } else if (a == "--list-presets") {
            o.listPresets = true;
        } else if (a == "--no-render-pass") {
            o.renderPass = false;
        } else if (a == "--camera") {
            o.engine.CameraRow = static_cast<int32_t>(integer());
        } else if (a == "--layout") {
            const std::string v = value();
            if (v == "bgra") {
                o.layout = ColourLayout::BGRA;
            } else if (v == "argb") {
                o.layout = ColourLayout::ARGB;
            } else {
                Usage("--layout is bgra or argb");
            }
        } else if (a == "--max-frames") {
            o.maxFrames = integer();
        } else if (a == "--crf") {
            o.writer.Crf = static_cast<int>(integer());
        } else if (a == "--x264-preset") {
            o.writer.Preset = value();
        } else if (a == "--no-quality") {
            o.quality = false;
        } else if (a == "--report") {
            o.report = value();
        } else if (a == "--work") {
            o.work = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--generate") {
            o.generateOnly = value();
        } else if (a == "--size") {
            const std::string v = value();
            // The number of parsed fields is tested first, so the size checks look at values that
            // were really read. The OR of both sizes has its low bit set when either is odd:
            // 640x361 is refused, 640x360 passes.
            if (std::sscanf(v.c_str(), "%dx%d", &o.clip.Width, &o.clip.Height) != 2 || o.clip.Width < 64 ||
                o.clip.Height < 64 || (o.clip.Width | o.clip.Height) & 1) {
                Usage("--size is WxH, even, at least 64x64");
            }
            // The size goes into both parameter sets, so the option works for either kind of clip
            // and wherever --clip stands on the command line.
            o.camera.Width = o.clip.Width;
            o.camera.Height = o.clip.Height;
        } else if (a == "--frames") {
            // Frames, rate and seed are shared in the same way: one option writes both parameter
            // sets, and the range check reads the shaky clip's copy because the two are equal
            // here.
            o.clip.Frames = o.camera.Frames = static_cast<int>(integer());
            if (o.clip.Frames < 2) Usage("--frames must be at least 2");
        } else if (a == "--fps") {
            o.clip.FrameRate = o.camera.FrameRate = NumberArg(a, value());
            if (o.clip.FrameRate < 1 || o.clip.FrameRate > 240) Usage("--fps must lie in 1..240");
        } else if (a == "--jitter") {
            o.clip.JitterPx = NumberArg(a, value());
        } else if (a == "--roll-jitter") {
            o.clip.RollJitterDeg = NumberArg(a, value());
        } else if (a == "--jitter-corr") {
            o.clip.JitterCorrelation = NumberArg(a, value());
            if (o.clip.JitterCorrelation < 0 || o.clip.JitterCorrelation > 0.99) Usage("--jitter-corr lies in 0..0.99");
        } else if (a == "--pan") {
            o.clip.PanPx = NumberArg(a, value());
        } else if (a == "--roll") {
            o.clip.SmoothRollDeg = NumberArg(a, value());
        } else if (a == "--noise") {
            o.clip.NoiseSigma = NumberArg(a, value());
        } else if (a == "--seed") {
            o.clip.Seed = o.camera.Seed = static_cast<uint32_t>(integer());
        } else if (a == "--shake-scale") {
            o.camera.ShakeScale = NumberArg(a, value());
        } else if (a == "--readout") {
            o.camera.Readout = NumberArg(a, value());
            if (o.camera.Readout < 0 || o.camera.Readout > 1) Usage("--readout lies in 0..1");
        } else if (a == "--exposure") {
            o.camera.Exposure = NumberArg(a, value());
            if (o.camera.Exposure < 0 || o.camera.Exposure > 1) Usage("--exposure lies in 0..1");
        } else if (a == "--blur-samples") {
            o.camera.BlurSamples = static_cast<int>(integer());
            if (o.camera.BlurSamples < 1) Usage("--blur-samples must be at least 1");
        } else if (a == "--parallax") {
            o.camera.NearParallax = NumberArg(a, value());
        } else if (a == "--gen-crf") {
            o.generateCrf = static_cast<int>(integer());
        } else if (a == "--truth") {
            o.truth = value();
            // A truth file is of use to the split alone, so naming one switches the split on;
            // --correction-csv does the same because its data is collected for the split.
            o.split = true;
        } else if (a == "--split") {
            o.split = true;
        } else if (a == "--correction-csv") {
            o.correctionCsv = value();
            o.split = true;
        } else if (a == "--clip") {
            ++i;  // taken above
        } else if (a == "--path") {
            const std::string v = value();
            if (v == "sines") {
                o.clip.Path = QuillaneKit::ClipPath::Sines;
            } else if (v == "wander") {
                o.clip.Path = QuillaneKit::ClipPath::Wander;
            } else {
                Usage("--path is sines or wander");
            }
        } else if (a == "--wander-seconds") {
            o.clip.WanderSeconds = NumberArg(a, value());
            if (o.clip.WanderSeconds <= 0) Usage("--wander-seconds must be positive");
        } else if (a == "--end-pan") {
            o.clip.EndPanPx = NumberArg(a, value());
        } else if (a == "--end-pan-seconds") {
            o.clip.EndPanSeconds = NumberArg(a, value());
        } else if (a == "--blur") {
            o.clip.Look.BlurSigma = NumberArg(a, value());
        } else if (a == "--contrast") {
            o.clip.Look.Contrast = NumberArg(a, value());
        } else if (a == "--measure") {
            o.measure = value();
        } else if (a == "--reference") {
            o.reference = value();
        } else if (a == "--motion-csv") {
            o.motionCsv = value();
        } else if (a == "--crop-share") {
            o.metrics.CropShare = NumberArg(a, value());
        } else if (a == "--measure-threads") {
            o.measureThreads = static_cast<int>(integer());
        } else if (a == "--dense-meter") {
            o.metrics.Motion.Dense = true;
        } else if (!a.empty() && a[0] == '-') {
            // Reached after every known option has been compared, so whatever still begins with a
            // dash is unknown. A movie whose name begins with a dash has to be given with a folder
            // in front, as in ./-clip.mp4.
            Usage("unknown option " + a);
        } else if (o.movie.empty()) {
            o.movie = a;
        } else {
            Usage("more than one movie given");
        }
    }
    // Copied after the loop so that the encoder expects the same pixel layout the renderer is
    // asked for, whatever the order of the options.
    o.writer.Layout = o.layout;
    return o;
}

// Figures collected for the report file, in insertion order.
class Report {
public:
    // Keeps six significant digits: 29.97003 is stored as 29.97. Integer arguments arrive here
    // too, converted to double, and are written without a decimal point as long as six digits hold
    // them.
    void Add(const std::string& key, double value) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.6g", value);
        Add(key, std::string(text));
    }
    // The key must not contain an equals sign, because ReadReport splits each line at the first
    // one. The value may contain more of them, as a file name can.
    void Add(const std::string& key, const std::string& value) { lines_.push_back(key + "=" + value); }
    bool Write(const std::string& path) const {
        // Without --report there is nothing to write, which counts as success, so callers can test
        // the result without asking whether a report was wanted.
        if (path.empty()) return true;
        std::ofstream out(path);
        for (const std::string& line : lines_) out << line << '\n';
        // The stream's state answers for the opening as well as for the lines: a file that could
        // not be opened has already set the failure flag.
        return static_cast<bool>(out);
    }

private:
    std::vector<std::string> lines_;
};

void PrintFigures(const char* title, const QualityFigures& f) {
    // The temporary string behind c_str() lives until the end of the whole call, so printf may
    // still read it. The remark about failed pairs is left out when there are none.
    std::printf("%-8s frames %d, ITF %.3f dB, stability %.4f, jitter %.3f px, roll jitter %.4f deg, "
                "mean speed %.3f px/frame%s\n",
                title, f.Frames, f.Itf, f.Stability, f.Jitter, f.RollJitter, f.MeanSpeed,
                f.FailedPairs > 0 ? (", " + std::to_string(f.FailedPairs) + " pairs without a fit").c_str() : "");
    std::printf("%-8s residual shake x %.3f px, y %.3f px, roll %.4f deg; jitter without the last pair %.3f px\n", "",
                f.ShakeX, f.ShakeY, f.ShakeRoll, f.JitterTrimmed);
}

// The key names are a contract between two processes: the measuring child writes them with an
// empty prefix and FiguresFromReport reads them back by name. A key renamed here has to be renamed
// there, or the parent gets 0 for it. RunBench then adds them again under "input." and "output.".
void ReportFigures(Report& r, const std::string& prefix, const QualityFigures& f) {
    r.Add(prefix + "frames", f.Frames);
    r.Add(prefix + "itf", f.Itf);
    r.Add(prefix + "stability", f.Stability);
    r.Add(prefix + "jitter", f.Jitter);
    r.Add(prefix + "roll_jitter", f.RollJitter);
    r.Add(prefix + "speed", f.MeanSpeed);
    r.Add(prefix + "failed_pairs", f.FailedPairs);
    r.Add(prefix + "jitter_trimmed", f.JitterTrimmed);
    r.Add(prefix + "shake_x", f.ShakeX);
    r.Add(prefix + "shake_y", f.ShakeY);
    r.Add(prefix + "shake_roll", f.ShakeRoll);
}

// Stores each zoom beside the share of the picture it costs. By the definition in the usage text,
// a mean zoom of 1.25 keeps 1 / 1.25^2 = 0.64 of the area, so crop_mean is 0.36 and kept_area
// 0.64. The parent reads back the two zooms and derives the rest anew.
void ReportZoom(Report& r, const std::string& prefix, const ZoomFigures& z) {
    r.Add(prefix + "zoom_mean", z.Mean);
    r.Add(prefix + "zoom_worst", z.Worst);
    r.Add(prefix + "crop_mean", z.MeanCrop());
    r.Add(prefix + "crop_worst", z.WorstCrop());
    r.Add(prefix + "kept_area", 1.0 - z.MeanCrop());
}

// Writes the generated clip (a camera clip when one is named, else the shaky clip) and its
// truth; returns false with a message on failure.
bool GenerateClip(const Options& o, const std::string& path) {
    const auto start = Clock::now();
    // The choice between the two clip kinds is made once here; size, frame count and rate are then
    // picked from the chosen set, so the writer and the frame loop need not know the kind.
    const bool camera = !o.cameraName.empty();
    const int width = camera ? o.camera.Width : o.clip.Width, height = camera ? o.camera.Height : o.clip.Height;
    const int frames = camera ? o.camera.Frames : o.clip.Frames;
    const double rate = camera ? o.camera.FrameRate : o.clip.FrameRate;
    // Held as optionals so that just the clip that is asked for gets constructed.
    std::optional<ShakyClip> shaky;
    std::optional<CameraClip> cameraClip;
    if (camera) {
        cameraClip.emplace(o.camera);
    } else {
        shaky.emplace(o.clip);
    }
    MovieWriterOptions w;
    // The writer takes the rate as a fraction. A rate within 1e-6 of an integer becomes n/1, so 30
    // gives 30/1; others are kept to thousandths, so 29.97 gives 29970/1000.
    const bool whole = std::abs(rate - std::round(rate)) < 1e-6;
    w.RateNum = static_cast<int>(std::lround(rate * (whole ? 1 : 1000)));
    w.RateDen = whole ? 1 : 1000;
    // An explicit --gen-crf wins, with 0 being a valid choice, which is why the unset value is
    // negative.
    w.Crf = o.generateCrf >= 0 ? o.generateCrf : (camera ? 23 : 16);
    MovieWriter writer;
    if (!writer.Open(path, width, height, w)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), writer.Error().c_str());
        return false;
    }
    cv::Mat frame;
    for (int i = 0; i < frames; ++i) {
        if (camera) {
            cameraClip->RenderFrame(i, &frame);
        } else {
            shaky->RenderFrame(i, &frame);
        }
        // A failed write just leaves the loop. The result is decided by Close below, so Close has
        // to answer false after such a failure for the message to appear.
        if (!writer.Write(frame)) break;
    }
    if (!writer.Close()) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), writer.Error().c_str());
        return false;
    }
    if (camera) {
        // The truth file's name is the movie's path with a suffix, and RunBench builds the same
        // name when it looks for the truth of a clip it had generated. Both places have to agree.
        cameraClip->WriteTruthCsv(path + ".truth.csv");
        std::error_code ec;
        // The error-code form does not throw: if the size cannot be read, ec is set and the
        // printed bit rate becomes 0. Otherwise it is bits over duration: 2,500,000 bytes for 300
        // frames at 30 fps are 20,000 kbit over 10 s, or 2000 kbit/s.
        const double bytes = static_cast<double>(fs::file_size(path, ec));
        const CameraClipParams& p = o.camera;
        std::printf("generated %s: %dx%d, %d frames at %.3f fps, camera clip %s, shake x%.2f, readout %.2f, exposure "
                    "%.2f in %d samples, parallax %.2f, seed %u, H.264 CRF %d at %.0f kbit/s (%.2f s)\n",
                    path.c_str(), width, height, frames, rate, o.cameraName.c_str(), p.ShakeScale, p.Readout,
                    p.Exposure, p.BlurSamples, p.NearParallax, p.Seed, w.Crf,
                    ec ? 0.0 : bytes * 8.0 / 1000.0 / (frames / rate), Seconds(Clock::now() - start));
        return true;
    }
    shaky->WriteTruthCsv(path + ".truth.csv");
    std::printf("generated %s: %dx%d, %d frames at %.3f fps, jitter %.2f px, roll jitter %.2f deg, seed %u "
                "(%.2f s)\n",
                path.c_str(), width, height, frames, rate, o.clip.JitterPx, o.clip.RollJitterDeg, o.clip.Seed,
                Seconds(Clock::now() - start));
    return true;
}

// Runs this program again with the given options, its standard output discarded when
// `quiet`; true when it exits with 0. Clip generation and measuring run apart like this, so
// that their memory stays out of the engine run's high-water mark.
bool RunSelf(const std::vector<std::string>& options, bool quiet) {
    // These strings own the characters that argv points to, so the vector must be complete before
    // the pointers are taken and must stay unchanged until the child has started. The first entry
    // stands for the program name.
    std::vector<std::string> args = {"quillane_stab_bench"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The argument list carries no count; the null pointer marks its end.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error is left connected, so a quiet child's failure messages still reach the user.
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Parent and child may share one standard output. Text still sitting in the parent's buffer
    // would otherwise appear after the child's lines.
    std::fflush(stdout);
    pid_t child = 0;
    // The /proc link names the running executable itself, so the child is the same program
    // whatever the search path or the current folder.
    const int rc = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        std::fprintf(stderr, "cannot start a second quillane_stab_bench: %s\n", std::strerror(rc));
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; with EINTR the wait is simply
    // repeated. Any other error counts as a failed child.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child killed by a signal has no exit status, so WIFEXITED is asked first and such an end
    // counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Turns parsed options back into a command line, so that the child generates the clip the parent
// was asked for. Every clip value is passed, defaults included. A generator option added to
// ParseOptions has to be added here as well, or it would be dropped on the way to the child.
std::vector<std::string> GeneratorOptions(const Options& o, const std::string& path) {
    const bool camera = !o.cameraName.empty();
    const int width = camera ? o.camera.Width : o.clip.Width, height = camera ? o.camera.Height : o.clip.Height;
    std::vector<std::string> args = {"--generate", path, "--size", std::to_string(width) + "x" + std::to_string(height)};
    auto add = [&](const char* option, double value) {
        char number[64];
        // Seventeen significant digits bring a double back unchanged, so the child works with
        // exactly the parent's values. Integers come out plain, without a decimal point.
        std::snprintf(number, sizeof(number), "%.17g", value);
        args.push_back(option);
        args.push_back(number);
    };
    // Passed on when it was given; otherwise the child chooses its default by the kind of clip.
    if (o.generateCrf >= 0) add("--gen-crf", o.generateCrf);
    if (camera) {
        const CameraClipParams& p = o.camera;
        // It may follow --size in the list because the child reads --clip in a pass of its own
        // before all other options, so the preset does not overwrite the size.
        args.insert(args.end(), {"--clip", o.cameraName});
        add("--frames", p.Frames);
        add("--fps", p.FrameRate);
        add("--seed", p.Seed);
        add("--shake-scale", p.ShakeScale);
        add("--readout", p.Readout);
        add("--exposure", p.Exposure);
        add("--blur-samples", p.BlurSamples);
        add("--parallax", p.NearParallax);
        return args;
    }
    const ShakyClipParams& p = o.clip;
    add("--frames", p.Frames);
    add("--fps", p.FrameRate);
    add("--jitter", p.JitterPx);
    add("--roll-jitter", p.RollJitterDeg);
    add("--jitter-corr", p.JitterCorrelation);
    add("--pan", p.PanPx);
    add("--roll", p.SmoothRollDeg);
    add("--noise", p.NoiseSigma);
    add("--seed", p.Seed);
    // The path kind is a word, not a number, so it bypasses the add helper. The two words have to
    // match those ParseOptions accepts.
    args.push_back("--path");
    args.push_back(p.Path == QuillaneKit::ClipPath::Wander ? "wander" : "sines");
    add("--wander-seconds", p.WanderSeconds);
    add("--end-pan", p.EndPanPx);
    add("--end-pan-seconds", p.EndPanSeconds);
    add("--blur", p.Look.BlurSigma);
    add("--contrast", p.Look.Contrast);
    return args;
}

// A key=value report file.
std::map<std::string, std::string> ReadReport(const std::string& path) {
    // A file that cannot be opened yields no lines and so an empty map, which the callers see as
    // zeros. Lines without an equals sign are skipped, and of a repeated key the last value stays.
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// A missing key reads as 0, and so does text that is not a number. The caller cannot tell either
// from a measured 0.
double ReportNumber(const std::map<std::string, std::string>& r, const std::string& key) {
    const auto it = r.find(key);
    return it == r.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

// The counterpart of ReportFigures with an empty prefix. The values have passed through the
// report's six significant digits, so they are slightly rounded against what the child measured.
QualityFigures FiguresFromReport(const std::map<std::string, std::string>& r) {
    QualityFigures f;
    f.Frames = static_cast<int>(ReportNumber(r, "frames"));
    f.Itf = ReportNumber(r, "itf");
    f.Stability = ReportNumber(r, "stability");
    f.Jitter = ReportNumber(r, "jitter");
    f.RollJitter = ReportNumber(r, "roll_jitter");
    f.MeanSpeed = ReportNumber(r, "speed");
    f.FailedPairs = static_cast<int>(ReportNumber(r, "failed_pairs"));
    f.JitterTrimmed = ReportNumber(r, "jitter_trimmed");
    f.ShakeX = ReportNumber(r, "shake_x");
    f.ShakeY = ReportNumber(r, "shake_y");
    f.ShakeRoll = ReportNumber(r, "shake_roll");
    return f;
}

// The child's side of the quality step, and also the --measure mode of the command line. Frames
// are read one at a time and handed to the meters, whose figures are asked for once the loop has
// ended. The return value is the exit status, which RunSelf takes as success or failure.
int MeasureOnly(const Options& o) {
    Report report;
    MovieReader movie, reference;
    if (!movie.Open(o.measure, FrameFormat::Grey)) {
        std::fprintf(stderr, "%s\n", movie.Error().c_str());
        return 1;
    }
    const bool zoom = !o.reference.empty();
    if (zoom && !reference.Open(o.reference, FrameFormat::Grey)) {
        std::fprintf(stderr, "%s\n", reference.Error().c_str());
        return 1;
    }
    const auto start = Clock::now();
    QualityOptions metrics = o.metrics;
    metrics.Threads = o.measureThreads > 0 ? o.measureThreads : static_cast<int>(std::thread::hardware_concurrency());
    QualityMeter meter(metrics);
    MotionOptions zoomMotion = metrics.Motion;
    zoomMotion.Dense = false;  // input against output: a zoom apart, which the tracked fit measures
    ZoomMeter zooms(zoomMotion, metrics.Threads);
    cv::Mat grey, referenceGrey;
    int64_t frames = 0;
    // The limit is tested before the read, so no frame beyond it is decoded. The loop follows the
    // measured movie; the reference may be longer and is read just as far.
    while ((o.maxFrames < 0 || frames < o.maxFrames) && movie.Read(&grey)) {
        meter.Add(grey);
        // One reference frame is read for each measured frame, so frame k is set against frame k.
        // A frame whose size differs, or one beyond the reference's end, adds nothing to the zoom,
        // while the quality figures go on.
        if (zoom && reference.Read(&referenceGrey) && referenceGrey.size() == grey.size()) zooms.Add(referenceGrey, grey);
        ++frames;
    }
    // A read error is reported but does not fail the measurement: the figures of the frames before
    // it are still printed and written.
    if (!movie.Error().empty()) std::fprintf(stderr, "%s\n", movie.Error().c_str());
    const MovieInfo& info = movie.Info();
    const QualityFigures f = meter.Figures();
    if (!o.motionCsv.empty()) {
        std::ofstream csv(o.motionCsv);
        csv << "pair,dx,dy,roll_deg,scale,valid,path_x,path_y,path_roll_deg\n";
        double px = 0, py = 0, pr = 0;
        int pair = 0;
        for (const FrameMotion& m : meter.Motions()) {
            // A pair without a valid fit counts as standing still, so the summed path holds its
            // value there: steps of 3, invalid and -1 give path_x 3, 3, 2. The valid column tells
            // such a row from a real standstill.
            const double dx = m.Valid ? m.Dx : 0.0, dy = m.Valid ? m.Dy : 0.0;
            // The angle is in radians and the column in degrees: 0.01 becomes about 0.573.
            const double roll = m.Valid ? m.Angle * 180.0 / 3.14159265358979323846 : 0.0;
            px += dx;
            py += dy;
            pr += roll;
            csv << pair++ << ',' << dx << ',' << dy << ',' << roll << ',' << m.Scale << ',' << (m.Valid ? 1 : 0) << ','
                << px << ',' << py << ',' << pr << '\n';
        }
        if (!csv) std::fprintf(stderr, "cannot write %s\n", o.motionCsv.c_str());
    }
    std::printf("movie    %s: %dx%d, %.3f fps, %s\n", o.measure.c_str(), info.Width, info.Height, info.FrameRate(),
                info.Codec.c_str());
    PrintFigures("figures", f);
    if (metrics.Motion.Dense) {
        // Counts the pairs marked as refined, since asking for the dense meter does not mean that
        // each pair was.
        int dense = 0;
        for (const FrameMotion& m : meter.Motions()) dense += m.Dense ? 1 : 0;
        std::printf("meter    dense alignment refined %d of %zu pairs\n", dense, meter.Motions().size());
        report.Add("dense_pairs", dense);
    }
    report.Add("movie", o.measure);
    report.Add("width", info.Width);
    report.Add("height", info.Height);
    // The empty prefix is what FiguresFromReport expects; the parent puts its own prefix in front.
    ReportFigures(report, "", f);
    if (zoom) {
        const ZoomFigures z = zooms.Figures();
        std::printf("zoom     mean %.4f (crop %.1f %%, kept area %.1f %%), worst %.4f (crop %.1f %%) over %d frames "
                    "against %s\n",
                    z.Mean, 100 * z.MeanCrop(), 100 * (1 - z.MeanCrop()), z.Worst, 100 * z.WorstCrop(), z.Frames,
                    o.reference.c_str());
        ReportZoom(report, "", z);
    }
    report.Add("measure_seconds", Seconds(Clock::now() - start));
    std::fflush(stdout);
    // A report that could not be written makes the exit status 1, so the parent does not read
    // figures from a file that may be missing or incomplete.
    return report.Write(o.report) ? 0 : 1;
}

// Growth of the memory high-water mark that no stage is charged with: growth while other
// threads (the engine's analyser between scan calls, the encoder's threads) may be working.
long g_unchargedKib = 0;

// Where a stage's growth of the memory high-water mark goes.
enum class Growth {
    Own,        // to the stage: nothing but the stage works while it runs
    Uncharged,  // to no stage: other threads may work while the stage runs
    Enclosed,   // counted by the clock of an enclosing stage
};

// Accumulated time and frames of one stage, with the memory high-water mark after it.
struct Stage {
    // A stage without a stated growth owns its rise. Name and growth are fixed at construction,
    // while the running totals are filled in by StageClock and the frame count by the code around
    // it.
    explicit Stage(const char* n, Growth g = Growth::Own) : name(n), growth(g) {}
    const char* name;
    Growth growth;
    double seconds = 0.0;
    int64_t frames = 0;
    long peakKib = 0;   // process high-water mark after the stage last ran
    long riseKib = 0;   // how far the high-water mark rose while inside the stage
    // Tells a stage that took no measurable time from one that was not reached. The stage table
    // prints figures for the first and a "skipped" line for the second.
    bool ran = false;
    std::string note;
};

// Times a scope: the constructor takes the readings and the destructor adds the difference to the
// stage. A stage may be clocked once per frame, and its seconds and rise add up. The stage is held
// by reference and has to outlive the clock, and the braces around a clock decide what is charged
// to it.
class StageClock {
public:
    // Members are initialised in the order of their declaration, so the memory reading comes first
    // and the start time last; the cost of getrusage stays out of the stage's time.
    explicit StageClock(Stage& s) : stage_(s), peakBefore_(PeakRssKib()), start_(Clock::now()) {}
    ~StageClock() {
        // The time is read before anything else for the same reason.
        stage_.seconds += Seconds(Clock::now() - start_);
        stage_.ran = true;
        stage_.peakKib = PeakRssKib();
        // The rise counts new record heights alone: if the mark was 100 MiB and the stage takes it
        // to 130, the rise is 30; a later stage that needs 120 MiB adds 0.
        const long rise = stage_.peakKib - peakBefore_;
        // An Enclosed stage adds its rise nowhere, because the clock around it sees the same
        // growth and would count it a second time.
        if (stage_.growth == Growth::Own) stage_.riseKib += rise;
        if (stage_.growth == Growth::Uncharged) g_unchargedKib += rise;
    }

private:
    Stage& stage_;
    long peakBefore_;
    Clock::time_point start_;
};

// The same four channel values stand in Written as a pixel. Both have to change together, or an
// untouched target would pass as rendered.
const cv::Scalar kUnwritten(1, 254, 3, 252);

// False when every pixel of a sparse grid still holds kUnwritten.
bool Written(const cv::Mat& target) {
    // Samples 256 points at the odd thirty-seconds of each side: for 640 columns they run from 20
    // to 620 in steps of 40. The largest index is 31/32 of the size, so it stays inside a picture
    // of any size. One differing point is enough, so a picture that happens to contain this colour
    // in places still counts as written.
    const cv::Vec4b unwritten(1, 254, 3, 252);
    for (int gy = 0; gy < 16; ++gy) {
        for (int gx = 0; gx < 16; ++gx) {
            const int y = (2 * gy + 1) * target.rows / 32, x = (2 * gx + 1) * target.cols / 32;
            if (target.at<cv::Vec4b>(y, x) != unwritten) return true;
        }
    }
    return false;
}

// One line per preset the engine accepts: index, then its settings.
int ListPresets() {
    // The upper half of the version has to equal the constant this program was built with, so a
    // library with another major and minor version is refused just like one that answers 0.
    const uint64_t version = QuillaneVersion();
    if (version == 0 || (version >> 32) != QUILLANE_VERSION_MAJOR_MINOR) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    // The built-in presets sit at 35..48 of the preset places.
    const int32_t places = QuillaneGetProfileNums();
    for (int32_t i = 35; i <= 48 && i < places; ++i) {
        T_SettingsB s{};
        // A preset the engine refuses is left out of the list, and the listing goes on with the
        // next.
        if (!QuillaneApplyProfile(i, &s)) continue;
        std::printf("%d CompKnd=%d ScanFlags=0x%X TransFac=0x%X ZRotationFac=0x%X BorderParam=%d ViewFlags=0x%X "
                    "ViewScale=0x%X DynScaleFac=0x%X\n",
                    i, s.CompKnd, s.ScanFlags, s.TransFac, s.ZRotationFac, s.BorderParam, s.ViewFlags, s.ViewScale,
                    s.DynScaleFac);
    }
    std::fflush(stdout);
    return 0;
}

// The split of the output's residual shake, for a clip with a known camera path.
void PrintSplit(Report& report, const ErrorSplit& e) {
    // With no frames there are no figures to show, so no split keys enter the report either.
    if (e.Frames == 0) {
        std::printf("split    too few frames\n");
        return;
    }
    std::printf("split    residual shake by source over %d frames (x px, y px, roll deg)%s:\n", e.Frames,
                e.Truth ? "" : ", the input's measured motion standing in for the truth");
    // The table pairs each printed name with a member of e, so one loop serves both the output and
    // the report. A new source needs one more row here.
    const std::pair<const char*, const ShakeFigures*> rows[] = {
        {"true input", &e.Input},       {"estimation", &e.Estimation}, {"path", &e.Path},
        {"render", &e.Render},          {"planned", &e.Planned},       {"output", &e.Output},
        {"meter on input", &e.Meter}};
    for (const auto& [name, f] : rows) {
        std::printf("         %-15s %7.3f %7.3f %8.4f\n", name, f->X, f->Y, f->Roll);
        std::string key = std::string("split.") + name;
        // Report keys carry no spaces: "meter on input" becomes split.meter_on_input.x, .y and
        // .roll.
        std::replace(key.begin(), key.end(), ' ', '_');
        report.Add(key + ".x", f->X);
        report.Add(key + ".y", f->Y);
        report.Add(key + ".roll", f->Roll);
    }
    std::printf("         estimation: the engine's motion estimate against the truth, as its correction carries it; "
                "path: its smoothed path against a 15-frame Gaussian low-pass of the true path; render: the "
                "measured output against the truth through the planned correction (the meter's own error "
                "included: see meter on input)\n");
}

// Takes the options by value because it fills in what was left open. Once the input has been
// accepted, a failing engine call does not return at once: it clears engineOk, which skips the
// later engine stages, while the stage table, the figures of the input and the report still come
// out. The exit status is settled at the end, where an engine failure is reported ahead of a
// shortened input.
int RunBench(Options o) {
    Report report;
    const auto wallStart = Clock::now();
    std::printf("machine  %u hardware threads, load average %s; resident at start %.1f MiB\n",
                std::thread::hardware_concurrency(), BenchLoad::LoadAverage().c_str(), PeakRssKib() / 1024.0);

    // Work folder for the generated clip and the default output.
    fs::path work = o.work;
    bool ownWork = false;
    if (work.empty()) {
        // mkdtemp replaces the six X characters in the string itself, which is why it gets the
        // string's own buffer and why the same string then serves as the folder's path.
        std::string pattern = (fs::temp_directory_path() / "quillane_stab_bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
        ownWork = true;
    } else {
        // A folder that already exists is accepted. As ownWork stays false, a folder named with
        // --work is kept at the end.
        fs::create_directories(work);
    }
    // Declared before the first later return, so each way out of the function removes the folder.
    // A default output movie lies in it and goes with it, unless --keep or --work is given.
    struct Cleanup {
        fs::path dir;
        bool remove;
        ~Cleanup() {
            // The error code keeps remove_all from throwing out of a destructor.
            std::error_code ec;
            if (remove) fs::remove_all(dir, ec);
        }
    } cleanup{work, ownWork && !o.keep};
    std::printf("work     %s%s\n", work.c_str(), cleanup.remove ? " (removed at the end)" : "");

    if (o.movie.empty()) {
        const bool camera = !o.cameraName.empty();
        o.movie = (work / (camera ? o.cameraName + ".mp4" : std::string("shaky.mp4"))).string();
        // The clip is made in a child process. Its output is not silenced, so the line describing
        // the clip appears among the parent's.
        if (!RunSelf(GeneratorOptions(o, o.movie), false)) {
            std::fprintf(stderr, "the %s clip could not be generated\n", camera ? o.cameraName.c_str() : "shaky");
            return 1;
        }
        if (camera) {
            report.Add("generated.clip", o.cameraName);
        } else {
            report.Add("generated.jitter_px", o.clip.JitterPx);
        }
        report.Add("generated.seed", static_cast<double>(camera ? o.camera.Seed : o.clip.Seed));
        // The generated clip's own truth is used unless --truth names another. This must follow
        // the choice of the movie's path, from which the name is built.
        if (o.truth.empty()) o.truth = o.movie + ".truth.csv";
        o.split = true;
    }
    if (o.output.empty()) o.output = (work / "stabilised.mp4").string();
    report.Add("input", o.movie);

    // Failures of the run: every message names the movie (the reader's own messages do).
    auto fail = [&](const std::string& cause) {
        // Standard output is flushed first, so the message follows the lines printed before it
        // even when both go to one file. The lambda returns 1, so callers can report and leave in
        // one statement.
        std::fflush(stdout);
        std::fprintf(stderr, "quillane_stab_bench: %s: %s\n", o.movie.c_str(), cause.c_str());
        return 1;
    };
    auto failRead = [&](const std::string& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "quillane_stab_bench: %s\n", error.c_str());
        return 1;
    };

    std::string error;
    int64_t frames = MovieReader::CountFrames(o.movie, &error);
    // A count of 0 or less covers both a failed count and a movie without frames; the reader's
    // message tells them apart when it has one.
    if (frames <= 0) return failRead(error.empty() ? o.movie + ": the movie has no video frames" : error);
    // The limit can lower the count but not raise it: 500 asked of a 300-frame movie leaves 300.
    if (o.maxFrames > 0) frames = std::min(frames, o.maxFrames);

    MovieReader reader;
    if (!reader.Open(o.movie, FrameFormat::Grey, o.decodeThreads)) return failRead(reader.Error());
    const MovieInfo info = reader.Info();
    // A movie that states no usable rate is treated as 30 fps for the engine.
    const double rate = info.FrameRate() > 0 ? info.FrameRate() : 30.0;
    std::printf("input    %s: %dx%d, %.3f fps, %lld frames used, %s\n", o.movie.c_str(), info.Width, info.Height, rate,
                static_cast<long long>(frames), info.Codec.c_str());
    // The encoder takes even sizes: an odd width or height loses its last column or row in the
    // output. Checked here, before the analysis.
    const int outWidth = info.Width & ~1, outHeight = info.Height & ~1;
    // Clearing the low bit turns a side of 1 into 0, which no encoder could take; sides of 2 and 3
    // both give 2.
    if (outWidth < 2 || outHeight < 2) {
        return fail(std::to_string(info.Width) + "x" + std::to_string(info.Height) +
                    " frames are too small for the output movie (at least 2x2)");
    }
    if (outWidth != info.Width || outHeight != info.Height) {
        // Works out which of the sides lost a line, so that the message names just those.
        const bool both = outWidth != info.Width && outHeight != info.Height;
        std::printf("output   %dx%d: the input's %s odd, so the output drops the last %s\n", outWidth, outHeight,
                    both ? "width and height are" : outWidth != info.Width ? "width is" : "height is",
                    both ? "column and row" : outWidth != info.Width ? "column" : "row");
    }
    report.Add("output_width", outWidth);
    report.Add("output_height", outHeight);
    report.Add("width", info.Width);
    report.Add("height", info.Height);
    report.Add("frames", static_cast<double>(frames));

    // These have to be set before engine.Start below, which receives the options.
    o.engine.FrameRate = static_cast<float>(rate);
    o.engine.PixelAspect = static_cast<float>(info.PixelAspect);

    // The decoder works on the calling thread (by default), and the engine's render calls
    // return with its workers idle, so the render pass runs nothing but the stage timed. The
    // engine's analyser works in the background of pass 1, so the growth during pass 1's
    // decode calls is charged to no stage; so is all growth in the encode pass.
    Stage decode("decode", Growth::Uncharged), scan("scan"), finish("finish"), stream("stream"), decode2("decode"),
        render("render", o.renderPass ? Growth::Own : Growth::Enclosed), encode("encode", Growth::Enclosed),
        encodePass("encode pass", Growth::Uncharged);
    // With the truth of the clip's camera path, the residual shake is split into its sources.
    SplitInput split;
    if (o.split) {
        // The truth is read before the engine starts, so an unreadable file ends the run before
        // any long stage. Without a truth file the list stays empty and the measured input motion
        // is used.
        if (!o.truth.empty() && !ReadTruthCsv(o.truth, &split.Truth)) {
            return fail("cannot read the truth file " + o.truth);
        }
        split.Width = info.Width;
        split.Height = info.Height;
    }
    EngineRun engine;
    bool engineOk = true;
    // A failed start does not end the function: the movie is still decoded and checked. The note
    // goes to the scan stage, where the table shows it as the reason for skipping.
    if (!engine.Start(frames, o.engine)) {
        std::fprintf(stderr, "engine start: %s\n", engine.Error().c_str());
        engineOk = false;
        scan.note = engine.Error();
    }
    if (engineOk) {
        // These are the settings as asked for; those the engine worked with are printed after the
        // stream has been built.
        const T_SettingsB& s = engine.Requested();
        std::printf("preset   %d%s: CompKnd %d, ScanFlags 0x%X, BorderParam %d, ViewFlags 0x%X, ViewScale 0x%X; "
                    "finish flags 0x%X; RemapMode %d\n",
                    o.engine.Preset, o.engine.ShutterCompensation ? " with shutter compensation added" : "", s.CompKnd,
                    s.ScanFlags, s.BorderParam, s.ViewFlags, s.ViewScale, engine.ApplyFlags(), o.engine.RemapMode);
        report.Add("preset", o.engine.Preset);
        report.Add("scan_flags", s.ScanFlags);
        report.Add("remap_mode", o.engine.RemapMode);
    }

    // Pass 0: the grey frames decoded alone. The analyser works in the background of pass 1,
    // partly while the decoder works, so the analysis net of decoding is pass 1's whole time
    // less this pass's.
    Stage decodeAlone("decode alone"), analysisNet("analysis net", Growth::Enclosed);
    if (engineOk) {
        cv::Mat g;
        for (int64_t i = 0; i < frames; ++i) {
            // A new clock for each turn also covers the last read, which may fail at the movie's
            // end. Its time is counted and its frame is not.
            StageClock clock(decodeAlone);
            if (!reader.Read(&g)) break;
            ++decodeAlone.frames;
        }
        // Closing and opening again puts the reader back at the first frame for pass 1.
        reader.Close();
        if (!reader.Open(o.movie, FrameFormat::Grey, o.decodeThreads)) return failRead(reader.Error());
    }

    // Pass 1: grey frames into the analysis.
    const auto pass1Start = Clock::now();
    cv::Mat grey;
    int64_t read = 0;
    // The loop goes on reading after an engine failure, because the number of readable frames and
    // any damage to the movie are judged from it.
    while (read < frames) {
        bool ok;
        {
            // The inner braces end the clock before the scan starts, so decoding and scanning are
            // charged to different stages.
            StageClock clock(decode);
            ok = reader.Read(&grey);
        }
        if (!ok) break;
        ++decode.frames;
        if (engineOk) {
            StageClock clock(scan);
            // Frames are passed with rising numbers from 0. The row length in bytes is given apart
            // from the width, since the rows of a cv::Mat may be padded.
            if (!engine.Scan(static_cast<int32_t>(read), grey.data, grey.cols, grey.rows, static_cast<int>(grey.step[0]))) {
                std::fprintf(stderr, "frame %lld: %s\n", static_cast<long long>(read), engine.Error().c_str());
                engineOk = false;
                scan.note = engine.Error();
            } else {
                ++scan.frames;
            }
        }
        ++read;
    }
    // The counted frames may stop where the data does (a movie whose index promises more): one
    // read past them tells a true end from a cut.
    if (read == frames && o.maxFrames <= 0 && reader.Error().empty()) reader.Read(nullptr);
    // A movie that ends early (a decode error, data cut short, fewer frames than its samples)
    // fails the run; the frames before it still go through, into a valid output movie.
    std::string inputError = reader.Error();
    // Covers a reader that stops early without an error of its own; the message then reads like
    // "120 of 300 frames decoded".
    if (inputError.empty() && read < frames) {
        inputError = o.movie + ": " + std::to_string(read) + " of " + std::to_string(frames) + " frames decoded";
    }
    // From here on this count bounds the split and both render passes, so they ask for no frame
    // that pass 1 did not get.
    const int64_t usable = read;
    reader.Close();
    if (usable == 0) return failRead(inputError);
    if (!inputError.empty()) std::fprintf(stderr, "%s\n", inputError.c_str());

    if (engineOk) {
        // The clock lives to the end of the block, so it covers the whole Finish call, including
        // any wait for work still under way.
        StageClock clock(finish);
        engineOk = engine.Finish();
        // Finish works on the whole clip at once; giving it the scan's frame count lets the table
        // show a comparable frames-per-second figure.
        finish.frames = scan.frames;
        if (!engineOk) finish.note = engine.Error();
    }
    if (engineOk) {
        // The smaller of the two counts is printed, so the line cannot claim more frames than were
        // successfully scanned.
        std::printf("analysed %lld of %lld frames\n", static_cast<long long>(std::min(engine.AnalysedFrames(), scan.frames)),
                    static_cast<long long>(frames));
    }
    if (engineOk) {
        StageClock clock(stream);
        engineOk = engine.BuildStream();
        stream.frames = scan.frames;
        if (!engineOk) stream.note = engine.Error();
    }
    // Taken after the stream has been built, so it spans decoding, scanning, finishing and stream
    // building together with the small gaps between them.
    const double pass1Seconds = Seconds(Clock::now() - pass1Start);
    if (engineOk && decodeAlone.ran) {
        analysisNet.ran = true;
        analysisNet.frames = scan.frames;
        // With 20 s for the pass and 6 s for decoding alone, 14 s are left. The two times come
        // from separate passes over the movie and can vary, so the difference is held at 0 or
        // more.
        analysisNet.seconds = std::max(pass1Seconds - decodeAlone.seconds, 0.0);
        analysisNet.peakKib = PeakRssKib();
        report.Add("analysis_pass.seconds", pass1Seconds);
    }
    if (engineOk && o.split) {
        // The planned corrections, read back from the renderer, and the analysed motion.
        std::string problem;
        T_QuillaneStreamMediaInfo media{};
        QuillaneKit::StreamView view;
        // The analysis size is used as a divisor just below, so a stream without a positive one
        // stops the split here.
        if (!view.Attach(engine.StreamData(), engine.StreamSize()) || !view.ReadMediaInfo(&media) ||
            media.ScanWidth <= 0 || media.ScanHeight <= 0) {
            problem = "the stream has no analysis size";
        }
        const double aspect = info.PixelAspect > 0 ? info.PixelAspect : 1.0;
        // Scales the engine's motion from analysis pixels to movie pixels: a 1920-pixel picture
        // analysed at 480 with square pixels gives 4. The pixel aspect applies to the horizontal
        // axis alone, so sy does without it.
        const double sx = static_cast<double>(info.Width) / media.ScanWidth / aspect,
                     sy = static_cast<double>(info.Height) / media.ScanHeight;
        for (int64_t i = 0; i < usable && problem.empty(); ++i) {
            cv::Matx33d smooth;
            float motion[3], rotation[3];
            // RenderedMap fills in the problem text when it fails, and that text also keeps the
            // steps after the loop from using an incomplete list.
            if (!RenderedMap(engine, i, info.Width, info.Height, &smooth, &problem)) break;
            if (!engine.AnalysedMotion(i, motion, rotation)) {
                problem = "frame " + std::to_string(i) + ": " + engine.Error();
                break;
            }
            // Correction and estimate are added together, so entry i of both lists belongs to
            // frame i.
            split.Correction.push_back(smooth);
            split.Estimated.push_back({motion[0] * sx, motion[1] * sy, rotation[2]});
        }
        // The split is an extra, so a problem with it is printed and the run goes on. A correction
        // file the user asked for is treated more strictly: if it cannot be written, the run ends
        // with status 1.
        if (!problem.empty()) std::fprintf(stderr, "quillane_stab_bench: no error split: %s\n", problem.c_str());
        if (problem.empty() && !o.correctionCsv.empty() &&
            !WriteCorrectionCsv(o.correctionCsv, split.Correction, split.Estimated, info.Width, info.Height)) {
            std::fprintf(stderr, "quillane_stab_bench: %s could not be written\n", o.correctionCsv.c_str());
            return 1;
        }
    }
    // Stays empty when the stream's zooms cannot be read; the quality part then prints the
    // measured zoom alone.
    std::optional<ZoomFigures> streamZoom;
    if (engineOk) {
        const T_SettingsB& a = engine.Applied();
        std::printf("applied  ViewScale 0x%X, TransFac 0x%X, ZRotationFac 0x%X, BorderParam %d, DynScaleFac 0x%X; "
                    "stream %llu bytes\n",
                    a.ViewScale, a.TransFac, a.ZRotationFac, a.BorderParam, a.DynScaleFac,
                    static_cast<unsigned long long>(engine.StreamSize()));
        QuillaneKit::StreamView view;
        std::vector<double> zooms;
        // Asks for the frames planned at the start, including those a shortened movie did not
        // deliver; frames past the stream's records count with zoom 1.
        if (view.Attach(engine.StreamData(), engine.StreamSize()) && QuillaneKit::StreamRenderedZooms(view, frames, &zooms)) {
            streamZoom = SummariseZoom(zooms);
        }
    }

    // Pass 2: colour frames through the renderer, timed with no encoder running; pass 3:
    // rendered again into the encoder for the output movie.
    const int32_t format = o.layout == ColourLayout::BGRA ? kFormatBGRA : kFormatARGB;
    // The target has the input's full size, odd sides included, and is allocated once for all
    // frames; the cut to even sides is made at the encoder.
    cv::Mat source, target(info.Height, info.Width, CV_8UC4);
    // One frame into target; false with a message on failure.
    auto renderFrame = [&](int64_t i, Stage* clocked) {
        // A colour no renderer produces, to catch a success that wrote nothing.
        target.setTo(kUnwritten);
        bool ok;
        // Without a stage the frame is rendered untimed. The encode pass uses this when the render
        // stage has already been timed, so its time is not added twice.
        if (clocked != nullptr) {
            StageClock clock(*clocked);
            ok = engine.Render(i, format, source.data, static_cast<int>(source.step[0]), target.data,
                               static_cast<int>(target.step[0]), source.cols, source.rows);
        } else {
            ok = engine.Render(i, format, source.data, static_cast<int>(source.step[0]), target.data,
                               static_cast<int>(target.step[0]), source.cols, source.rows);
        }
        // The check stands after the clock's scope and so does not count as render time. It treats
        // a success that left the target untouched as a failure of the render stage.
        if (ok && !Written(target)) {
            std::fprintf(stderr, "frame %lld: QuillaneStreamRenderFrame answered success but wrote nothing\n",
                         static_cast<long long>(i));
            render.note = "success without a written target";
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "frame %lld: %s\n", static_cast<long long>(i), engine.Error().c_str());
            render.note = engine.Error();
        }
        return ok;
    };
    // This pass renders every frame and throws the pictures away; its purpose is the timing. It
    // also finds a render failure before an output movie is opened.
    if (engineOk && o.renderPass) {
        if (!reader.Open(o.movie, ColourFormat(o.layout), o.decodeThreads)) return failRead(reader.Error());
        for (int64_t i = 0; i < usable; ++i) {
            bool ok;
            {
                StageClock clock(decode2);
                ok = reader.Read(&source);
            }
            if (!ok) break;
            ++decode2.frames;
            if (!renderFrame(i, &render)) {
                engineOk = false;
                break;
            }
            ++render.frames;
        }
        // Pass 1 has already decoded this many frames, so fewer now means that the reader failed
        // and the run ends. The engineOk test leaves out the case where the loop stopped early
        // because of the renderer.
        if (engineOk && decode2.frames < usable) return failRead(reader.Error().empty() ? o.movie + ": fewer frames than before" : reader.Error());
        reader.Close();
    }
    bool wroteOutput = false;
    if (engineOk) {
        // This clock spans the opening of reader and writer, all frames and the closing, so the
        // encode pass shows more time than the render and encode calls add up to.
        StageClock passClock(encodePass);
        MovieWriterOptions w = o.writer;
        // Numerator and denominator are replaced together: a movie without a rate gets 30/1, not
        // 30 over an unrelated denominator.
        w.RateNum = info.RateNum > 0 ? info.RateNum : 30;
        w.RateDen = info.RateNum > 0 ? info.RateDen : 1;
        MovieWriter writer;
        // The --decode-threads option is not passed here, since it concerns the timed passes and
        // this one has no decode stage.
        if (!reader.Open(o.movie, ColourFormat(o.layout))) return failRead(reader.Error());
        if (!writer.Open(o.output, outWidth, outHeight, w)) return fail("output " + o.output + ": " + writer.Error());
        // Starts at the top left, so a 641x361 picture loses column 640 and row 360. Applying it
        // to the target makes a view of the same pixels, not a copy.
        const cv::Rect written(0, 0, outWidth, outHeight);
        bool ok = true;
        for (int64_t i = 0; ok && i < usable; ++i) {
            if (!reader.Read(&source)) {
                ok = false;
                break;
            }
            // Under --no-render-pass this is the one place where rendering is timed, and the
            // frames are then counted here as well.
            if (!renderFrame(i, o.renderPass ? nullptr : &render)) {
                // Both flags fall: ok ends the loop and makes the movie be abandoned, engineOk
                // sends the run to its engine failure message. A reader or writer failure clears
                // ok alone.
                engineOk = ok = false;
                break;
            }
            if (!o.renderPass) ++render.frames;
            {
                StageClock clock(encode);
                ok = writer.Write(target(written));
            }
            if (ok) ++encode.frames;
        }
        // Every usable frame or none: a movie short of frames is not left behind.
        {
            // Closing is charged to the encode stage too, so what the encoder does to finish the
            // movie counts as encoding time.
            StageClock clock(encode);
            if (ok && encode.frames == usable) {
                wroteOutput = writer.Close();
            } else {
                writer.Abandon();
            }
        }
        encodePass.frames = encode.frames;
        if (!writer.Error().empty()) std::fprintf(stderr, "quillane_stab_bench: output %s: %s\n", o.output.c_str(), writer.Error().c_str());
        if (!reader.Error().empty()) std::fprintf(stderr, "quillane_stab_bench: %s\n", reader.Error().c_str());
        // With a working engine the fault lies in reading or writing, and the run ends here. After
        // an engine failure it continues instead, so that the stage table can show where the
        // engine stopped.
        if (!wroteOutput && engineOk) return fail("the output movie " + o.output + " could not be written; none is left behind");
    }

    // Stage table.
    std::printf("\n%-14s %8s %10s %10s %12s %12s\n", "stage", "frames", "seconds", "fps", "peak MiB", "rise MiB");
    // Prints one table row and adds the same figures to the report under key. A stage that ran and
    // carries a note is marked as failed; one that did not run gives its note, or "not reached",
    // as the reason.
    auto printStage = [&](const Stage& s, const char* label, const std::string& key) {
        if (s.ran) {
            const double fps = s.seconds > 0 ? s.frames / s.seconds : 0.0;
            char rate[32];
            // Very high rates switch to three significant digits so that they fit the column:
            // 250000 prints as 2.5e+05.
            std::snprintf(rate, sizeof(rate), fps >= 1e5 ? "%.3g" : "%.2f", fps);
            // The dash stays for stages that share their time with other threads or lie inside
            // another stage; their rise is left out of the report as well.
            char rise[32] = "-";
            if (s.growth == Growth::Own) std::snprintf(rise, sizeof(rise), "%.1f", s.riseKib / 1024.0);
            std::printf("%-14s %8lld %10.3f %10s %12.1f %12s%s%s\n", label, static_cast<long long>(s.frames),
                        s.seconds, rate, s.peakKib / 1024.0, rise, s.note.empty() ? "" : "  failed: ", s.note.c_str());
            report.Add(key + ".frames", static_cast<double>(s.frames));
            report.Add(key + ".seconds", s.seconds);
            report.Add(key + ".fps", fps);
            report.Add(key + ".peak_rss_kib", static_cast<double>(s.peakKib));
            if (s.growth == Growth::Own) report.Add(key + ".rss_rise_kib", static_cast<double>(s.riseKib));
        } else {
            std::string why = s.note;
            if (why.empty()) why = "not reached";
            std::printf("%-14s %8s %10s %10s %12s %12s  skipped: %s\n", label, "-", "-", "-", "-", "-", why.c_str());
            report.Add(key + ".skipped", why);
        }
    };
    printStage(decodeAlone, "decode alone", "decode_alone");
    printStage(decode, "decode grey", "decode_grey");
    printStage(scan, "scan", "scan");
    printStage(finish, "finish", "finish");
    printStage(stream, "stream", "stream");
    if (scan.ran && finish.ran) {
        // The analyser works in the background of the scan calls and the finish waits for it,
        // so scan and finish are best read together.
        Stage analysis("analysis");
        // No clock runs on this stage; it is put together by hand from the three real ones, so ran
        // has to be set for the row to be printed with figures.
        analysis.ran = true;
        analysis.frames = scan.frames;
        analysis.seconds = scan.seconds + finish.seconds + stream.seconds;
        // The peak is a mark reached so far, so the highest of the three is taken, while seconds
        // and rises add up.
        analysis.peakKib = std::max({scan.peakKib, finish.peakKib, stream.peakKib});
        analysis.riseKib = scan.riseKib + finish.riseKib + stream.riseKib;
        printStage(analysis, "= analysis", "analysis");
    }
    printStage(analysisNet, "= analysis net", "analysis_net");
    if (o.renderPass) printStage(decode2, "decode colour", "decode_colour");
    // The label says when the render time was taken in the encoder's company, but the report key
    // stays "render" in both cases.
    printStage(render, o.renderPass ? "render" : "render (+enc)", "render");
    printStage(encode, "encode", "encode");
    printStage(encodePass, "= encode pass", "encode_pass");
    const long peak = PeakRssKib();
    std::printf("peak RSS %.1f MiB (getrusage ru_maxrss; \"rise\" is the growth of that mark inside each stage, \"-\" "
                "where other threads work too; %.1f MiB of growth charged to no stage); wall %.2f s; load average now "
                "%s\n",
                peak / 1024.0, g_unchargedKib / 1024.0, Seconds(Clock::now() - wallStart), BenchLoad::LoadAverage().c_str());
    std::printf("analysis: time inside the engine's calls; analysis net: the whole analysis pass (decode, scan, finish, "
                "stream) less the decode alone, as the analyser works in the background of the decode calls too\n");
    std::printf("%s", o.renderPass ? "render: a pass of its own without encoder; encode: time inside the encoder calls "
                                     "of a second render pass, whose whole time is the encode pass\n"
                                   : "render: timed beside the running encoder (--no-render-pass)\n");
    report.Add("peak_rss_kib", static_cast<double>(peak));
    report.Add("uncharged_rss_rise_kib", static_cast<double>(g_unchargedKib));

    // Quality figures, measured by a second process after the engine run.
    if (o.quality) {
        std::printf("\n");
        std::vector<std::string> limit;
        // Just the input needs the limit: the output holds no more than the frames that were used,
        // and measuring stops with it.
        if (o.maxFrames > 0) limit = {"--max-frames", std::to_string(o.maxFrames)};
        char crop[32];
        std::snprintf(crop, sizeof(crop), "%.6g", o.metrics.CropShare);
        const std::string inputReport = (work / "input.figures").string(), outputReport = (work / "output.figures").string();
        const std::string inputMotion = (work / "input.motion.csv").string(),
                          outputMotion = (work / "output.motion.csv").string();
        std::vector<std::string> args = {"--measure", o.movie, "--report", inputReport, "--crop-share", crop};
        // Both movies are measured with the same options, so that their figures can be compared.
        const std::vector<std::string> meterArgs =
            o.metrics.Motion.Dense ? std::vector<std::string>{"--dense-meter"} : std::vector<std::string>{};
        args.insert(args.end(), meterArgs.begin(), meterArgs.end());
        // The motion files are written for the split alone, which reads both of them after the two
        // measurements.
        if (o.split) args.insert(args.end(), {"--motion-csv", inputMotion});
        args.insert(args.end(), limit.begin(), limit.end());
        const auto start = Clock::now();
        QualityFigures in;
        // The child's printed lines are discarded; its figures come back through the report file
        // in the work folder and are printed here in the parent's layout.
        if (RunSelf(args, true)) {
            in = FiguresFromReport(ReadReport(inputReport));
            PrintFigures("input", in);
            ReportFigures(report, "input.", in);
        } else {
            std::printf("input    the figures could not be measured\n");
        }
        if (wroteOutput) {
            // The input serves as the reference, so the child measures the zoom between each input
            // frame and its stabilised counterpart.
            args = {"--measure", o.output, "--reference", o.movie, "--report", outputReport, "--crop-share", crop};
            args.insert(args.end(), meterArgs.begin(), meterArgs.end());
            if (o.split) args.insert(args.end(), {"--motion-csv", outputMotion});
            if (RunSelf(args, true)) {
                const auto values = ReadReport(outputReport);
                const QualityFigures out = FiguresFromReport(values);
                PrintFigures("output", out);
                ReportFigures(report, "output.", out);
                ZoomFigures z;
                z.Frames = static_cast<int>(ReportNumber(values, "frames"));
                z.Mean = ReportNumber(values, "zoom_mean");
                z.Worst = ReportNumber(values, "zoom_worst");
                // Printed without a line end, because the zoom planned in the stream may follow on
                // the same line; the newline comes after that branch.
                std::printf("zoom     measured: mean %.4f (crop %.1f %%, kept area %.1f %%), worst %.4f (crop %.1f %%)",
                            z.Mean, 100 * z.MeanCrop(), 100 * (1 - z.MeanCrop()), z.Worst, 100 * z.WorstCrop());
                ReportZoom(report, "output.", z);
                if (streamZoom) {
                    std::printf("; from the stream: mean %.4f (crop %.1f %%), worst %.4f (crop %.1f %%)",
                                streamZoom->Mean, 100 * streamZoom->MeanCrop(), streamZoom->Worst,
                                100 * streamZoom->WorstCrop());
                    ReportZoom(report, "stream.", *streamZoom);
                }
                std::printf("\n");
                // Both must be positive, as one divides the other: 6 px at the input and 1.5 px at
                // the output give 4.00x. A failed input measurement gives no ratio to print.
                if (in.Jitter > 0 && out.Jitter > 0) {
                    std::printf("ratios   jitter in/out %.2fx, ITF %+.3f dB, stability %.4f -> %.4f\n",
                                in.Jitter / out.Jitter, out.Itf - in.Itf, in.Stability, out.Stability);
                }
            } else {
                std::printf("output   the figures could not be measured\n");
            }
        } else {
            std::printf("output   none: the engine's render stage did not run\n");
        }
        // The files are read from left to right and the split is made when both could be read.
        // Without an output movie there is no second file, so that is asked first.
        if (wroteOutput && o.split && ReadMotionCsv(inputMotion, &split.MeasuredInput) &&
            ReadMotionCsv(outputMotion, &split.MeasuredOutput)) {
            PrintSplit(report, SplitResidual(split, o.metrics));
        }
        std::printf("measured in %.2f s by a second process\n", Seconds(Clock::now() - start));
    }
    if (wroteOutput) {
        std::printf("output   %s\n", o.output.c_str());
        report.Add("output", o.output);
    }
    // Flushed here: the figures must survive a failure in the engine library's unload.
    std::fflush(stdout);
    // Written before the two failure checks below, so a run that goes on to fail still leaves its
    // figures in the report.
    if (!report.Write(o.report)) {
        std::fprintf(stderr, "cannot write %s\n", o.report.c_str());
        return 1;
    }
    if (!engineOk) {
        // The render note comes first because it also covers a success without a written picture,
        // for which the engine may have no error text.
        const std::string why = !render.note.empty() ? render.note : engine.Error();
        return fail("the engine run failed (" + why + "); no output movie");
    }
    // The movie was finished, yet the status is 1, so that a script does not take a shortened
    // result for a complete one.
    if (!inputError.empty()) {
        std::fprintf(stderr, "quillane_stab_bench: %s\nquillane_stab_bench: %s holds the %lld frames that decoded, finished as a valid movie\n",
                     inputError.c_str(), o.output.c_str(), static_cast<long long>(encode.frames));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = ParseOptions(argc, argv);
    // Called before any mode opens a movie, so that it takes effect for all of them.
    QuietMovieLibraries();
    // These modes never start the engine: they leave without running the engine library's
    // unload, so that their result does not depend on it.
    if (!o.measure.empty()) {
        const int rc = MeasureOnly(o);
        // _Exit does not flush the C streams, so everything still buffered has to go out first.
        // The objects of MeasureOnly are already destroyed by then, which closed its files.
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    if (!o.generateOnly.empty()) {
        // The bool is turned into an exit status because the parent's RunSelf takes 0 alone as
        // success. If --measure is given too, that mode has already left and no clip is made.
        const int rc = GenerateClip(o, o.generateOnly) ? 0 : 1;
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    // This mode calls the engine, so unlike the two above it ends with an ordinary return.
    // RunBench comes last, as what happens when no other mode was chosen.
    if (o.listPresets) return ListPresets();
    return RunBench(o);
}
