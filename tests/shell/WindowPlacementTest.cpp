// Where the main window opens: its frame (title bar and borders included) within the screen's
// free area, also on a screen smaller than the window's default size.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "ShellTestSupport.h"
#include "shell/QuilMainWindow.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilShell;
using namespace std::chrono_literals;

namespace {

TEST(WindowFrameFit, TheFrameLandsInsideTheFreeArea) {
    const QMargins frame(1, 23, 1, 5);
    const QSize least(960, 660);
    struct Case {
        const char* what;
        QRect geometry, available, expected;
    } cases[] = {
        {"fits: stays", {100, 100, 1280, 739}, {0, 0, 1920, 1080}, {100, 100, 1280, 739}},
        {"1366x768: moved up", {1, 40, 1280, 739}, {0, 0, 1366, 768}, {1, 24, 1280, 739}},
        {"a lower free area: shorter", {1, 40, 1280, 739}, {0, 0, 1366, 740}, {1, 23, 1280, 712}},
        {"a panel at the top", {1, 23, 1280, 739}, {0, 30, 1366, 738}, {1, 53, 1280, 710}},
        {"off the right edge", {300, 40, 1280, 700}, {0, 0, 1366, 768}, {85, 40, 1280, 700}},
        {"never below the least size", {0, 0, 1280, 739}, {0, 0, 800, 600}, {1, 23, 960, 660}},
    };
    for (const Case& c : cases) {
        const QRect fitted = QuilWindowController::FitFrame(c.geometry, frame, c.available, least);
        EXPECT_EQ(fitted, c.expected) << c.what;
        const QRect outer = fitted.marginsAdded(frame);
        if (outer.width() <= c.available.width() && outer.height() <= c.available.height()) {
            EXPECT_TRUE(c.available.contains(outer)) << c.what;
        }
    }
}

// Under a window manager (QUIL_WINDOW_MANAGER set, on a 1366x768 screen in CTest): the shipped
// program's window, framed, lies within the free area; the screen is kept as a PNG.
TEST(WindowPlacement, TheWindowOpensWithinTheScreensFreeArea) {
    if (!std::getenv("QUIL_WINDOW_MANAGER") || QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs a window manager on an X screen";
    QuilWindowController* window = ShellTest::LaunchedMainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Framed by the window manager, then settled.
    ASSERT_TRUE(ShellTest::WaitFor([&] { return window->frameGeometry() != window->geometry(); }, kHangGuard));
    QScreen* screen = window->screen();
    ASSERT_TRUE(screen);
    // The window manager places the framed window in its own time; a window that stays outside
    // the free area fails after the guard.
    ShellTest::WaitFor([&] { return screen->availableGeometry().contains(window->frameGeometry()); }, kHangGuard);
    const QRect available = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    std::cout << "window frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
              << ", free area " << available.width() << "x" << available.height() << std::endl;
    EXPECT_TRUE(available.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                           << frame.height() << " on " << available.width() << "x" << available.height();
    EXPECT_GE(window->width(), 960);
    const QString folder = QUIL_ARTEFACTS_DIR;
    const QSize size = screen->size();
    screen->grabWindow(0).save(QString("%1/main-window-%2x%3.png").arg(folder).arg(size.width()).arg(size.height()));
}

}  // namespace
