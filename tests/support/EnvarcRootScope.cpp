/*
 * Snapshots the shared root through its enumerator on construction, then empties the root and
 * writes the snapshot back on destruction.
 */
#include "EnvarcRootScope.h"

#include <gtest/gtest.h>

#include "runtime/GlobalSingleton.h"

namespace TessaryTesting {

using namespace Orvane::Tessary;

EnvarcRootScope::EnvarcRootScope() {
    EXPECT_EQ(GetSharedInstance(CLSID_Envarc, &root_), S_OK);
    if (!root_) return;
    ComPtr<IEnumeratorGUID> keys;
    EXPECT_EQ(root_->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()), S_OK);
    if (!keys) return;
    GUID key{};
    while (keys->MoveNext() == S_OK && keys->GetCurrentGUID(&key) == S_OK) {
        ComPtr<IUnknown> value;
        EXPECT_EQ(root_->GetValueGUID(&key, &IID_IUnknown, value.PutVoid()), S_OK);
        entries_.emplace_back(key, std::move(value));
    }
}

EnvarcRootScope::~EnvarcRootScope() {
    if (!root_) return;
    // Keys added during the scope are not in entries_, so the loop below would leave them behind
    // without this clear.
    root_->Clear();
    for (const auto& [key, value] : entries_) EXPECT_EQ(root_->SetValueGUID(&key, value.Get()), S_OK);
}

}  // namespace TessaryTesting
