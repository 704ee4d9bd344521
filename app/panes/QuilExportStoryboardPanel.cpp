#include "QuilExportStoryboardPanel.h"

#include <QCloseEvent>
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
#include "platform/Localize.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

using namespace QuilExport;
using namespace QuilModel;
using QuilPlatform::Localized;
namespace fs = std::filesystem;

namespace {
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
QString L(const char* s) {
    return Q(Localized(s));
}
}  // namespace

QuilExportStoryboardPanel::QuilExportStoryboardPanel(std::shared_ptr<QuilStoryboard> storyboard,
                                                     std::shared_ptr<QuilExporter> exporter, QWidget* parent)
    : QDialog(parent), storyboard_(std::move(storyboard)), exporter_(std::move(exporter)) {
    setObjectName("ExportWindow");
    setWindowTitle(L("Export Storyboard"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QuilColors::quilAppColor());
    setPalette(pal);
    auto* grid = new QGridLayout(this);
    format_ = new QComboBox(this);
    format_->setObjectName("format");
    codec_ = new QComboBox(this);
    codec_->setObjectName("codec");
    size_ = new QComboBox(this);
    size_->setObjectName("size");
    name_ = new QLineEdit(this);
    name_->setObjectName("outputName");
    folder_ = new QPushButton(L("Folder…"), this);
    folder_->setObjectName("selectOutputPath");
    path_ = new QLabel(this);
    path_->setObjectName("outputPath");
    path_->setWordWrap(true);
    error_ = new QLabel(this);
    error_->setObjectName("error");
    error_->setWordWrap(true);
    SetTextColor(error_, PathRed());
    time_ = new QLabel(this);
    time_->setObjectName("currentExportTime");
    remain_ = new QLabel(this);
    remain_->setObjectName("exportTimeRemain");
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    int row = 0;
    for (auto [text, w] :
         {std::pair<const char*, QWidget*>{"Format", format_}, {"Codec", codec_}, {"Size", size_}, {"Name", name_}}) {
        grid->addWidget(new QLabel(L(text), this), row, 0);
        grid->addWidget(w, row++, 1);
    }
    grid->addWidget(folder_, row, 0);
    grid->addWidget(path_, row++, 1);
    grid->addWidget(error_, row++, 0, 1, 2);
    grid->addWidget(time_, row, 0);
    grid->addWidget(remain_, row++, 1);
    grid->addWidget(progress_, row++, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_ = new QPushButton(L("Cancel"), this);
    close_->setObjectName("cancel");
    export_ = new QPushButton(L("Export"), this);
    export_->setObjectName("export");
    buttons->addWidget(close_);
    buttons->addWidget(export_);
    grid->addLayout(buttons, row, 0, 1, 2);
    resize(560, 300);

    connect(export_, &QPushButton::clicked, this, &QuilExportStoryboardPanel::exportStoryboard);
    connect(close_, &QPushButton::clicked, this, &QuilExportStoryboardPanel::close);
    connect(folder_, &QPushButton::clicked, this, &QuilExportStoryboardPanel::selectOutputPath);
    connect(format_, &QComboBox::activated, this, [this](int i) {
        if (exporter_ && !exporter_->exporting()) exporter_->setExportFormatName(format_->itemText(i).toStdString());
    });
    connect(codec_, &QComboBox::activated, this, [this](int i) {
        if (exporter_ && !exporter_->exporting()) exporter_->setExportCodecName(codec_->itemText(i).toStdString());
        refreshMenus();
    });
    connect(size_, &QComboBox::activated, this, [this](int i) {
        if (exporter_ && !exporter_->exporting()) exporter_->setExportResolutionName(size_->itemText(i).toStdString());
    });
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (storyboard_) storyboard_->setName(CutName(text.toStdString()));
    });
    if (!storyboard_ || !exporter_) {
        updateButtons();
        return;
    }
    const auto size = storyboard_->videoSize();
    const std::string sizeName = std::to_string(long(size.width)) + "x" + std::to_string(long(size.height));
    resolutionNames_ = ResolutionNamesWith(exporter_->resoltionNames(), sizeName);
    exporter_->setExportResolutionName(sizeName);
    storyboard_->setName(CutName(storyboard_->name()));
    name_->setText(Q(storyboard_->name()));
    observer_.observe(exporter_, "exportFormat", [this](const auto&) {
        refreshMenus();
        updateDestination();
    });
    observer_.observe(exporter_, "exportResolutionName", [this](const auto&) { refreshMenus(); });
    observer_.observe(exporter_, "exporting", [this](const auto&) { updateButtons(); });
    observer_.observe(storyboard_, "outputPath", [this](const auto&) { updateDestination(); });
    observer_.observe(storyboard_, "name", [this](const auto&) { updateDestination(); });
    observer_.observe(storyboard_, "canExport", [this](const auto&) { updateButtons(); });
    refreshMenus();
    updateDestination();
}

