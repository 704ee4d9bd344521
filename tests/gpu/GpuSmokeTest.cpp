#include <GL/glew.h>

#include "GpuTestSupport.h"

TEST(GpuSmoke, ContextVersion) {
    GPU_TEST_REQUIRE_GL();
    std::string version;
    ASSERT_EQ(GpuTesting::RunOnGL([&](GpuTesting::COglThreadContext&) {
                  version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
              }),
              0);
    printf("GL_VERSION %s\n", version.c_str());
    EXPECT_NE(version.find("Compatibility"), std::string::npos);
}
