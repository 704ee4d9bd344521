/*
 * Gives the update tests one shared setting: a temporary folder becomes HOME before the common
 * QApplication is made, and test folders are created inside it. Home and App each build their
 * object on the first call and keep it for the life of the process. A global gtest environment
 * calls App before the first test and deletes the whole folder after the last.
 */
#include "UpdateTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QTest>
#include <gtest/gtest.h>

#include "TestApplication.h"
#include "platform/Dispatch.h"

namespace UpdateTest {

namespace fs = std::filesystem;

const std::string& Home() {
    static const std::string home = [] {
        std::string pattern = (fs::temp_directory_path() / "quil_update_tests_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return home;
}

std::string NewFolder(const std::string& name) {
    static std::atomic<int> counter{0};
    const fs::path p = fs::path(Home()) / "t" / (name + "_" + std::to_string(++counter));
    fs::create_directories(p);
    return p.string();
}

QApplication& App() {
    static char name[] = "update_tests";
    // The environment is set before Create, so the application starts without the user's own
    // folders or proxies.
    static QApplication* app = [] {
        ::setenv("HOME", Home().c_str(), 1);
        for (const char* dir : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
            const std::string path = Home() + "/" + dir;
            fs::create_directories(path);
            ::setenv(dir, path.c_str(), 1);
        }
        for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "XDG_DOWNLOAD_DIR"})
            ::unsetenv(var);
        return TestApplication::Create(name);
    }();
    return *app;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(
        [&] {
            QuilPlatform::MainQueuePump();
            return done();
        },
        ms);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and gives an empty list.
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
class Environment : public ::testing::Environment {
public:
    void SetUp() override { App(); }
    void TearDown() override {
        // The error code keeps a failed cleanup from throwing.
        std::error_code ec;
        fs::remove_all(Home(), ec);
    }
};
// gtest takes ownership of the environment; the comma only gives the initialiser a value.
const bool registered = (::testing::AddGlobalTestEnvironment(new Environment), true);
}  // namespace

}  // namespace UpdateTest
