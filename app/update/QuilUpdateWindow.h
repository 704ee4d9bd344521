// The update window: offers a newer version ("Update %@ is available!"), downloads the package
// with progress and cancel, and ends in the completion view (reveal the package, done), the
// cancelled view or the failure view (both with a retry control). Main thread only.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "platform/Observable.h"
#include "update/QuilUpdateModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace QuilUpdate {

// Shows a file to the user in the desktop's file manager; never opens or runs it.
class IQuilRevealer {
public:
    virtual ~IQuilRevealer() = default;
    virtual void reveal(const std::string& path) = 0;
};

// The file manager's ShowItems call over D-Bus; without a file manager, the folder is opened.
class QuilDesktopRevealer : public IQuilRevealer {
public:
    void reveal(const std::string& path) override;
};

// The completion view: the downloaded package and the controls to reveal it and finish.
class QuilUpdateCompletion : public QWidget {
    Q_OBJECT
public:
    QuilUpdateCompletion(std::shared_ptr<IQuilRevealer> revealer, QWidget* parent = nullptr);
    std::string fulldownloadFilePath() const { return path_; }
    void setFulldownloadFilePath(std::string path);
    void showInFinder();
    void done();
    QPushButton* revealButton() const { return revealButton_; }
    QPushButton* doneButton() const { return doneButton_; }

private:
    std::shared_ptr<IQuilRevealer> revealer_;
    std::string path_;
    QLabel* text_ = nullptr;
    QPushButton* revealButton_ = nullptr;
    QPushButton* doneButton_ = nullptr;
};

class QuilUpdateWindowController : public QDialog, public QuilPlatform::IObserver {
    Q_OBJECT
public:
    enum class State { Offering, Downloading, Completed, Cancelled, Failed };

    // A new window for the offered version and the package's address; it deletes itself when
    // closed. Without a revealer, the desktop's.
    static QuilUpdateWindowController* quilUpdate(std::shared_ptr<QuilUpdateModel> model, const std::string& version,
                                                  const std::string& url, std::shared_ptr<IQuilRevealer> revealer = nullptr,
                                                  QWidget* parent = nullptr);
    ~QuilUpdateWindowController() override;

    // Moves the window's centre onto the rectangle's centre when both new coordinates are
    // above 0.
    void centerInFrame(const QRect& frame);

    void update();
    void later();
    void retry();
    void onDownloadingUpdateChange();

    State state() const { return state_; }
    bool waitingForUpdate() const { return waitingForUpdate_; }
    const QString& updateAlertText() const { return updateAlertText_; }
    QPushButton* updateButton() const { return updateButton_; }
    QPushButton* laterButton() const { return laterButton_; }
    QProgressBar* downloadProgress() const { return downloadProgress_; }
    QWidget* downloadView() const { return downloadView_; }
    QuilUpdateCompletion* completionViewController() const { return completion_; }
    QWidget* cancelView() const { return cancelView_; }
    QWidget* failureView() const { return failureView_; }
    QWidget* contentView() const;

    void observeValueForKey(const std::string& key, QuilPlatform::Observable* object, const QuilPlatform::ObservedChange& change,
                            const void* context) override;
    void downloadDidWriteData(int64_t written, int64_t expected);
    void downloadDidComplete(const DownloadResult& result);

private:
    QuilUpdateWindowController(std::shared_ptr<QuilUpdateModel> model, const std::string& version, const std::string& url,
                               std::shared_ptr<IQuilRevealer> revealer, QWidget* parent);
    void windowDidLoad();
    QWidget* makeRetryView(const QString& text, const char* name);
    void setContentView(QWidget* view);
    void stopObserving();

    std::shared_ptr<QuilUpdateModel> model_;
    std::string version_;
    std::string url_;
    // The download's delegate: forwards to this window while it exists.
    std::shared_ptr<IQuilDownloadDelegate> delegate_;
    QString updateAlertText_;
    State state_ = State::Offering;
    bool waitingForUpdate_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    bool observing_ = false;
    QStackedWidget* stack_ = nullptr;
    QWidget* downloadView_ = nullptr;
    QLabel* alertLabel_ = nullptr;
    QPushButton* updateButton_ = nullptr;
    QPushButton* laterButton_ = nullptr;
    QProgressBar* downloadProgress_ = nullptr;
    QuilUpdateCompletion* completion_ = nullptr;
    QWidget* cancelView_ = nullptr;
    QWidget* failureView_ = nullptr;
};

}  // namespace QuilUpdate
