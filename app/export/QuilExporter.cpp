/*
 * Exports a composition's pictures and optional sound to a movie file, one run at a time per
 * exporter. The export methods fill a Run; startRun resets the observable state and has prepare
 * check the request and open the readers and the writer. startPumps then feeds the writer from
 * separate audio and video queues, and once the pumps have left the group, complete decides the
 * outcome on the control queue. Progress and the final result go through the main queue, where
 * posts of a run that is no longer the current one are dropped.
 */
#include "QuilExporter.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "model/QuilStoryboard.h"
#include "platform/AudioMixReader.h"
#include "platform/CompositionReader.h"
#include "platform/Dispatch.h"
#include "platform/PathLimits.h"

using namespace QuilPlatform;

namespace QuilExport {

namespace {

std::string Lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Nearest even number, at least 2: 1081 becomes 540.5, rounds to 541 and gives 1082, while 0 gives
// 2.
int EvenSide(double v) { return std::max(2, int(2 * std::lround(v / 2))); }

// True when `output` names an existing file that is also one of the composition's sources
// (same device and inode, whatever path leads there).
bool IsSourceOf(const Composition& composition, const std::string& output) {
    for (const auto& track : composition.tracks()) {
        for (const auto& segment : track->segments()) {
            if (segment.asset && QuilExporter::SameFile(segment.asset->path(), output)) return true;
        }
    }
    return false;
}

// The files the composition's pictures come from, for messages.
std::string SourcesOf(const Composition& composition) {
    std::string text;
    for (const auto& track : composition.tracksWithMediaType(MediaType::Video)) {
        for (const auto& segment : track->segments()) {
            if (!segment.asset || text.find(segment.asset->path()) != std::string::npos) continue;
            text += (text.empty() ? "" : ", ") + segment.asset->path();
        }
    }
    return text.empty() ? std::string("the composition") : text;
}

// Latest end among the video tracks. Ends that are not numeric are passed over, and without a
// usable track the result is zero, which prepare refuses.
MediaTime VideoEnd(const Composition& composition) {
    MediaTime end = MediaTime::zero();
    for (const auto& track : composition.tracksWithMediaType(MediaType::Video)) {
        const MediaTime e = track->timeRange().end();
        if (e.isNumeric() && e > end) end = e;
    }
    return end;
}

}  // namespace

// State of one export, shared by the exporter and the queued blocks, so it lasts until the last of
// them is done. The pumps, the control queue and the exporter communicate through the atomics and
// the guarded error text; the remaining fields are filled before the pumps start.
struct QuilExporter::Run {
    // Held weakly: a run keeps no exporter alive, and none of its blocks reaches one that is
    // gone (nor its observers).
    std::weak_ptr<QuilExporter> exporter;
    // A storyboard run skips the missing-frame test in complete and leaves writtenClip_ empty.
    bool isStoryboard = false;
    std::weak_ptr<QuilModel::QuilClip> clip;
    std::shared_ptr<Composition> composition;
    std::shared_ptr<VideoComposition> videoComposition;
    std::string outputPath;
    MediaTime frameDuration;  // the movie's time base (clip: the source's natural time scale)
    // With 0 the range is not trimmed, missing frames are not tested and progress stays at 0 until
    // the end.
    int64_t frameCount = 0;
    int width = 0;
    int height = 0;

    std::shared_ptr<CompositionReader> video;
    // Null when there is no sound to mix; the movie is then written without an audio input and the
    // audio pump is not started.
    std::shared_ptr<AudioMixReader> audio;
    std::shared_ptr<MovieWriter> writer;

    // control receives the group's notification and the writer's finish callback. The pumps have a
    // serial queue each, so reading sound does not wait for pictures.
    DispatchQueue control, audioQueue, videoQueue;
    DispatchGroup group;
    std::atomic<bool> cancelled{false};
    // Set when queuing a pump throws; it also stops the other pump through stopping().
    std::atomic<bool> exceptionFailure{false};
    std::atomic<bool> audioLeft{false};
    std::atomic<bool> videoLeft{false};
    std::mutex errorMutex;
    std::string error;  // the first failure of a pump
    std::atomic<uint64_t> written{0};  // frames the writer took

