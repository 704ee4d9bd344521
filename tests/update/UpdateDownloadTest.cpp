// The update window driving the package download against a local HTTPS server: progress,
// cancel, retry, failure and completion, with an earlier package in Downloads that only a
// complete download replaces. The package is only ever handed to the revealer.
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include "HttpsTestServer.h"
#include "UpdateTestSupport.h"
#include "update/QuilUpdateModel.h"
#include "update/QuilUpdateWindow.h"

namespace QuilUpdate {
namespace {

using namespace UpdateTest;
using namespace std::chrono_literals;
using State = QuilUpdateWindowController::State;

// Clicks through the update window as a user would and checks the window, the model, the Downloads
// folder and the server after each step. Serve sets the package's route and has to come before
// Press, since the click starts the request. The window then moves from Offering through
// Downloading to Completed, Cancelled or Failed, and from the last two the retry button leads back
// to Offering, where Press works as "Download" again. Slow routes keep a download running long
// enough to be observed or cancelled.
const char* const kPackageName = "quillane-10-maclx.pkg";

// Records the paths instead of showing them, so a test can tell that nothing was revealed before
// the button was clicked.
class FakeRevealer : public IQuilRevealer {
public:
    void reveal(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> revealed;
};

// The same size and seed give the same bytes on every run, as the standard fixes the output of
// mt19937. The tests use different seeds, so one body cannot pass for another. Each character
// keeps the low 8 bits of a 32-bit number.
std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen());
    return s;
}

// Each test starts with an old package in Downloads, a model that already has an update to offer,
// and a visible window in the Offering state.
class UpdateDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        downloads_ = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
        // rfind with position 0 can match only at the start, so this tests for a prefix. It has to
        // stand before remove_all: when it fails, SetUp returns here and nothing is deleted.
        ASSERT_EQ(downloads_.rfind(Home(), 0), 0u) << downloads_;  // never the real Downloads folder
        std::error_code ec;
        std::filesystem::remove_all(downloads_, ec);
        std::filesystem::create_directories(downloads_);
        target_ = downloads_ + "/" + kPackageName;
        // Gives each test something to lose: a failed or cancelled download must leave exactly
        // this text behind.
        WriteFile(target_, "old package");
        cert_ = TestCertificate::make(NewFolder("download"), "server");
        server_ = std::make_unique<HttpsTestServer>(cert_);
        TransferSettings s;
        s.caFile = cert_.certFile;
        // Time enough for a handshake on a loaded machine: an answering server is never cut short.
        s.connectTimeout = 120s;
        s.totalTimeout = 240s;
        model_ = QuilUpdateModel::create(server_->base(), s, QuilVersion::parse("4.10.101"));
        model_->setUpdateAvailable(true);  // as after a successful check
        revealer_ = std::make_shared<FakeRevealer>();
        window_ = QuilUpdateWindowController::quilUpdate(model_, "10.2.0", model_->packageUrl(), revealer_);
        window_->show();
    }
    void TearDown() override {
        // The pointer is null when the test has already closed the window, and deleting null does
        // nothing.
        delete window_.data();
        // A download still running ends before the next test's folder is made.
        WaitFor([&] { return !model_->downloadingUpdate(); });
    }

    void Serve(Route route) { server_->route(kPackagePath, std::move(route)); }
    // One button serves as "Download" and "Cancel", so what a press does depends on the window's
    // state at that moment.
    void Press() { QTest::mouseClick(window_->updateButton(), Qt::LeftButton); }
    bool WaitForState(State state) { return WaitFor([&] { return window_->state() == state; }); }
    // Compares the whole listing, so a partial file left behind fails it just as a changed package
    // does.
    void ExpectOnlyOldPackage() {
        EXPECT_EQ(Entries(downloads_), std::vector<std::string>{kPackageName});
        EXPECT_EQ(ReadFile(target_), "old package");
    }

    std::string downloads_;
    std::string target_;
    TestCertificate cert_;
    std::unique_ptr<HttpsTestServer> server_;
    std::shared_ptr<QuilUpdateModel> model_;
    std::shared_ptr<FakeRevealer> revealer_;
    QPointer<QuilUpdateWindowController> window_;
};

