/*
 * Shows and edits the analysis settings of the pool's selected clip in a table of four row
 * widgets. The pane passes the clip to its rows through setObjectValue; a row drops its old
 * observations, takes the new clip and refreshes its controls. User input goes straight to the
 * clip's analysis, and announcements from there bring the stored value back into the control. The
 * analysis rows describe a control by a binding of key, widget and refresh function, which drives
 * both observing and refreshing. The camera row is wired by hand instead, because its method menu
 * depends on the clip.
 */
#include "QuilSettingsSplitView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QSlider>
#include <QTableWidget>
#include <QVBoxLayout>

#include "QuilAnalysisControls.h"
#include "QuilClipCells.h"
#include "QuilSettingsSplitViewLx.h"
#include "bridge/QuilAnalysis.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilShell {

using namespace QuilModel;

namespace {
// A row widget takes the table's palette: its background and texts are set by style sheet.
void DarkCell(QWidget* w) {
    // A subclass of plain QWidget does not paint a style sheet background without this attribute.
    w->setAttribute(Qt::WA_StyledBackground);
    const QColor bg = QuilColors::quilCellViewBackgroundColor();
    // The background rule selects by object name, as in "#Balances { ... }", so the name must be
    // set before this call. Labels, group boxes and check boxes inside the row are matched by type
    // instead.
    w->setStyleSheet(QString("#%1 { background-color: rgb(%2,%3,%4); } QLabel, QGroupBox { color: white; }"
                             " QCheckBox { color: lightgray; } QCheckBox:checked { color: white; }")
                         .arg(w->objectName())
                         .arg(bg.red())
                         .arg(bg.green())
                         .arg(bg.blue()));
}
}  // namespace

QuilSettingsRowCell::QuilSettingsRowCell(QWidget* parent) : QWidget(parent) {}

// ---- row 0: camera and rolling-shutter method ----

QuilCameraSettingsCellView::QuilCameraSettingsCellView(QWidget* parent) : QuilSettingsRowCell(parent) {
    setObjectName("CameraRowCellCMOS");
    DarkCell(this);
    auto* form = new QFormLayout(this);
    rollingShutter_ = new QCheckBox(tr("Rolling Shutter"), this);
    rollingShutter_->setObjectName("rollingShutterButtonCell");
    method_ = new QComboBox(this);
    method_->setObjectName("cmosOptionsPopUpButton");
    optics_ = new QuilOpticsPopUp(this);
    presets_ = new QuilPresetPopUp(this);
    inPoint_ = new QLabel(this);
    outPoint_ = new QLabel(this);
    timeRange_ = new QLabel(this);
    form->addRow(tr("Preset"), presets_);
    form->addRow(rollingShutter_);
    form->addRow(tr("Method"), method_);
    form->addRow(tr("Optics"), optics_);
    form->addRow(tr("In"), inPoint_);
    form->addRow(tr("Out"), outPoint_);
    form->addRow(tr("Duration"), timeRange_);
    // clicked and activated report user actions, not setChecked or setCurrentIndex. selectMethod
    // can therefore update both controls without writing the method back to the analysis.
    connect(rollingShutter_, &QCheckBox::clicked, this, [this](bool on) { setCmosState(on); });
    connect(method_, qOverload<int>(&QComboBox::activated), this, [this](int index) { setCMOS(index); });
    setEnabled(false);
}

// The callbacks use this class's widget pointers, while observer_ belongs to the base class and is
// destroyed later, so observing ends here first.
QuilCameraSettingsCellView::~QuilCameraSettingsCellView() { observer_.removeAll(); }

