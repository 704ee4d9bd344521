/*
 * Looks menu items up by title, index or number, and sends a chosen item's action to its target. A
 * lookup that finds nothing gives null, -1 or an empty optional. Items are shared, so a found item
 * can outlive its menu.
 */
#include "MenuModel.h"

namespace QuilPlatform {

std::optional<int64_t> MenuItem::representedNumber() const {
    // any_cast matches the stored type exactly, so a double or a bool gives no number; an unsigned
    // 4294967295 widens without turning negative.
    if (const auto* v = std::any_cast<int64_t>(&represented_)) return *v;
    if (const auto* v = std::any_cast<int32_t>(&represented_)) return *v;
    if (const auto* v = std::any_cast<uint32_t>(&represented_)) return *v;
    if (const auto* v = std::any_cast<int>(&represented_)) return *v;
    return std::nullopt;
}

bool MenuItem::performAction() const {
    if (action_.empty()) return false;
    // The locked pointer keeps the target alive through both calls, even if its owner lets go
    // meanwhile.
    std::shared_ptr<IMenuTarget> target = target_.lock();
    if (!target || !target->validateMenuItem(*this)) return false;
    target->performMenuAction(action_, *this);
    return true;
}

std::shared_ptr<MenuItem> Menu::addItem(std::string title, std::string action, std::string keyEquivalent) {
    auto item = std::make_shared<MenuItem>(std::move(title), std::move(action), std::move(keyEquivalent));
    items_.push_back(item);
    return item;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    // Null is dropped because the lookups dereference their elements unchecked.
    if (item) items_.push_back(std::move(item));
}

std::shared_ptr<MenuItem> Menu::itemAtIndex(int64_t index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return items_[static_cast<size_t>(index)];
}

int64_t Menu::indexOfItemWithTitle(const std::string& title) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i]->title() == title) return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t Menu::indexOfItemWithRepresentedNumber(int64_t value) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        const std::optional<int64_t> n = items_[i]->representedNumber();
        if (n && *n == value) return static_cast<int64_t>(i);
    }
    return -1;
}

std::shared_ptr<MenuItem> Menu::findItemWithTitle(const std::string& title) const {
    const int64_t index = indexOfItemWithTitle(title);
    if (index >= 0) return items_[static_cast<size_t>(index)];
    // Reached when no item here has the title, so a direct item wins over a nested one placed
    // earlier.
    for (const auto& item : items_) {
        if (!item->hasSubmenu()) continue;
        if (auto hit = item->submenu()->findItemWithTitle(title)) return hit;
    }
    return nullptr;
}

}  // namespace QuilPlatform
