// Start and stop of the engine library.
#include "sdk/Quillane.h"

#include "runtime/ComServer.h"

extern "C" uint64_t QuillaneVersion(void) {
    return Orvane::Tessary::Library_Initialize() >= 0 ? 0x0004000A00650001ull : 0;
}
