// Keeps the process-wide Envarc root's entries: the keys and the value objects under them
// are put back at the end of the scope, whatever the test stored, removed or cleared.
#pragma once

#include <utility>
#include <vector>

#include "runtime/Guid.h"
#include "runtime/Object.h"
#include "values/ValueSet.h"

namespace TessaryTesting {

class EnvarcRootScope {
public:
    // Makes the root (a shared instance) when it does not exist yet.
    EnvarcRootScope();
    ~EnvarcRootScope();
    EnvarcRootScope(const EnvarcRootScope&) = delete;
    EnvarcRootScope& operator=(const EnvarcRootScope&) = delete;

    Orvane::Tessary::IValueSet* Root() const { return root_.Get(); }

private:
    Orvane::Tessary::ComPtr<Orvane::Tessary::IValueSet> root_;
    std::vector<std::pair<Orvane::Tessary::GUID, Orvane::Tessary::ComPtr<Orvane::Tessary::IUnknown>>> entries_;
};

}  // namespace TessaryTesting
