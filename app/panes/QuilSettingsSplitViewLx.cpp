/*
 * Shows the media pool's selected clip in one settings cell and writes rolling-shutter choices
 * back to that clip's analysis. The pane hands the clip to the cell's setObjectValue, which passes
 * it on to the preset, optics and distortion controls and observes its start and end times for the
 * range labels. The check box and the method list both end in setCMOS, which checks the index,
 * stores it through the clip's method interface and reads the stored value back into both
 * controls. That interface is looked up afresh for every read and write, so a newly installed
 * factory takes effect at once.
 */
#include "QuilSettingsSplitViewLx.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSplitter>
#include <QVBoxLayout>

#include "QuilAnalysisControls.h"
#include "QuilClipCells.h"
#include "bridge/QuilAnalysis.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilShell {

using namespace QuilModel;

namespace {
// Serves the method interface from a bridge analysis, and keeps that analysis alive for as long as
// the adapter exists.
class BridgeCmosMethods : public IQuilCmosMethods {
public:
    explicit BridgeCmosMethods(std::shared_ptr<QuilAnalysis> a) : a_(std::move(a)) {}
    int64_t unshearMethodType() const override { return a_->unshearMethodType(); }
    void setUnshearMethodType(int64_t index) override {
        // Without a menu methodCount() is 0 and every index is refused. With three items 0 to 2
        // pass, while 3 or -1 leave the analysis as it was.
        if (index >= 0 && index < methodCount()) a_->setUnshearMethodType(index);
    }
    int64_t methodCount() const override { return a_->cmosMenu() ? a_->cmosMenu()->numberOfItems() : 0; }
    // The analysis' driver announces every change of the method, also those of its menu actions.
    std::shared_ptr<QuilPlatform::Observable> methodNotifier() const override { return a_->internalQuilAnalysis(); }

private:
    std::shared_ptr<QuilAnalysis> a_;
};

// A function-local static is built on first use, so the factory can be set at any point of
// start-up. It starts empty, which CmosMethodsOf takes as the sign to use the bridge.
CmosMethodsFactory& Factory() {
    static CmosMethodsFactory factory;
    return factory;
}
}  // namespace

void SetCmosMethodsFactory(CmosMethodsFactory factory) { Factory() = std::move(factory); }

// The clip's analysis may be a bridge analysis itself, found by the cast, or an object of another
// kind that is asked for its bridge analysis.
std::shared_ptr<QuilAnalysis> BridgeAnalysisOf(const QuilClipRef& clip) {
    const auto& analysis = clip ? clip->quilAnalysis() : nullptr;
    if (!analysis) return nullptr;
    if (auto a = std::dynamic_pointer_cast<QuilAnalysis>(analysis)) return a;
    return analysis->bridgeAnalysis();
}

// An installed factory decides alone: a null from it is returned as it is, without falling back to
// the bridge. The bridge path makes a new adapter on every call, so two results for one clip are
// different objects.
std::shared_ptr<IQuilCmosMethods> CmosMethodsOf(const QuilClipRef& clip) {
    if (!clip) return nullptr;
    if (Factory()) return Factory()(clip);
    if (auto a = BridgeAnalysisOf(clip)) return std::make_shared<BridgeCmosMethods>(a);
    return nullptr;
}

// ---- the camera settings cell ----

QuilCameraSettingsCellViewLx::QuilCameraSettingsCellViewLx(QWidget* parent) : QWidget(parent) {
    QuilColors::PaintDark(this, QuilColors::quilCellViewBackgroundColor());
    auto* layout = new QFormLayout(this);
    name_ = new QLabel(this);
    rollingShutter_ = new QCheckBox(tr("Rolling Shutter"), this);
    cmosMethod_ = new QComboBox(this);
    // The row number doubles as the method index, both when a choice is stored and when
    // cmosIndex() picks the row to show, so the order of these items must match the analysis'
    // methods.
    cmosMethod_->addItems({tr("Standard"), tr("Quick Repair"), tr("Vibrations / Wobble")});
    presets_ = new QuilPresetPopUp(this);
    optics_ = new QuilOpticsPopUp(this);
    distortion_ = new QuilDistortionSwitch(this);
    inPoint_ = new QLabel(this);
    outPoint_ = new QLabel(this);
    duration_ = new QLabel(this);
    layout->addRow(tr("Settings"), name_);
    layout->addRow(tr("Preset"), presets_);
    layout->addRow(rollingShutter_);
    layout->addRow(tr("CMOS"), cmosMethod_);
    layout->addRow(tr("Optics"), optics_);
    layout->addRow(distortion_);
    // A section title over the in, out and duration rows: it spans the cell and has no value.
    auto* mediaInfoTitle = new QLabel(tr("Media Info"), this);
    mediaInfoTitle->setObjectName("mediaInfoTitle");
    mediaInfoTitle->setStyleSheet("QLabel { color: white; font-weight: bold; padding-top: 6px; }");
    layout->addRow(mediaInfoTitle);
    layout->addRow(tr("In"), inPoint_);
    layout->addRow(tr("Out"), outPoint_);
    layout->addRow(tr("Duration"), duration_);
    // Qt emits clicked and activated for user actions but not for setChecked or setCurrentIndex,
    // so updateCmosControls can refresh both controls without running into setCMOS again.
    connect(rollingShutter_, &QCheckBox::clicked, this, [this](bool on) { setCmosState(on); });
    connect(cmosMethod_, qOverload<int>(&QComboBox::activated), this, [this](int index) { setCMOS(index); });
    setObjectValue(nullptr);
}

