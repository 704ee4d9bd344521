// The update check and the package download. The check asks the update server for its
// version text on a worker and, on the main queue, marks `updateAvailable` and hands a newer
// offer to the offer handler (which opens the update window). The download writes the package
// into a temporary file created exclusively (a fresh random name) in the Downloads folder on a
// worker and renames it over the package's name only after a 200 answer with a complete body
// of at most kMaxPackageBytes, received within the download's time limits; a cancelled or
// failed download removes its temporary file and leaves any earlier package in place. The
// package is never opened.
//
// Properties (observable, main queue): "updateAvailable", "downloadingUpdate",
// "updateFilePath".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Observable.h"
#include "update/QuilHttpsTransfer.h"
#include "update/QuilUpdateVersion.h"

namespace QuilUpdate {

inline constexpr const char* kVersionTextPath = "/support/quillane-10-maclx-version.txt";
inline constexpr const char* kPackagePath = "/support/quillane/quillane-10-maclx.pkg";
// The version text is a few records; anything longer ends the check.
inline constexpr size_t kMaxVersionTextBytes = 64 * 1024;
// The largest package the download takes (512 MiB): a longer answer, announced or sent, fails.
inline constexpr int64_t kMaxPackageBytes = int64_t(512) * 1024 * 1024;
// The longest a whole package download may take.
inline constexpr std::chrono::milliseconds kPackageTotalTimeout = std::chrono::minutes(30);

// Bounds of a package download; the defaults are the shipped ones, a test may lower them.
struct DownloadLimits {
    int64_t maxBytes = kMaxPackageBytes;  // above kMaxPackageBytes or 0: kMaxPackageBytes
    std::chrono::milliseconds totalTimeout = kPackageTotalTimeout;  // 0 or above: the default
};

enum class CheckOutcome { NoServer, Busy, Failed, NotOffered, NotNewer, Offered };
const char* CheckOutcomeName(CheckOutcome outcome);

// How a finished download ended, as told to its delegate on the main queue.
struct DownloadResult {
    TransferResult transfer;
    bool movedIntoPlace = false;
    bool cancelled() const { return transfer.status == TransferStatus::Cancelled; }
};

// A download's listener; called on the main queue.
class IQuilDownloadDelegate {
public:
    virtual ~IQuilDownloadDelegate() = default;
    // `expected` is -1 when the server announced no length.
    virtual void downloadDidWriteData(int64_t /*written*/, int64_t /*expected*/) {}
    // Before `downloadingUpdate` turns NO.
    virtual void downloadDidComplete(const DownloadResult& /*result*/) {}
};

// One running download; cancel() may be called from any thread.
class QuilDownloadTask {
public:
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    const std::atomic<bool>* cancelFlag() const { return &cancelled_; }

private:
    std::atomic<bool> cancelled_{false};
};

class QuilUpdateModel : public QuilPlatform::Observable, public std::enable_shared_from_this<QuilUpdateModel> {
public:
    // Offered version label and the package's address.
    using OfferHandler = std::function<void(const std::string& versionLabel, const std::string& packageUrl)>;

    // `baseUrl` is the update server's https address (empty: no check). `downloadsFolder`
    // overrides the user's Downloads folder (empty: QStandardPaths').
    static std::shared_ptr<QuilUpdateModel> create(std::string baseUrl, TransferSettings settings = {},
                                                   QuilVersion ownVersion = OwnVersion());
    ~QuilUpdateModel() override;

    const std::string& baseUrl() const { return baseUrl_; }
    std::string versionTextUrl() const { return baseUrl_ + kVersionTextPath; }
    std::string packageUrl() const { return baseUrl_ + kPackagePath; }
    const TransferSettings& settings() const { return settings_; }
    // Settings of package downloads: the check's connect time-out, the download's total
    // time-out (DownloadLimits) and a stall time-out (the settings' own, else the check's
    // whole-transfer time-out).
    TransferSettings downloadSettings() const;
    // The size cap and total time-out of package downloads, never above the defaults.
    void setDownloadLimits(DownloadLimits limits) { limits_ = limits; }
    DownloadLimits downloadLimits() const;

    void setOfferHandler(OfferHandler handler) { offerHandler_ = std::move(handler); }

    // Starts a check on a worker and returns at once (main queue). `done` runs on the main
    // queue after the offer handler, when the check has ended. A check already running makes
    // this one end at once with Busy.
    void checkForUpdates(std::function<void(CheckOutcome)> done = {});
    bool checking() const { return checking_; }

    // Starts downloading the package at `url` into the Downloads folder (main queue); false
    // when it cannot start: not https, no file name, no Downloads folder, a folder (or
    // anything but a file) of the package's name there, or a download already running.
    bool downloadUpdate(const std::string& url, std::weak_ptr<IQuilDownloadDelegate> delegate);
    std::shared_ptr<QuilDownloadTask> downloadTask() const { return downloadTask_; }
    // Empty: the user's Downloads folder.
    void setDownloadsFolder(std::string folder) { downloadsFolder_ = std::move(folder); }
    std::string downloadsFolder() const;

    bool updateAvailable() const { return updateAvailable_; }
    void setUpdateAvailable(bool on) { setValue("updateAvailable", updateAvailable_, on); }
    bool downloadingUpdate() const { return downloadingUpdate_; }
    void setDownloadingUpdate(bool on) { setValue("downloadingUpdate", downloadingUpdate_, on); }
    const std::string& updateFilePath() const { return updateFilePath_; }

    QVariant valueForKey(const std::string& key) const override;

private:
    QuilUpdateModel(std::string baseUrl, TransferSettings settings, QuilVersion own);
    void finishDownload(const std::shared_ptr<QuilDownloadTask>& task, const DownloadResult& result,
                        const std::weak_ptr<IQuilDownloadDelegate>& delegate);

    std::string baseUrl_;
    TransferSettings settings_;
    QuilVersion own_;
    OfferHandler offerHandler_;
    std::string downloadsFolder_;
    DownloadLimits limits_;
    bool checking_ = false;
    bool updateAvailable_ = false;
    bool downloadingUpdate_ = false;
    std::string updateFilePath_;
    std::shared_ptr<QuilDownloadTask> downloadTask_;
};

}  // namespace QuilUpdate
