// Name and path lengths: the partial file a movie is first written to keeps to the limits of
// any folder (a file system taking shorter names than this machine's, a folder near the longest
// path), its name cut on a character boundary; the limits of a folder not made yet are those
// of the folder it will be made in.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QString>

#include "platform/PathLimits.h"
#include "PlatformTestFolder.h"

using namespace QuilPlatform;

namespace {

std::string Repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(PathLimits, PartialNamesFitAnyFolderAndAreCutOnACharacterBoundary) {
    const std::string longFolder = "/" + std::string(3990, 'd');
    const struct {
        std::string path;
        PathLimits limits;
        size_t prefix;  // bytes of ".<name>."
    } cases[] = {
        {"/f/a.mp4", {255, 4095}, 7},
        {"/f/" + std::string(250, 'n') + ".mp4", {255, 4095}, 242},
        {"/f/" + std::string(150, 'n') + ".mp4", {143, 4095}, 130},
        {"/f/x" + Repeat("é", 100) + ".mp4", {143, 4095}, 129},  // byte 128 is inside an "é"
        {longFolder + "/" + std::string(100, 'n') + ".mp4", {255, 4095}, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40) + " with names of " + std::to_string(c.limits.nameBytes) + " bytes");
        const std::string prefix = PartialPrefix(c.path, c.limits);
        EXPECT_EQ(prefix.size(), c.prefix);
        const std::string partial = prefix + std::string(kPartialLetters, 'L') + kPartialSuffix;
        EXPECT_LE(partial.size(), c.limits.nameBytes);
        const std::string name = std::filesystem::path(c.path).filename().string();
        EXPECT_LE(c.path.size() - name.size() + partial.size(), c.limits.pathBytes);
        EXPECT_EQ(QString::fromUtf8(prefix.data(), qsizetype(prefix.size())).toStdString(), prefix);
        EXPECT_EQ(name.compare(0, prefix.size() - 2, prefix, 1, prefix.size() - 2), 0) << "the name's start";
    }
}

TEST(PathLimits, AFolderNotMadeYetHasTheLimitsOfItsParent) {
    const std::string folder = PlatformTest::Folder("limits").string();
    const PathLimits here = PathLimitsOf(folder);
    EXPECT_EQ(here.nameBytes, size_t(::pathconf(folder.c_str(), _PC_NAME_MAX)));
    EXPECT_EQ(here.pathBytes, size_t(::pathconf(folder.c_str(), _PC_PATH_MAX)) - 1);
    const PathLimits later = PathLimitsOf(folder + "/not/made/yet");
    EXPECT_EQ(later.nameBytes, here.nameBytes);
    EXPECT_EQ(later.pathBytes, here.pathBytes);
    const std::string over = folder + "/not/made/" + std::string(here.nameBytes + 1, 'n');
    EXPECT_EQ(PathLengthRefusal(over), "the file name is " + std::to_string(here.nameBytes + 1) +
                                           " bytes long; this folder takes at most " + std::to_string(here.nameBytes));
    EXPECT_EQ(PathLengthRefusal(folder + "/not/made/" + std::string(here.nameBytes, 'n')), "");
}

}  // namespace
