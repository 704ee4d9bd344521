/*
 * Builds a form over a storyboard and a shared exporter, and runs the export from it. Edits are
 * written to the storyboard or the exporter; their change notifications come back through
 * observer_, which recomputes outputFile_ and refused_ and, from these, whether Export is enabled.
 * exportStoryboard uses that enabled state as its gate and adds a second set of observers,
 * exportObserver_, for the length of one run. running_ marks a run started by this panel, and it
 * ends in onExportDone or cancelAll.
 */
#include "QuilExportStoryboardPanel.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <filesystem>

#include "QuilPanelSupport.h"
#include "export/QuilExporter.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

using namespace QuilExport;
using namespace QuilModel;
namespace fs = std::filesystem;

// Without a storyboard or an exporter the constructor stops before observing anything, and Export
// stays disabled. The first name and size are set before the observers exist, so those writes do
// not call back into a half-built panel.
QuilExportStoryboardPanel::QuilExportStoryboardPanel(std::shared_ptr<QuilStoryboard> storyboard,
                                                     std::shared_ptr<QuilExporter> exporter, QWidget* parent)
    : QuilExportFormPanel(std::move(exporter), parent), storyboard_(std::move(storyboard)) {
    setObjectName("ExportWindow");
    setWindowTitle(L("Export Storyboard"));
    FillBackground(this, QuilColors::quilAppColor());
    auto* grid = new QGridLayout(this);
    form_ = CreateExportForm(this);
    int row = 0;
    for (auto [text, w] :
         {std::pair<const char*, QWidget*>{"Format", form_.format}, {"Codec", form_.codec}, {"Size", form_.size}, {"Name", form_.name}}) {
        grid->addWidget(new QLabel(L(text), this), row, 0);
        grid->addWidget(w, row++, 1);
    }
    grid->addWidget(form_.folder, row, 0);
    grid->addWidget(form_.path, row++, 1);
    grid->addWidget(form_.error, row++, 0, 1, 2);
    grid->addWidget(form_.time, row, 0);
    grid->addWidget(form_.remain, row++, 1);
    grid->addWidget(form_.progress, row++, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_ = new QPushButton(L("Cancel"), this);
    close_->setObjectName("cancel");
    export_ = new QPushButton(L("Export"), this);
    export_->setObjectName("export");
    close_->setAutoDefault(false);
    export_->setDefault(true);
    export_->setFocus();
    buttons->addWidget(close_);
    buttons->addWidget(export_);
    grid->addLayout(buttons, row, 0, 1, 2);
    resize(560, 300);

    connect(export_, &QPushButton::clicked, this, &QuilExportStoryboardPanel::exportStoryboard);
    connect(close_, &QPushButton::clicked, this, &QuilExportStoryboardPanel::close);
    connect(form_.folder, &QPushButton::clicked, this, &QuilExportStoryboardPanel::selectOutputPath);
    ConnectExportMenus(this, form_, exporter_.get(), [this] { refreshMenus(); });
    // textEdited fires for typing but not for setText, so filling the field below does not write
    // to the storyboard again.
    connect(form_.name, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (storyboard_) storyboard_->setName(CutName(text.toStdString()));
    });
    if (!storyboard_ || !exporter_) {
        updateButtons();
        return;
    }
    const auto size = storyboard_->videoSize();
    // The casts drop fractions: 1920.0 by 1080.5 gives "1920x1080".
    const std::string sizeName = std::to_string(long(size.width)) + "x" + std::to_string(long(size.height));
    resolutionNames_ = ResolutionNamesWith(exporter_->resoltionNames(), sizeName);
    exporter_->setExportResolutionName(sizeName);
    storyboard_->setName(CutName(storyboard_->name()));
    form_.name->setText(Q(storyboard_->name()));
    observer_.observe(exporter_, "exportFormat", [this](const auto&) {
        refreshMenus();
        destinationChanged();
    });
    observeMenus();
    observer_.observe(exporter_, "exporting", [this](const auto&) { updateButtons(); });
    observer_.observe(storyboard_, "outputPath", [this](const auto&) { destinationChanged(); });
    observer_.observe(storyboard_, "name", [this](const auto&) { destinationChanged(); });
    observer_.observe(storyboard_, "canExport", [this](const auto&) { updateButtons(); });
    refreshMenus();
    updateDestination();
}

