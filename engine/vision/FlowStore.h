// Stores of splatting jobs whose targets may lie in rows that another band's thread writes
// too: each flow vector and mask byte is stored whole, atomically, so colliding writes keep
// one of the values.
#pragma once

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Orvane::Quillane {

inline void StoreFlowVector(cv::Vec2f* target, float u, float v) {
    void* raw = target;
    if ((reinterpret_cast<uintptr_t>(raw) & 7u) == 0) {
        float pair[2] = {u, v};
        uint64_t bits;
        std::memcpy(&bits, pair, sizeof bits);
        std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(raw)).store(bits, std::memory_order_relaxed);
    } else {
        uint32_t bu, bv;
        std::memcpy(&bu, &u, sizeof bu);
        std::memcpy(&bv, &v, sizeof bv);
        std::atomic_ref<uint32_t>(static_cast<uint32_t*>(raw)[0]).store(bu, std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(static_cast<uint32_t*>(raw)[1]).store(bv, std::memory_order_relaxed);
    }
}

inline void StoreMaskByte(uint8_t* target, uint8_t value) {
    std::atomic_ref<uint8_t>(*target).store(value, std::memory_order_relaxed);
}

}  // namespace Orvane::Quillane
