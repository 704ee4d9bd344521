// Stress of the GPU flow path: the rolling-shutter correction with method 1 (dense GPU flow)
// run many times, each in a process of its own, on whatever OpenGL renderer there is (Mesa's
// software rasteriser included). Each run estimates the readout of a generated skewed pan and
// renders every frame; the GL workers start, run and stop afresh in every process. A run that
// ends by a signal is counted as a crash and its signal named. Not a test: it prints the count.
//
//   unshear_stress [--runs N] [--jobs J] [--frames F] [--size WxH] [--readout R] [--keep DIR]
//   defaults: 50 runs, 2 at a time, 120 frames, 1280x720, readout 0.5
//   unshear_stress --child MOVIE FRAMES     one run (what the parent starts)
#include <opencv2/imgproc.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Quillane.h"
#include "bench/media/MovieReader.h"
#include "bench/media/MovieWriter.h"
#include "bench/rs/UnshearRun.h"
#include "kit/SkewedPan.h"

using namespace QuillaneBench;

namespace {

// Exit code of a child whose run came back with another method than the dense GPU flow. It differs
// from 1 (failed) and 2 (could not start), so the parent can count such runs apart from failures.
constexpr int kExitNotMethodOne = 3;

// Runs one correction and reports it through the exit code, which is all the parent reads; the
// printed text goes to the run's log. The movie is opened first only to learn its MovieInfo, and
// that reader is closed before the run pulls frames through its own supply.
int Child(const std::string& movie, int frames) {
    MovieReader probe;
    if (!probe.Open(movie, FrameFormat::BGRA)) {
        std::fprintf(stderr, "%s: %s\n", movie.c_str(), probe.Error().c_str());
        return 2;
    }
    const MovieInfo info = probe.Info();
    probe.Close();
    MovieFrameSupply supply(movie);
    UnshearRunOptions options;
    options.Method = UJMthTyp_PTek_OF;
    const UnshearRunResult r = RunUnshear(supply, info, frames, options);
    if (r.Status < 0) {
        std::fprintf(stderr, "%s failed 0x%08X %s\n", r.Failure.c_str(), static_cast<unsigned>(r.Status),
                     supply.Error().c_str());
        return 1;
    }
    if (r.Method != UJMthTyp_PTek_OF) return kExitNotMethodOne;
    // Speed and readout are reciprocals, as in WriteStressClip: a readout of 0.5 is written with
    // Speed 2, and a MeanSpeed of 2 prints 0.500 here. A speed of zero or less prints 0 instead of
    // dividing.
    std::printf("readout %.3f, %lld frames rendered in %.1f s\n", r.MeanSpeed > 0 ? 1.0 / r.MeanSpeed : 0.0,
                static_cast<long long>(r.Rendered), r.EstimateSeconds + r.RenderSeconds);
    // A run that ends early without an error status still counts as failed.
    return r.Rendered == frames ? 0 : 1;
}

// Motion amounts are given for a width of 640 and scaled with the picture, so the pan looks the
// same at each size: 1280 gives scale 2, a pan speed of 12 and a vibration amplitude of 20. An
// empty result makes main stop.
std::string WriteStressClip(const std::filesystem::path& dir, cv::Size size, double readout, int frames) {
    QuillaneKit::SkewedPanOptions o;
    o.Size = size;
    o.Speed = 1.0 / readout;
    const double scale = size.width / 640.0;
    o.PanSpeed = 6.0 * scale;
    o.Swing = 4.0 * scale;
    o.Period = 20.0;
    o.Vibration.Amplitude = 10.0 * scale;
    o.MaxFrames = frames + 8;
    const QuillaneKit::SkewedPan pan(o);
    MovieWriterOptions writing;
    writing.Crf = 16;
    return WriteClip(pan, (dir / "stress.mp4").string(), frames, writing);
}

// Each finished run lands in exactly one place: ok, failed, notMethodOne or, keyed by signal
// number, signals.
struct Tally {
    int ok = 0, failed = 0, notMethodOne = 0;
    std::map<int, int> signals;
    int crashed() const {
        int n = 0;
        for (const auto& [s, count] : signals) n += count;
        return n;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The GPU kernels run on whatever renderer there is, Mesa's software one included.
    ::setenv("QUILLANE_ALLOW_SOFTWARE_GL", "1", 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The child form is recognised before the option loop, which would reject --child as unknown.
    if (args.size() == 3 && args[0] == "--child") {
        if (QuillaneVersion() == 0) return 2;
        QuietMovieLibraries();
        return Child(args[1], std::atoi(args[2].c_str()));
    }
    int runs = 50, jobs = 2, frames = 120;
    cv::Size size(1280, 720);
    double readout = 0.5;
    std::string keep;
    // Options are read in pairs. An odd last argument is not reached here and is refused after the
    // loop, so "--runs 10 --jobs" sets runs and then ends with the usage text.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& k = args[i];
        const char* v = args[i + 1].c_str();
        // Text that is no number becomes 0 in atoi and is raised to the lower bound, so "--runs x"
        // means one run.
        if (k == "--runs") runs = std::max(1, std::atoi(v));
        else if (k == "--jobs") jobs = std::max(1, std::atoi(v));
        else if (k == "--frames") frames = std::max(8, std::atoi(v));
        else if (k == "--size") std::sscanf(v, "%dx%d", &size.width, &size.height);
        else if (k == "--readout") readout = std::atof(v);
        else if (k == "--keep") keep = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (args.size() % 2 != 0) {
        std::fprintf(stderr, "usage: unshear_stress [--runs N] [--jobs J] [--frames F] [--size WxH] [--readout R]\n");
        return 2;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "unshear_stress.XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real
    // directory name only after this call.
    if (!mkdtemp(pattern.data())) return 2;
    const std::filesystem::path dir = pattern;
    if (QuillaneVersion() == 0) return 2;
    QuietMovieLibraries();
    const std::string movie = WriteStressClip(dir, size, readout, frames);
    if (movie.empty()) return 2;
    std::printf("method 1 stress: %d runs, %d at a time, %dx%d, readout %.2f, %d frames\n", runs, jobs, size.width,
                size.height, readout, frames);
    // Flushed before the first fork, because a child inherits unwritten stdio text and would print
    // it a second time.
    std::fflush(stdout);

    Tally tally;
    // Process id to run number. Children may end in another order than they started, so the number
    // has to be looked up.
    std::map<pid_t, int> running;
    int started = 0, finished = 0;
    const auto start = std::chrono::steady_clock::now();
    // The link names the running binary whatever the working directory or argv[0], so the children
    // execute this same program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string frameText = std::to_string(frames);
    while (finished < runs) {
        // Keeps up to jobs children alive: with 50 runs and 2 jobs it forks twice at first, then
        // once after each child that ends.
        while (started < runs && static_cast<int>(running.size()) < jobs) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const std::string log = (dir / ("run-" + std::to_string(started) + ".log")).string();
                // stdout truncates the log first and stderr then appends to it; in the reverse
                // order the truncation could wipe error text.
                std::freopen(log.c_str(), "w", stdout);
                std::freopen(log.c_str(), "a", stderr);
                ::execl(self.c_str(), self.c_str(), "--child", movie.c_str(), frameText.c_str(), nullptr);
                ::_exit(127);
            }
            if (pid < 0) {
                std::perror("fork");
                return 2;
            }
            running[pid] = started++;
        }
        int status = 0;
        // Blocks until any child ends. Without further options only ended children are reported,
        // by exit or by signal.
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) break;
        const int run = running[pid];
        running.erase(pid);
        ++finished;
        const char* outcome = "ok";
        // The signal test has to come first, since WEXITSTATUS has a meaning only for a process
        // that exited. A failed execl arrives below as code 127 and counts as failed.
        if (WIFSIGNALED(status)) {
            ++tally.signals[WTERMSIG(status)];
            outcome = strsignal(WTERMSIG(status));
        } else if (WEXITSTATUS(status) == kExitNotMethodOne) {
            ++tally.notMethodOne;
            outcome = "no GPU flow here (method 2 ran)";
        } else if (WEXITSTATUS(status) != 0) {
            ++tally.failed;
            outcome = "failed";
        } else {
            ++tally.ok;
        }
        std::printf("run %d: %s\n", run, outcome);
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\n%d runs in %.0f s: %d completed, %d crashed", finished, seconds, tally.ok, tally.crashed());
    for (const auto& [s, count] : tally.signals) std::printf(" (%d by %s)", count, strsignal(s));
    std::printf(", %d failed, %d without GPU flow\n", tally.failed, tally.notMethodOne);
    std::error_code ec;
    // Only the logs are copied out; the generated movie goes with the temporary directory.
    if (!keep.empty()) {
        std::filesystem::create_directories(keep, ec);
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".log") std::filesystem::copy_file(e.path(), keep / e.path().filename(),
                                                                            std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove_all(dir, ec);
    // Runs without GPU flow do not spoil the result: 50 runs that all end with code 3 still return
    // 0.
    return tally.crashed() == 0 && tally.failed == 0 ? 0 : 1;
}
