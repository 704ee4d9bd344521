// Where tests keep pictures for a person to look at: test-output beside the test binary, in
// the build tree, whichever folder the binary runs from.
#pragma once

#include <filesystem>

namespace TessaryTesting {

inline std::filesystem::path TestOutputDir() {
    const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "test-output";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace TessaryTesting
