// The update check against a local HTTPS server: only a trusted https answer of 200 with a
// newer offer opens the update window; everything else ends the check silently, and the check
// never holds up its caller.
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

const char* const kOffer = "FORMAT:1.0$APP:QuillaneLx$VER:10.2.0";

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = NewFolder("check");
        cert_ = TestCertificate::make(folder_, "server");
        server_ = std::make_unique<HttpsTestServer>(cert_);
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) delete w;
    }

    TransferSettings Settings(const std::string& caFile) const {
        TransferSettings s;
        s.caFile = caFile;
        s.connectTimeout = 2s;
        s.totalTimeout = 5s;
        return s;
    }
    std::shared_ptr<QuilUpdateModel> Model(const std::string& base, TransferSettings s) {
        auto model = QuilUpdateModel::create(base, s, QuilVersion::parse("4.10.101"));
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
        EXPECT_TRUE(WaitFor([&] { return outcome.has_value(); }, 15000));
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

// Each case ends the check: no window, no change of updateAvailable.
TEST_F(UpdateCheckTest, EverythingButATrustedNewerOfferEndsTheCheckSilently) {
    const std::string other = TestCertificate::make(folder_, "other").certFile;
    const std::string big = std::string(kOffer) + "$PAD:" + std::string(70 * 1024, 'x');
    auto http = [&] { return "http://127.0.0.1:" + std::to_string(server_->port()); };
    const struct {
        const char* name;
        std::function<void()> serve;
        bool plainHttp;
        std::string caFile;
        CheckOutcome outcome;
    } cases[] = {
        {"equal", [&] { VersionText("FORMAT:1.0$APP:QuillaneLx$VER:4.10.101"); }, false, cert_.certFile, CheckOutcome::NotNewer},
        {"older", [&] { VersionText("FORMAT:1.0$APP:QuillaneLx$VER:4.9.999"); }, false, cert_.certFile, CheckOutcome::NotNewer},
        {"other app", [&] { VersionText("FORMAT:1.0$APP:Other$VER:10.2.0"); }, false, cert_.certFile, CheckOutcome::NotOffered},
        {"other format", [&] { VersionText("FORMAT:2.0$APP:QuillaneLx$VER:10.2.0"); }, false, cert_.certFile, CheckOutcome::NotOffered},
        {"404", [&] { server_->route(kVersionTextPath, Route{404, kOffer}); }, false, cert_.certFile, CheckOutcome::Failed},
        {"500", [&] { server_->route(kVersionTextPath, Route{500, kOffer}); }, false, cert_.certFile, CheckOutcome::Failed},
        {"body over the cap", [&] { VersionText(big); }, false, cert_.certFile, CheckOutcome::Failed},
        {"truncated", [&] { server_->route(kVersionTextPath, Route{200, kOffer, {}, Route::Mode::Truncated}); }, false,
         cert_.certFile, CheckOutcome::Failed},
        {"untrusted certificate", [&] { VersionText(kOffer); }, false, other, CheckOutcome::Failed},
        {"system store only", [&] { VersionText(kOffer); }, false, "", CheckOutcome::Failed},
        {"http address", [&] { VersionText(kOffer); }, true, cert_.certFile, CheckOutcome::Failed},
        {"redirect to http",
         [&] {
             server_->redirect(kVersionTextPath, http() + "/plain.txt");
             server_->route("/plain.txt", Route{200, kOffer});
         },
         false, cert_.certFile, CheckOutcome::Failed},
        {"six redirects",
         [&] {
             server_->redirect(kVersionTextPath, "/r1");
             for (int i = 1; i <= 5; ++i) server_->redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
             server_->route("/r6", Route{200, kOffer});
         },
         false, cert_.certFile, CheckOutcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<HttpsTestServer>(cert_);  // fresh routes on the same certificate
        c.serve();
        auto model = Model(c.plainHttp ? http() : server_->base(), Settings(c.caFile));
        EXPECT_EQ(Check(*model), c.outcome) << CheckOutcomeName(c.outcome);
        EXPECT_FALSE(model->updateAvailable());
        EXPECT_TRUE(offers_.empty());
        EXPECT_FALSE(window_);
        EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
        if (c.plainHttp) {
            EXPECT_EQ(server_->requests(kVersionTextPath), 0);
        }
    }
}

TEST_F(UpdateCheckTest, HttpsRedirectsUpToFiveAreFollowed) {
    server_->redirect(kVersionTextPath, "/r1", 301);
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
    EXPECT_TRUE(model->checking());
    model->checkForUpdates([&](CheckOutcome o) { second = o; });
    ASSERT_TRUE(WaitFor([&] { return second.has_value(); }));
    EXPECT_EQ(*second, CheckOutcome::Busy);
    EXPECT_FALSE(first.has_value());  // the silent server cannot have answered yet
    ASSERT_TRUE(WaitFor([&] { return first.has_value(); }, 10000));
    EXPECT_EQ(*first, CheckOutcome::Failed);
    EXPECT_FALSE(model->checking());
    EXPECT_FALSE(model->updateAvailable());
    EXPECT_TRUE(offers_.empty());
}

TEST_F(UpdateCheckTest, NoServerMeansNoCheck) {
    auto model = Model("", Settings(cert_.certFile));
    EXPECT_EQ(Check(*model), CheckOutcome::NoServer);
    EXPECT_EQ(server_->requests(kVersionTextPath), 0);
}

}  // namespace
}  // namespace QuilUpdate
