/*
 * Builds the presets, camera catalog and menus offered for the analysis settings. The engine's
 * camera table is reached through an interface, so the catalog builder works on whatever table it
 * is given. Rows pass from that table into camera nodes, are gathered under vendor groups, and
 * then become menu items that carry their node as the represented object. The shared profile list
 * and catalog are built on first use and kept for the life of the process, so every caller sees
 * the same nodes.
 */
#include "Quil40Presets.h"

#include <algorithm>
#include <mutex>

#include <QString>

#include "platform/Localize.h"

using QuilPlatform::Localized;
using QuilPlatform::Menu;

// Settings and the dirty flag keep their member defaults here; the two copying functions below
// fill them in afterwards.
std::shared_ptr<Quil40ProfileInternal> Quil40ProfileInternal::createPreset(int32_t profileIndex, bool isUser,
                                                                           std::string name) {
    auto p = std::make_shared<Quil40ProfileInternal>();
    p->profileIndex = profileIndex;
    p->userProfile = isUser;
    p->profileName = std::move(name);
    return p;
}

// The result is always a user profile, even when the source is built in, and keeps the source's
// index. The name gains one star per call, so "Action Cam" becomes "*Action Cam" and cloning that
// gives "**Action Cam".
std::shared_ptr<Quil40ProfileInternal> Quil40ProfileInternal::clonePreset(const Quil40ProfileInternal& preset) {
    auto p = createPreset(preset.profileIndex, true, "*" + preset.profileName);
    p->settings = preset.settings;
    p->dirty = true;
    return p;
}

// Differs from clonePreset only in leaving the name unchanged, so the copy can't be told from its
// source by name.
std::shared_ptr<Quil40ProfileInternal> Quil40ProfileInternal::copyPreset(const Quil40ProfileInternal& preset) {
    auto p = createPreset(preset.profileIndex, true, preset.profileName);
    p->settings = preset.settings;
    p->dirty = true;
    return p;
}

// Only built-in profiles go to the engine, which gets a writable pointer to this object's
// settings. A user profile skips the call, so its copied or edited settings stay as they are.
bool Quil40ProfileInternal::apply() {
    if (!userProfile) QuillaneApplyProfile(profileIndex, &settings);
    return true;
}

T_CameraIntrinsic QuilCameraIntrinsic::defaultIntrinsic() {
    T_CameraIntrinsic c{};
    c.Width = 1920;
    c.Height = 1080;
    // The principal point is the middle of the frame: 1920 / 2 = 960 and 1080 / 2 = 540. Fields
    // not set here stay zero from the value initialization.
    c.Fx = c.Fy = 800.0f;
    c.Px = 960.0f;
    c.Py = 540.0f;
    c.Projection = 1;
    return c;
}

std::shared_ptr<QuilCameraIntrinsic> QuilCameraIntrinsic::createCameraIntrinsic(std::string label, bool isGroup) {
    auto n = std::make_shared<QuilCameraIntrinsic>();
    n->label = std::move(label);
    n->isGroup = isGroup;
    n->cameraIntrinsic = defaultIntrinsic();
    return n;
}

void QuilCameraIntrinsic::copyCameraIntrinsic(T_CameraIntrinsic* destination) const {
    if (destination != nullptr) *destination = cameraIntrinsic;
}

// Items keep the order in which they are added; nothing here sorts them or drops duplicates.
void QuilCameraIntrinsic::addGroupItem(std::shared_ptr<QuilCameraIntrinsic> item) {
    if (groupItems_.empty()) groupItems_.reserve(2);
    groupItems_.push_back(std::move(item));
}

int32_t QuilEngineCameraTable::count() const { return QuillaneGetStaticCameraIntrinsicNums(); }
int32_t QuilEngineCameraTable::intrinsic(int32_t index, T_CameraIntrinsic* out) const {
    return QuillaneGetStaticCameraIntrinsic(index, out);
}
int32_t QuilEngineCameraTable::name(int32_t index, uint32_t* dest, int32_t destBytes) const {
    return QuillaneGetStaticCameraIntrinsicName(index, dest, destBytes);
}
int32_t QuilEngineCameraTable::id(int32_t index, T_QuillaneGuid* out) const {
    return QuillaneGetStaticCameraIntrinsicID(index, out);
}

