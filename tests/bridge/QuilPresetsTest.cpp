// Presets, the camera catalog (on the engine's real table and on made-up tables for the vendor
// rule and the rows that are left out) and the two menus an analysis owns.
#include <gtest/gtest.h>

#include <QString>

#include "bridge/Quil40Presets.h"
#include "bridge/QuilDataStreamHelpers.h"

namespace {

// Rows of a made-up engine table; a failing part makes the row fail that call.
struct Row {
    std::string name;
    bool intrinsicFails = false;
    bool idFails = false;
};

// Serves catalog tests a table whose names and failures are chosen row by row. The row index is
// stamped into both the GUID's Data1 and Fx, so a test can tell which row a catalog node came from
// after sorting and grouping. Indexes are not range-checked: callers must stay within 0 and
// count() - 1.
class FakeTable : public IQuilCameraTable {
public:
    explicit FakeTable(std::vector<Row> rows) : rows_(std::move(rows)) {}
    int32_t count() const override { return static_cast<int32_t>(rows_.size()); }
    int32_t intrinsic(int32_t i, T_CameraIntrinsic* out) const override {
        if (rows_[size_t(i)].intrinsicFails) return QUILLANE_E_INVALIDARG;
        *out = QuilCameraIntrinsic::defaultIntrinsic();
        // Row 9 gets 109.0f, the value by which the grouping test recognises "Sony D".
        out->Fx = 100.0f + float(i);
        return 0;
    }
    int32_t name(int32_t i, uint32_t* dest, int32_t bytes) const override {
        // The row's name is UTF-8, while the table interface hands out one 32-bit value per
        // character, so the text is converted before it is measured.
        const std::u32string text = QString::fromStdString(rows_[size_t(i)].name).toStdU32String();
        // The limit arrives in bytes and dest holds 4-byte characters, so bytes / 4 is the
        // capacity. Comparing with >= keeps a slot for the closing zero: a 256-byte buffer takes
        // 63 characters and refuses 64.
        if (int32_t(text.size()) >= bytes / 4) return QUILLANE_E_INVALIDARG;
        for (size_t k = 0; k < text.size(); ++k) dest[k] = text[k];
        dest[text.size()] = 0;
        return 0;
    }
    int32_t id(int32_t i, T_QuillaneGuid* out) const override {
        if (rows_[size_t(i)].idFails) return QUILLANE_E_INVALIDARG;
        *out = T_QuillaneGuid{uint32_t(i), 0, 0, {}};
        return 0;
    }

private:
    std::vector<Row> rows_;
};

// Reduces nodes to their labels in order, so that one comparison checks both which entries exist
// and how they are sorted.
std::vector<std::string> Labels(const std::vector<QuilCameraIntrinsicRef>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->label);
    return out;
}

}  // namespace

// The cases pin a case-sensitive search for the vendor anywhere in the name, without word
// boundaries: "Ionic" gives "Ion", "gopro lower case" gives nothing. An empty result means no
// vendor, which later keeps a camera on the catalog's top level as a plain entry.
TEST(CameraCatalog, VendorRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GoPro Hero 4 Black", "GoPro"},
        {"Sony DJI edition", "DJI"},  // the list's order decides, not the name's
        {"DJI Osmo by Sony", "DJI"},
        {"gopro lower case", ""},
        {"HP action", "HP"},
        {"Phantom", ""},
        {"SJcam SJ4000", "SJcam"},
        {"Ionic", "Ion"},
        {"Braun Paxi", "Braun"},
    };
    for (const auto& [name, vendor] : cases) EXPECT_EQ(Quil40Vocabulary::vendorOf(name), vendor) << name;
    // Size and both ends of the list are pinned because its order matters: when a name holds two
    // vendors, the one listed earlier wins.
    EXPECT_EQ(Quil40Vocabulary::cameraVendors().size(), 23u);
    EXPECT_EQ(Quil40Vocabulary::cameraVendors().front(), "ActionPro");
    EXPECT_EQ(Quil40Vocabulary::cameraVendors().back(), "Braun");
}

