// The shared library exports the functions that the public header declares, and nothing
// else. The test runs where the build names the library and the header
// (QUILLANE_ENGINE_LIBRARY, QUILLANE_PUBLIC_HEADER).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

#if defined(QUILLANE_ENGINE_LIBRARY) && defined(QUILLANE_PUBLIC_HEADER)

// Declarations start a line with QUILLANE_API and name the function before the first '('.
std::set<std::string> DeclaredExports(const char* header) {
    std::ifstream in(header);
    // Not fatal: an unreadable header yields an empty set, which then fails the name checks in the
    // test.
    EXPECT_TRUE(in.good()) << header;
    const std::string prefix = "QUILLANE_API ";
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        // The prefix must stand at column 0, so indented uses and the macro's own #define are
        // passed over.
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string head = line.substr(0, line.find('('));
        while (!head.empty() && head.back() == ' ') head.pop_back();
        // Finds the character just before the trailing identifier: "QUILLANE_API int* Name" stops
        // at the last space and leaves "Name". The name must therefore be on the same line as the
        // macro.
        const size_t start = head.find_last_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_");
        names.insert(head.substr(start + 1));
    }
    return names;
}

std::set<std::string> DynamicSymbols(const char* library) {
    const std::string command = std::string("nm -D --defined-only '") + library + "'";
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Lines with fewer than three fields are skipped. A symbol version is cut off, so
        // "Name@@V" becomes "Name"; without '@' the whole name is kept.
        if (fields >> address >> type >> name) names.insert(name.substr(0, name.find('@')));
    }
    // pclose returns the command's exit status, so a failing nm is reported here and not just as a
    // difference between the sets.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(SharedLibrary, ExportsExactlyThePublicFunctions) {
    const std::set<std::string> declared = DeclaredExports(QUILLANE_PUBLIC_HEADER);
    // Comparing the two sets alone would pass if both came out empty; these names prove that the
    // header was really parsed.
    for (const char* name : {"QuillaneVersion", "QuillaneCreateGmp", "QuillaneDeleteGmp", "QuillaneGetGmpValue",
                             "QuillaneSetGmpValue", "QuillaneGetProfileNums", "QuillaneApplyProfile",
                             "QuillaneFindProfile", "QuillaneIsSameProfile", "QuillaneGetStaticCameraIntrinsicNums",
                             "QuillaneGetStaticCameraIntrinsic", "QuillaneGetStaticCameraIntrinsicID",
                             "QuillaneGetStaticCameraIntrinsicName", "QuillaneFindStaticCameraIntrinsicEnum",
                             "QuillaneFindStaticCameraIntrinsicGuid", "QuillaneCreateUnshear",
                             "QuillaneDeleteUnshear", "QuillaneSetUnshearValue", "QuillaneGetUnshearValue",
                             "QuillaneEstimateUnshearShutterSpeed", "QuillaneUnshearRenderFrame"}) {
        EXPECT_EQ(declared.count(name), 1u) << name;
    }
    // Equality works both ways: an undeclared export fails, and so does a declared function that
    // the library lacks.
    EXPECT_EQ(DynamicSymbols(QUILLANE_ENGINE_LIBRARY), declared);
}

#else

// Keeps the same test name, so a build without the two macros reports a skip instead of silently
// lacking the test.
TEST(SharedLibrary, ExportsExactlyThePublicFunctions) {
    GTEST_SKIP() << "QUILLANE_ENGINE_LIBRARY and QUILLANE_PUBLIC_HEADER are not defined by this build";
}

#endif

}  // namespace