TEST_F(UpdateDownloadTest, CompleteDownloadReplacesThePackageAndIsOnlyRevealed) {
    const std::string body = Bytes(600 * 1024, 1);
    // 600 KiB in chunks of 32 KiB makes 19 chunks, and 15 ms after each comes to about 285 ms,
    // enough to see the Downloading state before it ends.
    Serve(Route{200, body, {}, Route::Mode::Normal, 32 * 1024, 15ms});
    EXPECT_EQ(window_->updateButton()->text(), "Download");
    EXPECT_FALSE(window_->downloadProgress()->isVisible());
    Press();
    ASSERT_TRUE(WaitFor([&] { return window_->state() == State::Downloading; }));
    EXPECT_EQ(window_->updateButton()->text(), "Cancel");
    EXPECT_TRUE(window_->downloadProgress()->isVisible());
    EXPECT_TRUE(window_->waitingForUpdate());
    int lastProgress = 0;
    bool monotonic = true;
    ASSERT_TRUE(WaitFor([&] {
        // Sampled each time the condition is tried. Once the bar has gone back, the flag stays
        // false, even if the bar catches up later.
        monotonic = monotonic && window_->downloadProgress()->value() >= lastProgress;
        lastProgress = window_->downloadProgress()->value();
        return window_->state() == State::Completed;
    }));
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(window_->downloadProgress()->value(), 100);
    EXPECT_EQ(window_->contentView(), window_->completionViewController());
    EXPECT_EQ(window_->completionViewController()->fulldownloadFilePath(), target_);
    EXPECT_EQ(ReadFile(target_), body);
    EXPECT_EQ(Entries(downloads_), std::vector<std::string>{kPackageName});  // no temporary left
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    // 0111 covers the execute bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0u);  // never made executable
    EXPECT_FALSE(model_->updateAvailable());
    EXPECT_FALSE(model_->downloadingUpdate());
    EXPECT_FALSE(window_->waitingForUpdate());
    // The window must have stopped observing the model once the download is over.
    EXPECT_EQ(model_->observationCount(), 0u);

    EXPECT_TRUE(revealer_->revealed.empty());
    QTest::mouseClick(window_->completionViewController()->revealButton(), Qt::LeftButton);
    EXPECT_EQ(revealer_->revealed, std::vector<std::string>{target_});
    EXPECT_TRUE(window_->isVisible());  // revealing keeps the window
    QTest::mouseClick(window_->completionViewController()->doneButton(), Qt::LeftButton);
    // The done button leads to the window's deletion, not just to hiding it. The QPointer turns
    // null when that happens, which may be after the click returns.
    EXPECT_TRUE(WaitFor([&] { return window_.isNull(); }));
}

