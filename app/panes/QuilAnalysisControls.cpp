/*
 * Shows a clip's analysis settings in small widgets and passes the user's choices on to the
 * analysis. What a widget displays is read back from the model through observations. Giving a
 * widget another clip drops the old observations, stores the clip, then refreshes and observes
 * again; the callbacks reach the model through the stored clip, so that order has to stay. Without
 * an analysis the widgets are disabled.
 */
#include "QuilAnalysisControls.h"

#include <QMenu>
#include <QSignalBlocker>

#include "QuilSettingsSplitViewLx.h"
#include "bridge/QuilAnalysis.h"
#include "platform/MenuModel.h"

namespace QuilShell {

using namespace QuilModel;
using QuilPlatform::Menu;
using QuilPlatform::MenuItem;

// ---- the pull-down button ----

QuilMenuPopUpButton::QuilMenuPopUpButton(QWidget* parent) : QComboBox(parent), menu_(new QMenu(this)) {
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(8);
    // The entry that setTitle rewrites at index 0; without it the title would have nowhere to go.
    addItem(QString());
}

void QuilMenuPopUpButton::setMenuModel(std::shared_ptr<Menu> menu) {
    model_ = std::move(menu);
    menu_->clear();
    if (model_) fill(menu_, *model_, true);
}

// Recurses into groups and skips the title item at the top level only: a model of title, A and a
// group of B and C lists A and a submenu with both B and C.
void QuilMenuPopUpButton::fill(QMenu* into, const Menu& model, bool skipTitleItem) {
    for (size_t i = skipTitleItem ? 1 : 0; i < model.items().size(); ++i) {
        const std::shared_ptr<MenuItem> item = model.items()[i];
        const QString title = QString::fromStdString(item->title());
        if (item->hasSubmenu()) {
            fill(into->addMenu(title), *item->submenu(), false);
            continue;
        }
        QAction* action = into->addAction(title);
        // The handler shares ownership of the item, so the item outlives a released model. The
        // title is set first, so a title that the action brings about through an observation is
        // the one that stays.
        connect(action, &QAction::triggered, this, [this, item, title] {
            setTitle(title);
            item->performAction();
        });
    }
}

namespace {
QAction* FindAction(const QMenu* menu, const QString& title) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = FindAction(a->menu(), title)) return found;
        } else if (a->text() == title) {
            return a;
        }
    }
    return nullptr;
}
}  // namespace

bool QuilMenuPopUpButton::chooseItem(const QString& title) {
    QAction* action = FindAction(menu_, title);
    if (!action) return false;
    action->trigger();
    return true;
}

void QuilMenuPopUpButton::setTitle(const QString& title) {
    setItemText(0, title);
    setToolTip(title);
}

void QuilMenuPopUpButton::showPopup() {
    if (menu_->isEmpty()) return;
    menu_->setMinimumWidth(width());
    menu_->popup(mapToGlobal(QPoint(0, height())));
}

void QuilMenuPopUpButton::hidePopup() { menu_->hide(); }

// ---- optics ----

QuilOpticsPopUp::QuilOpticsPopUp(QWidget* parent) : QuilMenuPopUpButton(parent) {
    setObjectName("cameraOpticsPopUpButton");
    setEnabled(false);
}

void QuilOpticsPopUp::setClip(const QuilClipRef& clip) {
    if (clip == clip_) return;
    // Removed before clip_ changes, because the callback below dereferences clip_, which may
    // become null here.
    observer_.removeAll();
    clip_ = clip;
    const auto analysis = BridgeAnalysisOf(clip_);
    setMenuModel(analysis ? analysis->cameraOpticsMenu() : nullptr);
    setEnabled(analysis != nullptr);
    if (!clip_) {
        setTitle({});
        return;
    }
    observer_.observe(clip_, "cameraOptics", [this](const auto&) { setTitle(QString::fromStdString(clip_->cameraOptics())); },
                      true);
}

// ---- presets ----

QuilPresetPopUp::QuilPresetPopUp(QWidget* parent) : QComboBox(parent) {
    setObjectName("cameraProfile");
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(8);
    setEnabled(false);
    // activated follows a user's choice and not setCurrentIndex, so reload cannot set off another
    // change. The row index serves as the profile number because reload adds the presets in the
    // controller's order.
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (auto a = BridgeAnalysisOf(clip_); a && index >= 0) a->setCameraProfile(static_cast<uint32_t>(index));
        reload();  // a refused choice shows the preset that stays
    });
}

void QuilPresetPopUp::setClip(const QuilClipRef& clip) {
    if (clip == clip_) return;
    observer_.removeAll();
    clip_ = clip;
    const auto analysis = BridgeAnalysisOf(clip_);
    setEnabled(analysis != nullptr);
    if (analysis) {
        // Points at the controller while sharing ownership of the analysis, since the controller
        // is reached here by reference only.
        const std::shared_ptr<QuilPlatform::Observable> list(analysis, &analysis->quilProfilesController());
        observer_.observe(list, "arrangedObjects", [this](const auto&) { reload(); });
        observer_.observe(analysis, "cameraProfile", [this](const auto&) { reload(); });
    }
    reload();
}

void QuilPresetPopUp::reload() {
    const QSignalBlocker block(this);
    clear();
    const auto analysis = BridgeAnalysisOf(clip_);
    if (!analysis) return;
    for (const Quil40ProfileRef& preset : analysis->quilProfilesController().arrangedObjects())
        addItem(QString::fromStdString(preset->profileName));
    // A number beyond the list selects nothing: with 3 presets, 2 selects the last and 3 gives -1.
    // The explicit -1 also undoes the first row's selection, which filling an empty combo box
    // causes.
    const int chosen = static_cast<int>(analysis->cameraProfile());
    setCurrentIndex(chosen < count() ? chosen : -1);
}

// ---- lens distortion ----

QuilDistortionSwitch::QuilDistortionSwitch(QWidget* parent) : QCheckBox(tr("Remove lens distortion"), parent) {
    setObjectName("removeCamerDistortionButtonCell");
    setEnabled(false);
    // clicked follows a user's click and not setChecked, so refreshing the box does not write back
    // to the analysis.
    connect(this, &QCheckBox::clicked, this, [this](bool on) {
        if (auto a = BridgeAnalysisOf(clip_)) a->setRemoveCameraDistortion(on);
    });
}

void QuilDistortionSwitch::setClip(const QuilClipRef& clip) {
    if (clip == clip_) return;
    observer_.removeAll();
    clip_ = clip;
    const auto analysis = BridgeAnalysisOf(clip_);
    if (!analysis) {
        setChecked(false);
        setEnabled(false);
        return;
    }
    const auto refresh = [this](const auto&) {
        const auto a = BridgeAnalysisOf(clip_);
        // Optics without a distortion to remove leave nothing to tick; the choice made for a
        // camera shows again when one is chosen.
        const bool can = a->canRemoveCameraDistortion();
        setChecked(can && a->removeCameraDistortion());
        setEnabled(can);
    };
    observer_.observe(analysis, "removeCameraDistortion", refresh, true);
    observer_.observe(analysis, "canRemoveCameraDistortion", refresh);
}

}  // namespace QuilShell
