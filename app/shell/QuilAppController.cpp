/*
 * Builds the application's shared objects at launch, links them to each other and undoes the
 * transport's links at exit. The model reaches the user through hooks and an alert presenter set
 * here, which open panels and dialogs over the window current at that moment. Update offers arrive
 * through a handler on the update model. The screen mode is one integer from which four boolean
 * keys are derived, so a change of mode has to announce the flag that went off as well as the one
 * that came on.
 */
#include "QuilAppController.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "QuilMainWindow.h"
#include "QuilModel.h"
#include "export/QuilExporter.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "update/QuilUpdateModel.h"
#include "update/QuilUpdateWindow.h"
#include "panes/QuilPanelSupport.h"
#include "panes/QuilPanels.h"

namespace QuilShell {

using namespace QuilModel;

namespace {
// Indexed by screen mode, so the order must match the numbers in the header's getters and setters:
// 2 is "horizSplitView".
const char* const kFlagKeys[4] = {"sourceView", "analyzedView", "horizSplitView", "verticalSplitView"};

// exec() blocks the caller until the user closes the box. With no active window the box simply has
// no parent.
class DialogAlertPresenter : public IQuilAlertPresenter {
public:
    void presentAlert(const QuilAlert& alert) override {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowTitle(QString::fromStdString(alert.title));
        box.setText(QString::fromStdString(alert.message));
        box.setInformativeText(QString::fromStdString(alert.informativeText));
        QuilPanes::WidenToTitle(box);
        box.exec();
    }
};
}  // namespace

QuilAppController& QuilAppController::sharedAppController() {
    static QuilAppController* shared = new QuilAppController();  // lives to the end of the process
    return *shared;
}

QuilAppController::~QuilAppController() = default;

// Null until the launch has set `model_`.
std::shared_ptr<QuilMediaPool> QuilAppController::mediaPool() const {
    return model_ ? model_->mediaPool() : nullptr;
}

// The order matters: the window is built from a model and transport that are already linked. A
// name is pushed after its step's work, so the last entry tells how far the launch came.
void QuilAppController::OnDidFinishLaunching() {
    steps_.clear();
    model_ = QuilModelObject::quilModel();
    steps_.push_back("model");
    model_->initializeProxyFiles();
    steps_.push_back("proxyFolder");
    transport_ = TransportObject::sharedTransport();
    // The storyboard's export runs on the shared exporter.
    if (model_->storyboard()) model_->storyboard()->setExporter(QuilExport::QuilExporter::exporter());
    if (model_->mediaManager()) model_->mediaManager()->setAlertPresenter(std::make_shared<DialogAlertPresenter>());
    // panelHooks() leaves the file chooser empty, so it is filled in before the hooks are moved
    // into the model.
    ModelHooks hooks = panelHooks();
    hooks.chooseMovieFiles = [](bool several) {
        return QuilPanes::ChooseMovieFiles(QApplication::activeWindow(), several);
    };
    model_->setHooks(std::move(hooks));
    model_->setTransport(transport_);
    steps_.push_back("transport");
    transport_->setStoryboard(model_->storyboard());
    steps_.push_back("storyboard");
    wc_ = new QuilWindowController(model_, transport_);
    wc_->setAttribute(Qt::WA_DeleteOnClose);
    // The window deletes itself when closed. Clearing the raw pointer lets later panels and update
    // windows see null instead of a deleted parent.
    QObject::connect(wc_, &QObject::destroyed, [this] { wc_ = nullptr; });
    wc_->show();
    steps_.push_back("window");
    enableIssueReporting();
    steps_.push_back("issueReporter");
    checkForUpdates();
    steps_.push_back("updateCheck");
}

// Made on first use, so a model set earlier through setUpdateModel is kept.
std::shared_ptr<QuilUpdate::QuilUpdateModel> QuilAppController::updateModel() {
    if (!update_) setUpdateModel(QuilUpdate::QuilUpdateModel::create(QUILLANE_UPDATE_BASE_URL));
    return update_;
}

void QuilAppController::setUpdateModel(std::shared_ptr<QuilUpdate::QuilUpdateModel> model) {
    update_ = std::move(model);
    if (!update_) return;
    // The handler is stored in the update model itself; a strong reference would be a cycle that
    // keeps the model alive after it is replaced.
    std::weak_ptr<QuilUpdate::QuilUpdateModel> weak = update_;
    update_->setOfferHandler([this, weak](const std::string& version, const std::string& url) {
        // Turns null by itself when the window is destroyed, which lets the next offer open a new
        // one. While it is open, a further offer only raises it and its version is not shown.
        static QPointer<QWidget> open;  // one update window at a time
        auto model = weak.lock();
        if (!model) return;
        if (open) {
            open->raise();
            return;
        }
        auto* window = QuilUpdate::QuilUpdateWindowController::quilUpdate(model, version, url, nullptr, wc_);
        open = window;
        window->setWindowModality(Qt::ApplicationModal);
        window->adjustSize();
        // Without a main window an empty rectangle is passed.
        window->centerInFrame(wc_ ? wc_->frameGeometry() : QRect());
        window->show();
    });
}

void QuilAppController::checkForUpdates() { updateModel()->checkForUpdates(); }

// The hooks read `model_` and `wc_` when they are called, not now, so they can be made before the
// window exists and follow its closing.
ModelHooks QuilAppController::panelHooks() {
    ModelHooks hooks;
    hooks.exportClip = [this](const QuilClipRef&) { QuilPanes::OpenExportClipPanel(model_, wc_); };
    hooks.exportAll = [this](bool storyboardMode) {
        if (model_) QuilPanes::OpenExportAllPanel(*model_, storyboardMode, wc_);
    };
    hooks.analyze = [this](bool storyboardMode) {
        if (model_) QuilPanes::OpenAnalyzePanel(*model_, storyboardMode, wc_);
    };
    return hooks;
}

// The model lets go of the transport before the transport drops its clip and storyboard. The null
// checks cover an exit before the launch has run.
void QuilAppController::OnWillTerminate() {
    if (model_) model_->setTransport(nullptr);
    if (transport_) {
        transport_->setClip(nullptr);
        transport_->setStoryboard(nullptr);
    }
    // The controller, its model, the pool and the storyboard live to the end of the process
    // (no exit handler destroys a clip).
    if (model_) model_->stopObservingPoolAndStoryboard();
}

// Since `screenMode_` is set first, the setters find the mode already current and only announce
// their keys; none of them changes it again. A mode outside 0 to 3 is stored and leaves all four
// flags false.
void QuilAppController::setScreenMode(int64_t mode) {
    screenMode_ = mode;
    setSourceView(mode == 0);
    setAnalyzedView(mode == 1);
    setHorizSplitView(mode == 2);
    setVerticalSplitView(mode == 3);
}

// `mode` indexes the key table and must be 0 to 3. Turning on "analyzedView" in mode 0 sets mode 1
// and announces "sourceView" inside the "analyzedView" change. Passing false leaves the mode
// alone, yet the key is still announced.
void QuilAppController::setFlag(int mode, bool on) {
    willChangeValueForKey(kFlagKeys[mode]);
    if (on && screenMode_ != mode) {
        const int64_t old = screenMode_;
        screenMode_ = mode;  // setScreenMode without re-entering the setters
        updateScreenMode(old);
    }
    didChangeValueForKey(kFlagKeys[mode]);
}

// Announces the flag that the change turned off, so call it after `screenMode_` has its new value.
// The range check keeps an unknown old mode from indexing past the key table.
void QuilAppController::updateScreenMode(int64_t oldMode) {
    if (oldMode == screenMode_ || oldMode < 0 || oldMode > 3) return;
    willChangeValueForKey(kFlagKeys[oldMode]);
    didChangeValueForKey(kFlagKeys[oldMode]);
}

// The flags are computed from `screenMode_` rather than stored, so no two can be true together.
QVariant QuilAppController::valueForKey(const std::string& key) const {
    for (int m = 0; m < 4; ++m)
        if (key == kFlagKeys[m]) return screenMode_ == m;
    // Stored as qlonglong because int64_t is plain long on some platforms, which QVariant treats
    // as a different type.
    if (key == "screenMode") return QVariant::fromValue<qlonglong>(screenMode_);
    return Observable::valueForKey(key);
}

}  // namespace QuilShell
