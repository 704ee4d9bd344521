// QuilMediaManager: the import front. It hands a list of movie files to the media pool one at
// a time, each after the previous one has ended, and lists the files that failed in one alert
// at the end. A list given while an import runs waits for it and is imported next: imports
// follow one another in the order they were asked for, none is dropped. The alert goes
// through an injectable presenter (the application shows a dialog; the default writes it to
// standard error). Everything runs on the main queue.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QuilMediaPool.h"
#include "platform/Observable.h"

namespace QuilModel {

struct QuilAlert {
    int style = 1;  // informational
    std::string title;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;
};

class IQuilAlertPresenter {
public:
    virtual ~IQuilAlertPresenter() = default;
    // Shows the alert and returns when it was dismissed.
    virtual void presentAlert(const QuilAlert& alert) = 0;
};

class QuilMediaManager : public QuilPlatform::Observable, public QuilPlatform::IObserver {
public:
    // The shared manager over the shared pool.
    static const std::shared_ptr<QuilMediaManager>& mediaManager();
    static std::shared_ptr<QuilMediaManager> create(std::weak_ptr<QuilMediaPool> pool);
    ~QuilMediaManager() override;

    // Imports each file in turn (a file named twice is imported once): at once, or, while an
    // import runs or its alert is shown, after the imports asked for before. Unless
    // `replaceClips` is NO, the import replaces the pool's clips that are neither on the
    // storyboard nor being exported when it starts: they go as soon as one file has loaded (a
    // file they use then loads afresh), and stay, with the selection, when none does. The
    // alert at the end names each file that failed with its cause ("name: cause" a line). An
    // empty list ends at once and changes nothing. Always YES.
    bool addMedia(const std::vector<std::string>& paths, bool replaceClips = true);
    // An import runs or waits.
    bool importing() const { return !files_.empty() || !waiting_.empty(); }

    // Observable: the file being imported and the number of files left.
    const std::string& importingFile() const { return importingFile_; }
    uint64_t importingFiles() const { return importingFiles_; }

    // Null restores the default presenter.
    void setAlertPresenter(std::shared_ptr<IQuilAlertPresenter> presenter);
    // Shows an alert through the presenter.
    void presentAlert(const QuilAlert& alert);
    const std::shared_ptr<QuilMediaPool> mediaPool() const { return pool_.lock(); }

    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void* context) override;
    QVariant valueForKey(const std::string& key) const override;

    static const char* const kMediaPoolBindingContext;

private:
    explicit QuilMediaManager(std::weak_ptr<QuilMediaPool> pool) : pool_(std::move(pool)) {}
    struct Request {
        std::vector<std::string> files;
        bool replaceClips = true;
    };
    void onMediaAddCompleted();
    // Starts the first waiting import, unless an import runs or its alert is shown.
    void startWaiting();
    void startFile(size_t index);
    void stopObserving();
    void setImporting(const std::string& file, uint64_t left);

    std::weak_ptr<QuilMediaPool> pool_;
    std::shared_ptr<QuilMediaPool> observedPool_;
    std::shared_ptr<IQuilAlertPresenter> presenter_;
    std::deque<Request> waiting_;
    bool ending_ = false;  // the end-of-import alert is shown
    std::vector<std::string> files_;
    size_t current_ = 0;
    std::vector<QuilClipRef> replacing_;                       // to go when a file has loaded
    std::vector<std::pair<std::string, std::string>> failed_;  // path, cause
    std::string importingFile_;
    uint64_t importingFiles_ = 0;
};

}  // namespace QuilModel
