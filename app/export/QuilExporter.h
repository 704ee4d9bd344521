// QuilExporter: the one exporter that the export panels share. Its settings side holds the
// fixed tables of containers, codecs and output sizes and the chosen values, by identifier
// and by display name (the panels choose by display name). Its run writes a clip or the
// storyboard as one stabilised movie: the video composition's frames through its custom
// compositor, the sound of every audio track mixed to 44.1 kHz stereo, both encoded by the
// movie writer into the chosen container, codec and size.
//
// A run: a control queue, an audio pump and a video pump on serial queues of their own,
// joined by a group; one completion step decides the result. Progress (per cent, frames,
// seconds left) is posted to the main queue after every frame; the final state is posted
// once: `result` (succeeded, failed with `errorText`, cancelled) before `exportDone`. The
// movie is written beside the target under a temporary name and moved over the target only
// when it is complete, so an existing file is only ever replaced by a complete new one. A run
// keeps no exporter alive: an exporter let go during its run ends it as cancelled, and no post
// of the run reaches the exporter or its observers after that.
//
// Main queue only, except where a method says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/QuilClip.h"
#include "platform/Composition.h"
#include "platform/MovieWriter.h"
#include "platform/Observable.h"

#include "model/QuilStoryboard.h"

namespace QuilExport {

// Container file types, codec types and size presets (the tables' keys).
inline constexpr const char* kFileTypeQuickTimeMovie = "com.apple.quicktime-movie";
inline constexpr const char* kFileTypeMPEG4 = "public.mpeg-4";
inline constexpr const char* kFileTypeAppleM4V = "com.apple.m4v-video";
inline constexpr const char* kCodecProRes422 = "apcn";
inline constexpr const char* kCodecH264 = "avc1";
inline constexpr const char* kCodecJPEG = "jpeg";
inline constexpr const char* kPreset960x540 = "AVAssetExportPreset960x540";
inline constexpr const char* kPreset1280x720 = "AVAssetExportPreset1280x720";
inline constexpr const char* kPreset1920x1080 = "AVAssetExportPreset1920x1080";
inline constexpr const char* kPreset3840x2160 = "AVAssetExportPreset3840x2160";
// The render size of the composition being exported (the source size).
inline constexpr const char* kMediaResolution = "QuilMediaResolution";

struct QuilExportFormat {
    std::string name;
    // (codec type, display name), in table order.
    std::vector<std::pair<std::string, std::string>> codecs;
    std::string description() const { return name; }
};

struct ResolutionEntry {
    std::string preset;
    std::string name;
    int width;
    int height;
};

enum class ExportResult { None, Succeeded, Failed, Cancelled };

class QuilExporter : public QuilPlatform::Observable,
                     public QuilModel::IQuilStoryboardExporter,
                     public std::enable_shared_from_this<QuilExporter> {
public:
    // The shared exporter, made on first use.
    static const std::shared_ptr<QuilExporter>& exporter();
    // A separate exporter (tests, tools).
    static std::shared_ptr<QuilExporter> create();
    ~QuilExporter() override;

    // file type -> entry, in table order (QuickTime, MPEG-4, Apple m4v).
    static const std::vector<std::pair<std::string, QuilExportFormat>>& formatDictionary();
    // The four size presets, in table order (smallest first).
    static const std::vector<ResolutionEntry>& resolutionDictionary();
    // Codec menu order on lower-case names: ProRes first (a 4444 variant first among them),
    // then case-insensitive text order.
    static bool CodecLess(const std::string& a, const std::string& b);
    // The container and codec of the tables' identifiers (nothing for an unknown one).
    static std::optional<QuilPlatform::MovieFileType> MovieFileTypeOf(const std::string& fileType);
    static std::optional<QuilPlatform::VideoCodec> VideoCodecOf(const std::string& codecType);

    // ---- settings ----
    std::vector<QuilExportFormat> formatNames() const;  // format menu order: by name, descending
    const std::string& exportFormat() const { return exportFormat_; }
    const std::string& exportFormatName() const { return exportFormatName_; }
    // A known name selects its format; any name then takes the format's first codec.
    void setExportFormatName(const std::string& name);
    const std::vector<std::string>& codecNames() const { return codecNames_; }
    const std::string& exportCodec() const { return exportCodec_; }
    // Stores the codec type directly (the storyboard's run); the name is left as it is.
    void setExportCodec(const std::string& codecType);
    const std::string& exportCodecName() const { return exportCodecName_; }
    // The codec of that name in the current format; a name the format lacks keeps the codec.
    void setExportCodecName(const std::string& name);
    const std::vector<std::string>& resoltionNames() const { return resolutionNames_; }
    std::string exportResolution() const;
    std::string exportResolutionName() const;
    // A preset's name selects it; any other name (a source size such as "1440x1080") the
    // marker kMediaResolution.
    void setExportResolutionName(const std::string& name);
    // Width and height written for a render size: the preset's, or the render size; each side
    // rounded to an even number of pixels.
    std::pair<int, int> outputSize(QuilPlatform::Size renderSize) const;

    // ---- runs ----
    // Exports the clip (its export composition) to its outputURL. NO when no clip is given or a
    // run is going on (nothing changes then); YES when the run started: it ends with exactly
    // one final state on the main queue.
    bool exportClip(const QuilModel::QuilClipRef& clip);
    // Exports the storyboard's composition pair to `outputPath` as one movie: the frame count
    // is trunc(duration x frame rate + 0.5), the time base the storyboard's frame duration.
    bool exportStoryboard(const QuilModel::QuilStoryboard& storyboard, std::shared_ptr<QuilPlatform::Composition> composition,
                          std::shared_ptr<QuilPlatform::VideoComposition> videoComposition, const std::string& outputPath);
    // The storyboard's own run: to its outputURL with its exportCodec (stored directly; the
    // codec's name is left as it is).
    bool exportStoryboard(const QuilModel::QuilStoryboard& storyboard, std::shared_ptr<QuilPlatform::Composition> composition,
                          std::shared_ptr<QuilPlatform::VideoComposition> videoComposition) override;
    // The same-file refusal of a run, asked before one starts: YES when `output` names an
    // existing file that is the clip's source movie or its proxy movie (by device and inode,
    // whatever path leads there). A run to such a file fails without touching it.
    static bool RefusesOutput(const QuilModel::QuilClip& clip, const std::string& output);
    // The same test for any file: YES when both name one existing file.
    static bool SameFile(const std::string& a, const std::string& b);
    // Why no movie can be written at `output` by the length of its name (the file name longer
    // than its folder takes, the path longer than the system takes; see PathLengthRefusal);
    // empty when it can. A run to such a file fails before anything is read or encoded.
    static std::string NameRefusal(const std::string& output);
    // Asks the running export to stop; it ends as cancelled (unless it had already finished).
    void cancel();

    // ---- progress and final state ----
    bool exporting() const { return exporting_; }
    bool exportDone() const { return exportDone_; }
    uint32_t exportProgress() const { return exportProgress_; }
    std::optional<uint64_t> exportedFrame() const { return exportedFrame_; }
    double timeRemain() const { return timeRemain_; }
    bool cancelled() const { return cancelled_; }
    int64_t frameCount() const { return frameCount_; }
    const std::string& outputURL() const { return outputURL_; }
    ExportResult result() const { return result_; }
    const std::string& errorText() const { return errorText_; }
    std::shared_ptr<QuilModel::QuilClip> clip() const { return clip_.lock(); }
    // The clip whose movie the last run wrote whole; none after a storyboard run, a failure or
    // a cancel. Set before exportDone is announced.
    std::shared_ptr<QuilModel::QuilClip> writtenClip() const { return writtenClip_.lock(); }

    QVariant valueForKey(const std::string& key) const override;

    // Test hook: called while each pump is arranged ("audio", "video"); it may throw.
    void setArrangeHookForTesting(std::function<void(const std::string&)> hook) { arrangeHook_ = std::move(hook); }
    // Test hook: called on the video pump after each written frame (the count so far), once its
    // progress is posted; it may block. Taken when a run is arranged.
    void setFrameHookForTesting(std::function<void(uint64_t)> hook) { frameHook_ = std::move(hook); }

    struct Run;

private:
    QuilExporter();
    template <typename T>
    void set(const char* key, T& field, const T& value) {
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }
    bool startRun(const std::shared_ptr<Run>& run);
    bool prepare(Run& run, std::string& error);
    void startPumps(const std::shared_ptr<Run>& run);
    // The run's completion and final post, on its own queues: they need no exporter.
    static void complete(const std::shared_ptr<Run>& run);
    static void postFinal(const std::shared_ptr<Run>& run, ExportResult result, std::string text);
    void applyProgress(const std::shared_ptr<Run>& run, uint64_t written, double remain);
    void applyFinal(const std::shared_ptr<Run>& run, ExportResult result, const std::string& text);

    std::string exportFormat_, exportFormatName_, exportCodec_, exportCodecName_;
    std::vector<std::string> codecNames_, resolutionNames_;
    std::string exportResolution_, exportResolutionName_;

    bool exporting_ = false;
    bool exportDone_ = false;
    uint32_t exportProgress_ = 0;
    std::optional<uint64_t> exportedFrame_;
    double timeRemain_ = -1;
    bool cancelled_ = false;
    int64_t frameCount_ = 0;
    std::string outputURL_;
    ExportResult result_ = ExportResult::None;
    std::string errorText_;
    std::weak_ptr<QuilModel::QuilClip> clip_;
    std::weak_ptr<QuilModel::QuilClip> writtenClip_;
    std::shared_ptr<Run> run_;
    std::function<void(const std::string&)> arrangeHook_;
    std::function<void(uint64_t)> frameHook_;
};

}  // namespace QuilExport
