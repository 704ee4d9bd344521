// Preview playback through the application's player: each movie is imported as a clip,
// analysed through the engine, shown stabilised, and played at rate 1 from the start to the
// end with the player's clock. Prints the frames shown per second of wall time against the
// movie's rate, and the frames dropped as late. Movies: the real camera clip and a generated
// shaky 1080p clip (or the files given on the command line). By default the process runs on
// two processors (--cores N to change, 0 for all). Asserts nothing.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <opencv2/imgproc.hpp>

#include "kit/ShakyClip.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "platform/Dispatch.h"
#include "platform/MovieWriter.h"
#include "platform/Player.h"

using namespace QuilPlatform;
using namespace QuilModel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Renders the synthetic clip at 30 frames per second; the 150 frames asked for in main last 5 s.
// False when the writer cannot be set up, refuses a frame or cannot finish.
bool MakeShakyClip(const std::string& path, int frames) {
    QuillaneKit::ShakyClipParams params;
    params.Frames = frames;
    const QuillaneKit::ShakyClip clip(params);
    auto writer = MovieWriter::create(path);
    VideoSettings video;
    video.width = params.Width;
    video.height = params.Height;
    video.frameDuration = MediaTime::make(1, 30);
    if (!writer || !writer->addVideoInput(video) || !writer->startWriting()) return false;
    cv::Mat frame;
    for (int i = 0; i < frames; ++i) {
        clip.RenderFrame(i, &frame);
        PixelBufferRef b = PixelBuffer::create(params.Width, params.Height, PixelFormat::BGRA32);
        cv::Mat view = b->mat();
        // The view already has the target size and type, so OpenCV writes into the buffer's own
        // memory instead of allocating a new matrix. Grey frames are widened to four channels on
        // the way.
        if (frame.channels() == 4)
            frame.copyTo(view);
        else
            cv::cvtColor(frame, view, cv::COLOR_GRAY2BGRA);
        // Frame i starts at i/30 s, in step with the frame duration set above: frame 45 starts at
        // 1.5 s.
        if (!writer->appendPixelBuffer(b, MediaTime::make(i, 30))) return false;
    }
    return writer->finishWritingAndWait();
}

// Pins the calling thread to processors 0 to cores - 1. Threads started later inherit this, so
// main calls it before anything that may start some. Zero or less leaves the process unrestricted,
// and a refused request is printed without stopping the run.
void RestrictToCores(int cores) {
    if (cores <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// Takes one movie through import, analysis and playback, pumping the main queue while it waits for
// each stage. A movie that cannot be imported or analysed prints one line and is skipped, so the
// others still run.
void Bench(const std::string& path) {
    auto pool = QuilMediaPool::create();
    pool->addFile(path);
    // An import that takes over 60 s and one that ends without a clip are treated alike.
    if (!MainQueuePumpUntil([&] { return pool->addFilesCompleted(); }, 60s) || pool->clips().empty()) {
        std::printf("%s: not imported\n", path.c_str());
        return;
    }
    QuilClipRef clip = pool->clips()[0];
    const double fps = clip->assetItem()->frameRate();
    const auto t0 = Clock::now();
    clip->setShouldAnalyze(true);
    clip->analyze();
    // Up to 30 minutes; a run that ends badly or is still going then is caught by the analyzed()
    // check below.
    MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 1800s);
    const double analyse = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!clip->analyzed()) {
        std::printf("%s: analysis failed\n", path.c_str());
        return;
    }
    clip->deshaker()->setBypass(false);
    clip->deshaker()->setDisplayMode(0);

    auto player = CompositionPlayer::create();
    auto transport = TransportObject::create(player);
    transport->setMediaPool(pool);
    transport->setClip(clip);
    // Waits for the first picture before the clock starts, so that preparing the player does not
    // count as playing time.
    MainQueuePumpUntil([&] { return player->shownFrames() > 0; }, 30s);
    const auto item = player->currentItem();
    const double duration = item ? item->duration().seconds() : 0;
    const auto start = Clock::now();
    transport->togglePlay();
    // Playback may take four times the movie's length plus 30 s, so a stalled player cannot hang
    // the bench: 5 s of movie allow 50 s. Without a current item the duration is 0 and the limit
    // is 30 s.
    MainQueuePumpUntil([&] { return !transport->playing(); }, std::chrono::milliseconds(int64_t(duration * 4000) + 30000));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t shown = player->shownFrames() - 1;  // without the frame shown before playing
    const uint64_t dropped = player->droppedFrames();
    // With no frame on show the size prints as 0x0.
    const auto size = player->shownFrame() ? std::make_pair(player->shownFrame()->width(), player->shownFrame()->height()) : std::make_pair(0, 0);
    std::printf("%s\n  %dx%d shown at %.3f fps, %.1f s, analysed in %.1f s\n", std::filesystem::path(path).filename().c_str(), size.first,
                size.second, fps, duration, analyse);
    // The ratio is the shown rate over the movie's: 150 frames in 5 s are 30 frames/s, or 1.00x
    // for a 30 fps movie. The percentage is of shown and dropped frames together, so 140 shown and
    // 10 dropped give 6.7%.
    std::printf("  played %.2f s: %llu frames shown = %.1f frames/s = %.2fx the movie's rate; %llu dropped (%.1f%%)\n", wall,
                (unsigned long long)shown, shown / wall, shown / wall / fps, (unsigned long long)dropped,
                shown + dropped ? 100.0 * dropped / double(shown + dropped) : 0.0);
    // The transport lets go of the clip while the player and the pool still exist.
    transport->setClip(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    int cores = 2;
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cores") && i + 1 < argc)
            cores = std::atoi(argv[++i]);
        else
            movies.push_back(argv[i]);
    }
    // Comes before the Qt application and the engine so that their threads fall under the limit.
    RestrictToCores(cores);
    QCoreApplication app(argc, argv);
    // Bench pumps this queue from the same thread, so the binding must be in place before the
    // first movie.
    BindMainQueueToCurrentThread();
    QuietMediaLibraries();
    InstallEngineBridgeFactory();
    std::string generated;
    if (movies.empty()) {
        if (std::filesystem::exists(QUILLANE_REAL_CLIP)) movies.push_back(QUILLANE_REAL_CLIP);
        // The process id keeps runs at the same time from writing to one file.
        generated = (std::filesystem::temp_directory_path() / ("preview_bench_" + std::to_string(::getpid()) + ".mov")).string();
        if (MakeShakyClip(generated, 150)) movies.push_back(generated);
    }
    std::printf("preview_bench: %d processors\n", cores > 0 ? cores : int(sysconf(_SC_NPROCESSORS_ONLN)));
    for (const auto& m : movies) Bench(m);
    // The name is set only when no movies were given, so files from the command line are not
    // removed. A clip that failed half-way is covered too, as removing a file that does not exist
    // is no error.
    if (!generated.empty()) std::filesystem::remove(generated);
    // The factory is cleared and the queue pumped once more while the Qt application still exists.
    SetBridgeFactory({});
    MainQueuePump();
    return 0;
}
