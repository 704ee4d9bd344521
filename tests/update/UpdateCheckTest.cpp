// The update check against a local HTTPS server: only a trusted https answer of 200 with a
// newer offer opens the update window; everything else ends the check silently, and the check
// never holds up its caller.
#include <cstdio>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

#include "HttpsTestServer.h"
#include "UpdateTestSupport.h"
#include "update/QuilUpdateModel.h"
#include "update/QuilUpdateWindow.h"

namespace QuilUpdate {
namespace {

using namespace UpdateTest;
using namespace std::chrono_literals;

// Runs the model's version check against a live server and pins the outcome that each kind of
// answer leads to. A test sets the server's routes, builds a model with the address and the
// trusted certificate, and calls Check, which starts the check and waits for its callback. An
// offer goes through the model's handler into offers_ and opens window_, so a check that ends
// silently leaves both empty. The server's counters show from the other side which requests and
// connections were made.
const char* const kOffer = "FORMAT:1.0$APP:QuillaneLx$VER:10.2.0";

class UpdateCheckTest : public ::testing::Test {
protected:
    // The order matters: the certificate is written into the folder, and the server takes the
    // certificate. The address is known only once the server exists, so routes and models come
    // later.
    void SetUp() override {
        folder_ = NewFolder("check");
        cert_ = TestCertificate::make(folder_, "server");
        server_ = std::make_unique<HttpsTestServer>(cert_);
    }
    void TearDown() override {
        // topLevelWidgets() returns its own list, so deleting widgets while walking it is fine.
        // window_ is a QPointer and turns null along with its window.
        for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    }

    // `caFile` decides whom the client trusts. The server's certificate is self-signed, so a check
    // succeeds only when given that same file.
    TransferSettings Settings(const std::string& caFile) const {
        TransferSettings s;
        s.caFile = caFile;
        // Time enough for a handshake on a loaded machine: an answering server is never cut short.
        s.connectTimeout = 120s;
        s.totalTimeout = 240s;
        return s;
    }
    // The running version is always 4.10.101, so 10.2.0 counts as newer. The components are
    // compared as numbers: 10 is above 4, though "10" sorts before "4" as text.
    std::shared_ptr<QuilUpdateModel> Model(const std::string& base, TransferSettings s) {
        auto model = QuilUpdateModel::create(base, s, QuilVersion::parse("4.10.101"));
        // The handler captures a raw pointer because the model keeps the handler: a shared_ptr in
        // it would make the model own itself and never be freed. The window gets its share through
        // shared_from_this().
        model->setOfferHandler([this, model = model.get()](const std::string& version, const std::string& url) {
            offers_.push_back(version + " " + url);
            window_ = QuilUpdateWindowController::quilUpdate(model->shared_from_this(), version, url);
            window_->show();
        });
        return model;
    }
    std::shared_ptr<QuilUpdateModel> Model() { return Model(server_->base(), Settings(cert_.certFile)); }

    CheckOutcome Check(QuilUpdateModel& model) {
        std::optional<CheckOutcome> outcome;
        model.checkForUpdates([&](CheckOutcome o) { outcome = o; });
        EXPECT_TRUE(WaitFor([&] { return outcome.has_value(); })) << "the check's outcome";
        // After a failed wait the test goes on and still needs a value. No test expects Busy from
        // Check, so the caller's comparison fails as well.
        return outcome.value_or(CheckOutcome::Busy);
    }
    void VersionText(const std::string& text) { server_->route(kVersionTextPath, Route{200, text}); }

