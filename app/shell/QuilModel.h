// QuilModel: the application's one model object. It ties the media pool, the storyboard and
// the transport together and publishes what the window, the toolbar, the panes and the menus
// enable themselves by: the current clip, whether anything can be analysed, exported or
// closed, and the preview mode. It carries out the File, Edit and View menu actions (found by
// tag in its menu table), validates them, and owns the per-user proxy folder of the
// rolling-shutter pass.
//
// Main queue only; no widgets. File choosers, the export panel and the analysis window are
// reached through injectable hooks, so the model runs headless.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeyObserver.h"
#include "bridge/Quil40Presets.h"
#include "model/QuilClip.h"
#include "platform/Observable.h"

class QuilAnalysis;

namespace QuilModel {
class QuilMediaManager;
class QuilMediaPool;
class QuilStoryboard;
class TransportObject;
}  // namespace QuilModel

namespace QuilShell {

using QuilModel::QuilClipRef;

// One wired menu item: the main-menu tag, the item's tag, its title and the model action.
struct MenuEntry {
    int menuTag;
    int itemTag;
    const char* title;
    const char* action;
    const char* shortcut;
};

// What the model asks of the interface; each hook may be empty (then the action does
// nothing, except `analyze`, which then starts the current clip's analysis directly).
struct ModelHooks {
    // Movie files chosen by the user (one or several); empty when cancelled.
    std::function<std::vector<std::string>(bool several)> chooseMovieFiles;
    // Opens the single-clip export for an analysed clip.
    std::function<void(const QuilClipRef&)> exportClip;
    // Opens the batch or storyboard export.
    std::function<void(bool storyboardMode)> exportAll;
    // Opens the analysis window.
    std::function<void(bool storyboardMode)> analyze;
};

class QuilModelObject : public QuilPlatform::Observable, public QuilPlatform::IObserver {
public:
    // The shared model over the shared manager, pool and storyboard.
    static const std::shared_ptr<QuilModelObject>& quilModel();
    static std::shared_ptr<QuilModelObject> create(std::shared_ptr<QuilModel::QuilMediaManager> manager,
                                                   std::shared_ptr<QuilModel::QuilStoryboard> storyboard);
    ~QuilModelObject() override;
    // Removes the model's observations of the pool and the storyboard, for a model that outlives
    // them: the shared model lives to the end of the process, the pool and the storyboard end
    // with the other long-lived objects at exit. The clips it observes stay (it holds them).
    void stopObservingPoolAndStoryboard();

    void setTransport(const std::shared_ptr<QuilModel::TransportObject>& transport);
    std::shared_ptr<QuilModel::TransportObject> transport() const { return transport_.lock(); }
    std::shared_ptr<QuilModel::QuilMediaPool> mediaPool() const;
    std::shared_ptr<QuilModel::QuilMediaManager> mediaManager() const { return manager_; }
    std::shared_ptr<QuilModel::QuilStoryboard> storyboard() const { return storyboard_; }
    void setHooks(ModelHooks hooks) { hooks_ = std::move(hooks); }

    // ---- published state ----
    bool canAnalyze() const { return canAnalyze_; }
    bool canExport() const { return canExport_; }
    // The single-clip export: canExport and an analysed current clip.
    bool canExportFile() const;
    bool canClose() const { return canClose_; }
    uint32_t previewMode() const { return previewMode_; }
    bool canSetPreviewMode() const { return canSetPreviewMode_; }
    bool canSetStoryboardMode() const { return canSetStoryboardMode_; }
    bool allowStoryboard() const { return false; }
    QuilClipRef currentClip() const { return currentClip_.lock(); }
    bool storyboardMode() const;

    // ---- derived state ----
    void updateAnalyze();
    void updateExport();
    void updateCanClose();
    void updatePreviewViewMode();
    void updateCanSetPreviewMode();
    void updateCanSetStoryboardMode();

    // ---- preview modes ----
    void setViewMode(uint32_t mode);
    void videoViewUnAnalyzed() { setViewMode(0); }
    void videoViewAnalyzed() { setViewMode(1); }
    void videoViewAnalyzedHoriz() { setViewMode(2); }
    void videoViewAnalyzedVert() { setViewMode(3); }
    void mediaModeOn();
    void storyboardModeOn();

    // ---- actions ----
    // One movie through the media manager (which replaces the clips not on the storyboard).
    void import();
    // Several movies through the media manager's one-at-a-time sequence, keeping the clips.
    void importFile();
    void exportFile();
    void exportAll();
    void closeFile();
    void analyze();
    void deleteCurrentClip();
    void deleteAllClips();
    void duplicateCurrentClip();

    // ---- presets ----
    // The presets offered for the current clip: its analysis' arranged preset list; without a
    // current clip the list read last, while its analysis lives; else empty.
    std::vector<Quil40ProfileRef> quilProfiles() const;
    // Announces "quilProfiles" (an analysis added a preset to its list).
    void quilProfilesChange();

    // ---- menus ----
    static const std::vector<MenuEntry>& menuTable();
    bool validateMenuAction(const std::string& action) const;
    // Runs the action when it validates; false otherwise.
    bool performMenuAction(const std::string& action);

    // ---- proxy folder ----
    // $XDG_CACHE_HOME (else ~/.cache) / application name / "proxy", made 0700; refused (empty
    // folder) when it or the application folder is a link or belongs to another user.
    void initializeProxyFiles();
    // Removes the folder's plain entries and links (never what a link points to); subfolders
    // stay.
    void cleanupProxyFiles();
    const std::string& tempCMOSProxyFileFolder() const { return proxyFolder_; }
    static std::string ProxyFolderPath();

    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void* context) override;
    QVariant valueForKey(const std::string& key) const override;

private:
    QuilModelObject() = default;
    void onSelectedClipChanged();
    void onStoryboardModeChanged();
    void observeClip(const QuilClipRef& clip);
    void unobserveClip();
    // What depends on every pool clip (canAnalyze, canExport, canClose) follows each import,
    // clone and removal, and each clip's analysed state.
    void observePoolClips();
    void updatePoolFlags();
    void setFlag(const char* key, bool& field, bool value);

    std::shared_ptr<QuilModel::QuilMediaManager> manager_;
    std::weak_ptr<QuilModel::QuilMediaPool> pool_;
    std::shared_ptr<QuilModel::QuilStoryboard> storyboard_;
    std::weak_ptr<QuilModel::TransportObject> transport_;
    std::shared_ptr<QuilModel::TransportObject> observedTransport_;
    std::weak_ptr<QuilModel::QuilClip> currentClip_;
    QuilClipRef observedClip_;
    KeyObserver poolClips_;  // "analyzed" of every pool clip
    bool observingPool_ = false;
    bool observingStoryboard_ = false;
    ModelHooks hooks_;
    bool canAnalyze_ = false;
    bool canExport_ = false;
    bool canClose_ = false;
    uint32_t previewMode_ = 0;
    bool canSetPreviewMode_ = false;
    bool canSetStoryboardMode_ = false;
    std::string proxyFolder_;
    // The analysis whose list quilProfiles read last.
    mutable std::weak_ptr<QuilAnalysis> profilesOwner_;
};

}  // namespace QuilShell