TEST(CameraCatalog, MadeUpTableGroupsSortsAndSkips) {
    // Eleven rows go in. Rows 6, 7 and 8 drop out, each for a different failure (name, optics,
    // GUID), and the other eight must survive with their own data.
    const FakeTable table({{"Non"},
                           {"Sony A"},
                           {"Zeta cam"},
                           {"GoPro B"},
                           {"Sony C DJI"},
                           {"Alpha cam"},
                           {std::string(64, 'x')},  // too long for the name buffer
                           {"GoPro broken", true},
                           {"Sony no id", false, true},
                           {"Sony D"},
                           {"Mobius"}});
    const auto catalog = Quil40Vocabulary::buildCameraCatalog(table);
    // Row 0, "Non", is shown as "No camera selected" and stays in front of the sort, since by its
    // label it would come after "Mobius". Groups and single cameras are then sorted together.
    EXPECT_EQ(Labels(catalog), (std::vector<std::string>{"No camera selected", "Alpha cam", "DJI", "GoPro", "Mobius", "Sony",
                                                        "Zeta cam"}));
    // Data1 0 and Fx 100.0f are row 0's stamps, so the first entry keeps the table's GUID and
    // optics although its label differs from the row's name.
    EXPECT_EQ(catalog[0]->guid.Data1, 0u);
    EXPECT_EQ(catalog[0]->cameraIntrinsic.Fx, 100.0f);
    EXPECT_FALSE(catalog[0]->isGroup);
    const auto& sony = catalog[5];
    ASSERT_TRUE(sony->isGroup);
    EXPECT_EQ(Labels(sony->groupItems()), (std::vector<std::string>{"Sony A", "Sony D"}));
    // The second item of the group comes from row 9, so the stamps must read 9 and 109.0f. A
    // builder that counted only the rows it kept would give smaller numbers here.
    EXPECT_EQ(sony->groupItems()[1]->guid.Data1, 9u);
    EXPECT_EQ(sony->groupItems()[1]->cameraIntrinsic.Fx, 109.0f);
    EXPECT_EQ(Labels(catalog[2]->groupItems()), (std::vector<std::string>{"Sony C DJI"}));
    EXPECT_EQ(catalog[2]->guid.Data1, 0u);  // groups carry no GUID
    // A camera named exactly like a vendor forms a group of its own name.
    EXPECT_TRUE(catalog[4]->isGroup);
    EXPECT_FALSE(catalog[1]->isGroup);
}

// Checks rules rather than a list of names: the sort order, the grouping by vendorOf and a
// one-to-one match with the engine's rows, which are found again through their GUIDs.
TEST(CameraCatalog, EngineTable) {
    // Header and linked engine must agree on the version before structs filled by one are compared
    // using the other's layout, so a mismatch ends the test at once.
    ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    const int32_t n = QuillaneGetStaticCameraIntrinsicNums();
    EXPECT_EQ(n, 111);
    const auto& catalog = Quil40Vocabulary::quilCameraIntrinsic();
    ASSERT_FALSE(catalog.empty());
    EXPECT_EQ(catalog[0]->label, "No camera selected");
    T_QuillaneGuid guid0{};
    T_CameraIntrinsic intrinsic0{};
    ASSERT_GE(QuillaneGetStaticCameraIntrinsicID(0, &guid0), 0);
    ASSERT_GE(QuillaneGetStaticCameraIntrinsic(0, &intrinsic0), 0);
    EXPECT_EQ(std::memcmp(&catalog[0]->guid, &guid0, sizeof guid0), 0);
    EXPECT_TRUE(IsEqual(catalog[0]->cameraIntrinsic, intrinsic0));

    // The top level sorted by label; every readable engine row appears once; group items in
    // the engine's order.
    for (size_t i = 2; i < catalog.size(); ++i) EXPECT_LE(catalog[i - 1]->label, catalog[i]->label);
    // Collects the engine row of each camera below the first entry, so that duplicates and gaps
    // can be found once the numbers are sorted.
    std::vector<int32_t> rows;
    for (size_t i = 1; i < catalog.size(); ++i) {
        const auto& node = catalog[i];
        if (!node->isGroup) {
            EXPECT_TRUE(Quil40Vocabulary::vendorOf(node->label).empty()) << node->label;
            rows.push_back(QuillaneFindStaticCameraIntrinsicGuid(&node->guid));
            continue;
        }
        // Starting from 0 makes the first comparison demand row 1 or higher, so row 0, which
        // belongs to the first entry, cannot turn up inside a group.
        int32_t previous = 0;
        for (const auto& camera : node->groupItems()) {
            EXPECT_EQ(Quil40Vocabulary::vendorOf(camera->label), node->label);
            const int32_t row = QuillaneFindStaticCameraIntrinsicGuid(&camera->guid);
            EXPECT_GT(row, previous) << camera->label;
            previous = row;
            rows.push_back(row);
        }
    }
    // Sorting brings equal rows side by side, which adjacent_find needs to see a duplicate.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
    // Row 0 was left out by the loop, so 111 engine rows must give 110 here. Together with the
    // check for duplicates, this shows that no row got lost.
    EXPECT_EQ(int32_t(rows.size()), n - 1);
}