    // exchange returns the previous value, so only the first call for a flag leaves the group. A
    // second leave would unbalance the enter made for that pump.
    void leaveOnce(std::atomic<bool>& left) {
        if (!left.exchange(true)) group.leave();
    }
    void recordError(const std::string& text) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (error.empty()) error = text;
    }
    std::string firstError() {
        std::lock_guard<std::mutex> lock(errorMutex);
        return error;
    }
    bool stopping() const { return cancelled.load() || exceptionFailure.load(); }
};

// ---- tables ----

const std::vector<std::pair<std::string, QuilExportFormat>>& QuilExporter::formatDictionary() {
    // Order matters within an entry: setExportFormatName selects the first codec, and it calls
    // front(), so a codec list must not be empty.
    static const std::vector<std::pair<std::string, QuilExportFormat>> table = {
        {kFileTypeQuickTimeMovie, {"QuickTime Movie (mov)", {{kCodecProRes422, "ProRes 422 (apcn)"}, {kCodecH264, "H.264 (avc1)"}}}},
        {kFileTypeMPEG4, {"MPEG-4 (mp4)", {{kCodecH264, "H.264 (avc1)"}, {kCodecJPEG, "JPEG"}}}},
        {kFileTypeAppleM4V, {"Apple (m4v)", {{kCodecH264, "H.264 (avc1)"}, {kCodecJPEG, "JPEG"}}}},
    };
    return table;
}

const std::vector<ResolutionEntry>& QuilExporter::resolutionDictionary() {
    static const std::vector<ResolutionEntry> table = {
        {kPreset960x540, "960x540", 960, 540},
        {kPreset1280x720, "1280x720", 1280, 720},
        {kPreset1920x1080, "1920x1080", 1920, 1080},
        {kPreset3840x2160, "3840x2160", 3840, 2160},
    };
    return table;
}

// Sorts ProRes names ahead of the others, with 444 variants first among them, and the rest by
// lower-case text. So "ProRes 422 (apcn)" comes before "H.264 (avc1)", which comes before "JPEG".
// Two ProRes names that both have or both lack 444 count as equal.
bool QuilExporter::CodecLess(const std::string& first, const std::string& second) {
    const std::string a = Lower(first), b = Lower(second);
    const bool pa = Contains(a, "prores"), pb = Contains(b, "prores");
    if (pa && pb) return Contains(a, "444") && !Contains(b, "444");
    if (pa != pb) return pa;
    return a < b;
}

// Nothing for an unknown type, which prepare turns into a failed export.
std::optional<MovieFileType> QuilExporter::MovieFileTypeOf(const std::string& fileType) {
    if (fileType == kFileTypeQuickTimeMovie) return MovieFileType::QuickTime;
    if (fileType == kFileTypeMPEG4) return MovieFileType::MPEG4;
    if (fileType == kFileTypeAppleM4V) return MovieFileType::M4V;
    return std::nullopt;
}

std::optional<VideoCodec> QuilExporter::VideoCodecOf(const std::string& codecType) {
    if (codecType == kCodecProRes422) return VideoCodec::ProRes422;
    if (codecType == kCodecH264) return VideoCodec::H264;
    if (codecType == kCodecJPEG) return VideoCodec::JPEG;
    return std::nullopt;
}

// ---- settings ----

const std::shared_ptr<QuilExporter>& QuilExporter::exporter() {
    static const std::shared_ptr<QuilExporter> shared = create();
    return shared;
}

// startRun takes a weak_from_this, which works only for an exporter owned by a shared_ptr, as it
// is here.
std::shared_ptr<QuilExporter> QuilExporter::create() { return std::shared_ptr<QuilExporter>(new QuilExporter()); }

