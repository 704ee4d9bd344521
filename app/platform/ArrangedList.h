// An arranged list with a selection (what the panes bind a list view to): a content list the
// owner changes, the arranged objects (the content in order, optionally sorted), and a set of
// selected indexes into the arranged objects. Observable keys: "arrangedObjects" (announced by
// rearrangeObjects) and "selectionIndexes". Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "platform/Observable.h"

namespace QuilPlatform {

template <typename T>
class ArrangedList : public Observable {
public:
    using Compare = std::function<bool(const T&, const T&)>;

    explicit ArrangedList(std::vector<T> content = {}) : content_(std::move(content)) { arrange(); }
    ~ArrangedList() override = default;

    const std::vector<T>& content() const { return content_; }
    // Replaces the content and arranges it again.
    void setContent(std::vector<T> content) {
        content_ = std::move(content);
        rearrangeObjects();
    }
    // Changes the content in place; the arranged objects follow at the next rearrangeObjects.
    std::vector<T>& mutableContent() { return content_; }

    // The content in its order, or sorted stably when a sort order is set.
    const std::vector<T>& arrangedObjects() const { return arranged_; }
    void setSortOrder(Compare compare) {
        compare_ = std::move(compare);
        rearrangeObjects();
    }
    void rearrangeObjects() {
        willChangeValueForKey("arrangedObjects");
        arrange();
        didChangeValueForKey("arrangedObjects");
        // Indexes past the arranged objects leave the selection.
        std::set<size_t> kept;
        for (size_t i : selection_) {
            if (i < arranged_.size()) kept.insert(i);
        }
        if (kept != selection_) setSelectionIndexes(kept);
    }

    const std::set<size_t>& selectionIndexes() const { return selection_; }
    // Indexes past the arranged objects are dropped.
    void setSelectionIndexes(const std::set<size_t>& indexes) {
        std::set<size_t> valid;
        for (size_t i : indexes) {
            if (i < arranged_.size()) valid.insert(i);
        }
        setValue("selectionIndexes", selection_, valid);
    }
    void setSelectionIndex(size_t index) { setSelectionIndexes({index}); }
    // The lowest selected index, or -1 without a selection.
    int64_t selectionIndex() const { return selection_.empty() ? -1 : static_cast<int64_t>(*selection_.begin()); }
    std::vector<T> selectedObjects() const {
        std::vector<T> out;
        for (size_t i : selection_) out.push_back(arranged_[i]);
        return out;
    }

    QVariant valueForKey(const std::string& key) const override {
        if (key == "selectionIndexes") return QVariant::fromValue(selectionIndex());
        if (key == "arrangedObjects") return QVariant::fromValue(static_cast<qulonglong>(arranged_.size()));
        return {};
    }

private:
    void arrange() {
        arranged_ = content_;
        if (compare_) std::stable_sort(arranged_.begin(), arranged_.end(), compare_);
    }

    std::vector<T> content_;
    std::vector<T> arranged_;
    std::set<size_t> selection_;
    Compare compare_;
};

}  // namespace QuilPlatform
