/*
 * Shows an offered update in a dialog and takes the user through download, cancel, failure and
 * completion, each a page of one stacked widget. The main button starts the model's download;
 * progress and outcome come back through a small delegate object, and the model's
 * downloadingUpdate property tells when to change pages. The delegate only records how the
 * download ended, and the page is picked later from those flags, which works because the model
 * calls the delegate before it clears the property. All of this runs on the main thread.
 */
#include "QuilUpdateWindow.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/Localize.h"

namespace QuilUpdate {

namespace {

// Passed as the observer context and compared by address, so the pointer matters and not the text.
const char* const kModelBindingContext = "QuilModelBindingContext";

QString Tr(const char* text) { return QString::fromStdString(QuilPlatform::Localized(text)); }

QPushButton* Button(const char* title, const char* name, QWidget* parent) {
    auto* b = new QPushButton(Tr(title), parent);
    b->setObjectName(name);
    // In a dialog, push buttons are auto-default and would take over Enter when focused. With that
    // off, Enter stays with the button marked by setDefault().
    b->setAutoDefault(false);
    return b;
}

// Stands between the model and the dialog. The model holds its delegate weakly, which needs a
// shared_ptr, but the dialog deletes itself on close and cannot be owned by one. The window owns
// this object instead, and detach() makes it inert should someone still hold it when the window
// goes.
class Forwarder : public IQuilDownloadDelegate {
public:
    explicit Forwarder(QuilUpdateWindowController* window) : window_(window) {}
    void downloadDidWriteData(int64_t written, int64_t expected) override {
        if (window_) window_->downloadDidWriteData(written, expected);
    }
    void downloadDidComplete(const DownloadResult& result) override {
        if (window_) window_->downloadDidComplete(result);
    }
    void detach() { window_ = nullptr; }

private:
    QuilUpdateWindowController* window_;
};

}  // namespace

// ---- reveal ----

void QuilDesktopRevealer::reveal(const std::string& path) {
    // Asks the desktop's file manager over D-Bus to show the file selected. Without a session bus,
    // or when the call fails, it opens the containing folder instead.
    const QString file = QString::fromStdString(path);
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // The call is asynchronous, so a slow file manager does not block the window; after 5000 ms it
    // counts as an error and the folder is opened.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The lambda runs after reveal() has returned, so it takes `folder` by value, and the watcher,
    // which has no parent, deletes itself here.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* w) {
        if (w->isError()) QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
}

// ---- completion view ----

QuilUpdateCompletion::QuilUpdateCompletion(std::shared_ptr<IQuilRevealer> revealer, QWidget* parent)
    : QWidget(parent), revealer_(std::move(revealer)) {
    setObjectName("completionView");
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(Tr("The download is complete."), this);
    title->setObjectName("completionText");
    text_ = new QLabel(this);
    text_->setObjectName("completionPath");
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(title);
    column->addWidget(text_);
    column->addStretch(1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    revealButton_ = Button("Show in Folder", "showInFinder", this);
    doneButton_ = Button("Done", "done", this);
    doneButton_->setDefault(true);
    row->addWidget(revealButton_);
    row->addWidget(doneButton_);
    column->addLayout(row);
    connect(revealButton_, &QPushButton::clicked, this, [this] { showInFinder(); });
    connect(doneButton_, &QPushButton::clicked, this, [this] { done(); });
}

// Must be called before the page is shown: until then the path is empty and the reveal button does
// nothing.
void QuilUpdateCompletion::setFulldownloadFilePath(std::string path) {
    path_ = std::move(path);
    text_->setText(QString::fromStdString(path_));
}

void QuilUpdateCompletion::showInFinder() {
    if (revealer_ && !path_.empty()) revealer_->reveal(path_);
}

void QuilUpdateCompletion::done() {
    // This widget is only a page, so window() is used to reach the enclosing dialog and close
    // that.
    if (QWidget* w = window()) w->close();
}

// ---- window ----

QuilUpdateWindowController* QuilUpdateWindowController::quilUpdate(std::shared_ptr<QuilUpdateModel> model, const std::string& version,
                                                                   const std::string& url, std::shared_ptr<IQuilRevealer> revealer,
                                                                   QWidget* parent) {
    // A null revealer selects the desktop one, so callers pass their own just to replace it.
    if (!revealer) revealer = std::make_shared<QuilDesktopRevealer>();
    return new QuilUpdateWindowController(std::move(model), version, url, std::move(revealer), parent);
}

QuilUpdateWindowController::QuilUpdateWindowController(std::shared_ptr<QuilUpdateModel> model, const std::string& version,
                                                       const std::string& url, std::shared_ptr<IQuilRevealer> revealer, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), version_(version), url_(url), delegate_(std::make_shared<Forwarder>(this)) {
    setObjectName("QuilUpdateWindow");
    // The dialog deletes itself when closed, so the pointer returned by quilUpdate() must not be
    // used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(Tr("Software Update"));
    stack_ = new QStackedWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(stack_);

    downloadView_ = new QWidget(stack_);
    downloadView_->setObjectName("downloadView");
    auto* column = new QVBoxLayout(downloadView_);
    alertLabel_ = new QLabel(downloadView_);
    alertLabel_->setObjectName("updateAlertText");
    QFont big = alertLabel_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    alertLabel_->setFont(big);
    auto* info = new QLabel(Tr("The package is saved in your Downloads folder."), downloadView_);
    info->setObjectName("updateInfo");
    downloadProgress_ = new QProgressBar(downloadView_);
    downloadProgress_->setObjectName("downloadProgress");
    downloadProgress_->setRange(0, 100);
    downloadProgress_->setValue(0);
    QSizePolicy keep = downloadProgress_->sizePolicy();
    // The hidden bar keeps its space, so the layout does not jump when a download starts.
    keep.setRetainSizeWhenHidden(true);
    downloadProgress_->setSizePolicy(keep);
    downloadProgress_->hide();  // shown while downloading
    column->addWidget(alertLabel_);
    column->addWidget(info);
    column->addWidget(downloadProgress_);
    column->addStretch(1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    laterButton_ = Button("Later", "laterButton", downloadView_);
    updateButton_ = Button("Download", "updateButton", downloadView_);
    updateButton_->setDefault(true);
    row->addWidget(laterButton_);
    row->addWidget(updateButton_);
    column->addLayout(row);
    connect(updateButton_, &QPushButton::clicked, this, [this] { update(); });
    connect(laterButton_, &QPushButton::clicked, this, [this] { later(); });

    completion_ = new QuilUpdateCompletion(std::move(revealer), stack_);
    cancelView_ = makeRetryView(Tr("The download was cancelled."), "cancelView");
    failureView_ = makeRetryView(Tr("The download failed."), "failureView");
    for (QWidget* view : {downloadView_, static_cast<QWidget*>(completion_), cancelView_, failureView_}) stack_->addWidget(view);
    stack_->setCurrentWidget(downloadView_);
    setMinimumWidth(420);
    // Comes last because it writes to alertLabel_, which has to exist by then.
    windowDidLoad();
}

// Both links to the model are cut here, since it may outlive the window. Closing does not cancel a
// running download; it goes on in the model without a listener.
QuilUpdateWindowController::~QuilUpdateWindowController() {
    stopObserving();
    static_cast<Forwarder*>(delegate_.get())->detach();
}

// Builds the shared layout of the cancel and failure pages, which differ just in text and object
// name. Their buttons call later() and retry().
QWidget* QuilUpdateWindowController::makeRetryView(const QString& text, const char* name) {
    auto* view = new QWidget(stack_);
    view->setObjectName(name);
    auto* column = new QVBoxLayout(view);
    auto* label = new QLabel(text, view);
    label->setObjectName(QString(name) + "Text");
    column->addWidget(label);
    column->addStretch(1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* close = Button("Close", "closeButton", view);
    auto* again = Button("Retry", "retryButton", view);
    again->setDefault(true);
    row->addWidget(close);
    row->addWidget(again);
    column->addLayout(row);
    connect(close, &QPushButton::clicked, this, [this] { later(); });
    connect(again, &QPushButton::clicked, this, [this] { retry(); });
    return view;
}

void QuilUpdateWindowController::windowDidLoad() {
    // The placeholder is filled in after translation, so a translated text may put the version
    // anywhere.
    updateAlertText_ = Tr("Update %@ is available!").replace("%@", QString::fromStdString(version_));
    alertLabel_->setText(updateAlertText_);
}

QWidget* QuilUpdateWindowController::contentView() const { return stack_->currentWidget(); }

void QuilUpdateWindowController::setContentView(QWidget* view) { stack_->setCurrentWidget(view); }

void QuilUpdateWindowController::centerInFrame(const QRect& frame) {
    // A 420 by 200 window in a 1920 by 1080 frame at 0,0 goes to x = 960 - 210 = 750 and y = 540 -
    // 100 = 440. If either result is 0 or less, the window stays where it is.
    const int x = frame.x() + frame.width() / 2 - width() / 2;
    const int y = frame.y() + frame.height() / 2 - height() / 2;
    if (x > 0 && y > 0) move(x, y);
}

// One button does two jobs: it starts the download when idle and cancels it while
// waitingForUpdate_ is set.
void QuilUpdateWindowController::update() {
    if (waitingForUpdate_) {
        cancelled_ = true;
        if (auto task = model_->downloadTask()) task->cancel();
        // Clearing this now makes a second click harmless. The window keeps observing, and the
        // cancel page appears once the worker has really stopped.
        waitingForUpdate_ = false;
        model_->setUpdateAvailable(true);
        return;
    }
    if (observing_ || url_.empty()) return;  // a cancelled download is still ending
    // The observer is added before the download starts because downloadUpdate() sets the property
    // before it returns, and that change would be missed otherwise.
    observing_ = true;
    model_->addObserver(this, "downloadingUpdate", QuilPlatform::ObserveNew, kModelBindingContext);
    failed_ = false;
    // When the download cannot start, the observer is removed again and the offer page stays up,
    // ready for another click.
    if (!model_->downloadUpdate(url_, delegate_)) stopObserving();
}

void QuilUpdateWindowController::later() { close(); }

// Goes back to the offer page with flags, button and bar reset, but starts nothing: the user has
// to press Download again. cancelled_ must be cleared here, or the next download would end on the
// cancel page.
void QuilUpdateWindowController::retry() {
    cancelled_ = false;
    failed_ = false;
    waitingForUpdate_ = false;
    updateButton_->setText(Tr("Download"));
    downloadProgress_->setRange(0, 100);
    downloadProgress_->setValue(0);
    downloadProgress_->hide();
    state_ = State::Offering;
    setContentView(downloadView_);
}

void QuilUpdateWindowController::stopObserving() {
    // Makes repeated calls harmless: the end of a download and the destructor may both get here.
    if (!observing_) return;
    observing_ = false;
    model_->removeObserver(this, "downloadingUpdate", kModelBindingContext);
}

void QuilUpdateWindowController::observeValueForKey(const std::string& key, QuilPlatform::Observable*, const QuilPlatform::ObservedChange&,
                                                    const void* context) {
    if (context != kModelBindingContext || key != "downloadingUpdate") return;
    // Queued, so the page change and removeObserver() do not run inside the model's own
    // notification. Qt drops the call if the window is destroyed first.
    QMetaObject::invokeMethod(this, [this] { onDownloadingUpdateChange(); }, Qt::QueuedConnection);
}

void QuilUpdateWindowController::onDownloadingUpdateChange() {
    // A queued call may arrive after observing has stopped, for instance when an earlier one has
    // already handled the end.
    if (!observing_) return;
    // Reads the current value, not the one that was announced, so a download that ended before
    // this ran is treated as ended.
    if (model_->downloadingUpdate()) {
        waitingForUpdate_ = !cancelled_;
        if (!cancelled_) {
            updateButton_->setText(Tr("Cancel"));
            downloadProgress_->show();
            state_ = State::Downloading;
        }
        return;
    }
    waitingForUpdate_ = false;
    stopObserving();
    // The order matters: a cancel by the user wins over a failure, and completion is what remains
    // when neither flag is set.
    if (cancelled_) {
        state_ = State::Cancelled;
        setContentView(cancelView_);
    } else if (failed_) {
        state_ = State::Failed;
        setContentView(failureView_);
    } else {
        // The model set this path when the download started, and the file has its final name by
        // now.
        completion_->setFulldownloadFilePath(model_->updateFilePath());
        state_ = State::Completed;
        setContentView(completion_);
    }
}

void QuilUpdateWindowController::downloadDidWriteData(int64_t written, int64_t expected) {
    if (expected > 0) {
        downloadProgress_->setRange(0, 100);
        // 30 of 120 bytes gives 25. The cap at 100 covers a count that runs past the announced
        // length.
        downloadProgress_->setValue(int(std::min<int64_t>(100, written * 100 / expected)));
    } else {
        downloadProgress_->setRange(0, 0);  // indeterminate
    }
}

// Sets flags and fills the bar but leaves the page alone; onDownloadingUpdateChange() reads the
// flags once the property has turned false.
void QuilUpdateWindowController::downloadDidComplete(const DownloadResult& result) {
    if (result.cancelled()) {
        cancelled_ = true;
    } else if (!result.movedIntoPlace) {
        // movedIntoPlace is the test for success, so a complete transfer whose rename failed
        // counts as a failure too.
        failed_ = true;
    } else {
        downloadProgress_->setRange(0, 100);
        downloadProgress_->setValue(100);
    }
}

}  // namespace QuilUpdate