// Sets the fields directly, without telling observers. Identifiers and display names are written
// out separately here, so a default changed in one must be changed in the other to match the
// tables.
QuilExporter::QuilExporter() {
    exportFormat_ = kFileTypeMPEG4;
    exportFormatName_ = "MPEG-4 (mp4)";
    for (const auto& [fileType, format] : formatDictionary()) {
        if (fileType == exportFormat_) {
            for (const auto& codec : format.codecs) codecNames_.push_back(codec.second);
        }
    }
    exportCodec_ = kCodecH264;
    exportCodecName_ = "H.264 (avc1)";
    for (const auto& entry : resolutionDictionary()) resolutionNames_.push_back(entry.name);
    // atoi stops at the "x", so the names are ordered by width, largest first: 3840, 1920, 1280,
    // 960.
    std::stable_sort(resolutionNames_.begin(), resolutionNames_.end(),
                     [](const std::string& a, const std::string& b) { return std::atoi(a.c_str()) > std::atoi(b.c_str()); });
    exportResolution_ = kPreset1920x1080;
    exportResolutionName_ = "1920x1080";
}

QuilExporter::~QuilExporter() {
    // A run that outlives its exporter only stops: it ends as cancelled (its temporary file
    // removed, an existing target untouched) and its posts find no exporter.
    if (!run_) return;
    // The queued blocks hold the Run themselves, so they still see this flag after the exporter is
    // gone.
    run_->cancelled = true;
    // applyFinal will not be reached for this run any more, so the clip's flag has to be cleared
    // here.
    if (auto clip = run_->clip.lock()) clip->setExporting(false);
}

std::vector<QuilExportFormat> QuilExporter::formatNames() const {
    std::vector<QuilExportFormat> names;
    for (const auto& entry : formatDictionary()) names.push_back(entry.second);
    // Descending by name: QuickTime Movie, MPEG-4, Apple.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    return names;
}

// Choosing a format also replaces the codec list and selects the format's first codec: going from
// MPEG-4 with H.264 to QuickTime Movie gives ProRes 422. The second loop works from exportFormat_,
// so a name missing from the table keeps the format but still returns its codec to the first one.
void QuilExporter::setExportFormatName(const std::string& name) {
    set("exportFormatName", exportFormatName_, name);
    for (const auto& [fileType, format] : formatDictionary()) {
        if (format.name == name) {
            set("exportFormat", exportFormat_, fileType);
            break;
        }
    }
    for (const auto& [fileType, format] : formatDictionary()) {
        if (fileType != exportFormat_) continue;
        std::vector<std::string> names;
        for (const auto& codec : format.codecs) names.push_back(codec.second);
        set("codecNames", codecNames_, names);
        set("exportCodec", exportCodec_, format.codecs.front().first);
        setExportCodecName(format.codecs.front().second);
    }
}

// Stores the type without looking it up; prepare refuses one it does not know.
void QuilExporter::setExportCodec(const std::string& codecType) { exportCodec_ = codecType; }

// Looks among the codecs of the current format only, so the format has to be set first. A name it
// does not list leaves exportCodec_ unchanged.
void QuilExporter::setExportCodecName(const std::string& name) {
    set("exportCodecName", exportCodecName_, name);
    for (const auto& [fileType, format] : formatDictionary()) {
        if (fileType != exportFormat_) continue;
        for (const auto& codec : format.codecs) {
            if (codec.second == name) {
                exportCodec_ = codec.first;
                return;
            }
        }
    }
}

std::string QuilExporter::exportResolution() const { return exportResolution_; }
std::string QuilExporter::exportResolutionName() const { return exportResolutionName_; }

void QuilExporter::setExportResolutionName(const std::string& name) {
    set("exportResolutionName", exportResolutionName_, name);
    // Stays in place for a name outside the table; outputSize then finds no fixed size and uses
    // the composition's own.
    std::string preset = kMediaResolution;
    for (const auto& entry : resolutionDictionary()) {
        if (entry.name == name) {
            preset = entry.preset;
            break;
        }
    }
    set("exportResolution", exportResolution_, preset);
}

// A preset from the table fixes the size whatever the shape of the picture, and FitFrame adds the
// bars. Otherwise the render size is made even: 1279 x 719 becomes 1280 x 720.
std::pair<int, int> QuilExporter::outputSize(Size renderSize) const {
    for (const auto& entry : resolutionDictionary()) {
        if (entry.preset == exportResolution_) return {entry.width, entry.height};
    }
    return {EvenSide(renderSize.width), EvenSide(renderSize.height)};
}

// ---- runs ----

