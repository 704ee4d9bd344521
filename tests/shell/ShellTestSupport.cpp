#include "ShellTestSupport.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "platform/Dispatch.h"

namespace ShellTest {

QApplication& App() {
    static int argc = 1;
    static char name[] = "shell_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 0);
        const std::string config = ModelTest::NewFolder("config");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", ModelTest::NewFolder("cache").c_str(), 1);
        auto* a = new QApplication(argc, argv);
        QApplication::setApplicationName("Quillane Lx");
        QApplication::setOrganizationName("QuillaneTest");
        QuilPlatform::BindMainQueueToCurrentThread();
        return a;
    }();
    return *app;
}

namespace {
class Environment : public ::testing::Environment {
public:
    void SetUp() override { App(); }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new Environment), true);
}  // namespace

}  // namespace ShellTest