void QuilCameraSettingsCellView::setObjectValue(const QuilClipRef& clip) {
    // The same clip keeps its menu and observations. Null always passes, so clearing an empty row
    // again merely repeats the reset.
    if (clip && clip == clip_) return;
    // Observations go before clip_ changes; otherwise the old clip's announcements would keep
    // refreshing a row that shows another clip.
    observer_.removeAll();
    method_->clear();
    clip_ = clip;
    optics_->setClip(clip_);
    presets_->setClip(clip_);
    setEnabled(clip_ != nullptr);
    if (!clip_) {
        inPoint_->clear();
        outPoint_->clear();
        timeRange_->clear();
        rollingShutter_->setChecked(false);
        return;
    }
    static const char* const kMethods[] = {"Standard", "Quick Repair", "Vibrations / Wobble"};
    const auto methods = CmosMethodsOf(clip_);
    // The menu has names for three methods, so the count is capped: a methodCount of 5 gives 3
    // items and 2 gives 2. Without methods the menu stays empty.
    const int64_t count = methods ? std::min<int64_t>(methods->methodCount(), 3) : 0;
    for (int64_t i = 0; i < count; ++i) method_->addItem(tr(kMethods[i]));
    // Methods without a notifier cannot announce a change, so the selection is read directly here
    // and again in setCMOS.
    if (methods && methods->methodNotifier())
        observer_.observe(methods->methodNotifier(), "unshearMethodType", [this](const auto&) { selectMethod(); }, true);
    else
        selectMethod();
    observer_.observe(clip_, "startTime", [this](const auto&) { updateInfo(); });
    observer_.observe(clip_, "endTime", [this](const auto&) { updateInfo(); });
    updateInfo();
}

void QuilCameraSettingsCellView::selectMethod() {
    const auto methods = CmosMethodsOf(clip_);
    // The check box and the menu can differ. With two items and method type 2, the index is
    // outside the menu and nothing is selected, yet the box is checked because the type is not 0.
    const int64_t index = methods ? methods->unshearMethodType() : -1;
    // A method the menu does not carry selects nothing.
    method_->setCurrentIndex(index >= 0 && index < method_->count() ? static_cast<int>(index) : -1);
    rollingShutter_->setChecked(cmosState());
}

// The optics pop-up keeps observations of its own, which are added to the row's count.
size_t QuilCameraSettingsCellView::observationCount() const { return observer_.count() + optics_->observationCount(); }

// Method 0 counts as off and other values as on; a clip without methods reads as off.
bool QuilCameraSettingsCellView::cmosState() const {
    const auto methods = CmosMethodsOf(clip_);
    return methods && methods->unshearMethodType() != 0;
}

void QuilCameraSettingsCellView::setCmosState(bool on) { setCMOS(on ? 1 : 0); }

// The previous method is not remembered: from method 2 the first toggle gives 0 and the next gives
// 1.
void QuilCameraSettingsCellView::toggleCMOS() {
    const auto methods = CmosMethodsOf(clip_);
    if (methods) setCMOS(methods->unshearMethodType() == 0 ? 1 : 0);
}

// The limit is the analysis' methodCount, not the length of the menu. With 5 methods, index 4 is
// accepted although the menu ends at 2, and the pop-up then shows no selection.
void QuilCameraSettingsCellView::setCMOS(int64_t index) {
    const auto methods = CmosMethodsOf(clip_);
    if (!methods || index < 0 || index >= methods->methodCount()) return;
    methods->setUnshearMethodType(index);
    // Without announcements the pop-up is set here.
    if (!methods->methodNotifier()) selectMethod();
}

void QuilCameraSettingsCellView::updateInfo() { QuilPanes::ShowClipFrameRange(clip_, inPoint_, outPoint_, timeRange_); }

// ---- rows 1 to 3: settings of the analysis ----

QuilAnalysisSettingsCell::QuilAnalysisSettingsCell(QWidget* parent) : QuilSettingsRowCell(parent) {
    // addBox appends to this layout, so it must exist before a subclass constructor adds its
    // boxes.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 4, 6, 4);
    setEnabled(false);
}

// bindings_ is destroyed before the base class's observer_, and the refresh callbacks use this
// row, so they are removed first.
QuilAnalysisSettingsCell::~QuilAnalysisSettingsCell() { observer_.removeAll(); }

// Looked up anew on each use. The control lambdas are made once in the constructor, yet act on
// whichever clip the row holds when they run.
std::shared_ptr<QuilAnalysis> QuilAnalysisSettingsCell::analysis() const {
    return BridgeAnalysisOf(clip_);
}

// Searches by the analysis key, which can differ from the widget's object name.
QWidget* QuilAnalysisSettingsCell::control(const std::string& key) const {
    for (const auto& b : bindings_)
        if (b.key == key) return b.control;
    return nullptr;
}

