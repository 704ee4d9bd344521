// A client of the public header that chooses a rolling-shutter method twice (two objects), as
// a host does: method 2 (no GPU wanted) or, with --ask-gpu, method 1 (the GPU flow). Both ask
// whether method 1 is available, which probes the GPU. Prints "method 1 available: N" on
// standard output; what the engine prints goes to standard error as it stands.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Quillane.h"

int main(int argc, char** argv) {
    const bool askGpu = argc > 1 && std::strcmp(argv[1], "--ask-gpu") == 0;
    if (QuillaneVersion() == 0) return 2;
    int32_t available = -1;
    for (int i = 0; i < 2; ++i) {
        T_Unshear* uj = nullptr;
        if (QuillaneCreateUnshear(&uj, 320, 240, 0, 1.0f, 30.0f) != 0 || !uj) return 2;
        const int32_t method = askGpu ? UJMthTyp_PTek_OF : UJMthTyp_PTek_FP;
        if (QuillaneSetUnshearValue(uj, UJVTyp_Method, nullptr, 0, &method, 4) < 0) return 2;
        const int32_t one = UJMthTyp_PTek_OF;
        if (QuillaneGetUnshearValue(uj, UJVTyp_MethodAvailable, &one, 4, &available, 4) < 0) return 2;
        if (QuillaneDeleteUnshear(uj) < 0) return 2;
    }
    std::printf("method 1 available: %d\n", available);
    return 0;
}
