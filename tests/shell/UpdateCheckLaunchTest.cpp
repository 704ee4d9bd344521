// The controller's update check against a local HTTPS server: the call returns while the
// server is silent and the check ends on its own; a newer offer opens one application-modal
// update window.
#include <chrono>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "HttpsTestServer.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "platform/Dispatch.h"
#include "shell/QuilAppController.h"
#include "update/QuilUpdateModel.h"
#include "update/QuilUpdateWindow.h"

namespace QuilShell {
namespace {

using namespace std::chrono_literals;
using QuilUpdate::QuilUpdateWindowController;

std::vector<QuilUpdateWindowController*> UpdateWindows() {
    std::vector<QuilUpdateWindowController*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* u = qobject_cast<QuilUpdateWindowController*>(w); u && u->isVisible()) windows.push_back(u);
    return windows;
}

bool Wait(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(
        [&] {
            QuilPlatform::MainQueuePump();
            return done();
        },
        ms);
}

TEST(QuilAppControllerUpdateCheck, ReturnsAtOnceAndANewerOfferOpensOneWindow) {
    ShellTest::App();
    const auto cert = UpdateTest::TestCertificate::make(ModelTest::NewFolder("update"), "server");
    UpdateTest::HttpsTestServer server(cert);
    QuilUpdate::TransferSettings settings;
    settings.caFile = cert.certFile;
    settings.connectTimeout = 300ms;
    settings.totalTimeout = 600ms;
    auto model = QuilUpdate::QuilUpdateModel::create(server.base(), settings, QuilUpdate::QuilVersion::parse("4.10.101"));
    auto& app = QuilAppController::sharedAppController();
    const auto previous = app.updateModel();
    app.setUpdateModel(model);

    server.setSilent(true);
    app.checkForUpdate();
    EXPECT_TRUE(model->checking());  // the silent server cannot have answered: the call did not wait
    ASSERT_TRUE(Wait([&] { return !model->checking(); }, 10000));
    EXPECT_FALSE(model->updateAvailable());
    EXPECT_TRUE(UpdateWindows().empty());

    server.setSilent(false);
    server.route(QuilUpdate::kVersionTextPath, UpdateTest::Route(200, "FORMAT:1.0$APP:QuillaneLx$VER:10.2.0"));
    app.checkForUpdate();
    ASSERT_TRUE(Wait([&] { return !UpdateWindows().empty(); }, 10000));
    EXPECT_TRUE(model->updateAvailable());
    auto* window = UpdateWindows().front();
    EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(window->findChild<QLabel*>("updateAlertText")->text(), "Update 10.2.0 is available!");

    app.checkForUpdate();  // a second offer raises the open window
    ASSERT_TRUE(Wait([&] { return !model->checking(); }, 10000));
    EXPECT_EQ(UpdateWindows().size(), 1u);
    EXPECT_EQ(server.requests(QuilUpdate::kVersionTextPath), 2);

    window->close();
    Wait([] { return UpdateWindows().empty(); }, 2000);
    app.setUpdateModel(previous);
}

}  // namespace
}  // namespace QuilShell