QGroupBox* QuilAnalysisSettingsCell::addBox(const QString& title, const char* name) {
    auto* box = new QGroupBox(title, this);
    box->setObjectName(name);
    box->setStyleSheet("QGroupBox { border: 1px solid rgb(90,90,90); border-radius: 4px; margin-top: 14px; color: white; }"
                       "QGroupBox::title { subcontrol-origin: margin; left: 6px; }");
    // The form layout installs itself on the box. addSwitch and addPercent cast the box's layout
    // to QFormLayout without a check, so their boxes must come from here.
    new QFormLayout(box);
    layout()->addWidget(box);
    return box;
}

// The key has two uses: it names the widget, and it is the analysis key that setObjectValue
// observes. It must match the announced key for the box to follow changes made elsewhere.
QCheckBox* QuilAnalysisSettingsCell::addSwitch(QGroupBox* box, const QString& title, const std::string& key,
                                               std::function<bool(const QuilAnalysis&)> get,
                                               std::function<void(QuilAnalysis&, bool)> set) {
    auto* check = new QCheckBox(title, box);
    check->setObjectName(QString::fromStdString(key));
    static_cast<QFormLayout*>(box->layout())->addRow(check);
    connect(check, &QCheckBox::clicked, this, [this, set](bool on) {
        if (auto a = analysis()) set(*a, on);
    });
    // Without an analysis the refresh clears the check mark, so an empty row does not keep the
    // previous clip's value.
    bindings_.push_back({key, check, [this, check, get] {
                             auto a = analysis();
                             check->setChecked(a && get(*a));
                         }});
    return check;
}

void QuilAnalysisSettingsCell::addPercent(QGroupBox* box, const QString& title, const std::string& key,
                                          std::function<uint32_t(const QuilAnalysis&)> get,
                                          std::function<void(QuilAnalysis&, uint32_t)> set) {
    auto* slider = new QSlider(Qt::Horizontal, box);
    slider->setObjectName(QString::fromStdString(key));
    slider->setRange(0, 100);
    static_cast<QFormLayout*>(box->layout())->addRow(title, slider);
    // The value is written when the handle is let go, so dragging from 20 to 70 stores 70 once
    // instead of the steps between.
    connect(slider, &QSlider::sliderReleased, this, [this, slider, set] {
        if (auto a = analysis()) set(*a, static_cast<uint32_t>(slider->value()));
    });
    bindings_.push_back({key, slider, [this, slider, get] {
                             auto a = analysis();
                             // The refresh stays silent, so listeners on the slider do not take it
                             // for a user's change. setValue clamps to the range: a stored 130 is
                             // shown as 100, and the analysis keeps 130.
                             const QSignalBlocker block(slider);
                             slider->setValue(a ? static_cast<int>(get(*a)) : 0);
                         }});
}

void QuilAnalysisSettingsCell::setObjectValue(const QuilClipRef& clip) {
    if (clip && clip == clip_) return;
    observer_.removeAll();
    clip_ = clip;
    const auto a = analysis();
    // A clip is not enough to enable the row; it also needs an analysis that BridgeAnalysisOf can
    // return.
    setEnabled(a != nullptr);
    // The callback holds a copy of one refresh function, so an announcement of "zoomFactor"
    // updates the zoom slider and leaves the other controls alone.
    if (a)
        for (const auto& b : bindings_) observer_.observe(a, b.key, [refresh = b.refresh](const auto&) { refresh(); });
    // Runs without an analysis too, which puts switches to off and sliders to 0.
    refreshAll();
}

void QuilAnalysisSettingsCell::refreshAll() {
    for (const auto& b : bindings_) b.refresh();
}

QuilPanShotSmoothingCell::QuilPanShotSmoothingCell(QWidget* parent) : QuilAnalysisSettingsCell(parent) {
    setObjectName("PanShotSmoothing");
    DarkCell(this);
    auto* pan = addBox(tr("Pan-shot smoothing"), "panShotBox");
    addSwitch(pan, tr("Follow pans"), "dynamicCamEnabled", [](const QuilAnalysis& a) { return a.dynamicCamEnabled(); },
              [](QuilAnalysis& a, bool v) { a.setDynamicCamEnabled(v); });
    addPercent(pan, tr("Smoothing"), "transFactor", [](const QuilAnalysis& a) { return a.transFactor(); },
               [](QuilAnalysis& a, uint32_t v) { a.setTransFactor(v); });
    auto* roll = addBox(tr("Roll balance"), "rollBalanceBox");
    // The new object name replaces the one derived from the key. The binding is unaffected, so
    // control("zAxisEnabled") still finds this check box.
    addSwitch(roll, tr("Roll balance"), "zAxisEnabled", [](const QuilAnalysis& a) { return a.zAxisEnabled(); },
              [](QuilAnalysis& a, bool v) { a.setZAxisEnabled(v); })
        ->setObjectName("rollBalanceButtonCell");
    addPercent(roll, tr("Roll"), "zRotationFactor", [](const QuilAnalysis& a) { return a.zRotationFactor(); },
               [](QuilAnalysis& a, uint32_t v) { a.setZRotationFactor(v); });
}