TEST(Presets, BuiltInsClonesAndCopies) {
    const auto& profiles = Quil40Vocabulary::quilProfiles();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0]->profileIndex, 42);
    EXPECT_EQ(profiles[0]->profileName, "Savvo-Universal");
    EXPECT_EQ(profiles[1]->profileIndex, 44);
    EXPECT_EQ(profiles[1]->profileName, "Action Cam");
    EXPECT_EQ(Quil40Vocabulary::defaultProfile(), 0u);
    for (const auto& p : profiles) {
        EXPECT_FALSE(p->userProfile);
        EXPECT_FALSE(p->dirty);
    }
    // A copy is applied rather than the shared entry, so the vocabulary's own preset stays as it
    // was for other users.
    Quil40ProfileInternal builtIn = *profiles[1];
    EXPECT_TRUE(builtIn.apply());
    T_SettingsB engine{};
    ASSERT_TRUE(QuillaneApplyProfile(44, &engine));
    // Applying a built-in preset must give the same bytes as asking the engine for the profile of
    // its index, here 44.
    EXPECT_EQ(std::memcmp(&builtIn.settings, &engine, sizeof engine), 0);

    auto clone = Quil40ProfileInternal::clonePreset(builtIn);
    EXPECT_EQ(clone->profileName, "*Action Cam");
    EXPECT_TRUE(clone->userProfile);
    EXPECT_TRUE(clone->dirty);
    EXPECT_EQ(clone->profileIndex, 44);
    // An edit that profile 44 would overwrite if apply() loaded it again, as it does for a
    // built-in preset.
    clone->settings.TransFac = 1234;
    EXPECT_TRUE(clone->apply());
    EXPECT_EQ(clone->settings.TransFac, 1234);  // a user preset keeps its settings
    // Unlike cloning, copying adds no further star to the name; edited settings and the dirty flag
    // are the same in the copy.
    auto copy = Quil40ProfileInternal::copyPreset(*clone);
    EXPECT_EQ(copy->profileName, "*Action Cam");
    EXPECT_EQ(copy->settings.TransFac, 1234);
    EXPECT_TRUE(copy->dirty);

    const auto& types = Quil40Vocabulary::quilCameraProjectTypes();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[2].label, "Orthographic");
    EXPECT_EQ(types[2].cameraProjectionType, 2);
}

namespace {
// Joins action and title into one string per click, so "setOptics:Sony B" proves both in a single
// comparison.
class OpticsTarget : public QuilPlatform::IMenuTarget {
public:
    void performMenuAction(const std::string& action, const QuilPlatform::MenuItem& item) override {
        chosen.push_back(action + item.title());
    }
    std::vector<std::string> chosen;
};
}  // namespace

