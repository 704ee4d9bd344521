// The application controller: the launch sequence (model, proxy folder, transport, main
// window, issue reporter, update check), the screen-mode flags the preview panes set, and the
// file choosers and alerts the model asks for. The application ends when its last window
// closes. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuilModel.h"
#include "platform/Observable.h"

namespace QuilModel {
class QuilMediaManager;
class QuilMediaPool;
class TransportObject;
}  // namespace QuilModel

namespace QuilUpdate {
class QuilUpdateModel;
}

namespace QuilShell {

class QuilModelObject;
class QuilWindowController;

class QuilAppController : public QuilPlatform::Observable {
public:
    static QuilAppController& sharedAppController();
    ~QuilAppController() override;

    // The launch sequence; each step is named in launchSteps() as it runs.
    void OnDidFinishLaunching();
    const std::vector<std::string>& launchSteps() const { return steps_; }
    // Detaches the transport from the model, the clip and the storyboard before the shared
    // objects go at exit.
    void OnWillTerminate();

    std::shared_ptr<QuilModelObject> model() const { return model_; }
    // The model's hooks that open the analysis and export panels over the main window (the
    // file chooser is left empty).
    ModelHooks panelHooks();
    std::shared_ptr<QuilModel::QuilMediaPool> mediaPool() const;
    std::shared_ptr<QuilModel::TransportObject> transport() const { return transport_; }
    QuilWindowController* windowController() const { return wc_; }

    // ---- screen mode ----
    int64_t screenMode() const { return screenMode_; }
    void setScreenMode(int64_t mode);
    void updateScreenMode(int64_t oldMode);
    bool sourceView() const { return screenMode_ == 0; }
    bool analyzedView() const { return screenMode_ == 1; }
    bool horizSplitView() const { return screenMode_ == 2; }
    bool verticalSplitView() const { return screenMode_ == 3; }
    void setSourceView(bool on) { setFlag(0, on); }
    void setAnalyzedView(bool on) { setFlag(1, on); }
    void setHorizSplitView(bool on) { setFlag(2, on); }
    void setVerticalSplitView(bool on) { setFlag(3, on); }

    // The update check: asks the update server on a worker and returns at once; a newer offer
    // opens the update window over the main window. Nothing when the build names no server.
    void checkForUpdates();
    // The "Check for Updates" action.
    void checkForUpdate() { checkForUpdates(); }
    std::shared_ptr<QuilUpdate::QuilUpdateModel> updateModel();
    // Replaces the update model (tests point it at their own server); a newer offer of the
    // new model opens the update window.
    void setUpdateModel(std::shared_ptr<QuilUpdate::QuilUpdateModel> model);
    // Issue reporting: the permitted no-op.
    void enableIssueReporting() {}

    QVariant valueForKey(const std::string& key) const override;

private:
    QuilAppController() = default;
    void setFlag(int mode, bool on);
    std::shared_ptr<QuilModelObject> model_;
    std::shared_ptr<QuilModel::TransportObject> transport_;
    QuilWindowController* wc_ = nullptr;
    std::shared_ptr<QuilUpdate::QuilUpdateModel> update_;
    int64_t screenMode_ = 0;
    std::vector<std::string> steps_;
};

}  // namespace QuilShell
