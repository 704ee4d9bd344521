// The off-screen context record: made on a thread of its own, current there, refused twice.
#include <GL/glew.h>

#include <thread>

#include "GpuTestSupport.h"
#include "gpu/OglSystemContext.h"

using namespace Orvane::Quillane::Gpu;
namespace T = Orvane::Tessary;

TEST(OglSystemContextTest, CompatibilityContextCurrentOnItsThread) {
    GPU_TEST_REQUIRE_GL();
    std::string version, renderer;
    // Each start value differs from the one expected below, so a call that was never reached
    // cannot pass as a success.
    HRESULT first = -1, second = 0, window = 0;
    bool currentAfterDelete = true;
    std::thread t([&] {
        COglSystemContextOsx context;
        context.Delete();  // an empty record: nothing to release
        first = context.Create();
        if (first < 0) return;
        // The strings belong to the context, so they are copied before Delete; without a context
        // there would be nothing to query, hence the return above.
        version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        second = context.Create();
        window = context.COglSystemWindowOsx::Create();
        context.Delete();
        // Deleting twice must be harmless, just as deleting the empty record was.
        context.Delete();
        currentAfterDelete = context.IsCreated();
    });
    t.join();
    ASSERT_EQ(first, 0);
    EXPECT_NE(version.find("Compatibility Profile"), std::string::npos) << version;
    EXPECT_FALSE(renderer.empty());
    EXPECT_EQ(second, T::E_FAIL);
    EXPECT_EQ(window, T::E_NOTIMPL);
    EXPECT_FALSE(currentAfterDelete);
}
