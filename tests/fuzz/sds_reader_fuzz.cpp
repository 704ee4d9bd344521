// Fuzzes the serialized-data-stream functions on the input as a container: lookups with the
// available length, and, for inputs whose header fits them, the size prediction and the
// rebuild with include and exclude tags taken from the input. The predicted size must be
// the built size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "serialization/SerializedDataStream.h"

using namespace Orvane::Tessary;

namespace {

GUID GuidAt(const uint8_t* data, size_t size, size_t offset) {
    GUID g{};
    if (offset + sizeof g <= size) g = LoadGuid(data + offset);
    return g;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Library_Initialize();
    SetGlobalObserverLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto available = static_cast<int64_t>(size);
    const GUID probe = GuidAt(data, size, 16);
    void* chunk = nullptr;
    int64_t chunkSize = 0;
    if (GetSerializedDataStreamChunk(data, available, probe, &chunk, &chunkSize) == S_OK) {
        const auto* p = static_cast<const uint8_t*>(chunk);
        if (p < data || chunkSize < 0 || p + chunkSize > data + size) __builtin_trap();
    }
    ContainsSerializedDataStreamChunk(data, available, GuidAt(data, size, 48));

    if (size < 16 || LoadInt64(data) > available || LoadInt64(data) < SerializedDataStreamMinSize) return 0;

    // Tags from the input: keys of its entries and of the bytes behind them, sizes and data
    // from the input too.
    std::vector<SerializedDataStreamTag> include;
    std::vector<SerializedDataStreamTag> exclude;
    for (size_t i = 0; i < 6; ++i) {
        const size_t at = 16 + 32 * i;
        const GUID key = GuidAt(data, size, at);
        const int64_t tagSize = at + 16 < size ? data[at + 16] % 48 : static_cast<int64_t>(i);
        const void* bytes = at + 16 + static_cast<size_t>(tagSize) <= size ? data + at : nullptr;
        if (i % 3 == 2)
            exclude.push_back({key, 0, nullptr});
        else
            include.push_back({key, tagSize, bytes});
    }
    for (int variant = 0; variant < 4; ++variant) {
        const SerializedDataStreamTag* incl = variant & 1 ? include.data() : nullptr;
        const SerializedDataStreamTag* excl = variant & 2 ? exclude.data() : nullptr;
        const auto nIncl = static_cast<int32_t>(include.size());
        const auto nExcl = static_cast<int32_t>(exclude.size());
        int64_t predicted = 0;
        if (RecalcSerializedDataStreamSize(data, &predicted, incl, nIncl, excl, nExcl) < 0) continue;
        if (predicted > (int64_t{1} << 22)) continue;
        std::vector<uint8_t> target(static_cast<size_t>(predicted));
        if (RebuildSerializedDataStream(data, target.data(), predicted, incl, nIncl, excl, nExcl) < 0) continue;
        if (LoadInt64(target.data()) != predicted) __builtin_trap();
        // The rebuilt container is valid: every chunk lies inside it.
        if (GetSerializedDataStreamChunk(target.data(), predicted, probe, nullptr, nullptr) == E_INVALIDARG)
            __builtin_trap();
    }

    int64_t built = 0;
    if (CalcSerializedDataStreamSize(&built, include.data(), static_cast<int32_t>(include.size())) == S_OK &&
        built <= (int64_t{1} << 22)) {
        std::vector<uint8_t> buffer(static_cast<size_t>(built));
        if (BuildSerializedDataStream(buffer.data(), built, include.data(), static_cast<int32_t>(include.size())) ==
                S_OK &&
            LoadInt64(buffer.data()) != built)
            __builtin_trap();
    }
    return 0;
}