QuilVideoColorFillingCellView::QuilVideoColorFillingCellView(QWidget* parent) : QuilAnalysisSettingsCell(parent) {
    setObjectName("VideoColorFilling");
    DarkCell(this);
    auto* border = addBox(tr("Borders"), "borderBox");
    auto* mode = new QComboBox(border);
    mode->setObjectName("borderMode");
    static_cast<QFormLayout*>(border->layout())->addRow(tr("Mode"), mode);
    connect(mode, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (auto a = analysis(); a && index >= 0) a->setBorderMode(static_cast<uint32_t>(index));
    });
    // The mode names come from the analysis, so a refresh rebuilds the list before selecting.
    // Signals are blocked because clearing and filling change the current index.
    bindings_.push_back({"borderMode", mode, [this, mode] {
                             const QSignalBlocker block(mode);
                             mode->clear();
                             auto a = analysis();
                             if (!a) return;
                             for (const auto& name : a->borderModes()) mode->addItem(QString::fromStdString(name));
                             // A mode beyond the list selects nothing: with three names, mode 2
                             // picks the last and mode 3 gives -1.
                             mode->setCurrentIndex(static_cast<int>(a->borderMode()) < mode->count() ? static_cast<int>(a->borderMode()) : -1);
                         }});
    addSwitch(border, tr("Avoid borders"), "avoidBorder", [](const QuilAnalysis& a) { return a.avoidBorder(); },
              [](QuilAnalysis& a, bool v) { a.setAvoidBorder(v); });
    addPercent(border, tr("Avoidance"), "avoidBorderScale", [](const QuilAnalysis& a) { return a.avoidBorderScale(); },
               [](QuilAnalysis& a, uint32_t v) { a.setAvoidBorderScale(v); });
    auto* fill = addBox(tr("Colour filling"), "fillBox");
    // These are two separate settings with similar keys: "fillBorderEnabled" here and "fillBorder"
    // for the neighbouring frames below.
    addSwitch(fill, tr("Fill borders"), "fillBorderEnabled", [](const QuilAnalysis& a) { return a.fillBorderEnabled(); },
              [](QuilAnalysis& a, bool v) { a.setFillBorderEnabled(v); });
    addSwitch(fill, tr("From neighbouring frames"), "fillBorder", [](const QuilAnalysis& a) { return a.fillBorder(); },
              [](QuilAnalysis& a, bool v) { a.setFillBorder(v); });
}

// Zoom and the two axes pair a switch with a percentage under separate keys. Nothing here ties
// them together, so a slider can still be moved while its switch is off.
QuilBalancesCellView::QuilBalancesCellView(QWidget* parent) : QuilAnalysisSettingsCell(parent) {
    setObjectName("Balances");
    DarkCell(this);
    auto* zoom = addBox(tr("Zoom"), "zoomBox");
    addSwitch(zoom, tr("Zoom balance"), "zoomEnabled", [](const QuilAnalysis& a) { return a.zoomEnabled(); },
              [](QuilAnalysis& a, bool v) { a.setZoomEnabled(v); });
    addPercent(zoom, tr("Zoom"), "zoomFactor", [](const QuilAnalysis& a) { return a.zoomFactor(); },
               [](QuilAnalysis& a, uint32_t v) { a.setZoomFactor(v); });
    auto* axes = addBox(tr("Balances"), "axisBox");
    addSwitch(axes, tr("Horizontal balance"), "xAxisEnabled", [](const QuilAnalysis& a) { return a.xAxisEnabled(); },
              [](QuilAnalysis& a, bool v) { a.setXAxisEnabled(v); });
    addPercent(axes, tr("Horizontal"), "xRotationFactor", [](const QuilAnalysis& a) { return a.xRotationFactor(); },
               [](QuilAnalysis& a, uint32_t v) { a.setXRotationFactor(v); });
    addSwitch(axes, tr("Vertical balance"), "yAxisEnabled", [](const QuilAnalysis& a) { return a.yAxisEnabled(); },
              [](QuilAnalysis& a, bool v) { a.setYAxisEnabled(v); });
    addPercent(axes, tr("Vertical"), "yRotationFactor", [](const QuilAnalysis& a) { return a.yRotationFactor(); },
               [](QuilAnalysis& a, uint32_t v) { a.setYRotationFactor(v); });
    addSwitch(axes, tr("Remove lens distortion"), "removeCameraDistortion",
              [](const QuilAnalysis& a) { return a.removeCameraDistortion(); },
              [](QuilAnalysis& a, bool v) { a.setRemoveCameraDistortion(v); });
}

