#include "ModelTestSupport.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TestMovies.h"
#include "platform/Dispatch.h"
#include "platform/MediaAsset.h"

namespace fs = std::filesystem;

namespace ModelTest {

namespace {

// The temporary HOME is made on first use: other suites' environments may ask for folders under
// it before this one is set up, and a folder under an empty HOME would land in the working
// directory, shared by every test process.
std::string& HomeFolder() {
    static std::string home = [] {
        char pattern[] = "/tmp/quil-model-home-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (!dir) return std::string();
        ::setenv("HOME", dir, 1);
        ::unsetenv("XDG_DESKTOP_DIR");
        return std::string(dir);
    }();
    return home;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_FALSE(HomeFolder().empty());
        QuilPlatform::BindMainQueueToCurrentThread();
        QuilPlatform::QuietMediaLibraries();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(HomeFolder(), ec);
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new Environment), true);

}  // namespace

std::string Home() { return HomeFolder(); }

std::string NewFolder(const std::string& name) {
    static int counter = 0;
    const fs::path path = fs::path(Home()) / (name + "-" + std::to_string(++counter));
    fs::create_directories(path);
    return path.string();
}

std::string CopyFixture(const std::string& fixture, const std::string& folder, const std::string& name) {
    const std::string source = TestMovies::Path(fixture);
    const fs::path target = fs::path(folder) / name;
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    return ec ? std::string() : target.string();
}

std::string WriteGarbage(const std::string& folder, const std::string& name) {
    const fs::path target = fs::path(folder) / name;
    std::ofstream out(target);
    out << "not a movie at all\n";
    return target.string();
}

int FrameOf(const QImage& image, int turns) {
    // Video-range luma from RGB; the conversion to RGB truncates, hence the half added back.
    auto luma = [&](int x, int y) { return double(qGray(image.pixel(x, y))) * 219.0 / 255.0 + 16.5; };
    auto at = [&](int x, int y) {
        switch (turns & 3) {
        case 1:
            return luma(y, image.height() - 1 - x);
        case 2:
            return luma(image.width() - 1 - x, image.height() - 1 - y);
        case 3:
            return luma(image.width() - 1 - y, x);
        default:
            return luma(x, y);
        }
    };
    const double high = at(10, 36) <= 17.0 ? 0.0 : at(10, 36);
    return int(std::lround(at(10, 10))) + int(std::lround(high / 64.0)) * 256;
}

std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

}  // namespace ModelTest