bool QuilExporter::exportClip(const QuilModel::QuilClipRef& clip) {
    // False means that no run was started. A request that prepare refuses still returns true and
    // ends as Failed through applyFinal.
    if (!clip || exporting_) return false;
    auto run = std::make_shared<Run>();
    run->clip = clip;
    // Handed over empty; buildComposition must run before the frame duration is read from it
    // below.
    run->videoComposition = std::make_shared<VideoComposition>();
    run->composition = clip->buildComposition(run->videoComposition, true);
    run->outputPath = clip->outputURL();
    run->frameCount = clip->getFrameCount(true);
    run->frameDuration = run->videoComposition->frameDuration;
    if (run->composition) {
        const auto videoTracks = run->composition->tracksWithMediaType(MediaType::Video);
        if (!videoTracks.empty() && !videoTracks.front()->segments().empty()) {
            const int32_t scale = videoTracks.front()->segments().front().sourceTrack->naturalTimeScale;
            // In the source's time scale when that names the frame time exactly (a millisecond
            // clock does not: 1/24 s would become 42 ms and the movie run fast).
            const MediaTime converted = run->frameDuration.convertScale(scale);
            // The tolerance is relative. 1/24 s in a scale of 600 is exactly 25/600 and is taken;
            // in a scale of 1000 it would be 42/1000, about 0.8 per cent too long, and the
            // original duration stays.
            if (scale > 0 && converted.isNumeric() && converted.value > 0 &&
                std::fabs(converted.seconds() - run->frameDuration.seconds()) <= 1e-9 * run->frameDuration.seconds())
                run->frameDuration = converted;
        }
    }
    clip_ = clip;
    return startRun(run);
}

bool QuilExporter::exportStoryboard(const QuilModel::QuilStoryboard& storyboard, std::shared_ptr<Composition> composition,
                                    std::shared_ptr<VideoComposition> videoComposition, const std::string& outputPath) {
    if (exporting_) return false;
    auto run = std::make_shared<Run>();
    run->isStoryboard = true;
    run->composition = std::move(composition);
    run->videoComposition = std::move(videoComposition);
    run->outputPath = outputPath;
    // Adding 0.5 before the cast rounds to the nearest frame: a product of 239.98 gives 240, where
    // plain truncation would lose a frame.
    run->frameCount = int64_t(double(storyboard.duration()) * storyboard.frameRate() + 0.5);
    run->frameDuration = run->videoComposition ? run->videoComposition->frameDuration : MediaTime::invalid();
    return startRun(run);
}

bool QuilExporter::exportStoryboard(const QuilModel::QuilStoryboard& storyboard, std::shared_ptr<Composition> composition,
                                    std::shared_ptr<VideoComposition> videoComposition) {
    // Tested here as well as in the overload called below, so that a refused request does not
    // change the codec setting.
    if (exporting_) return false;
    if (!storyboard.exportCodec().empty()) setExportCodec(storyboard.exportCodec());
    return exportStoryboard(storyboard, std::move(composition), std::move(videoComposition), storyboard.outputURL());
}

// Publishes the fresh state before prepare runs, so observers see exporting turn true even when
// the request fails at once. That failure is then reported through postFinal like the outcome of a
// full run.
bool QuilExporter::startRun(const std::shared_ptr<Run>& run) {
    const std::string label = "QuilExporter";
    run->exporter = weak_from_this();
    run->control = DispatchQueue::createSerial(label + " serialization queue");
    run->audioQueue = DispatchQueue::createSerial(label + " rw audio serialization queue");
    run->videoQueue = DispatchQueue::createSerial(label + " rw video serialization queue");
    // Marks the current run. applyProgress and applyFinal compare against it, which drops late
    // posts of an earlier run.
    run_ = run;
    writtenClip_.reset();
    set("cancelled", cancelled_, false);
    set("result", result_, ExportResult::None);
    set("errorText", errorText_, std::string());
    set("frameCount", frameCount_, run->frameCount);
    set("outputURL", outputURL_, run->outputPath);
    set("exportProgress", exportProgress_, 0u);
    set("timeRemain", timeRemain_, -1.0);
    set("exportedFrame", exportedFrame_, std::optional<uint64_t>());
    exportDone_ = false;  // without telling observers
    set("exporting", exporting_, true);
    if (auto clip = run->clip.lock()) clip->setExporting(true);

    std::string error;
    if (!prepare(*run, error)) {
        // prepare can fail before or after either of these was opened, hence the null tests.
        if (run->video) run->video->cancelReading();
        if (run->writer) run->writer->cancelWriting();
        postFinal(run, ExportResult::Failed, error);
        return true;
    }
    startPumps(run);
    return true;
}

