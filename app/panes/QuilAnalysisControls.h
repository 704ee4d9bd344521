// Controls over a clip's analysis settings that both settings panes show: the camera optics
// pop-up over the analysis' optics menu, the preset pop-up over its preset list, and the
// remove-lens-distortion switch. Each follows the clip it is given (none: empty and disabled)
// through observations that it removes when it is given another clip or goes. A change goes
// to the analysis, which decides whether it needs a new analysis, a rebuilt data stream or a
// patched one. Main thread only.
#pragma once

#include <memory>

#include <QCheckBox>
#include <QComboBox>

#include "model/QuilClip.h"
#include "shell/KeyObserver.h"

class QMenu;

namespace QuilPlatform {
class Menu;
}

namespace QuilShell {

// A pop-up over a menu model, drawn as a combo box whose one entry is its title: the model's
// first item stands for the title and is not listed; groups become submenus. Choosing an item
// shows its title and performs the item's action. The whole title is the tool tip.
class QuilMenuPopUpButton : public QComboBox {
    Q_OBJECT
public:
    explicit QuilMenuPopUpButton(QWidget* parent = nullptr);
    // None: an empty menu.
    void setMenuModel(std::shared_ptr<QuilPlatform::Menu> menu);
    const std::shared_ptr<QuilPlatform::Menu>& menuModel() const { return model_; }
    void setTitle(const QString& title);
    QString title() const { return currentText(); }
    // Chooses the first listed item with the title (submenus included) as a click would;
    // false when there is none.
    bool chooseItem(const QString& title);
    QMenu* menu() const { return menu_; }

    void showPopup() override;
    void hidePopup() override;

private:
    void fill(QMenu* into, const QuilPlatform::Menu& model, bool skipTitleItem);
    std::shared_ptr<QuilPlatform::Menu> model_;
    QMenu* menu_ = nullptr;
};

// The clip's camera optics: the analysis' optics menu, titled with the clip's "cameraOptics".
class QuilOpticsPopUp : public QuilMenuPopUpButton {
    Q_OBJECT
public:
    explicit QuilOpticsPopUp(QWidget* parent = nullptr);
    void setClip(const QuilModel::QuilClipRef& clip);
    size_t observationCount() const { return observer_.count(); }

private:
    QuilModel::QuilClipRef clip_;
    KeyObserver observer_;
};

// The analysis' presets by name, the chosen one ("cameraProfile") selected; choosing one
// applies it to the analysis.
class QuilPresetPopUp : public QComboBox {
    Q_OBJECT
public:
    explicit QuilPresetPopUp(QWidget* parent = nullptr);
    void setClip(const QuilModel::QuilClipRef& clip);

private:
    void reload();
    QuilModel::QuilClipRef clip_;
    KeyObserver observer_;
};

// The analysis' "removeCameraDistortion", enabled and shown ticked only while the chosen optics
// have a distortion to remove ("canRemoveCameraDistortion").
class QuilDistortionSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit QuilDistortionSwitch(QWidget* parent = nullptr);
    void setClip(const QuilModel::QuilClipRef& clip);

private:
    QuilModel::QuilClipRef clip_;
    KeyObserver observer_;
};

}  // namespace QuilShell
