/*
 * Turns import requests into a chain of single-file imports driven by the pool's notifications.
 * addMedia queues a request, startWaiting takes the next one, observes the pool and starts its
 * first file, and the pool's completion notice leads to onMediaAddCompleted, which starts the next
 * file or ends the import and looks for another request. A non-empty files_ marks a running
 * import, and ending_ covers the alert after it. There is no lock, so all of this depends on
 * staying on one queue.
 */
#include "QuilMediaManager.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/Dispatch.h"

using namespace QuilPlatform;

namespace QuilModel {

namespace {

// Returns at once, as there is nothing to dismiss. The informative text already ends each of its
// lines, so no newline follows it.
class StandardErrorPresenter : public IQuilAlertPresenter {
public:
    void presentAlert(const QuilAlert& alert) override {
        std::fprintf(stderr, "%s: %s\n%s", alert.title.c_str(), alert.message.c_str(), alert.informativeText.c_str());
    }
};

}  // namespace

// Identifies this class's registrations by address, not by text.
const char* const QuilMediaManager::kMediaPoolBindingContext = "MediaPoolBindingContext";

const std::shared_ptr<QuilMediaManager>& QuilMediaManager::mediaManager() {
    static const std::shared_ptr<QuilMediaManager> shared = create(QuilMediaPool::mediaPool());
    return shared;
}

std::shared_ptr<QuilMediaManager> QuilMediaManager::create(std::weak_ptr<QuilMediaPool> pool) {
    return std::shared_ptr<QuilMediaManager>(new QuilMediaManager(std::move(pool)));
}

// The pool holds a raw pointer to the manager while an import runs, so the registrations must go
// before the manager does.
QuilMediaManager::~QuilMediaManager() { stopObserving(); }

void QuilMediaManager::setAlertPresenter(std::shared_ptr<IQuilAlertPresenter> presenter) { presenter_ = std::move(presenter); }

bool QuilMediaManager::addMedia(const std::vector<std::string>& paths, bool replaceClips) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        // Keeps the first of equal paths and their order: a, b, a becomes a, b. Paths are compared
        // as text, so two spellings of one file count as two.
        if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
    if (files.empty() || !pool_.lock()) return true;
    waiting_.push_back({std::move(files), replaceClips});
    startWaiting();
    return true;
}

void QuilMediaManager::startWaiting() {
    // files_ is already empty while the alert is shown, so ending_ is needed as well to hold back
    // a request made from within the presenter.
    if (!files_.empty() || ending_ || waiting_.empty()) return;
    std::shared_ptr<QuilMediaPool> pool = pool_.lock();
    if (!pool) {
        // With the pool gone no request can ever start, and one left here would keep importing()
        // true for good.
        waiting_.clear();
        return;
    }
    Request request = std::move(waiting_.front());
    waiting_.pop_front();
    // pool_ is weak, so this strong reference keeps the pool alive until the import ends.
    observedPool_ = pool;
    pool->addObserver(this, "addFilesCompleted", ObserveNew, kMediaPoolBindingContext);
    pool->addObserver(this, "importingInProgress", ObserveNew, kMediaPoolBindingContext);
    files_ = std::move(request.files);
    failed_.clear();
    // The clips an import replaces go when its first file has loaded: a failed import leaves
    // the pool, its selection and the preview as they were.
    replacing_.clear();
    // The list is fixed before the first file is added, so clips this import adds are not in it.
    if (request.replaceClips) {
        for (const QuilClipRef& clip : pool->clips())
            if (!clip->storyboard() && !clip->exporting()) replacing_.push_back(clip);
    }
    startFile(0);
}

void QuilMediaManager::startFile(size_t index) {
    current_ = index;
    // The count includes the file being started: index 1 of 3 files gives 2 left.
    setImporting(files_[index], files_.size() - index);
    observedPool_->addFile(files_[index], replacing_);
}

void QuilMediaManager::setImporting(const std::string& file, uint64_t left) {
    willChangeValueForKey("importingFile");
    importingFile_ = file;
    didChangeValueForKey("importingFile");
    willChangeValueForKey("importingFiles");
    importingFiles_ = left;
    didChangeValueForKey("importingFiles");
}

void QuilMediaManager::stopObserving() {
    // Makes a second call harmless: moving the pointer away below leaves it null, so the
    // destructor does nothing after a finished import.
    if (!observedPool_) return;
    observedPool_->removeObserver(this, "addFilesCompleted", kMediaPoolBindingContext);
    observedPool_->removeObserver(this, "importingInProgress", kMediaPoolBindingContext);
    // Let go of the pool on the main queue: this may run inside one of its notifications.
    DispatchQueue::main().async([pool = std::move(observedPool_)] {});
}

void QuilMediaManager::observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void* context) {
    if (context != kMediaPoolBindingContext) return;
    if (key == "addFilesCompleted" && observedPool_ && observedPool_->addFilesCompleted()) onMediaAddCompleted();
}

void QuilMediaManager::onMediaAddCompleted() {
    const std::vector<std::string>& failures = observedPool_->failedToLoadMedia();
    const std::vector<std::string>& causes = observedPool_->failureCauses();
    // The pool clears both lists at its next addFile, so they are copied before another file
    // starts.
    for (size_t i = 0; i < failures.size(); ++i)
        failed_.push_back({failures[i], i < causes.size() ? causes[i] : std::string("cannot be read")});
    // The pool was given one file, so no failures means it loaded. If a fails while b and c load,
    // the old clips go after b, and the emptied list leaves c nothing to remove.
    if (failures.empty() && !replacing_.empty()) {
        observedPool_->removeClips(replacing_);
        replacing_.clear();
    }
    if (current_ + 1 < files_.size()) {
        startFile(current_ + 1);
        return;
    }
    files_.clear();
    current_ = 0;
    replacing_.clear();
    stopObserving();
    setImporting(std::string(), 0);
    if (!failed_.empty()) {
        QuilAlert alert;
        alert.title = "Import Media Completion";
        alert.message = "The following files failed to load:";
        // Only the file name is shown, not its folder, for example "a.mov: protected".
        for (const auto& [path, cause] : failed_)
            alert.informativeText += std::filesystem::path(path).filename().string() + ": " + cause + "\n";
        alert.buttons = {"Ok"};
        failed_.clear();
        // An import asked for while the alert is shown waits for it: the alerts come in order.
        ending_ = true;
        presentAlert(alert);
        ending_ = false;
    }
    startWaiting();
}

void QuilMediaManager::presentAlert(const QuilAlert& alert) {
    // Has no state, so one instance serves all managers.
    static StandardErrorPresenter fallback;
    if (presenter_) {
        presenter_->presentAlert(alert);
    } else {
        fallback.presentAlert(alert);
    }
}

QVariant QuilMediaManager::valueForKey(const std::string& key) const {
    if (key == "importingFile") return QString::fromStdString(importingFile_);
    if (key == "importingFiles") return qulonglong(importingFiles_);
    return {};
}

}  // namespace QuilModel