bool QuilExporter::SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // stat follows symbolic links, so a link to a source counts as that source. An output that
    // does not exist yet fails stat and matches nothing.
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An empty text means that the name is accepted.
std::string QuilExporter::NameRefusal(const std::string& output) { return PathLengthRefusal(output); }

// Compares the output with the clip's source and its proxy, either of which may be absent.
bool QuilExporter::RefusesOutput(const QuilModel::QuilClip& clip, const std::string& output) {
    if (clip.assetItem() && SameFile(clip.assetItem()->url(), output)) return true;
    return clip.proxyURLAsset() && SameFile(clip.proxyURLAsset()->path(), output);
}

// Returns false at the first obstacle with the reason in error. It does not close what it has
// opened by then; startRun does. The request is checked before the readers and the writer are
// created, so a refusal among those checks opens nothing.
bool QuilExporter::prepare(Run& run, std::string& error) {
    if (!run.composition || !run.videoComposition) {
        error = "there is nothing to export";
        return false;
    }
    if (run.outputPath.empty()) {
        error = "no output file";
        return false;
    }
    // Refused before anything opens: the finished movie could not be moved into place.
    if (const std::string refusal = NameRefusal(run.outputPath); !refusal.empty()) {
        error = "cannot create " + run.outputPath + ": " + refusal;
        return false;
    }
    // Refused before anything opens: writing would destroy what is being read.
    if (IsSourceOf(*run.composition, run.outputPath)) {
        error = "the output file is a source of the export: " + run.outputPath;
        return false;
    }
    const MediaTime end = VideoEnd(*run.composition);
    if (!end.isNumeric() || end.value <= 0) {
        error = "the composition has no video";
        return false;
    }
    const auto fileType = MovieFileTypeOf(exportFormat_);
    const auto codec = VideoCodecOf(exportCodec_);
    if (!fileType || !codec) {
        error = "unknown format or codec";
        return false;
    }
    if (!run.frameDuration.isNumeric() || run.frameDuration.value <= 0) {
        error = "the composition has no frame duration";
        return false;
    }
    // The expected frames and no more: a composition may end a fraction of a frame later. A
    // composition that follows its source's frames ends with the source's frames.
    MediaTime last = end;
    // For example, 240 frames of 1/24 s end at 10 s, so a composition running to 10.02 s is cut
    // there. One that ends earlier keeps its own end.
    if (run.frameCount > 0 && !run.videoComposition->followsSourceFrames) {
        const MediaTime expected = MediaTime::make(run.frameDuration.value * run.frameCount, run.frameDuration.timescale);
        if (expected < last) last = expected;
    }
    const MediaTimeRange range = MediaTimeRange::make(MediaTime::zero(), last);
    run.video = CompositionReader::create(run.composition, run.videoComposition, &error);
    if (!run.video) return false;
    run.video->setTimeRange(range);
    // A null reader is not an error here, unlike the video reader above. Sound gets the same range
    // as the pictures, so both stop at the same time.
    run.audio = AudioMixReader::create(run.composition);
    if (run.audio) run.audio->setTimeRange(range);

    const auto [width, height] = outputSize(run.videoComposition->renderSize);
    run.width = width;
    run.height = height;
    run.writer = MovieWriter::create(run.outputPath, fileType, &error);
    if (!run.writer) return false;
    VideoSettings video;
    video.codec = *codec;
    video.width = width;
    video.height = height;
    video.frameDuration = run.frameDuration;
    // A constant-quality setting: lower values give better pictures and larger files. It is filled
    // in whatever the codec is.
    video.h264Crf = 20;
    video.h264Preset = "fast";
    // setExportCodec can pair a codec with a format whose table entry does not list it, so the
    // writer has the last word on the combination.
    if (!run.writer->addVideoInput(video)) {
        error = "the codec " + exportCodec_ + " cannot be written into " + exportFormatName_;
        return false;
    }
    if (run.audio) {
        AudioSettings audio;
        audio.sampleRate = AudioMixReader::kSampleRate;
        audio.channels = AudioMixReader::kChannels;
        audio.bitRate = 128000;
        run.writer->addAudioInput(audio);
    }
    if (!run.video->startReading()) {
        error = run.video->error();
        return false;
    }
    if (!run.writer->startWriting()) {
        error = run.writer->error();
        std::fprintf(stderr, "outError: %s\n", error.c_str());
        return false;
    }
    // The readers' range also starts at zero, so frame times are passed to the writer without an
    // offset.
    run.writer->startSession(MediaTime::zero());
    return true;
}

