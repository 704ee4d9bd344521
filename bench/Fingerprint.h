// FNV-1a over bytes: equal streams print equal fingerprints, so a run before and after a
// change that must not change results can be compared at a glance.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BenchFingerprint {

inline uint64_t Fnv1a(const uint8_t* data, size_t size, uint64_t hash = 1469598103934665603ull) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

}  // namespace BenchFingerprint