// ---- the pane ----

const char* const QuilSettingsSplitViewController::kRowIdentifiers[4] = {"CameraRowCellCMOS", "PanShotSmoothing",
                                                                         "VideoColorFilling", "Balances"};

QuilSettingsSplitViewController::QuilSettingsSplitViewController(std::shared_ptr<QuilMediaPool> pool, QObject* parent)
    : QuilSettingsPaneBase(std::move(pool), parent) {}

// The base class's observer calls the virtual setCurrentClip. It has to stop while this class
// still exists, because the base has no implementation to fall back on.
QuilSettingsSplitViewController::~QuilSettingsSplitViewController() { observer_.removeAll(); }

// The table starts empty and the rows come with the first clip. finishLoad runs last because it
// calls setCurrentClip, which fills nothing while table_ is null.
void QuilSettingsSplitViewController::viewDidLoad() {
    table_ = new QTableWidget(0, 1, view1());
    table_->setObjectName("tableView");
    table_->horizontalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    // Rows are as tall as a whole group of controls, so scrolling by item would jump past much of
    // a row.
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QPalette pal = table_->palette();
    // Gives the area below the rows the same colour as the cells.
    pal.setColor(QPalette::Base, QuilColors::quilCellViewBackgroundColor());
    table_->setPalette(pal);
    auto* layout = new QVBoxLayout(view1());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);
    finishLoad();
}

int QuilSettingsSplitViewController::numberOfRows() const { return currentClip_ ? 4 : 0; }

// Checks the table's present row count rather than the fixed four, so it returns null before
// loading and while no clip is shown.
QuilSettingsRowCell* QuilSettingsSplitViewController::cell(int row) const {
    if (!table_ || row < 0 || row >= table_->rowCount()) return nullptr;
    return qobject_cast<QuilSettingsRowCell*>(table_->cellWidget(row, 0));
}

QuilCameraSettingsCellView* QuilSettingsSplitViewController::cameraCell() const {
    return qobject_cast<QuilCameraSettingsCellView*>(cell(0));
}

void QuilSettingsSplitViewController::setCurrentClip() {
    auto pool = pool_.lock();
    // Stored before the table check, so currentClip and numberOfRows are up to date even if the
    // view is not loaded. An expired pool counts as no selection.
    currentClip_ = pool ? pool->selectedClip() : nullptr;
    if (!table_) return;
    const int rows = numberOfRows();
    if (rows == 0) {
        // The cells let go of the clip now; the view deletes them later.
        for (int row = 0; row < table_->rowCount(); ++row)
            if (auto* c = cell(row)) c->setObjectValue(nullptr);
        table_->setRowCount(0);
        return;
    }
    // The cells are built when the table goes from 0 to 4 rows. Moving from one clip to another
    // keeps the widgets and just hands them the new clip.
    if (table_->rowCount() != rows) {
        table_->setRowCount(rows);
        // The order must match kRowIdentifiers, and cameraCell expects the camera row at index 0.
        // The cells need no parent here because setCellWidget gives them to the table.
        QuilSettingsRowCell* cells[4] = {new QuilCameraSettingsCellView, new QuilPanShotSmoothingCell,
                                         new QuilVideoColorFillingCellView, new QuilBalancesCellView};
        for (int row = 0; row < rows; ++row) {
            table_->setCellWidget(row, 0, cells[row]);
            table_->setRowHeight(row, cells[row]->sizeHint().height());
        }
    }
    // Also runs when the selection is announced again for the same clip; the rows then return
    // early and keep their observations.
    for (int row = 0; row < rows; ++row)
        if (auto* c = cell(row)) c->setObjectValue(currentClip_);
}

}  // namespace QuilShell