TEST(Menus, CmosAndOpticsMenus) {
    auto cmos = Quil40Vocabulary::createCMOSMenu();
    EXPECT_EQ(cmos->title(), "CMOS Menu");
    ASSERT_EQ(cmos->numberOfItems(), 3);
    const std::vector<std::string> titles = {"Standard", "Quick Repair", "Vibrations / Wobble"};
    for (int64_t i = 0; i < 3; ++i) {
        auto item = cmos->itemAtIndex(i);
        EXPECT_EQ(item->title(), titles[size_t(i)]);
        // The number an item carries equals its position. For "Vibrations / Wobble" that is 2, the
        // method type the rolling-shutter runs set on the driver.
        EXPECT_EQ(item->representedNumber(), std::optional<int64_t>(i));
        EXPECT_TRUE(item->action().empty());
        EXPECT_TRUE(item->keyEquivalent().empty());
    }

    // These rows give three catalog entries: "No camera selected", "Other" and the group "Sony"
    // with two cameras.
    const FakeTable table({{"Non"}, {"Sony A"}, {"Sony B"}, {"Other"}});
    const auto catalog = Quil40Vocabulary::buildCameraCatalog(table);
    auto target = std::make_shared<OpticsTarget>();
    auto optics = Quil40Vocabulary::createOpticsMenu(target, catalog);
    EXPECT_EQ(optics->title(), "Camera Optics Menu");
    // Three entries make four items because the first one is listed twice; the entries after it
    // therefore sit one place further down than in the catalog.
    ASSERT_EQ(optics->numberOfItems(), 4);
    for (int64_t i : {0, 1}) {
        auto item = optics->itemAtIndex(i);
        EXPECT_EQ(item->title(), "No camera selected");
        EXPECT_EQ(item->action(), "setOptics:");
        ASSERT_NE(item->representedAs<QuilCameraIntrinsicRef>(), nullptr);
        EXPECT_EQ(*item->representedAs<QuilCameraIntrinsicRef>(), catalog[0]);
    }
    auto other = optics->itemAtIndex(2);
    EXPECT_EQ(other->title(), "Other");
    EXPECT_EQ(*other->representedAs<QuilCameraIntrinsicRef>(), catalog[1]);
    auto sony = optics->itemAtIndex(3);
    EXPECT_EQ(sony->title(), "Sony");
    // A vendor's item just opens its submenu. It has no action and no camera, so choosing it
    // cannot set any optics.
    EXPECT_TRUE(sony->action().empty());
    EXPECT_FALSE(sony->hasRepresentedObject());
    ASSERT_TRUE(sony->hasSubmenu());
    EXPECT_EQ(sony->submenu()->title(), "Sony");
    ASSERT_EQ(sony->submenu()->numberOfItems(), 2);
    auto b = sony->submenu()->itemAtIndex(1);
    EXPECT_EQ(b->title(), "Sony B");
    EXPECT_EQ(*b->representedAs<QuilCameraIntrinsicRef>(), catalog[2]->groupItems()[1]);
    // The target has recorded the choice by the time performAction returns, so it can be compared
    // without pumping a queue.
    EXPECT_TRUE(b->performAction());
    EXPECT_EQ(target->chosen, std::vector<std::string>{"setOptics:Sony B"});
    for (const auto& item : optics->items()) EXPECT_TRUE(item->keyEquivalent().empty());

    // The engine's catalog: groups become submenus, "No camera selected" comes twice.
    auto real = Quil40Vocabulary::createOpticsMenu(target);
    EXPECT_EQ(real->itemAtIndex(0)->title(), "No camera selected");
    EXPECT_EQ(real->itemAtIndex(1)->title(), "No camera selected");
    // The extra one is again the doubled first entry; groups count once, however many cameras
    // their submenus hold.
    EXPECT_EQ(real->numberOfItems(), int64_t(Quil40Vocabulary::quilCameraIntrinsic().size()) + 1);
    ASSERT_NE(real->findItemWithTitle(Quil40Vocabulary::quilCameraIntrinsic().back()->label), nullptr);
}