    std::string folder_;
    TestCertificate cert_;
    std::unique_ptr<HttpsTestServer> server_;
    std::vector<std::string> offers_;
    QPointer<QuilUpdateWindowController> window_;
};

TEST_F(UpdateCheckTest, NewerVersionOpensTheUpdateWindow) {
    // The trailing separator and line end must not leak into the version: the recorded offer below
    // is compared with exactly 10.2.0.
    VersionText(std::string(kOffer) + "$\r\n");
    auto model = Model();
    EXPECT_EQ(Check(*model), CheckOutcome::Offered);
    EXPECT_TRUE(model->updateAvailable());
    ASSERT_EQ(offers_.size(), 1u);
    EXPECT_EQ(offers_[0], "10.2.0 " + server_->base() + "/support/quillane/quillane-10-maclx.pkg");
    ASSERT_TRUE(window_);
    EXPECT_EQ(window_->updateAlertText(), "Update 10.2.0 is available!");
    EXPECT_EQ(window_->findChild<QLabel*>("updateAlertText")->text(), "Update 10.2.0 is available!");
    EXPECT_EQ(window_->contentView(), window_->downloadView());
    EXPECT_EQ(window_->updateButton()->text(), "Download");
    EXPECT_EQ(server_->requests(kVersionTextPath), 1);
    EXPECT_EQ(server_->requests(kPackagePath), 0);  // nothing is fetched before the user asks
}

// Each case ends the check: no window, no change of updateAvailable. A plain HTTP server
// serves the same offer and is never reached, neither as the base address nor by a redirect.
TEST_F(UpdateCheckTest, EverythingButATrustedNewerOfferEndsTheCheckSilently) {
    // A second self-signed certificate that the server never presents. A model trusting only this
    // one cannot verify the server.
    const std::string other = TestCertificate::make(folder_, "other").certFile;
    // Trusted, but valid only for another host name than the one asked for.
    const TestCertificate otherHost = TestCertificate::make(folder_, "otherhost", "DNS:updates.example.org");
    // Opens with a valid offer, followed by 70 * 1024 = 71680 bytes of padding. A reader that cut
    // the body at the cap and parsed the front would find 10.2.0, so Failed shows that the whole
    // answer is dropped.
    const std::string big = std::string(kOffer) + "$PAD:" + std::string(70 * 1024, 'x');
    // Declared ahead of the table because the lambdas capture it by reference; the loop fills it
    // before it calls any of them.
    std::unique_ptr<HttpsTestServer> plain;
    enum class Base { Https, Plain };
    // The "older" case needs a numeric comparison: 4.9.999 is below 4.10.101 because 9 < 10, while
    // as text "4.9" would sort after "4.10".
    const struct {
        const char* name;
        std::function<void()> serve;
        Base base;
        std::string caFile;
        CheckOutcome outcome;
    } cases[] = {
        {"equal", [&] { VersionText("FORMAT:1.0$APP:QuillaneLx$VER:4.10.101"); }, Base::Https, cert_.certFile, CheckOutcome::NotNewer},
        {"older", [&] { VersionText("FORMAT:1.0$APP:QuillaneLx$VER:4.9.999"); }, Base::Https, cert_.certFile, CheckOutcome::NotNewer},
        {"other app", [&] { VersionText("FORMAT:1.0$APP:Other$VER:10.2.0"); }, Base::Https, cert_.certFile, CheckOutcome::NotOffered},
        {"other format", [&] { VersionText("FORMAT:2.0$APP:QuillaneLx$VER:10.2.0"); }, Base::Https, cert_.certFile,
         CheckOutcome::NotOffered},
        {"404", [&] { server_->route(kVersionTextPath, Route{404, kOffer}); }, Base::Https, cert_.certFile, CheckOutcome::Failed},
        {"500", [&] { server_->route(kVersionTextPath, Route{500, kOffer}); }, Base::Https, cert_.certFile, CheckOutcome::Failed},
        {"body over the cap", [&] { VersionText(big); }, Base::Https, cert_.certFile, CheckOutcome::Failed},
        {"truncated", [&] { server_->route(kVersionTextPath, Route{200, kOffer, {}, Route::Mode::Truncated}); }, Base::Https,
         cert_.certFile, CheckOutcome::Failed},
        {"untrusted certificate", [&] { VersionText(kOffer); }, Base::Https, other, CheckOutcome::Failed},
        {"system store only", [&] { VersionText(kOffer); }, Base::Https, "", CheckOutcome::Failed},
        {"certificate for another host name",
         [&] {
             // The model trusts this very certificate, so only the name can fail: it is valid for
             // updates.example.org, while the address asked for is 127.0.0.1. The new server
             // starts without routes, so the offer is set again.
             server_ = std::make_unique<HttpsTestServer>(otherHost);
             VersionText(kOffer);
         },
         Base::Https, otherHost.certFile, CheckOutcome::Failed},
        {"http address", [&] { VersionText(kOffer); }, Base::Plain, cert_.certFile, CheckOutcome::Failed},
        {"redirect to http", [&] { server_->redirect(kVersionTextPath, plain->base() + kVersionTextPath); }, Base::Https,
         cert_.certFile, CheckOutcome::Failed},
        {"redirect to http after an https one",
         [&] {
             // The first hop stays on https and only the second leaves it, so testing just the
             // first redirect's target would not be enough.
             server_->redirect(kVersionTextPath, "/r1");
             server_->redirect("/r1", plain->base() + "/r2", 301);
         },
         Base::Https, cert_.certFile, CheckOutcome::Failed},
        {"six redirects",
         [&] {
             server_->redirect(kVersionTextPath, "/r1");
             // The version path leads to /r1 and the loop adds /r1 to /r2 up to /r5 to /r6, which
             // makes 1 + 5 = 6 redirects. /r6 holds a valid offer, so only the count can fail the
             // check.
             for (int i = 1; i <= 5; ++i) server_->redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
             server_->route("/r6", Route{200, kOffer});
         },
         Base::Https, cert_.certFile, CheckOutcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<HttpsTestServer>(cert_);  // fresh routes on the same certificate
        plain = std::make_unique<HttpsTestServer>();
        // Both paths that a case could lead to hold a valid offer, so a client that did arrive
        // here would report Offered.
        for (const char* path : {kVersionTextPath, "/r2"}) plain->route(path, Route{200, kOffer});
        c.serve();
        // Built after serve(), which may have replaced server_ and with it the port in the
        // address.
        auto model = Model(c.base == Base::Plain ? plain->base() : server_->base(), Settings(c.caFile));
        EXPECT_EQ(Check(*model), c.outcome) << CheckOutcomeName(c.outcome);
        EXPECT_FALSE(model->updateAvailable());
        // offers_ is not cleared between cases, so one stray offer also fails the cases after it.
        EXPECT_TRUE(offers_.empty());
        EXPECT_FALSE(window_);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
        EXPECT_EQ(plain->connections(), 0);
    }
}

// An http:// address is refused as such, before any connection, by the check and the
// download alike.
TEST_F(UpdateCheckTest, PlainHttpAddressesAreRefusedBeforeAnyConnection) {
    HttpsTestServer plain;
    plain.route(kVersionTextPath, Route{200, kOffer});
    plain.route(kPackagePath, Route{200, "package"});
    std::string body;
    const TransferResult text = FetchText(plain.base() + kVersionTextPath, Settings(cert_.certFile), kMaxVersionTextBytes, body);
    EXPECT_EQ(text.status, TransferStatus::Refused) << text.error;
    EXPECT_TRUE(body.empty());
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The file is the caller's: it stays open after the refusal, so its position can be read and
    // it is closed here.
    const TransferResult package = DownloadToFile(plain.base() + kPackagePath, Settings(cert_.certFile), 0, file, {}, nullptr);
    EXPECT_EQ(package.status, TransferStatus::Refused) << package.error;
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
    auto model = Model(plain.base(), Settings(cert_.certFile));
    EXPECT_FALSE(model->downloadUpdate(plain.base() + kPackagePath, {}));
    // One count covers the text fetch, the file download and the model's download.
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(UpdateCheckTest, HttpsRedirectsUpToFiveAreFollowed) {
    server_->redirect(kVersionTextPath, "/r1", 301);
    // One redirect to /r1 and four more up to /r5 make exactly five, the most that is followed.
    // The first target is a bare path and the others are full addresses, so both forms are
    // covered.
    for (int i = 1; i <= 4; ++i) server_->redirect("/r" + std::to_string(i), server_->base() + "/r" + std::to_string(i + 1));
    server_->route("/r5", Route{200, kOffer});
    auto model = Model();
    EXPECT_EQ(Check(*model), CheckOutcome::Offered);
    EXPECT_EQ(server_->requests("/r5"), 1);
}

// The server takes the connection and never answers: the call returns at once, a second
// request is refused while the first runs, and the check ends after its time-out.
TEST_F(UpdateCheckTest, SilentServerNeverBlocksTheCaller) {
    server_->setSilent(true);
    TransferSettings s = Settings(cert_.certFile);
    s.connectTimeout = 300ms;
    s.totalTimeout = 600ms;
    auto model = Model(server_->base(), s);
    std::optional<CheckOutcome> first, second;
    model->checkForUpdates([&](CheckOutcome o) { first = o; });
    // Read with no wait in between: the model must count as checking by the time the call returns.
    EXPECT_TRUE(model->checking());
    model->checkForUpdates([&](CheckOutcome o) { second = o; });
    ASSERT_TRUE(WaitFor([&] { return second.has_value(); }));
    EXPECT_EQ(*second, CheckOutcome::Busy);
    // Holds only if the refusal comes well before the first check's 300 ms limit.
    EXPECT_FALSE(first.has_value());  // the silent server cannot have answered yet
    ASSERT_TRUE(WaitFor([&] { return first.has_value(); })) << "the first check's end after its time-out";
    EXPECT_EQ(*first, CheckOutcome::Failed);
    EXPECT_FALSE(model->checking());
    EXPECT_FALSE(model->updateAvailable());
    EXPECT_TRUE(offers_.empty());
}

TEST_F(UpdateCheckTest, NoServerMeansNoCheck) {
    auto model = Model("", Settings(cert_.certFile));
    EXPECT_EQ(Check(*model), CheckOutcome::NoServer);
    // The fixture's server is running, but this model was never given its address.
    EXPECT_EQ(server_->requests(kVersionTextPath), 0);
}

}  // namespace
}  // namespace QuilUpdate
