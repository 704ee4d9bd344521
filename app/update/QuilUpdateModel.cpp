/*
 * Runs the version check and the package download on a worker queue and posts their results to the
 * main queue, where the model's own members are used. Each worker block gets copies of the values
 * it needs and a weak pointer to the model, so it neither keeps the model alive nor reads its
 * members off the main queue. A check goes from the server's text through the record parser to the
 * offer handler. A download goes from a temporary file to a rename, then through finishDownload(),
 * which tells the delegate before it clears the downloading flag.
 */
#include "QuilUpdateModel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include "platform/Dispatch.h"

namespace QuilUpdate {

using QuilPlatform::DispatchQueue;

namespace {

DispatchQueue WorkerQueue() { return DispatchQueue::global(QuilPlatform::QueuePriority::Default); }

void Log(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The last path component of an https address; empty when it has none.
std::string PackageFileName(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme().compare("https", Qt::CaseInsensitive) != 0) return {};
    const QString name = u.fileName(QUrl::FullyDecoded);
    // The name is appended to the downloads folder, so "." and ".." must not get through: they
    // would name the folder itself or its parent.
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/')) return {};
    return name.toStdString();
}

}  // namespace

const char* CheckOutcomeName(CheckOutcome outcome) {
    switch (outcome) {
        case CheckOutcome::NoServer: return "no server";
        case CheckOutcome::Busy: return "busy";
        case CheckOutcome::Failed: return "failed";
        case CheckOutcome::NotOffered: return "not offered";
        case CheckOutcome::NotNewer: return "not newer";
        case CheckOutcome::Offered: return "offered";
    }
    return "?";
}

// The constructor is private, which rules out make_shared, and the object must be owned by a
// shared_ptr because the asynchronous calls rely on weak_from_this().
std::shared_ptr<QuilUpdateModel> QuilUpdateModel::create(std::string baseUrl, TransferSettings settings, QuilVersion own) {
    return std::shared_ptr<QuilUpdateModel>(new QuilUpdateModel(std::move(baseUrl), std::move(settings), own));
}

// Trailing slashes go because the version and package paths start with one; a base ending in "//"
// loses both.
QuilUpdateModel::QuilUpdateModel(std::string baseUrl, TransferSettings settings, QuilVersion own)
    : baseUrl_(std::move(baseUrl)), settings_(std::move(settings)), own_(own) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

QuilUpdateModel::~QuilUpdateModel() {
    // A running download ends on its own; nobody is left to take its file.
    if (downloadTask_) downloadTask_->cancel();
}

// Clamps on reading, so limits_ may hold anything: a maxBytes of 0 or 600 MiB gives 512 MiB, while
// 100 MiB stays as it is.
DownloadLimits QuilUpdateModel::downloadLimits() const {
    DownloadLimits l = limits_;
    if (l.maxBytes <= 0 || l.maxBytes > kMaxPackageBytes) l.maxBytes = kMaxPackageBytes;
    if (l.totalTimeout.count() <= 0 || l.totalTimeout > kPackageTotalTimeout) l.totalTimeout = kPackageTotalTimeout;
    return l;
}

TransferSettings QuilUpdateModel::downloadSettings() const {
    TransferSettings s = settings_;
    s.totalTimeout = downloadLimits().totalTimeout;
    // A large package may outlast the check's total time-out, so that value limits silence
    // instead: with the default 30000 ms, a download may run on but ends after 30 seconds without
    // a byte.
    if (s.stallTimeout.count() == 0) s.stallTimeout = std::max(settings_.totalTimeout, std::chrono::milliseconds(1000));
    return s;
}

std::string QuilUpdateModel::downloadsFolder() const {
    if (!downloadsFolder_.empty()) return downloadsFolder_;
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
}

// Call on the main queue, since checking_ has no lock. A check that finds no offer leaves
// updateAvailable as it was.
void QuilUpdateModel::checkForUpdates(std::function<void(CheckOutcome)> done) {
    // Early ends are posted as well, so `done` never runs before checkForUpdates() has returned.
    auto finish = [done](CheckOutcome outcome) {
        if (done) DispatchQueue::main().async([done, outcome] { done(outcome); });
    };
    if (baseUrl_.empty()) return finish(CheckOutcome::NoServer);
    if (checking_) return finish(CheckOutcome::Busy);
    checking_ = true;
    std::weak_ptr<QuilUpdateModel> weak = weak_from_this();
    WorkerQueue().async([weak, url = versionTextUrl(), settings = settings_, own = own_, done] {
        std::string body;
        const TransferResult transfer = FetchText(url, settings, kMaxVersionTextBytes, body);
        CheckOutcome outcome = CheckOutcome::Failed;
        std::optional<QuilVersion> offer;
        if (transfer.ok()) {
            const auto records = ParseUpdateRecords(body);
            offer = NewerOffer(records, own);
            // NewerOffer() gives nothing both for foreign or incomplete records and for a version
            // that is not newer. The same key, format and name tests are repeated here to tell the
            // two apart.
            if (offer)
                outcome = CheckOutcome::Offered;
            else if (records.count("VER") && records.count("APP") && records.count("FORMAT") && records.at("FORMAT") == "1.0" &&
                     records.at("APP").find("QuillaneLx") != std::string::npos)
                outcome = CheckOutcome::NotNewer;
            else
                outcome = CheckOutcome::NotOffered;
        } else {
            Log("update check: " + url + ": " + TransferStatusName(transfer.status) + " (HTTP " + std::to_string(transfer.httpCode) +
                (transfer.error.empty() ? "" : ", " + transfer.error) + ")");
        }
        // If the model is gone by now, the offer is dropped but `done` is still called.
        DispatchQueue::main().async([weak, outcome, offer, done] {
            if (auto self = weak.lock()) {
                // Cleared before the handlers run, so either of them may start another check
                // without getting Busy.
                self->checking_ = false;
                if (offer) {
                    self->setUpdateAvailable(true);
                    if (self->offerHandler_) self->offerHandler_(offer->label(), self->packageUrl());
                }
            }
            if (done) done(outcome);
        });
    });
}

// Everything that can refuse the download comes before the first property change, so a false
// return leaves the observable state untouched.
bool QuilUpdateModel::downloadUpdate(const std::string& url, std::weak_ptr<IQuilDownloadDelegate> delegate) {
    if (downloadingUpdate_) return false;
    const std::string name = PackageFileName(url);
    if (name.empty()) return false;
    const std::string folder = downloadsFolder();
    if (folder.empty() || !QDir().mkpath(QString::fromStdString(folder))) return false;
    const std::string target = folder + "/" + name;
    struct stat st {};
    // lstat() does not follow links, so a symbolic link under the package's name is refused too,
    // even one that points to a regular file.
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Log("downloadUpdate: " + target + " exists and is not a file");
        return false;
    }
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. The leading dot keeps it hidden, and mkostemp() overwrites the six X's in place, so
    // `temp` then holds the real name.
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        Log("downloadUpdate: cannot create a temporary file in " + folder + ": " + std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0644);
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    // The path and the task are set before the downloading flag, so an observer of that flag
    // already finds both.
    setValue("updateFilePath", updateFilePath_, target);
    auto task = std::make_shared<QuilDownloadTask>();
    downloadTask_ = task;
    setDownloadingUpdate(true);
    std::weak_ptr<QuilUpdateModel> weak = weak_from_this();
    // Without a delegate the progress goes to the log only.
    const bool logProgress = delegate.expired();
    // The block shares ownership of the task, so the cancel flag that the transfer polls outlives
    // the model. It also owns `file` from here on and must close it.
    WorkerQueue().async([weak, task, delegate, logProgress, url, file, temp, target, settings = downloadSettings(),
                         maxBytes = downloadLimits().maxBytes] {
        // Starting one second in the past lets the first report through at once when the length is
        // unknown.
        auto lastPost = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        int lastPercent = -1;
        auto progress = [&](int64_t written, int64_t expected) {
            const int percent = expected > 0 ? int(written * 100 / expected) : -1;
            const auto now = std::chrono::steady_clock::now();
            // With a known length a report goes out when the whole percent changes: 3 of 8 MiB is
            // 37, and further bytes are silent until 38. Without a length, reports are at least
            // 100 ms apart. This keeps the main queue from filling up with one block per chunk.
            if (expected > 0 ? percent == lastPercent : now - lastPost < std::chrono::milliseconds(100)) return;
            lastPercent = percent;
            lastPost = now;
            if (logProgress)
                Log("downloadTask: " + url + " didWriteData: totalBytesWritten: " + std::to_string(written) +
                    " totalBytesExpectedToWrite: " + std::to_string(expected));
            DispatchQueue::main().async([delegate, written, expected] {
                if (auto d = delegate.lock()) d->downloadDidWriteData(written, expected);
            });
        };
        DownloadResult result;
        result.transfer = DownloadToFile(url, settings, maxBytes, file, progress, task->cancelFlag());
        // fclose() writes out what is still buffered, so a full disk may show up only here. It has
        // to come before the rename, or an incomplete file could replace an earlier package.
        if (std::fclose(file) != 0 && result.transfer.ok()) result.transfer.status = TransferStatus::WriteFailed;
        // Catches a cancel that came after the last progress callback, when the transfer itself
        // had already succeeded.
        if (result.transfer.ok() && task->isCancelled()) result.transfer.status = TransferStatus::Cancelled;
        if (result.transfer.redirects > 0) Log("task: " + url + " willPerformHTTPRedirection");
        if (result.transfer.ok()) {
            Log("downloadTask: " + url + " didFinishDownloadingToURL: " + temp);
            // rename() replaces an earlier package in one step, so the target name never shows a
            // partly written file.
            if (::rename(temp.c_str(), target.c_str()) == 0) {
                result.movedIntoPlace = true;
            } else {
                result.transfer.status = TransferStatus::WriteFailed;
                result.transfer.error = std::string("rename: ") + std::strerror(errno);
            }
        }
        if (!result.movedIntoPlace) ::unlink(temp.c_str());
        Log("task: " + url + " didCompleteWithError: " +
            (result.transfer.ok() ? std::string("(null)")
                                  : std::string(TransferStatusName(result.transfer.status)) + " (HTTP " +
                                        std::to_string(result.transfer.httpCode) +
                                        (result.transfer.error.empty() ? "" : ", " + result.transfer.error) + ")"));
        DispatchQueue::main().async([weak, task, result, delegate] {
            if (auto self = weak.lock()) self->finishDownload(task, result, delegate);
        });
    });
    return true;
}

// Runs on the main queue. The delegate hears first because an observer of downloadingUpdate may
// need the outcome by the time the flag changes.
void QuilUpdateModel::finishDownload(const std::shared_ptr<QuilDownloadTask>& task, const DownloadResult& result,
                                     const std::weak_ptr<IQuilDownloadDelegate>& delegate) {
    if (auto d = delegate.lock()) d->downloadDidComplete(result);
    if (result.movedIntoPlace) setUpdateAvailable(false);
    // A task that has been replaced must not end the state of its successor.
    if (downloadTask_ == task) setDownloadingUpdate(false);
}

// The keys must match the names passed to setValue(); other keys go to the base class.
QVariant QuilUpdateModel::valueForKey(const std::string& key) const {
    if (key == "updateAvailable") return updateAvailable_;
    if (key == "downloadingUpdate") return downloadingUpdate_;
    if (key == "updateFilePath") return QString::fromStdString(updateFilePath_);
    return Observable::valueForKey(key);
}

}  // namespace QuilUpdate