QuilExportStoryboardPanel::~QuilExportStoryboardPanel() {
    exportObserver_.removeAll();
    observer_.removeAll();
}

void QuilExportStoryboardPanel::refreshMenus() {
    if (!exporter_) return;
    auto fill = [](QComboBox* box, const std::vector<std::string>& items, const std::string& current) {
        QSignalBlocker block(box);
        box->clear();
        for (const auto& s : items) box->addItem(Q(s));
        box->setCurrentIndex(box->findText(Q(current)));
    };
    std::vector<std::string> formats;
    for (const auto& f : exporter_->formatNames()) formats.push_back(f.name);
    fill(format_, formats, exporter_->exportFormatName());
    std::vector<std::string> codecs = exporter_->codecNames();
    std::sort(codecs.begin(), codecs.end(), QuilExporter::CodecLess);
    fill(codec_, codecs, exporter_->exportCodecName());
    fill(size_, resolutionNames_, exporter_->exportResolutionName());
}

void QuilExportStoryboardPanel::updateDestination() {
    if (!storyboard_ || !exporter_) return;
    outputFile_ =
        OutputFile(storyboard_->outputPath(), storyboard_->name(), ExtensionForFormat(exporter_->exportFormat()));
    refused_ = std::any_of(storyboard_->clips().begin(), storyboard_->clips().end(),
                           [&](const QuilClipRef& c) { return QuilExporter::RefusesOutput(*c, outputFile_); });
    if (refused_) {
        path_->setText(L("Cannot overwrite clip media file"));
        SetTextColor(path_, PathRed());
    } else {
        path_->setText(Q(outputFile_));
        std::error_code ec;
        SetTextColor(path_, fs::exists(outputFile_, ec) ? PathRed() : QColor(Qt::black));
    }
    updateButtons();
}

void QuilExportStoryboardPanel::updateButtons() {
    const bool exporting = exporter_ && exporter_->exporting();
    export_->setEnabled(storyboard_ && exporter_ && !exporting && !refused_ && !storyboard_->name().empty() &&
                        storyboard_->canExport());
    for (QWidget* w : std::initializer_list<QWidget*>{format_, codec_, size_, name_, folder_})
        w->setEnabled(!exporting);
}

void QuilExportStoryboardPanel::selectOutputPath() {
    if (!storyboard_) return;
    const QString folder =
        PanelDialogs::chooseFolder()(this, L("Export Storyboard Path"), Q(storyboard_->outputPath()));
    if (!folder.isEmpty()) storyboard_->setOutputPath(folder.toStdString());
}

void QuilExportStoryboardPanel::exportStoryboard() {
    if (!export_->isEnabled()) return;
    updateDestination();
    if (!export_->isEnabled()) return;
    std::error_code ec;
    if (fs::exists(outputFile_, ec) && !PanelDialogs::askReplace()(this, Q(outputFile_))) return;
    error_->clear();
    lastFrame_ = -1;
    progress_->setValue(0);
    exportObserver_.observe(exporter_, "exportedFrame", [this](const auto&) {
        const int64_t n = int64_t(exporter_->exportedFrame().value_or(0));
        if (n == lastFrame_) return;
        lastFrame_ = n;
        const double fps = storyboard_->frameRate() > 0 ? storyboard_->frameRate() : 30.0;
        time_->setText(Q(TransportObject::secondsToHMSF(QuilClip::FrameToSeconds(n, fps), fps, false)));
    });
    exportObserver_.observe(exporter_, "timeRemain", [this](const auto&) {
        remain_->setText(Q(RemainingTimeText(exporter_->timeRemain(), RemainingStyle::Short)));
    });
    exportObserver_.observe(exporter_, "exportProgress",
                            [this](const auto&) { progress_->setValue(int(exporter_->exportProgress())); });
    exportObserver_.observe(exporter_, "exportDone", [this](const auto&) { onExportDone(); });
    running_ = exporter_->exportStoryboard(*storyboard_, storyboard_->composition(), storyboard_->videoComposition(),
                                           outputFile_);
    if (!running_) exportObserver_.removeAll();
    updateButtons();
}

void QuilExportStoryboardPanel::onExportDone() {
    if (!exporter_->exportDone()) return;
    exportObserver_.removeAll();
    running_ = false;
    if (exporter_->result() == ExportResult::Failed) error_->setText(Q(exporter_->errorText()));
    updateDestination();
}

void QuilExportStoryboardPanel::cancelAll() {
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

void QuilExportStoryboardPanel::closeEvent(QCloseEvent* event) {
    closing();
    event->accept();
}

void QuilExportStoryboardPanel::reject() {
    closing();
    QDialog::reject();
}

}  // namespace QuilPanes