QuilExportStoryboardPanel::~QuilExportStoryboardPanel() {
    // The observers are inherited and would outlive storyboard_, and their callbacks capture this,
    // so they are emptied first.
    exportObserver_.removeAll();
    observer_.removeAll();
}

void QuilExportStoryboardPanel::destinationChanged() {
    // A change during a run must not wipe the progress of that run.
    if (!running_) resetRunState();
    updateDestination();
}

void QuilExportStoryboardPanel::updateDestination() {
    if (!storyboard_ || !exporter_) return;
    outputFile_ =
        OutputFile(storyboard_->outputPath(), storyboard_->name(), ExtensionForFormat(exporter_->exportFormat()));
    // A name the folder cannot take is refused as it is typed, as in the clip's export panel.
    const std::string tooLong = QuilExporter::NameRefusal(outputFile_);
    // One refusing clip blocks the whole storyboard. A refused name skips the clip check and is
    // the reason shown.
    refused_ = !tooLong.empty() ||
               std::any_of(storyboard_->clips().begin(), storyboard_->clips().end(),
                           [&](const QuilClipRef& c) { return QuilExporter::RefusesOutput(*c, outputFile_); });
    if (!tooLong.empty()) {
        ShowPathRefusal(form_.path, L("Name too long: ") + Q(tooLong));
    } else {
        ShowOutputPath(form_.path, outputFile_, refused_);
    }
    updateButtons();
}

void QuilExportStoryboardPanel::updateButtons() {
    const bool exporting = exporter_ && exporter_->exporting();
    export_->setEnabled(storyboard_ && exporter_ && !exporting && !refused_ && !storyboard_->name().empty() &&
                        storyboard_->canExport());
    EnableExportChoices(form_, !exporting);
}

void QuilExportStoryboardPanel::selectOutputPath() {
    if (!storyboard_) return;
    const QString folder =
        PanelDialogs::chooseFolder()(this, L("Export Storyboard Path"), Q(storyboard_->outputPath()));
    // An empty result means the dialog was dismissed, so the old folder stays. A new one reaches
    // the form through the outputPath observer.
    if (!folder.isEmpty()) storyboard_->setOutputPath(folder.toStdString());
}

void QuilExportStoryboardPanel::exportStoryboard() {
    // The method is public, so it cannot rely on a click on an enabled button. The second check is
    // needed because updateDestination may find the file refused by now.
    if (!export_->isEnabled()) return;
    updateDestination();
    if (!export_->isEnabled()) return;
    std::error_code ec;
    // With the error code, exists does not throw; a failed lookup counts as no file and asks
    // nothing.
    if (fs::exists(outputFile_, ec) && !PanelDialogs::askReplace()(this, Q(outputFile_))) return;
    // The run is observed before it starts, so its first notifications are not missed.
    observeRun(
        [this] {
            const int64_t n = int64_t(exporter_->exportedFrame().value_or(0));
            if (n == lastFrame_) return;
            lastFrame_ = n;
            // A rate of zero or less falls back to 30, so frame 90 is then taken as 3 seconds.
            const double fps = storyboard_->frameRate() > 0 ? storyboard_->frameRate() : 30.0;
            form_.time->setText(Q(TransportObject::framesToHMSF(n, fps, false)));
        },
        [this] { onExportDone(); });
    running_ = exporter_->exportStoryboard(*storyboard_, storyboard_->composition(), storyboard_->videoComposition(),
                                           outputFile_);
    // No run began, so nothing would later remove these observers through onExportDone.
    if (!running_) exportObserver_.removeAll();
    updateButtons();
}

void QuilExportStoryboardPanel::onExportDone() {
    // A notification that does not mean the end of the run is ignored.
    if (!exporter_->exportDone()) return;
    exportObserver_.removeAll();
    running_ = false;
    showRunEnd();
    // The file may exist now, so its path is shown afresh. destinationChanged would be wrong here:
    // with running_ already false it would clear the result just shown.
    updateDestination();
}

void QuilExportStoryboardPanel::cancelAll() {
    // The exporter is shared, so a run this panel did not start is left alone. The run observers
    // go before cancel, which keeps its notifications from reaching onExportDone in a closing
    // panel.
    if (exporter_ && exporter_->exporting() && running_) {
        exportObserver_.removeAll();
        running_ = false;
        exporter_->cancel();
    }
    observer_.removeAll();
}

void QuilExportStoryboardPanel::closing() {
    cancelAll();
}

}  // namespace QuilPanes
