// The widget-free menu model, the arranged list with its selection, translation lookup and
// UUID text.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include "platform/ArrangedList.h"
#include "platform/Localize.h"
#include "platform/MenuModel.h"

using namespace QuilPlatform;

namespace {

// Checks menu lookup and action delivery, a sorted list's selection and change notices, translated
// text and UUID text without opening a window. Two recorders stand in for real receivers: the
// target logs the actions it is sent, and the observer logs changed keys in order. The tests
// compare those logs whole, so an extra, missing or misplaced call fails just as a wrong one does.
class RecordingTarget : public IMenuTarget {
public:
    // The separator is added to an action that already ends in a colon, so "go:" from the item
    // "Go" is logged as "go::Go".
    void performMenuAction(const std::string& action, const MenuItem& item) override {
        actions.push_back(action + ":" + item.title());
    }
    bool validateMenuItem(const MenuItem& item) override { return item.action() != "disabled:"; }
    std::vector<std::string> actions;
};

class CountingObserver : public IObserver {
public:
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void*) override {
        keys.push_back(key);
    }
    std::vector<std::string> keys;
};

}  // namespace

TEST(MenuModel, LooksItemsUpByTitleRepresentedNumberAndIndex) {
    Menu menu("Top");
    // The represented numbers are stored at two widths, int64_t here and int32_t on "B", and the
    // number lookup has to find both.
    menu.addItem("A")->setRepresentedObject(int64_t(7));
    auto group = menu.addItem("Group");
    auto sub = std::make_shared<Menu>("Group");
    sub->addItem("Inner")->setRepresentedObject(std::string("payload"));
    // This repeats a top-level title, so a search that entered submenus too early would return the
    // wrong "A".
    sub->addItem("A");
    group->setSubmenu(sub);
    menu.addItem("B")->setRepresentedObject(int32_t(2));

    EXPECT_EQ(menu.numberOfItems(), 3);
    EXPECT_EQ(menu.indexOfItemWithTitle("B"), 2);
    // The index lookups cover this menu's own items, so a submenu title gives -1, while
    // findItemWithTitle descends and finds it.
    EXPECT_EQ(menu.indexOfItemWithTitle("Inner"), -1);
    EXPECT_EQ(menu.indexOfItemWithRepresentedNumber(7), 0);
    EXPECT_EQ(menu.indexOfItemWithRepresentedNumber(2), 2);
    EXPECT_EQ(menu.indexOfItemWithRepresentedNumber(3), -1);
    EXPECT_EQ(menu.itemAtIndex(3), nullptr);
    EXPECT_EQ(menu.itemAtIndex(-1), nullptr);
    // The top level first, then the submenus.
    EXPECT_EQ(menu.findItemWithTitle("A"), menu.itemAtIndex(0));
    auto inner = menu.findItemWithTitle("Inner");
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->representedAs<std::string>(), nullptr);
    EXPECT_EQ(*inner->representedAs<std::string>(), "payload");
    // A string payload yields no number rather than a converted one.
    EXPECT_FALSE(inner->representedNumber().has_value());
    EXPECT_EQ(menu.findItemWithTitle("none"), nullptr);
}

TEST(MenuModel, ActionsReachALiveValidatingTargetOnly) {
    Menu menu("M");
    auto target = std::make_shared<RecordingTarget>();
    auto go = menu.addItem("Go", "go:");
    go->setTarget(target);
    auto off = menu.addItem("Off", "disabled:");
    off->setTarget(target);
    auto bare = menu.addItem("Bare");
    bare->setTarget(target);

    EXPECT_TRUE(go->performAction());
    EXPECT_FALSE(off->performAction());
    EXPECT_FALSE(bare->performAction());
    // One entry after three attempts: neither the refused item nor the one without an action
    // reached the target.
    EXPECT_EQ(target->actions, std::vector<std::string>{"go::Go"});
    // This drops the test's own reference; the next call fails because the items do not keep their
    // target alive.
    target.reset();
    EXPECT_FALSE(go->performAction());
}

TEST(ArrangedList, SelectionFollowsTheArrangedObjects) {
    ArrangedList<int> list({3, 1, 2});
    CountingObserver observer;
    int context = 0;
    list.addObserver(&observer, "selectionIndexes", ObserveNew, &context);
    list.addObserver(&observer, "arrangedObjects", ObserveNew, &context);

    EXPECT_EQ(list.selectionIndex(), -1);
    list.setSelectionIndex(2);
    EXPECT_EQ(list.selectedObjects(), std::vector<int>{2});
    list.setSelectionIndex(2);  // unchanged: no notice
    // Index 9 is past the three objects and is dropped, while 0 is kept.
    list.setSelectionIndexes({0, 9});
    EXPECT_EQ(list.selectionIndexes(), (std::set<size_t>{0}));

    list.setSortOrder([](int a, int b) { return a < b; });
    EXPECT_EQ(list.arrangedObjects(), (std::vector<int>{1, 2, 3}));
    list.mutableContent().push_back(0);
    EXPECT_EQ(list.arrangedObjects().size(), 3u);  // until rearranged
    list.rearrangeObjects();
    EXPECT_EQ(list.arrangedObjects(), (std::vector<int>{0, 1, 2, 3}));

    list.setSelectionIndex(3);
    list.setContent({5});
    EXPECT_EQ(list.selectionIndex(), -1);  // index 3 left with the objects
    // In order: select 2, select 0, sort, rearrange, select 3, then the new content, which reports
    // the objects before the selection it emptied.
    EXPECT_EQ(observer.keys, (std::vector<std::string>{"selectionIndexes", "selectionIndexes", "arrangedObjects",
                                                       "arrangedObjects", "selectionIndexes", "arrangedObjects",
                                                       "selectionIndexes"}));
    // The observer is declared after the list and so is destroyed first; it is removed here with
    // the same context it was added with.
    list.removeObserver(&observer, "selectionIndexes", &context);
    list.removeObserver(&observer, "arrangedObjects", &context);
}

namespace {
class UpperTranslator : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // A null string tells Qt that there is no translation, so the source text is used.
        if (QString(context) != "Quillane" || QString(source) != "Standard") return {};
        return QStringLiteral("STANDARD");
    }
};
}  // namespace

TEST(Localize, TranslatorsAndUuids) {
    int argc = 1;
    char name[] = "platform_tests";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    // Qt allows one application object, so an existing one is reused; a new one keeps referring to
    // argc and argv, which must outlive it.
    if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(argc, argv);
    EXPECT_EQ(Localized("Standard"), "Standard");
    UpperTranslator translator;
    QCoreApplication::installTranslator(&translator);
    EXPECT_EQ(Localized("Standard"), "STANDARD");
    EXPECT_EQ(Localized("Quick Repair"), "Quick Repair");
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(Localized("Standard"), "Standard");

    const std::string a = CreateUuidString(), b = CreateUuidString();
    // 32 hexadecimal digits and four hyphens make 36, leaving no room for braces.
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a[8], '-');
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << a;
}