TEST_F(UpdateDownloadTest, CancelKeepsTheOldPackageAndRetryStartsAfresh) {
    const std::string body = Bytes(2 * 1024 * 1024, 2);
    // 2 MiB in 16 KiB chunks makes 128 chunks, about 1.3 s with the pauses, so the cancel lands in
    // the middle of the body.
    Serve(Route{200, body, {}, Route::Mode::Normal, 16 * 1024, 10ms});
    Press();
    // Waiting for progress above 0 makes sure that part of the package has arrived, so the cancel
    // has something to discard.
    ASSERT_TRUE(WaitFor([&] { return window_->state() == State::Downloading && window_->downloadProgress()->value() > 0; }));
    // Cleared by hand so that the check after the press proves that cancelling sets it again. Left
    // true from SetUp, it would prove nothing.
    model_->setUpdateAvailable(false);
    Press();  // "Cancel"
    // Checked before any wait: the window stops waiting for the update with the click itself,
    // while the Cancelled state may follow later.
    EXPECT_FALSE(window_->waitingForUpdate());
    EXPECT_TRUE(model_->updateAvailable());
    ASSERT_TRUE(WaitForState(State::Cancelled));
    EXPECT_EQ(window_->contentView(), window_->cancelView());
    EXPECT_TRUE(model_->updateAvailable());
    EXPECT_FALSE(model_->downloadingUpdate());
    ExpectOnlyOldPackage();
    EXPECT_TRUE(revealer_->revealed.empty());

    // Retry only returns to the offer. The next download needs its own press, which is why the
    // server counts two requests at the end and not three.
    QTest::mouseClick(window_->cancelView()->findChild<QPushButton*>("retryButton"), Qt::LeftButton);
    EXPECT_EQ(window_->state(), State::Offering);
    EXPECT_EQ(window_->contentView(), window_->downloadView());
    EXPECT_EQ(window_->updateButton()->text(), "Download");
    EXPECT_EQ(window_->downloadProgress()->value(), 0);

    // Another size and seed than the cancelled body, so bytes carried over from the first attempt
    // would show in the comparison.
    const std::string fresh = Bytes(100 * 1024, 3);
    Serve(Route{200, fresh});
    Press();
    ASSERT_TRUE(WaitForState(State::Completed));
    EXPECT_EQ(ReadFile(target_), fresh);
    EXPECT_EQ(server_->requests(kPackagePath), 2);
    EXPECT_FALSE(model_->updateAvailable());
}

