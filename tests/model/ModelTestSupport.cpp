#include "ModelTestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

NamedPipe::NamedPipe(const std::string& folder, const std::string& name) : path_((fs::path(folder) / name).string()) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
}

NamedPipe::~NamedPipe() {
    // Opened without waiting for a reader; with none waiting it fails (ENXIO), which is fine.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ::unlink(path_.c_str());
}

std::string LocalSocket(const std::string& folder, const std::string& name) {
    // Bound by a name relative to the folder: a socket's address is short.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string relative = "./" + name;
    if (relative.size() >= sizeof(address.sun_path)) return {};
    std::copy(relative.begin(), relative.end(), address.sun_path);
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0;
    fs::current_path(before);
    if (!bound) {
        ::close(fd);
        return {};
    }
    return (fs::path(folder) / name).string();
}

}  // namespace ModelTest