void QuilCameraSettingsCellViewLx::setObjectValue(const QuilClipRef& clip) {
    if (clip == clip_) return;
    // The old clip's observations are keyed by its address, so they must go before clip_ is
    // overwritten.
    if (clip_) observer_.removeObject(clip_.get());
    clip_ = clip;
    presets_->setClip(clip);
    optics_->setClip(clip);
    distortion_->setClip(clip);
    const bool has = clip != nullptr;
    for (QWidget* w : std::initializer_list<QWidget*>{rollingShutter_, cmosMethod_}) w->setEnabled(has);
    if (!clip) {
        name_->clear();
        inPoint_->clear();
        outPoint_->clear();
        duration_->clear();
        updateCmosControls();
        return;
    }
    name_->setText(QString::fromStdString(clip->clipName()));
    observer_.observe(clip, "startTime", [this](const auto&) { updateInfo(); });
    observer_.observe(clip, "endTime", [this](const auto&) { updateInfo(); });
    updateInfo();
    updateCmosControls();
}

size_t QuilCameraSettingsCellViewLx::observationCount() const { return observer_.count() + optics_->observationCount(); }

int64_t QuilCameraSettingsCellViewLx::cmosIndex() const {
    auto m = CmosMethodsOf(clip_);
    return m ? m->unshearMethodType() : 0;
}

bool QuilCameraSettingsCellViewLx::cmosState() const { return clip_ && cmosIndex() != 0; }

// Switching on selects method 1 whatever was in use before: with method 2 active, off and on again
// ends at 1.
void QuilCameraSettingsCellViewLx::setCmosState(bool on) { setCMOS(on ? 1 : 0); }

// Any method other than 0 counts as on, so a toggle from 2 goes to 0 and the next one to 1.
void QuilCameraSettingsCellViewLx::toggleCMOS() { setCMOS(cmosIndex() == 0 ? 1 : 0); }

void QuilCameraSettingsCellViewLx::setCMOS(int64_t index) {
    auto m = CmosMethodsOf(clip_);
    if (!m || index < 0 || index >= m->methodCount()) return;
    m->setUnshearMethodType(index);
    // Reading the stored method back keeps the two controls in step: after 2 is stored the box is
    // ticked and row 2 is shown.
    updateCmosControls();
}

void QuilCameraSettingsCellViewLx::updateCmosControls() {
    rollingShutter_->setChecked(cmosState());
    cmosMethod_->setCurrentIndex(static_cast<int>(clip_ ? cmosIndex() : 0));
}

QString QuilCameraSettingsCellViewLx::DurationText(double s) { return QuilPanes::QuilClipCellBase::DurationText(s); }

void QuilCameraSettingsCellViewLx::updateInfo() { QuilPanes::ShowClipFrameRange(clip_, inPoint_, outPoint_, duration_); }

// ---- the pane ----

QuilSettingsSplitViewControllerLx::QuilSettingsSplitViewControllerLx(std::shared_ptr<QuilMediaPool> pool, QObject* parent)
    : QuilSettingsPaneBase(std::move(pool), parent) {}

void QuilSettingsSplitViewControllerLx::viewDidLoad() {
    // Until the cell exists, quilProfiles() returns an empty list and setCurrentClip() does
    // nothing.
    cell_ = new QuilCameraSettingsCellViewLx(view1());
    auto* layout = new QVBoxLayout(view1());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(cell_);
    layout->addStretch(1);
    finishLoad();
}

std::vector<Quil40ProfileRef> QuilSettingsSplitViewControllerLx::quilProfiles() const {
    const auto analysis = BridgeAnalysisOf(cell_ ? cell_->objectValue() : nullptr);
    return analysis ? analysis->quilProfilesController().arrangedObjects() : std::vector<Quil40ProfileRef>{};
}

void QuilSettingsSplitViewControllerLx::setCurrentClip() {
    // The pane does not keep the pool alive; once the pool is gone the cell is given no clip.
    auto pool = pool_.lock();
    if (cell_) cell_->setObjectValue(pool ? pool->selectedClip() : nullptr);
}

}  // namespace QuilShell