// Each failure shows the failure view and keeps the old package; updateAvailable stays.
TEST_F(UpdateDownloadTest, FailedDownloadsShowTheFailureViewAndKeepTheOldPackage) {
    const std::string body = Bytes(200 * 1024, 4);
    // Serves a package that must never be fetched.
    HttpsTestServer plain;
    // The redirect case points here, and the loop checks that no connection was made at all, not
    // merely that no package came back.
    plain.route("/p.pkg", Route{200, body});
    const struct {
        const char* name;
        std::function<void()> serve;
    } cases[] = {
        {"404", [&] { Serve(Route{404, "<html>missing</html>"}); }},
        // Success statuses other than 200: no content, and a part of the package.
        {"204", [&] { Serve(Route{204, ""}); }},
        {"206", [&] {
             // For the 204800-byte body the header reads "bytes 0-204799/409600". The answer is
             // complete by its own Content-Length, so only the status reveals that half the
             // package is missing.
             Serve(Route{206, body, {{"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                                           std::to_string(2 * body.size())}}});
         }},
        {"500", [&] { Serve(Route{500, body}); }},
        {"truncated", [&] { Serve(Route{200, body, {}, Route::Mode::Truncated}); }},
        {"redirect to http", [&] { server_->redirect(kPackagePath, plain.base() + "/p.pkg"); }},
    };
    // Each round must end back in Offering, because the next round's Press counts on the button
    // meaning "Download".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        Press();
        ASSERT_TRUE(WaitForState(State::Failed));
        EXPECT_EQ(window_->contentView(), window_->failureView());
        EXPECT_TRUE(model_->updateAvailable());
        EXPECT_FALSE(model_->downloadingUpdate());
        ExpectOnlyOldPackage();
        EXPECT_EQ(plain.connections(), 0);
        QTest::mouseClick(window_->failureView()->findChild<QPushButton*>("retryButton"), Qt::LeftButton);
        EXPECT_EQ(window_->state(), State::Offering);
        EXPECT_EQ(window_->updateButton()->text(), "Download");
    }
    EXPECT_TRUE(revealer_->revealed.empty());
}

// A server that stops sending mid-body ends the download after the stall time-out.
TEST_F(UpdateDownloadTest, StalledDownloadFailsAfterItsTimeOut) {
    // Starts from the fixture's settings, so the trusted certificate and the address stay valid
    // and only the stall limit differs. The settings go in at creation, hence a second model.
    TransferSettings s = model_->settings();
    s.stallTimeout = 300ms;
    auto model = QuilUpdateModel::create(server_->base(), s, QuilVersion::parse("4.10.101"));
    model->setUpdateAvailable(true);
    // The settings passed in say 240 s, yet the download runs under its own total limit. With that
    // limit out of the way, the stall time-out is what ends this test.
    EXPECT_EQ(model->downloadSettings().totalTimeout, kPackageTotalTimeout);
    // window_ can follow only one window and TearDown deletes only that one, so the fixture's
    // window goes before the new one takes its place.
    delete window_.data();
    window_ = QuilUpdateWindowController::quilUpdate(model, "10.2.0", model->packageUrl(), revealer_);
    window_->show();
    // Sends 128 KiB and then keeps the connection open, so the client sees neither an end nor an
    // error and has to give up by itself.
    Serve(Route{200, Bytes(256 * 1024, 6), {}, Route::Mode::Stalled});
    Press();
    ASSERT_TRUE(WaitForState(State::Failed));
    EXPECT_TRUE(model->updateAvailable());
    ExpectOnlyOldPackage();
}

// A download still sending after its total time-out fails, however steadily bytes arrive.
TEST_F(UpdateDownloadTest, TricklingDownloadFailsAfterItsTotalTimeOut) {
    // The size limit stays at its full value, so only time can fail this download. After 1 s about
    // 33 chunks of 4 KiB have gone out, some 132 of 640 KiB.
    model_->setDownloadLimits({kMaxPackageBytes, 1000ms});
    EXPECT_EQ(model_->downloadSettings().totalTimeout, 1000ms);
    // About 5 s of steady trickle, never a pause near the stall time-out.
    Serve(Route{200, Bytes(640 * 1024, 7), {}, Route::Mode::Normal, 4 * 1024, 30ms});
    Press();
    ASSERT_TRUE(WaitForState(State::Failed));
    EXPECT_TRUE(model_->updateAvailable());
    ExpectOnlyOldPackage();
}

// The shipped bounds, which a model never raises.
TEST_F(UpdateDownloadTest, DownloadLimitsNeverExceedTheStatedOnes) {
    EXPECT_EQ(model_->downloadLimits().maxBytes, kMaxPackageBytes);
    EXPECT_EQ(model_->downloadLimits().totalTimeout, kPackageTotalTimeout);
    // Larger values are cut back to the shipped ones; a caller can only tighten the limits.
    model_->setDownloadLimits({kMaxPackageBytes * 4, kPackageTotalTimeout * 4});
    EXPECT_EQ(model_->downloadLimits().maxBytes, kMaxPackageBytes);
    EXPECT_EQ(model_->downloadLimits().totalTimeout, kPackageTotalTimeout);
    // Zero means neither "no limit" nor "nothing allowed": it gives the shipped limits again.
    model_->setDownloadLimits({0, 0ms});
    EXPECT_EQ(model_->downloadLimits().maxBytes, kMaxPackageBytes);
    EXPECT_EQ(model_->downloadLimits().totalTimeout, kPackageTotalTimeout);
}

// A package above the size cap fails whether its length is announced or not; one of exactly
// the cap's size is taken.
TEST_F(UpdateDownloadTest, PackageAboveTheSizeCapFails) {
    constexpr int64_t kCap = 64 * 1024;
    model_->setDownloadLimits({kCap, kPackageTotalTimeout});
    // An announced length can be judged before the body is read, while an unannounced one shows
    // only by counting the bytes that arrive. 65537 bytes fail and 65536 pass, so the limit itself
    // is still allowed. The completing case has to come last: it replaces the old package that the
    // failing cases check for.
    const struct {
        const char* name;
        Route route;
        State outcome;
    } cases[] = {
        {"announced", Route{200, Bytes(kCap + 1, 8)}, State::Failed},
        {"unannounced", Route{200, Bytes(4 * kCap, 9), {}, Route::Mode::NoLength}, State::Failed},
        {"unannounced, one byte over", Route{200, Bytes(kCap + 1, 10), {}, Route::Mode::NoLength}, State::Failed},
        {"exactly the cap", Route{200, Bytes(kCap, 11), {}, Route::Mode::NoLength}, State::Completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Serve takes its route by value, so this copies it and leaves the body in the table for
        // the comparison below.
        Serve(c.route);
        Press();
        // Waits for either end, so a wrong outcome is reported as such by the next line instead of
        // as a wait that ran out.
        ASSERT_TRUE(WaitFor([&] { return window_->state() == State::Failed || window_->state() == State::Completed; }));
        EXPECT_EQ(window_->state(), c.outcome);
        if (c.outcome == State::Failed) {
            ExpectOnlyOldPackage();
            QTest::mouseClick(window_->failureView()->findChild<QPushButton*>("retryButton"), Qt::LeftButton);
        } else {
            EXPECT_EQ(ReadFile(target_), c.route.body);
            EXPECT_EQ(Entries(downloads_), std::vector<std::string>{kPackageName});
        }
    }
}

// The partial file gets a fresh name in the Downloads folder every time and is created, never
// opened: a link planted at an earlier download's name leads nowhere.
TEST_F(UpdateDownloadTest, TemporaryFileIsCreatedExclusivelyUnderAFreshName) {
    // Finds the partial file as the one entry that is not the package. The result is empty if none
    // turns up in time.
    auto temporaryName = [&] {
        std::string name;
        WaitFor([&] {
            for (const std::string& e : Entries(downloads_))
                if (e != kPackageName) name = e;
            return !name.empty();
        });
        return name;
    };
    Serve(Route{200, Bytes(2 * 1024 * 1024, 12), {}, Route::Mode::Normal, 16 * 1024, 10ms});
    Press();
    const std::string first = temporaryName();
    ASSERT_FALSE(first.empty());
    struct stat st {};
    // lstat looks at the entry itself, where stat would follow a link and report the file behind
    // it.
    ASSERT_EQ(::lstat((downloads_ + "/" + first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_TRUE(WaitFor([&] { return window_->state() == State::Downloading && window_->downloadProgress()->value() > 0; }));
    Press();  // "Cancel"
    ASSERT_TRUE(WaitForState(State::Cancelled));
    // Also shows that cancelling removed the partial file, which frees its name for the link
    // planted below.
    ExpectOnlyOldPackage();

    const std::string victim = NewFolder("victim") + "/victim";
    WriteFile(victim, "not to be written");
    const std::string link = downloads_ + "/" + first;
    // The link sits where the first partial file was. Had the next download opened that name for
    // writing, its bytes would have gone into the victim file.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    QTest::mouseClick(window_->cancelView()->findChild<QPushButton*>("retryButton"), Qt::LeftButton);
    const std::string body = Bytes(1024 * 1024, 13);
    // 1 MiB in 16 KiB chunks takes about 640 ms with the pauses, time enough to catch the second
    // name in the folder.
    Serve(Route{200, body, {}, Route::Mode::Normal, 16 * 1024, 10ms});
    Press();
    std::string second;
    WaitFor([&] {
        for (const std::string& e : Entries(downloads_))
            if (e != kPackageName && e != first) second = e;
        // Also stops once the download is no longer running, since no partial file is to be
        // expected after that.
        return !second.empty() || window_->state() != State::Downloading;
    });
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    ASSERT_TRUE(WaitForState(State::Completed));
    EXPECT_EQ(ReadFile(target_), body);
    EXPECT_EQ(ReadFile(victim), "not to be written");
    // The link must still be a link: the download neither wrote through it nor replaced or removed
    // it.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Removes the link only; std::filesystem::remove does not follow it to the victim.
    std::filesystem::remove(link);
}

TEST_F(UpdateDownloadTest, FolderOfThePackageNameLeavesTheWindowUnchanged) {
    std::filesystem::remove(target_);
    // A folder now stands where the finished package would have to go.
    std::filesystem::create_directory(target_);
    Serve(Route{200, "package"});
    Press();
    // The condition never holds, so this simply waits out its limit and gives a download started
    // by mistake the time to show.
    WaitFor([] { return false; }, 100);
    EXPECT_EQ(window_->state(), State::Offering);
    EXPECT_EQ(window_->contentView(), window_->downloadView());
    EXPECT_EQ(window_->updateButton()->text(), "Download");
    EXPECT_FALSE(model_->downloadingUpdate());
    EXPECT_EQ(model_->observationCount(), 0u);
    // The obstacle is noticed before anything is fetched, not when the finished file is moved into
    // place.
    EXPECT_EQ(server_->requests(kPackagePath), 0);
    EXPECT_TRUE(std::filesystem::is_directory(target_));
}

TEST_F(UpdateDownloadTest, UnknownLengthShowsIndeterminateProgress) {
    const std::string body = Bytes(300 * 1024, 5);
    // Close-delimited: no Content-Length to divide by. The body's rest waits until the bar was
    // seen while bytes arrive.
    Route route{200, body, {}, Route::Mode::NoLength, 8 * 1024, 1ms};
    // Closed at first: the server sends one chunk of 8 KiB and holds back the rest. Serve copies
    // the route, but the copy shares this flag, so opening it here reaches the server.
    route.gate = std::make_shared<std::atomic<bool>>(false);
    Serve(route);
    Press();
    // The result is kept and judged only after the gate is open. An ASSERT at this point would
    // leave the test with the rest of the body still held back.
    const bool sawIndeterminate = WaitFor([&] {
        // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
        // percentage.
        return window_->state() == State::Downloading && window_->downloadProgress()->maximum() == 0;
    });
    *route.gate = true;
    EXPECT_TRUE(sawIndeterminate) << "an indeterminate bar while the first bytes are in";
    ASSERT_TRUE(WaitForState(State::Completed));
    EXPECT_EQ(ReadFile(target_), body);
    EXPECT_EQ(window_->downloadProgress()->maximum(), 100);
}

TEST_F(UpdateDownloadTest, CenterInFrameMovesOnlyToPositiveCoordinates) {
    window_->resize(500, 300);
    // Read back instead of assuming 500 x 300, since the layout's minimum size may not allow it.
    const int w = window_->width(), h = window_->height();
    window_->move(7, 9);
    // The cases build on each other: the first moves the window, the next four must leave it
    // there, and the last moves it again. At 500 x 300 the first gives 100 + 500 - 250 = 350 and
    // 100 + 400 - 150 = 350. The third would give x = -1000 + 500 - 250 = -750. The fifth has a
    // valid x but y = 0, so one coordinate that is not above 0 stops the whole move. In the last,
    // two spare pixels each way leave 1.
    const struct {
        QRect frame;
        QPoint expected;
    } cases[] = {
        {QRect(100, 100, 1000, 800), QPoint(100 + 500 - w / 2, 100 + 400 - h / 2)},
        {QRect(0, 0, 0, 0), QPoint(100 + 500 - w / 2, 100 + 400 - h / 2)},  // a zero frame: stays
        {QRect(-1000, 300, 1000, 800), QPoint(100 + 500 - w / 2, 100 + 400 - h / 2)},
        {QRect(0, 0, w, h), QPoint(100 + 500 - w / 2, 100 + 400 - h / 2)},  // both exactly 0
        {QRect(300, h / 2 - 300, 600, 600), QPoint(100 + 500 - w / 2, 100 + 400 - h / 2)},  // y exactly 0
        {QRect(0, 0, w + 2, h + 2), QPoint(1, 1)},
    };
    for (const auto& c : cases) {
        window_->centerInFrame(c.frame);
        EXPECT_EQ(window_->pos(), c.expected) << c.frame.x() << "," << c.frame.y() << " " << c.frame.width() << "x" << c.frame.height();
    }
}

// Under a virtual X server the offer window is kept as a PNG (QUIL_SCREENSHOT names it).
TEST_F(UpdateDownloadTest, OfferWindowScreenshot) {
    const char* path = std::getenv("QUIL_SCREENSHOT");
    if (!path) GTEST_SKIP() << "QUIL_SCREENSHOT not set";
    window_->adjustSize();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.data()));
    // grab() lays the window out and paints it into the picture itself.
    EXPECT_TRUE(window_->grab().save(path));
}

}  // namespace
}  // namespace QuilUpdate
