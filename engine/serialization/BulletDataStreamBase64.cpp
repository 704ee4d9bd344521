// Base64 text of a data stream's content and back, in one buffer and one block-coder call.
#include <cstdint>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/System.h"
#include "serialization/DataStreamBase64.h"
#include "values/StackBuffer.h"

namespace Orvane::Tessary {

namespace {
// 4 x size characters must fit a 32-bit count.
constexpr int64_t kMaxEncodedSource = int64_t{1} << 29;
}  // namespace

// Reads the whole stream into memory and encodes it in one call. The target string is changed only
// once the result is known, so a failure leaves its old text.
HRESULT EncodeBase64(IDataStream* pSource, std::string* pTarget) {
    try {
        TESSARY_CHECK(pSource != nullptr, E_POINTER, "pSource");
        TESSARY_CHECK(pTarget != nullptr, E_POINTER, "pTarget");
        int64_t size = 0;
        TESSARY_CHECK_HR(pSource->GetSize(&size), "CopyTo");
        // The largest size let through is 536870911 bytes; times four that is 2147483644, which
        // still fits a signed 32-bit count.
        if (size < 0 || size >= kMaxEncodedSource) TESSARY_THROW(E_INVALIDARG, "Alloc");
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (size > 0) TESSARY_CHECK_HR(pSource->CopyTo(bytes.data(), 0, size), "CopyTo");
        // Empty content gives empty text and skips the block coder.
        if (size == 0) {
            pTarget->clear();
            return S_OK;
        }
        const int32_t n = static_cast<int32_t>(size);
        TStackBuffer<1024> text;
        // Base64 yields four characters for each started group of three bytes, so four per byte is
        // ample: one byte needs exactly 4, three bytes need 4 of 12.
        text.Alloc(int64_t{4} * n);
        const int32_t written =
            EncodeBase64Block(bytes.data(), n, reinterpret_cast<char*>(text.Data()), 4 * n);
        // The coder returns either a negative failure code or the number of characters written.
        TESSARY_CHECK_HR(written, "Base64_Encode");
        pTarget->assign(reinterpret_cast<const char*>(text.Data()), static_cast<size_t>(written));
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT DecodeBase64(const std::string& source, IDataStream* pTarget) {
    try {
        TESSARY_CHECK(pTarget != nullptr, E_POINTER, "pTarget");
        if (source.empty()) {
            TESSARY_CHECK_HR(pTarget->SetSize(0), "SetSize");
            return S_OK;
        }
        // Leaves room for the 16 spare bytes: the longest accepted text has 2147483631 characters,
        // and adding 16 gives exactly INT32_MAX.
        if (source.size() > static_cast<size_t>(INT32_MAX - 16)) TESSARY_THROW(E_INVALIDARG, "Alloc");
        const int32_t length = static_cast<int32_t>(source.size());
        std::vector<uint8_t> bytes(static_cast<size_t>(length) + 16);
        const int32_t count = DecodeBase64Block(source.data(), length, bytes.data(), length + 16);
        TESSARY_CHECK_HR(count, "Base64_Decode");
        // Only the count reported by the decoder is copied; the buffer itself is longer than the
        // data.
        TESSARY_CHECK_HR(pTarget->CopyFrom(bytes.data(), 0, count, true), "CopyFrom");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
