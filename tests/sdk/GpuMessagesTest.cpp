// What a client sees on standard error about the GPU, run in a process of its own (the GPU
// probe's answer holds for the life of a process): with QUILLANE_ALLOW_SOFTWARE_GL unset, a
// machine with Mesa's software renderer only has no GPU, as one without any GL driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>

namespace {

struct ClientRun {
    int status = -1;
    std::string out, err;
};

std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ClientRun RunClient(const std::string& arguments) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    const std::filesystem::path out = dir / ("gpu_messages_out_" + tag), err = dir / ("gpu_messages_err_" + tag);
    const std::string command = "env -u QUILLANE_ALLOW_SOFTWARE_GL '" + std::string(QUILLANE_GPU_MESSAGES_RUN) + "' " +
                                arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
    ClientRun r;
    r.status = std::system(command.c_str());
    r.out = Slurp(out);
    r.err = Slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool MentionsGl(const std::string& text) {
    for (const char* word : {"GL", "Ogl", "SystemContext", "COglWorker", "GPU", "EGL", "glew"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// Method 2 wants no GPU: the probe behind "is method 1 available" says nothing.
TEST(GpuMessagesTest, NothingAboutTheGpuUnlessAGpuFeatureIsAskedFor) {
    const ClientRun r = RunClient("");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("method 1 available: "), std::string::npos) << r.out;
    EXPECT_FALSE(MentionsGl(r.err)) << r.err;
    EXPECT_EQ(r.err.find('\a'), std::string::npos) << r.err;
}

// Asking for method 1 twice on a machine without a GPU says so once, in words.
TEST(GpuMessagesTest, AMissingGpuIsSaidOnceWhenAGpuFeatureIsAskedFor) {
    const ClientRun r = RunClient("--ask-gpu");
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out.find("method 1 available: 1") != std::string::npos) {
        EXPECT_FALSE(MentionsGl(r.err)) << r.err;  // a GPU: nothing to say
        return;
    }
    EXPECT_EQ(Count(r.err, "No GPU available (no accelerated OpenGL driver"), 1u) << r.err;
    for (const char* noise : {"SystemContext", "COglWorker", "EGL", "\a"})
        EXPECT_EQ(r.err.find(noise), std::string::npos) << noise << " in " << r.err;
}
