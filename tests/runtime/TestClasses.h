// Small registered classes the runtime tests create through the registry.
#pragma once

#include <atomic>

#include "runtime/Object.h"

namespace TessaryTesting {

using namespace Orvane::Tessary;

class ITestWidget : public IUnknown {
public:
    virtual int32_t GetValue() = 0;
    virtual void SetValue(int32_t v) = 0;
};

inline constexpr GUID IID_ITestWidget = MakeGuid("5E3A0D61-2C4B-4F0E-9A11-0B7C2D3E4F50");
inline constexpr GUID CLSID_TestWidget = MakeGuid("5E3A0D62-2C4B-4F0E-9A11-0B7C2D3E4F50");
// A class that answers nothing but IUnknown.
inline constexpr GUID CLSID_TestBare = MakeGuid("5E3A0D63-2C4B-4F0E-9A11-0B7C2D3E4F50");
// A class whose creator fails with E_OUTOFMEMORY.
inline constexpr GUID CLSID_TestFailing = MakeGuid("5E3A0D64-2C4B-4F0E-9A11-0B7C2D3E4F50");
// A class that counts its constructions (for the singleton's first-request race).
inline constexpr GUID CLSID_TestCounted = MakeGuid("5E3A0D65-2C4B-4F0E-9A11-0B7C2D3E4F50");
// Never registered.
inline constexpr GUID CLSID_TestUnknown = MakeGuid("5E3A0D66-2C4B-4F0E-9A11-0B7C2D3E4F50");

extern std::atomic<int> gTestWidgetDestroyed;
extern std::atomic<int> gTestCountedConstructed;

}  // namespace TessaryTesting

namespace Orvane::Tessary {
template <>
struct InterfaceTraits<TessaryTesting::ITestWidget> {
    static constexpr const GUID& iid = TessaryTesting::IID_ITestWidget;
};
}  // namespace Orvane::Tessary
