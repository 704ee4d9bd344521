// The whole content of a data stream as Base64 text (standard alphabet, '=' padding, one
// line) and back.
#pragma once

#include <string>

#include "serialization/DataStream.h"

namespace Orvane::Tessary {

// The Base64 text of the source's whole content; the source's position ends at its end.
// Sources of 2^29 bytes or more are refused with E_INVALIDARG.
HRESULT EncodeBase64(IDataStream* pSource, std::string* pTarget);
// Replaces the target's content by the decoded bytes (position at their end). A failed
// decode leaves the target unchanged.
HRESULT DecodeBase64(const std::string& source, IDataStream* pTarget);

}  // namespace Orvane::Tessary