namespace {

// The frame at the output size: scaled to fit, between black bars when the aspects differ.
PixelBufferRef FitFrame(const PixelBufferRef& frame, int width, int height, PixelBufferRef& canvas) {
    // A frame that already fits is returned itself, without a copy and without creating the
    // canvas.
    if (frame->width() == width && frame->height() == height) return frame;
    if (!canvas) canvas = PixelBuffer::create(width, height, PixelFormat::ARGB32);
    if (!canvas) return nullptr;
    // The smaller ratio keeps the whole picture inside: 640 x 480 into 1280 x 720 gives min(2,
    // 1.5) = 1.5, so 960 x 720 with bars of 160 on the left and right.
    const double scale = std::min(double(width) / frame->width(), double(height) / frame->height());
    // The clamp keeps a very narrow picture at one pixel or more and stops rounding from exceeding
    // the canvas; OpenCV throws for a rectangle outside the matrix.
    const int w = std::clamp(int(std::lround(frame->width() * scale)), 1, width);
    const int h = std::clamp(int(std::lround(frame->height() * scale)), 1, height);
    // Both matrices wrap the buffers' own memory with their row strides, so nothing is copied and
    // the resize writes straight into the canvas.
    cv::Mat dst(height, width, CV_8UC4, canvas->baseAddress(), canvas->bytesPerRow());
    cv::Mat src(frame->height(), frame->width(), CV_8UC4, frame->baseAddress(), frame->bytesPerRow());
    // The canvas is reused between calls and still holds the last picture, which would show in the
    // bars if the next one had another size.
    dst.setTo(cv::Scalar(255, 0, 0, 0));  // opaque black in ARGB byte order
    // The target rectangle already has the requested size and type, so resize fills it in place
    // instead of allocating a new matrix. Area averaging is used for shrinking, as it avoids the
    // aliasing that linear sampling would give.
    cv::resize(src, dst(cv::Rect((width - w) / 2, (height - h) / 2, w, h)), cv::Size(w, h), 0, 0,
               scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return canvas;
}

}  // namespace

// Queues the pumps and then the completion. A pump's enter comes before its async call and notify
// comes last, so the group cannot appear empty while a pump is still waiting to start.
void QuilExporter::startPumps(const std::shared_ptr<Run>& run) {
    // Audio pump: the mix in chunks until its end, a failure or a stop.
    if (run->audio) {
        try {
            run->group.enter();
            // Called after enter and inside the try, so an exception from the hook takes the same
            // path as one from async.
            if (arrangeHook_) arrangeHook_("audio");
            run->audioQueue.async([run] {
                // Room for 4096 samples per channel, reused for the chunks.
                std::vector<float> samples(size_t(4096) * AudioMixReader::kChannels);
                while (!run->stopping()) {
                    const int64_t n = run->audio->readSamples(samples.data(), 4096);
                    if (n < 0) {
                        run->recordError(run->audio->error());
                        break;
                    }
                    // Zero is the normal end of the mix; negative values were handled above as a
                    // read failure.
                    if (n == 0) break;
                    if (!run->writer->appendAudioSamples(samples.data(), n)) {
                        run->recordError(run->writer->error());
                        break;
                    }
                }
                // The ways out of the loop all lead here. Without this leave the group would stay
                // occupied and complete would not run.
                run->leaveOnce(run->audioLeft);
            });
        } catch (...) {
            // The flag is set before leaving, so complete finds it when the group empties.
            run->exceptionFailure = true;
            run->leaveOnce(run->audioLeft);
        }
    }
    // Video pump: every composed frame, with progress after each.
    try {
        run->group.enter();
        if (arrangeHook_) arrangeHook_("video");
        // The hook is copied into the block, so the video queue does not have to reach into the
        // exporter, which may be gone by then.
        run->videoQueue.async([run, frameHook = frameHook_] {
            const auto start = std::chrono::steady_clock::now();
            uint64_t written = 0;
            PixelBufferRef canvas;
            while (!run->stopping()) {
                ComposedFrame frame = run->video->copyNextFrame();
                // Both end the loop without an error; complete tells them apart by the cancelled
                // flag and the frame count.
                if (frame.status == ComposedFrame::Status::End || frame.status == ComposedFrame::Status::Cancelled) break;
                if (frame.status == ComposedFrame::Status::Error) {
                    run->recordError(frame.error.empty() ? "a frame could not be composed" : frame.error);
                    break;
                }
                const PixelBufferRef fitted = FitFrame(frame.buffer, run->width, run->height, canvas);
                if (!fitted || !run->writer->appendPixelBuffer(fitted, frame.time)) {
                    const std::string text = run->writer->error();
                    std::fprintf(stderr, "assetWriter.error: %s\n", text.c_str());
                    // An error that already names the output file is kept as it is; otherwise the
                    // path, frame and time are added. The frame number counts from zero: after 10
                    // written frames, the refused one is frame 10.
                    if (text.find(run->outputPath) != std::string::npos) {
                        run->recordError(text);
                    } else {
                        // A refusal of the frame itself: which frame, and where it was going.
                        char at[64];
                        std::snprintf(at, sizeof(at), " (at %.3f s)", frame.time.seconds());
                        run->recordError(run->outputPath + ": frame " + std::to_string(written) + at + " could not be written: " +
                                         (text.empty() ? "the writer refused it" : text));
                    }
                    break;
                }
                ++written;
                // Read by complete for the missing-frame test.
                run->written = written;
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Remaining frames times the average time per frame so far: with 60 of 240 written
                // in 30 s, 180 x 0.5 gives 90 s. written is at least 1 here, so the division is
                // defined.
                const double remain = (double(run->frameCount) - double(written)) * (elapsed / double(written));
                DispatchQueue::main().async([run, written, remain] {
                    if (auto exporter = run->exporter.lock()) exporter->applyProgress(run, written, remain);
                });
                if (frameHook) frameHook(written);
            }
            run->leaveOnce(run->videoLeft);
        });
    } catch (...) {
        run->exceptionFailure = true;
        run->leaveOnce(run->videoLeft);
    }
    // Also runs when neither pump could be queued, because the group is then already empty; the
    // run still gets its final result.
    run->group.notify(run->control, [run] { complete(run); });
}

// Decides the outcome after the pumps have ended: first a cancel or failure, then missing frames,
// and last the writer's own finish. The paths that do not succeed cancel the writer instead of
// finishing it.
void QuilExporter::complete(const std::shared_ptr<Run>& run) {
    const std::string error = run->firstError();
    if (run->cancelled || run->exceptionFailure || !error.empty()) {
        run->video->cancelReading();
        run->writer->cancelWriting();
        // A cancel takes precedence over an error recorded in the same run, so the user's stop is
        // not reported as a failure.
        if (run->cancelled) {
            postFinal(run, ExportResult::Cancelled, {});
        } else {
            postFinal(run, ExportResult::Failed, run->exceptionFailure ? "the export could not be arranged" : error);
        }
        return;
    }
    // A clip's export holds every frame of its range or fails: the frames the source did not
    // deliver are named, never passed over.
    if (!run->isStoryboard && run->frameCount > 0 && int64_t(run->written.load()) < run->frameCount) {
        // The number of frames written is also the zero-based index of the first absent one: with
        // 237 of 240 written, frame 237 is named.
        const int64_t missing = int64_t(run->written.load());
        run->video->cancelReading();
        run->writer->cancelWriting();
        postFinal(run, ExportResult::Failed,
                  SourcesOf(*run->composition) + ": frame " + std::to_string(missing) + " of " + std::to_string(run->frameCount) +
                      " was not delivered (the source's pictures ended after " + std::to_string(missing) +
                      " frames); nothing was written to " + run->outputPath);
        return;
    }
    run->video->cancelReading();
    // Finishing can still fail after the frames were accepted, so success is posted only once the
    // writer's status says Completed.
    run->writer->finishWriting(run->control, [run] {
        if (run->writer->status() == MovieWriterStatus::Completed) {
            postFinal(run, ExportResult::Succeeded, {});
        } else {
            postFinal(run, ExportResult::Failed, run->writer->error());
        }
    });
}

void QuilExporter::postFinal(const std::shared_ptr<Run>& run, ExportResult result, std::string text) {
    DispatchQueue::main().async([run, result, text = std::move(text)] {
        if (auto exporter = run->exporter.lock()) exporter->applyFinal(run, result, text);
    });
}

void QuilExporter::applyProgress(const std::shared_ptr<Run>& run, uint64_t written, double remain) {
    // Drops progress that arrives after applyFinal has reset run_ or after another run has
    // started.
    if (run != run_) return;
    // An empty range has no per cent: progress stays 0 until the end.
    const uint32_t percent = run->frameCount > 0 ? uint32_t(written * 100 / uint64_t(run->frameCount)) : 0u;
    set("exportProgress", exportProgress_, percent);
    set("exportedFrame", exportedFrame_, std::optional<uint64_t>(written));
    set("timeRemain", timeRemain_, remain);
}

// Settles the internal state before observers are told. exporting turns false before exportDone
// turns true, so an observer of exportDone already finds the result set and the exporter free for
// a new run. Progress goes to 100 for failed and cancelled runs too; result tells them apart.
void QuilExporter::applyFinal(const std::shared_ptr<Run>& run, ExportResult result, const std::string& text) {
    if (run != run_) return;
    if (auto clip = run->clip.lock()) clip->setExporting(false);
    run_.reset();
    // Remembers the clip weakly, and only after a successful clip export; other outcomes clear it.
    writtenClip_ = result == ExportResult::Succeeded && !run->isStoryboard ? run->clip : std::weak_ptr<QuilModel::QuilClip>();
    set("errorText", errorText_, text);
    set("result", result_, result);
    set("exportProgress", exportProgress_, 100u);
    set("exporting", exporting_, false);
    set("exportDone", exportDone_, true);
}

void QuilExporter::cancel() {
    if (!run_) return;
    // Only raises the flag. The pumps see it before their next chunk or frame, and exporting stays
    // true until the final result has been applied.
    run_->cancelled = true;
    set("cancelled", cancelled_, true);
}

// Uses the same key names that are passed to set. An unknown key gives an invalid QVariant, and so
// does exportedFrame before the first progress post.
QVariant QuilExporter::valueForKey(const std::string& key) const {
    if (key == "exportFormat") return QString::fromStdString(exportFormat_);
    if (key == "exportFormatName") return QString::fromStdString(exportFormatName_);
    if (key == "exportCodec") return QString::fromStdString(exportCodec_);
    if (key == "exportCodecName") return QString::fromStdString(exportCodecName_);
    if (key == "exportResolution") return QString::fromStdString(exportResolution_);
    if (key == "exportResolutionName") return QString::fromStdString(exportResolutionName_);
    if (key == "exporting") return exporting_;
    if (key == "exportDone") return exportDone_;
    if (key == "exportProgress") return exportProgress_;
    // The cast picks one QVariant constructor; uint64_t is unsigned long on some platforms, which
    // would be ambiguous.
    if (key == "exportedFrame") return exportedFrame_ ? QVariant(qulonglong(*exportedFrame_)) : QVariant();
    if (key == "timeRemain") return timeRemain_;
    if (key == "cancelled") return cancelled_;
    if (key == "frameCount") return qlonglong(frameCount_);
    if (key == "outputURL") return QString::fromStdString(outputURL_);
    if (key == "result") return int(result_);
    if (key == "errorText") return QString::fromStdString(errorText_);
    return {};
}

}  // namespace QuilExport