namespace Quil40Vocabulary {

namespace {

constexpr int32_t kNameBytes = 256;

// A row's name decoded from UTF-32 (little-endian, as the machine stores it).
bool ReadName(const IQuilCameraTable& table, int32_t index, std::string* out) {
    // 256 bytes hold 64 UTF-32 units. The last one is forced to zero below, so the length scan
    // stops by index 63 even if the name fills the buffer, and a name has at most 63 characters.
    uint32_t buffer[kNameBytes / 4] = {};
    if (table.name(index, buffer, kNameBytes) < 0) return false;
    buffer[kNameBytes / 4 - 1] = 0;
    size_t length = 0;
    while (buffer[length] != 0) ++length;
    *out = QString::fromUcs4(reinterpret_cast<const char32_t*>(buffer), static_cast<qsizetype>(length)).toStdString();
    return true;
}

}  // namespace

const std::vector<std::string>& cameraVendors() {
    static const std::vector<std::string> vendors = {
        "ActionPro", "DJI", "Sony", "GoPro", "Panasonic", "Contour", "Rollei", "Canon", "Drift", "Foxeer", "Mobius", "Ollivan",
        "Eken", "SJcam", "Veho", "GoXtreme", "Somikon", "Vivitar", "HP", "Ion", "Garmin", "Toshiba", "Braun"};
    return vendors;
}

// The match is case-sensitive and may fall anywhere in the name. When a name contains several
// vendors, the one earliest in the list wins, so list order matters. An empty result means no
// vendor matched.
std::string vendorOf(const std::string& cameraName) {
    for (const std::string& vendor : cameraVendors()) {
        if (cameraName.find(vendor) != std::string::npos) return vendor;
    }
    return {};
}

std::vector<QuilCameraIntrinsicRef> buildCameraCatalog(const IQuilCameraTable& table) {
    std::vector<QuilCameraIntrinsicRef> top;
    const int32_t n = table.count();
    // Starts at 1 because row 0 supplies the "No camera selected" entry further down.
    for (int32_t i = 1; i < n; ++i) {
        T_CameraIntrinsic intrinsic{};
        std::string name;
        T_QuillaneGuid guid{};
        // A row is dropped entirely if its intrinsic, name or id can't be read, so catalog
        // positions need not match table indices.
        if (table.intrinsic(i, &intrinsic) < 0 || !ReadName(table, i, &name) || table.id(i, &guid) < 0) continue;
        auto camera = QuilCameraIntrinsic::createCameraIntrinsic(name, false);
        camera->guid = guid;
        camera->cameraIntrinsic = intrinsic;
        const std::string vendor = vendorOf(name);
        if (vendor.empty()) {
            top.push_back(camera);
            continue;
        }
        auto group = std::find_if(top.begin(), top.end(),
                                  [&](const QuilCameraIntrinsicRef& node) { return node->isGroup && node->label == vendor; });
        if (group == top.end()) {
            top.push_back(QuilCameraIntrinsic::createCameraIntrinsic(vendor, true));
            // push_back may have reallocated the vector and invalidated the iterator, so it is
            // taken again from the end.
            group = top.end() - 1;
        }
        (*group)->addGroupItem(camera);
    }
    // Sorts groups and ungrouped cameras together by label, in byte order. Equal labels keep table
    // order, as do the cameras inside a group, which aren't sorted.
    std::stable_sort(top.begin(), top.end(),
                     [](const QuilCameraIntrinsicRef& a, const QuilCameraIntrinsicRef& b) { return a->label < b->label; });

    auto none = QuilCameraIntrinsic::createCameraIntrinsic(Localized("No camera selected"), false);
    // With an empty table, or where a read of row 0 fails, the entry keeps the values
    // createCameraIntrinsic gave it, such as the 1920 by 1080 default.
    if (n > 0) {
        T_CameraIntrinsic intrinsic{};
        T_QuillaneGuid guid{};
        if (table.intrinsic(0, &intrinsic) >= 0) none->cameraIntrinsic = intrinsic;
        if (table.id(0, &guid) >= 0) none->guid = guid;
    }
    std::vector<QuilCameraIntrinsicRef> catalog;
    catalog.reserve(top.size() + 1);
    // Added after the sort so that it stays first whatever its localized label is.
    catalog.push_back(none);
    catalog.insert(catalog.end(), top.begin(), top.end());
    return catalog;
}

const std::vector<Quil40ProfileRef>& quilProfiles() {
    // The names are localized once, on the first call, and stay in that language afterwards.
    static const std::vector<Quil40ProfileRef> profiles = {
        Quil40ProfileInternal::createPreset(42, false, Localized("Savvo-Universal")),
        Quil40ProfileInternal::createPreset(44, false, Localized("Action Cam")),
    };
    return profiles;
}

uint32_t defaultProfile() { return 0; }

const std::vector<QuilCameraProjection>& quilCameraProjectTypes() {
    static const std::vector<QuilCameraProjection> types = {{"Unknown", 0}, {"Polynomial", 1}, {"Orthographic", 2}};
    return types;
}

const std::vector<QuilCameraIntrinsicRef>& quilCameraIntrinsic() {
    // The engine's table is read only on the first call; rows that change later don't show up. The
    // temporary table can go away afterwards because the nodes hold their own copies.
    static const std::vector<QuilCameraIntrinsicRef> catalog = buildCameraCatalog(QuilEngineCameraTable());
    return catalog;
}

std::shared_ptr<Menu> createCMOSMenu() {
    auto menu = std::make_shared<Menu>("CMOS Menu");
    menu->addItem(Localized("Standard"))->setRepresentedObject(int64_t(0));
    menu->addItem(Localized("Quick Repair"))->setRepresentedObject(int64_t(1));
    menu->addItem(Localized("Vibrations / Wobble"))->setRepresentedObject(int64_t(2));
    return menu;
}

std::shared_ptr<Menu> createOpticsMenu(const std::weak_ptr<QuilPlatform::IMenuTarget>& target,
                                       const std::vector<QuilCameraIntrinsicRef>& catalog) {
    auto menu = std::make_shared<Menu>("Camera Optics Menu");
    auto cameraItem = [&](Menu& into, const QuilCameraIntrinsicRef& node) {
        auto item = into.addItem(node->label, "setOptics:");
        item->setTarget(target);
        item->setRepresentedObject(node);
    };
    const std::string none = Localized("No camera selected");
    for (const QuilCameraIntrinsicRef& node : catalog) {
        if (node->isGroup) {
            auto item = menu->addItem(node->label);
            auto sub = std::make_shared<Menu>(node->label);
            // Only one level of grouping is expanded: each member of a group becomes a camera
            // item. The group's own entry gets no action or target, just the submenu.
            for (const QuilCameraIntrinsicRef& camera : node->groupItems()) cameraItem(*sub, camera);
            item->setSubmenu(sub);
            continue;
        }
        cameraItem(*menu, node);
        if (node->label == none) cameraItem(*menu, node);
    }
    return menu;
}

std::shared_ptr<Menu> createOpticsMenu(const std::weak_ptr<QuilPlatform::IMenuTarget>& target) {
    return createOpticsMenu(target, quilCameraIntrinsic());
}

}  // namespace Quil40Vocabulary
