// Folders of this process's movies for the platform tests, one per name, removed when the
// process ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace PlatformTest {

inline std::filesystem::path Folder(const std::string& name) {
    static const struct Made {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("quil_platform_test_" + std::to_string(getpid()));
        ~Made() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } made;
    const std::filesystem::path folder = made.path / name;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace PlatformTest
