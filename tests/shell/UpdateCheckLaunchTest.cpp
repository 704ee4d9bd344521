// The controller's update check against a local HTTPS server: the call returns while the
// server is silent and the check ends on its own; a newer offer opens one application-modal
// update window.
#include <chrono>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "../support/HangGuard.h"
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

// Processes events and the main queue until `done` answers true; false on a hang.
bool Wait(const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
            QuilPlatform::MainQueuePump();
            return done();
        },
        int(QuillaneTest::kHangGuard.count()));
}

TEST(QuilAppControllerUpdateCheck, ReturnsAtOnceAndANewerOfferOpensOneWindow) {
    ShellTest::App();
    const auto cert = UpdateTest::TestCertificate::make(ModelTest::NewFolder("update"), "server");
    UpdateTest::HttpsTestServer server(cert);
    auto& app = QuilAppController::sharedAppController();
    const auto previous = app.updateModel();

    // The controller's model against the server, with the client's time-outs.
    auto modelWith = [&](std::chrono::milliseconds connect, std::chrono::milliseconds total) {
        QuilUpdate::TransferSettings settings;
        settings.caFile = cert.certFile;
        settings.connectTimeout = connect;
        settings.totalTimeout = total;
        auto model = QuilUpdate::QuilUpdateModel::create(server.base(), settings, QuilUpdate::QuilVersion::parse("4.10.101"));
        app.setUpdateModel(model);
        return model;
    };

    // A silent server: the check ends on its own, after its short time-outs.
    auto silent = modelWith(300ms, 600ms);
    server.setSilent(true);
    app.checkForUpdate();
    EXPECT_TRUE(silent->checking());  // the silent server cannot have answered: the call did not wait
    ASSERT_TRUE(Wait([&] { return !silent->checking(); })) << "the silent check's end";
    EXPECT_FALSE(silent->updateAvailable());
    EXPECT_TRUE(UpdateWindows().empty());

    // An answering server, with time enough for its handshake on a loaded machine.
    auto model = modelWith(120s, 240s);
    server.setSilent(false);
    server.route(QuilUpdate::kVersionTextPath, UpdateTest::Route(200, "FORMAT:1.0$APP:QuillaneLx$VER:10.2.0"));
    app.checkForUpdate();
    ASSERT_TRUE(Wait([&] { return !UpdateWindows().empty(); })) << "the update window";
    EXPECT_TRUE(model->updateAvailable());
    auto* window = UpdateWindows().front();
    EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(window->findChild<QLabel*>("updateAlertText")->text(), "Update 10.2.0 is available!");

    app.checkForUpdate();  // a second offer raises the open window
    ASSERT_TRUE(Wait([&] { return !model->checking(); })) << "the second check's end";
    EXPECT_EQ(UpdateWindows().size(), 1u);
    EXPECT_EQ(server.requests(QuilUpdate::kVersionTextPath), 2);

    window->close();
    EXPECT_TRUE(Wait([] { return UpdateWindows().empty(); })) << "the update window's close";
    app.setUpdateModel(previous);
}

}  // namespace
}  // namespace QuilShell
