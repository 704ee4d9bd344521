// Thread-pool boxes: component objects that own one thread pool each, make it lazily and
// hand out a borrowed IThreadPool that lives as long as the box.
#pragma once

#include "runtime/Object.h"
#include "runtime/ThreadPool.h"

namespace Orvane::Tessary {

class IThreadPoolBox : public IUnknown {
public:
    // The box's pool (created with the default size on first use), without a reference:
    // the caller never releases it.
    virtual HRESULT GetThreadPool(IThreadPool** ppThreadPool) = 0;
    virtual HRESULT Create0(int32_t count, const char* name, bool trace) = 0;
    virtual HRESULT Create1(int32_t count, const char* name, bool trace, int32_t priority) = 0;
};
TESSARY_INTERFACE_ID(IThreadPoolBox, "BFC4E691-98B1-4E07-B9D1-0EFE737D2161");

class ICommonThreadPoolBox : public IThreadPoolBox {};
TESSARY_INTERFACE_ID(ICommonThreadPoolBox, "9AFFF4AE-8F8A-417B-9BAC-DB0BFCCEE26A");

// Two class ids of one class: the level-1 and the level-2 shared box.
inline constexpr GUID CLSID_CommonThreadPoolBox = MakeGuid("31192AD0-59D9-4E1B-84D1-C094FB3F24C2");
inline constexpr GUID CLSID_CommonThreadPoolBox2 = MakeGuid("700DF700-9C05-4497-A2E2-E96B7B6F84A5");

void LinkCommonThreadPoolBox();

}  // namespace Orvane::Tessary
