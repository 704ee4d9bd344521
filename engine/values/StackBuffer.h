// A scratch buffer that lives on the stack up to N bytes and takes a heap block above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Orvane::Tessary {

template <size_t N = 1024>
class TStackBuffer {
public:
    TStackBuffer() = default;
    TStackBuffer(const TStackBuffer&) = delete;
    TStackBuffer& operator=(const TStackBuffer&) = delete;

    // False for a negative size; the previous contents are not kept.
    bool Alloc(int64_t size) {
        if (size < 0) return false;
        heap_.reset();
        if (static_cast<uint64_t>(size) <= N) {
            data_ = stack_;
        } else {
            heap_ = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
            data_ = heap_.get();
        }
        return true;
    }
    uint8_t* Data() { return data_; }
    bool OnHeap() const { return heap_ != nullptr; }

private:
    alignas(8) uint8_t stack_[N];
    std::unique_ptr<uint8_t[]> heap_;
    uint8_t* data_ = stack_;
};

}  // namespace Orvane::Tessary
