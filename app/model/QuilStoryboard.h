// QuilStoryboard: the ordered clips played and exported as one movie. The clips follow each
// other without gaps in one composition, each under an instruction of its own that carries
// its deshake object. The storyboard keeps the movie's frame rate, size and duration, can be
// exported when every clip is analysed, and switches the preview mode of all its clips.
//
// Main queue only. Clips are found by identity; every change rebuilds the composition pair
// from all clips in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuilClip.h"
#include "platform/Composition.h"
#include "platform/CompositionValidation.h"
#include "platform/Observable.h"
#include "platform/Player.h"

namespace QuilModel {

class QuilStoryboard;

// What runs a storyboard export (the shared exporter; the application installs it).
class IQuilStoryboardExporter {
public:
    virtual ~IQuilStoryboardExporter() = default;
    // Exports the pair as one movie to the storyboard's outputURL with its exportCodec; YES
    // when the run started.
    virtual bool exportStoryboard(const QuilStoryboard& storyboard, std::shared_ptr<QuilPlatform::Composition> composition,
                                  std::shared_ptr<QuilPlatform::VideoComposition> videoComposition) = 0;
};

class QuilStoryboard : public QuilPlatform::Observable,
                       public QuilPlatform::IObserver,
                       public QuilPlatform::VideoCompositionValidationHandling {
public:
    static const std::shared_ptr<QuilStoryboard>& storyboard();
    static std::shared_ptr<QuilStoryboard> create();
    ~QuilStoryboard() override;

    // Appends a clip that is not on the storyboard yet. A clip whose frame size differs from
    // a non-empty storyboard's is refused. Always NO.
    bool addClip(const QuilClipRef& clip);
    // YES when the clip (this very clip) was on the storyboard and has been removed.
    bool removeClip(const QuilClipRef& clip);
    // `index` counts positions before the clip is taken out; beyond the end moves it last.
    bool moveClip(const QuilClipRef& clip, size_t index);
    // 0 source, 1 stabilised, 2 and 3 split; refused (NO, nothing changes) while the
    // storyboard cannot export. YES when a deshaker changed.
    bool updateViewMode(int64_t mode);

    const std::vector<QuilClipRef>& clips() const { return clips_; }
    const std::string& name() const { return name_; }
    double frameRate() const { return frameRate_; }
    Size videoSize() const { return videoSize_; }
    void setVideoSize(Size size);
    float duration() const { return duration_; }
    bool canExport() const { return canExport_; }
    int64_t viewMode() const { return viewMode_; }
    void setName(const std::string& name) { set("name", name_, name); }
    const std::string& outputPath() const { return outputPath_; }
    // The folder the storyboard exports to.
    void setOutputPath(const std::string& path) { set("outputPath", outputPath_, path); }
    std::shared_ptr<QuilPlatform::Composition> composition() const { return composition_; }
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition() const { return videoComposition_; }
    std::vector<QuilPlatform::CompositionTrackRef> tracks() const;

    // The item the transport plays: made on the first request, replaced (and announced as
    // "playerItem") by every rebuild from then on.
    QuilPlatform::PlayerItemRef playerItem();

    // ---- export ----
    const std::string& outputURL() const { return outputURL_; }
    void setOutputURL(const std::string& path) { set("outputURL", outputURL_, path); }
    const std::string& exportFormat() const { return exportFormat_; }
    void setExportFormat(const std::string& format) { set("exportFormat", exportFormat_, format); }
    const std::string& exportCodec() const { return exportCodec_; }
    void setExportCodec(const std::string& codec) { set("exportCodec", exportCodec_, codec); }
    void setExporter(std::weak_ptr<IQuilStoryboardExporter> exporter) { exporter_ = std::move(exporter); }
    std::shared_ptr<IQuilStoryboardExporter> exporter() const { return exporter_.lock(); }
    // Starts the export of the composition pair when the storyboard can export (and an
    // exporter is installed); otherwise nothing. YES when a run started.
    bool exportStoryboard();

    // ---- validation (faults to the system log; validation goes on) ----
    // Validates the composition pair with the storyboard as handler; true when sound.
    bool validate();
    bool shouldContinueValidatingAfterFindingInvalidValueForKey(const QuilPlatform::VideoComposition& vc, const std::string& key) override;
    bool shouldContinueValidatingAfterFindingEmptyTimeRange(const QuilPlatform::VideoComposition& vc, MediaTimeRange range) override;
    bool shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction(const QuilPlatform::VideoComposition& vc,
                                                                           const QuilPlatform::VideoCompositionInstruction& instruction) override;
    bool shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction(const QuilPlatform::VideoComposition& vc,
                                                                         const QuilPlatform::VideoCompositionInstruction& instruction,
                                                                         const QuilPlatform::Composition& asset) override;

    // Called when the storyboard's exportability changes the preview (the application model
    // installs its `videoViewAnalyzed`).
    void setVideoViewAnalyzedHook(std::function<void()> hook) { videoViewAnalyzed_ = std::move(hook); }

    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void* context) override;
    QVariant valueForKey(const std::string& key) const override;
    static const char* const kClipBindingContext;

private:
    QuilStoryboard();
    void rebuild();
    bool appendClip(const QuilClipRef& clip);
    void updateOnChanges();
    void updateCanExport();
    void updateFrameRate();
    void observeClip(const QuilClipRef& clip);
    void unobserveClip(const QuilClipRef& clip);
    template <typename T>
    void set(const char* key, T& field, const T& value) {
        willChangeValueForKey(key);
        field = value;
        didChangeValueForKey(key);
    }

    std::vector<QuilClipRef> clips_;
    std::string name_ = "StoryBoard";
    double frameRate_ = 30.0;
    Size videoSize_{1920, 1080};
    float duration_ = 0;
    bool canExport_ = false;
    int64_t viewMode_ = 0;
    std::string outputPath_;
    std::string outputURL_, exportFormat_, exportCodec_;
    std::weak_ptr<IQuilStoryboardExporter> exporter_;
    QuilPlatform::PlayerItemRef playerItem_;
    std::shared_ptr<QuilPlatform::Composition> composition_;
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition_;
    std::function<void()> videoViewAnalyzed_;
};

}  // namespace QuilModel
