// Starts the component framework, prints the engine version and the registered classes,
// and shuts down again.
#include <cstdio>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Tessary;

// Runs all its queries between Library_Initialize and Library_Shutdown, and exits with 0 only if
// the global singleton exists, so a failed class listing leaves the status unchanged.
int main() {
    if (Library_Initialize() < 0) {
        std::fprintf(stderr, "quillane-info: the framework did not start\n");
        return 1;
    }
    std::printf("libOrvaneQuillane4 %d.%d.%d.%d\n", 4, 10, 101, 1);
    CComServer* server = gbComServer.load();
    const int32_t count = server->GetClassCount();
    std::printf("%d registered classes:\n", count);
    std::vector<GUID> ids(static_cast<size_t>(count));
    // With a count of zero, or a negative result here, the heading stands without rows.
    if (count > 0 && server->GetClassIDs(0, static_cast<uint32_t>(count), ids.data()) >= 0) {
        for (int32_t i = 0; i < count; ++i) {
            // Zero-filled, with 127 of 128 bytes offered below, so the last byte remains as
            // terminator.
            char name[128] = {};
            server->GetClassNameAt(static_cast<uint32_t>(i), name, sizeof name - 1);
            std::printf("  {%s} %s\n", GuidToStdString(ids[static_cast<size_t>(i)]).c_str(), name);
        }
    }
    // Keeps just a bool, which stays usable after shutdown.
    const bool singleton = GetGlobalSingleton() != nullptr;
    std::printf("global singleton: %s\n", singleton ? "ready" : "unavailable");
    Library_Shutdown();
    return singleton ? 0 : 1;
}
