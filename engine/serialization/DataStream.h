// Byte-stream interfaces. Read answers S_OK for a full read, S_FALSE for a short one and
// E_NO_MORE_ITEMS (with *read 0) at or past the end of the data.
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"

namespace Orvane::Tessary {

class ISequentialDataStream : public IUnknown {
public:
    virtual HRESULT Read(void* pBuf, uint32_t count, uint32_t* read) = 0;
    virtual HRESULT Write(const void* pBuf, uint32_t count, uint32_t* written) = 0;
};
TESSARY_INTERFACE_ID(ISequentialDataStream, "252F6C08-CABB-4511-823E-F24F3AEFD82C");

class IDataStream : public ISequentialDataStream {
public:
    virtual HRESULT SetSize(int64_t size) = 0;
    virtual HRESULT GetSize(int64_t* pSize) = 0;
    virtual HRESULT SetPosition(int64_t position) = 0;
    virtual HRESULT GetPosition(int64_t* pPos) = 0;
    virtual HRESULT GetAccessFlags(int32_t* pFlags) = 0;
    virtual HRESULT CopyTo(void* pData, int64_t startIndex, int64_t size) = 0;
    virtual HRESULT CopyFrom(const void* pData, int64_t startIndex, int64_t size, bool truncate) = 0;
};
TESSARY_INTERFACE_ID(IDataStream, "9B8CDCE1-70DB-4DBA-BCA8-1253C9CE77BC");

// Access flags (also the open modes of the file-stream functions).
inline constexpr int32_t DataStreamAccess_Read = 0x01;
inline constexpr int32_t DataStreamAccess_Write = 0x02;
inline constexpr int32_t DataStreamAccess_ReadOnlyView = 0x10;

}  // namespace Orvane::Tessary
