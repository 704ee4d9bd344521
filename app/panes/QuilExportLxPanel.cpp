/*
 * Exports the model's current clip from a single form with a preview still beside it. The
 * constructor presets size, format and codec from the source and then observes clip, exporter and
 * model; edits go into the clip or exporter, and the resulting notices lead to updateDestination,
 * which sets the output path and canExport. exportCancel starts a run that exportObserver_ follows
 * until onExportDone, which closes the panel on success and otherwise leaves it open with the
 * outcome. running_ marks a run started by this panel, as the exporter may also be busy with
 * another.
 */
#include "QuilExportLxPanel.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "QuilClipCells.h"
#include "QuilPanelSupport.h"
#include "export/QuilExporter.h"
#include "model/TransportObject.h"
#include "shell/QuilAppController.h"
#include "shell/QuilColors.h"
#include "shell/QuilModel.h"

namespace QuilPanes {

using namespace QuilExport;
using namespace QuilModel;
namespace fs = std::filesystem;

namespace {
bool ContainsNoCase(const std::string& s, const char* part) {
    return QString::fromStdString(s).contains(part, Qt::CaseInsensitive);
}
}  // namespace

QuilExportLxPanel::QuilExportLxPanel(std::shared_ptr<QuilShell::QuilModelObject> model,
                                     std::shared_ptr<QuilExporter> exporter, QWidget* parent)
    : QuilExportFormPanel(std::move(exporter), parent), model_(std::move(model)) {
    setObjectName("ExportLx");
    setWindowTitle(L("Export"));
    FillBackground(this, QuilColors::quilAppColor());
    auto* grid = new QGridLayout(this);
    frame_ = new QLabel(this);
    frame_->setObjectName("videoFrame");
    frame_->setFixedSize(320, 180);
    frame_->setAlignment(Qt::AlignCenter);
    grid->addWidget(frame_, 0, 0, 6, 1);
    auto* modes = new QHBoxLayout;
    const char* titles[3] = {"Stabilized", "Split Left/Right", "Split Top/Bottom"};
    for (int i = 0; i < 3; ++i) {
        modes_[i] = new QPushButton(L(titles[i]), this);
        modes_[i]->setObjectName(QString("previewMode%1").arg(i + 1));
        modes_[i]->setCheckable(true);
        modes_[i]->setFlat(true);
        // View modes count from 1, so button 0 stands for mode 1; the set-up below treats 0 as no
        // mode chosen yet.
        const uint32_t mode = uint32_t(i + 1);
        connect(modes_[i], &QPushButton::clicked, this, [this, mode] {
            if (model_) model_->setViewMode(mode);
            // Also needed when the checked button is clicked again: a checkable button has by then
            // unchecked itself, and this checks it once more.
            applyPreviewMode(model_ ? model_->previewMode() : mode);
        });
        modes->addWidget(modes_[i]);
    }
    grid->addLayout(modes, 6, 0);
    form_ = CreateExportForm(this);
    grid->addWidget(new QLabel(L("Format"), this), 0, 1);
    grid->addWidget(form_.format, 0, 2);
    grid->addWidget(new QLabel(L("Codec"), this), 1, 1);
    grid->addWidget(form_.codec, 1, 2);
    grid->addWidget(new QLabel(L("Size"), this), 2, 1);
    grid->addWidget(form_.size, 2, 2);
    grid->addWidget(new QLabel(L("Name"), this), 3, 1);
    grid->addWidget(form_.name, 3, 2);
    grid->addWidget(form_.folder, 4, 1);
    grid->addWidget(form_.path, 4, 2);
    grid->addWidget(form_.error, 5, 1, 1, 2);
    grid->addWidget(form_.time, 6, 1);
    grid->addWidget(form_.remain, 6, 2);
    grid->addWidget(form_.progress, 7, 0, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(L("Cancel"), this);
    cancel_->setObjectName("cancel");
    export_ = new QPushButton(L("Export"), this);
    export_->setObjectName("export");
    export_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(export_);
    grid->addLayout(buttons, 8, 0, 1, 3);

    connect(export_, &QPushButton::clicked, this, &QuilExportLxPanel::exportCancel);
    connect(cancel_, &QPushButton::clicked, this, &QuilExportLxPanel::cancel);
    connect(form_.folder, &QPushButton::clicked, this, &QuilExportLxPanel::selectOutputPath);
    ConnectExportMenus(this, form_, exporter_.get(), [this] { refreshMenus(); });
    // textEdited fires for typing only, so the setText during set-up does not write back to the
    // clip.
    connect(form_.name, &QLineEdit::textEdited, this, [this](const QString& text) {
        auto clip = clip_.lock();
        if (!clip || !exporter_) return;
        clip->setClipOutputName(CutName(text.toStdString()));  // the clip observation updates the destination
    });

    // Set-up.
    auto clip = model_ ? model_->currentClip() : nullptr;
    // Held weakly, so the panel does not keep the clip alive; every method locks it and tests the
    // result.
    clip_ = clip;
    // Without a clip, an exporter or an asset the form stays unfilled and nothing is observed.
    if (!clip || !exporter_ || !clip->assetItem()) {
        updateButtons();
        return;
    }
    sourceSizeName_ = SourceSizeName(*clip->assetItem());
    resolutionNames_ = ResolutionNamesWith(exporter_->resoltionNames(), sourceSizeName_);
    exporter_->setExportResolutionName(sourceSizeName_);
    form_.name->setText(Q(clip->clipOutputName()));
    // A new format changes the file extension, so the destination has to follow along with the
    // menus.
    observer_.observe(exporter_, "exportFormat", [this](const auto&) {
        refreshMenus();
        destinationChanged();
    });
    observeMenus();
    observer_.observe(exporter_, "exporting", [this](const auto&) { updateButtons(); });
    observer_.observe(clip, "clipOutputName", [this](const auto&) { destinationChanged(); });
    observer_.observe(clip, "outputPath", [this](const auto&) { destinationChanged(); });
    // model_ cannot be null here, since the clip above came from it.
    observer_.observe(model_, "previewMode", [this](const auto&) {
        applyPreviewMode(model_->previewMode());
        updateFrameImage();
    });
    initializeDestination();
    // With mode 0 there is nothing to apply yet; a mode the model sets later arrives through the
    // previewMode observation.
    if (model_->previewMode() != 0) {
        applyPreviewMode(model_->previewMode());
        updateFrameImage();
    } else {
        model_->videoViewAnalyzed();
    }
    // Called directly, so the form is right even if initializeDestination changed nothing and no
    // notice came.
    refreshMenus();
    updateDestination();
}

QuilExportLxPanel::~QuilExportLxPanel() {
    // Ends a still that is in the making; its callback also checks that the panel exists.
    if (generator_) generator_->cancelAllImageGeneration();
    exportObserver_.removeAll();
    observer_.removeAll();
}

// Picks the container by the source's extension without regard to case, so "MP4" gives MPEG-4;
// anything but mp4 and m4v gives a QuickTime movie. If the dictionary lacks the type, the
// exporter's settings stay as they are.
void QuilExportLxPanel::initializeDestination() {
    auto clip = clip_.lock();
    if (!clip || !exporter_) return;
    const std::string ext = QString::fromStdString(clip->pathExtension()).toLower().toStdString();
    std::string fileType = kFileTypeQuickTimeMovie;
    if (ext == "mp4") fileType = kFileTypeMPEG4;
    if (ext == "m4v") fileType = kFileTypeAppleM4V;
    const QuilExportFormat* format = nullptr;
    for (const auto& [type, f] : QuilExporter::formatDictionary())
        if (type == fileType) format = &f;
    if (!format) return;
    exporter_->setExportFormatName(format->name);
    const std::string& source = clip->assetItem()->formatName();
    std::string codec = kCodecH264;
    // Source names vary, so parts of them are matched as well: "avc1" or "H.264" gives H.264, and
    // "Apple ProRes 422 HQ" gives ProRes 422. A name that matches nothing keeps the H.264 default.
    if (source == kCodecH264 || ContainsNoCase(source, "avc") || ContainsNoCase(source, "264")) {
        codec = kCodecH264;
    } else if (source == kCodecProRes422 || ContainsNoCase(source, "prores")) {
        codec = kCodecProRes422;
    } else if (source == kCodecJPEG || ContainsNoCase(source, "jpeg")) {
        codec = kCodecJPEG;
    }
    // The codec is set only if the chosen format offers it; otherwise the exporter keeps the one
    // it has.
    for (const auto& [type, name] : format->codecs)
        if (type == codec) exporter_->setExportCodecName(name);
}

void QuilExportLxPanel::destinationChanged() {
    // An earlier run's outcome no longer fits a new destination, but a run in progress keeps its
    // display.
    if (!running_) resetRunState();
    updateDestination();
}

void QuilExportLxPanel::updateDestination() {
    auto clip = clip_.lock();
    if (!clip || !exporter_) return;
    const std::string path =
        OutputFile(clip->outputPath(), clip->clipOutputName(), ExtensionForFormat(exporter_->exportFormat()));
    clip->setOutputURL(path);
    // A name the folder cannot take is refused at once, with the reason, as a folder in the
    // file's place is: the export would fail only once the movie is written.
    const std::string tooLong = QuilExporter::NameRefusal(path);
    // The checks run in order and each later one needs the earlier to pass, so at most one reason
    // holds and the path line shows that one. A folder standing at the target, for example, gives
    // refused false, folder true and canExport false.
    const bool refused = tooLong.empty() && QuilExporter::RefusesOutput(*clip, path);
    std::error_code ec;
    const bool folder = tooLong.empty() && !refused && fs::is_directory(path, ec);
    clip->setCanExport(tooLong.empty() && !refused && !folder);
    if (!tooLong.empty()) {
        ShowPathRefusal(form_.path, L("Name too long: ") + Q(tooLong));
    } else if (folder) {
        ShowPathRefusal(form_.path, L("A folder has this name: ") + Q(path));
    } else {
        ShowOutputPath(form_.path, path, refused);
    }
    updateButtons();
}

void QuilExportLxPanel::updateButtons() {
    auto clip = clip_.lock();
    const bool exporting = exporter_ && exporter_->exporting();
    // The name is tested separately, because updateDestination does not look for an empty one when
    // it sets canExport.
    export_->setEnabled(clip && exporter_ && !exporting && clip->canExport() && !clip->clipOutputName().empty());
    EnableExportChoices(form_, !exporting);
}

void QuilExportLxPanel::selectOutputPath() {
    auto clip = clip_.lock();
    if (!clip) return;
    const QString folder = PanelDialogs::chooseFolder()(this, L("Export Storyboard Path"), Q(clip->outputPath()));
    // Only the clip is changed; its outputPath notice leads to destinationChanged, which updates
    // the form.
    if (!folder.isEmpty()) clip->setOutputPath(folder.toStdString());
}

// Starts an export and does nothing while one is running; stopping is left to cancel.
void QuilExportLxPanel::exportCancel() {
    auto clip = clip_.lock();
    if (!clip || !exporter_ || exporter_->exporting() || !clip->canExport() || clip->clipOutputName().empty()) return;
    updateDestination();  // the file may have appeared or gone since
    // Tested again because updateDestination may just have withdrawn it. This comes before the
    // replace question, so nobody is asked about a file that would be refused anyway.
    if (!clip->canExport()) return;
    std::error_code ec;
    if (fs::exists(clip->outputURL(), ec) && !PanelDialogs::askReplace()(this, Q(clip->outputURL()))) return;
    // Observations and running_ are set before exportClip, so notices sent during the call find
    // the panel ready. If the exporter turns the clip down, both are undone.
    observeRun([this] { onExportedFrame(); }, [this] { onExportDone(); });
    running_ = true;
    if (!exporter_->exportClip(clip)) {
        running_ = false;
        removeExportObservations();
    }
    updateButtons();
}

void QuilExportLxPanel::onExportedFrame() {
    auto clip = clip_.lock();
    if (!clip || !exporter_) return;
    const int64_t n = int64_t(exporter_->exportedFrame().value_or(0));
    // Repeated notices for one frame are dropped, so timeCodeUpdates_ counts changes of the shown
    // time and not notices.
    if (n == lastFrame_) return;
    lastFrame_ = n;
    ++timeCodeUpdates_;
    form_.time->setText(FrameTimeCode(*clip, n));
}

void QuilExportLxPanel::onTimeRemainChanged() {
    if (!clip_.lock() || !exporter_) return;
    showRemainingTime();
}

void QuilExportLxPanel::onExportDone() {
    if (!exporter_ || !exporter_->exportDone()) return;
    removeExportObservations();
    running_ = false;
    if (exporter_->result() == ExportResult::Succeeded) {
        // Dropped first, so that setExported and close set off no more form updates.
        observer_.removeAll();
        if (auto clip = clip_.lock()) clip->setExported(true);
        close();
        return;
    }
    showRunEnd();
    // The disk may have changed during the run, so the path's display and canExport are worked out
    // again for another try.
    updateDestination();
}

void QuilExportLxPanel::removeExportObservations() {
    exportObserver_.removeAll();
}

// Has two meanings: during this panel's own run it stops the run and leaves the panel open,
// otherwise it closes the panel.
void QuilExportLxPanel::cancel() {
    if (exporter_ && exporter_->exporting() && running_) {
        // With the observations gone, onExportDone does not run for this export, so running_ and
        // the run's display are reset here.
        removeExportObservations();
        running_ = false;
        exporter_->cancel();
        resetRunState();  // the run's end is no longer shown
        updateButtons();
        return;
    }
    close();
}

void QuilExportLxPanel::closing() {
    // Closing stops a run of this panel, but not an export that something else started.
    if (exporter_ && exporter_->exporting() && running_) {
        removeExportObservations();
        running_ = false;
        exporter_->cancel();
    }
    observer_.removeAll();
}

void QuilExportLxPanel::applyPreviewMode(uint32_t mode) {
    // A mode outside 1 to 3 leaves the buttons as they are but still goes to the controller.
    // setChecked does not emit clicked, so this does not loop back through the buttons.
    if (mode >= 1 && mode <= 3)
        for (int i = 0; i < 3; ++i) modes_[i]->setChecked(uint32_t(i + 1) == mode);
    QuilShell::QuilAppController::sharedAppController().setScreenMode(mode);
}

void QuilExportLxPanel::updateFrameImage() {
    auto clip = clip_.lock();
    if (!clip || !clip->assetItem()) return;
    auto videoComposition = std::make_shared<QuilPlatform::VideoComposition>();
    auto composition = clip->buildComposition(videoComposition, false);
    if (!composition) return;
    // An older request is cancelled, so a still of the former view mode is not left to arrive
    // late.
    if (generator_) generator_->cancelAllImageGeneration();
    generator_ =
        QuilPlatform::ImageGenerator::createWithSource(CreateCompositionImageSource(composition, videoComposition));
    const auto view = clip->transformedViewSize();
    // A view without height falls back to a square. The width is always the box's, so a tall view
    // can ask for more height than the box has.
    const float q = view.height > 0 ? float(view.width / view.height) : 1.0f;
    const double w = frame_->width();
    generator_->setMaximumSize({w, w / q});
    // The callback may come after the panel is deleted; the QPointer is null by then, where a
    // plain this would dangle.
    QPointer<QuilExportLxPanel> self(this);
    generator_->generateImagesAsynchronously(
        {QuilPlatform::MediaTime::make(0, std::max(1, clip->assetItem()->timeScale()))},
        [self](const QuilPlatform::MediaTime&, const QImage& image, const QuilPlatform::MediaTime&,
               QuilPlatform::ImageGeneratorResult result, const std::string&) {
            // A cancelled or failed request leaves the present picture in place.
            if (!self || result != QuilPlatform::ImageGeneratorResult::Succeeded) return;
            // A frame taller than the 16:9 box (4:3, portrait) is shown whole, scaled down.
            const QSize box = self->frame_->size();
            // A 320 by 240 still exceeds the box's 180 in height and is scaled to 240 by 180; one
            // that fits is used as it is and never enlarged.
            const bool fits = image.width() <= box.width() && image.height() <= box.height();
            self->frame_->setPixmap(QPixmap::fromImage(
                fits ? image : image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        });
}

}  // namespace QuilPanes
