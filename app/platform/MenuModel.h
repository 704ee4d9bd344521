// A widget-free menu model: menus with a title and items; each item has a title, an optional
// action sent to a target, a key equivalent, a represented value and an optional submenu. The
// panes turn a menu into a Qt menu; the model alone is enough to look items up and to choose
// one (performAction).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuilPlatform {

class Menu;
class MenuItem;

// Receives the actions of menu items.
class IMenuTarget {
public:
    virtual ~IMenuTarget() = default;
    virtual void performMenuAction(const std::string& action, const MenuItem& item) = 0;
    // Whether the item is enabled; default: enabled.
    virtual bool validateMenuItem(const MenuItem& /*item*/) { return true; }
};

class MenuItem {
public:
    MenuItem(std::string title, std::string action, std::string keyEquivalent)
        : title_(std::move(title)), action_(std::move(action)), keyEquivalent_(std::move(keyEquivalent)) {}

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    // Empty for an item without action.
    const std::string& action() const { return action_; }
    const std::string& keyEquivalent() const { return keyEquivalent_; }

    // The target is held weakly; an item whose target is gone performs nothing.
    void setTarget(std::weak_ptr<IMenuTarget> target) { target_ = std::move(target); }
    std::shared_ptr<IMenuTarget> target() const { return target_.lock(); }

    void setRepresentedObject(std::any value) { represented_ = std::move(value); }
    const std::any& representedObject() const { return represented_; }
    bool hasRepresentedObject() const { return represented_.has_value(); }
    // The represented value as T, or null when it holds another type.
    template <typename T>
    const T* representedAs() const { return std::any_cast<T>(&represented_); }
    // The represented value as a number, when it holds an integral number.
    std::optional<int64_t> representedNumber() const;

    void setSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }
    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    bool hasSubmenu() const { return submenu_ != nullptr; }

    // Sends the action to the target when there are both and the target validates the item;
    // true when it was sent.
    bool performAction() const;

private:
    std::string title_;
    std::string action_;
    std::string keyEquivalent_;
    std::weak_ptr<IMenuTarget> target_;
    std::any represented_;
    std::shared_ptr<Menu> submenu_;
};

class Menu {
public:
    explicit Menu(std::string title) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    // Appends an item and returns it.
    std::shared_ptr<MenuItem> addItem(std::string title, std::string action = {}, std::string keyEquivalent = {});
    void addItem(std::shared_ptr<MenuItem> item);
    int64_t numberOfItems() const { return static_cast<int64_t>(items_.size()); }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    // The item at the index, or null outside the menu.
    std::shared_ptr<MenuItem> itemAtIndex(int64_t index) const;
    // Index of the first item with the title, or -1.
    int64_t indexOfItemWithTitle(const std::string& title) const;
    // Index of the first item whose represented value is the number, or -1.
    int64_t indexOfItemWithRepresentedNumber(int64_t value) const;
    // The first item with the title, in this menu and then in each submenu in order (depth
    // first); null when none.
    std::shared_ptr<MenuItem> findItemWithTitle(const std::string& title) const;

private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace QuilPlatform
