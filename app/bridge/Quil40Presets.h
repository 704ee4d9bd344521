// The vocabulary of a clip's analysis: stabilisation presets, the camera catalog built from
// the engine's built-in camera optics and grouped by vendor, the lens projection types, and
// the two menus each analysis owns (rolling-shutter method, camera optics). The shared lists
// are made once per process on first use (main thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Quillane.h"
#include "platform/MenuModel.h"

// A stabilisation preset: a built-in one (shared by every analysis, filled by the engine's
// preset table when applied) or a user one (held by one analysis, editable).
class Quil40ProfileInternal {
public:
    static std::shared_ptr<Quil40ProfileInternal> createPreset(int32_t profileIndex, bool isUser, std::string name);
    // A user preset with the same index and settings named "*" + the preset's name, dirty.
    static std::shared_ptr<Quil40ProfileInternal> clonePreset(const Quil40ProfileInternal& preset);
    // A user preset with the same index, name and settings, dirty.
    static std::shared_ptr<Quil40ProfileInternal> copyPreset(const Quil40ProfileInternal& preset);

    // Always true: a built-in preset takes the engine's preset settings (its answer is not
    // used); a user preset keeps its own.
    bool apply();

    T_SettingsB settings{};
    bool userProfile = false;
    int32_t profileIndex = 0;
    std::string profileName;
    bool dirty = false;
};
using Quil40ProfileRef = std::shared_ptr<Quil40ProfileInternal>;

// A node of the camera catalog: a camera of the engine's table, or a vendor group of them.
class QuilCameraIntrinsic {
public:
    // A node with a zero GUID and the default optics (1920 x 1080, f 800, centre 960/540,
    // projection 1).
    static std::shared_ptr<QuilCameraIntrinsic> createCameraIntrinsic(std::string label, bool isGroup);
    static T_CameraIntrinsic defaultIntrinsic();

    void copyCameraIntrinsic(T_CameraIntrinsic* destination) const;
    // Appends a camera to a group (insertion order).
    void addGroupItem(std::shared_ptr<QuilCameraIntrinsic> item);
    const std::vector<std::shared_ptr<QuilCameraIntrinsic>>& groupItems() const { return groupItems_; }

    std::string label;
    T_QuillaneGuid guid{};
    T_CameraIntrinsic cameraIntrinsic{};
    bool isGroup = false;

private:
    std::vector<std::shared_ptr<QuilCameraIntrinsic>> groupItems_;
};
using QuilCameraIntrinsicRef = std::shared_ptr<QuilCameraIntrinsic>;

struct QuilCameraProjection {
    std::string label;
    int32_t cameraProjectionType = 0;
};

// The engine's table of built-in camera optics as the catalog reads it (the exports by
// default; tests give their own rows).
class IQuilCameraTable {
public:
    virtual ~IQuilCameraTable() = default;
    virtual int32_t count() const = 0;
    // 0 or more on success, negative on failure, as the exports answer.
    virtual int32_t intrinsic(int32_t index, T_CameraIntrinsic* out) const = 0;
    virtual int32_t name(int32_t index, uint32_t* dest, int32_t destBytes) const = 0;
    virtual int32_t id(int32_t index, T_QuillaneGuid* out) const = 0;
};

class QuilEngineCameraTable : public IQuilCameraTable {
public:
    int32_t count() const override;
    int32_t intrinsic(int32_t index, T_CameraIntrinsic* out) const override;
    int32_t name(int32_t index, uint32_t* dest, int32_t destBytes) const override;
    int32_t id(int32_t index, T_QuillaneGuid* out) const override;
};

namespace Quil40Vocabulary {

// Vendor names in the order that decides a camera's group.
const std::vector<std::string>& cameraVendors();
// The vendor of a camera name: the first of cameraVendors() that the name contains
// (case-sensitive); empty when none.
std::string vendorOf(const std::string& cameraName);

// The catalog of a table: "No camera selected" (row 0's GUID and optics), then the vendor
// groups and the cameras without vendor sorted by label; group items keep the table's order.
// Rows whose optics, name (at most 63 characters) or GUID cannot be read are left out.
std::vector<QuilCameraIntrinsicRef> buildCameraCatalog(const IQuilCameraTable& table);

// Shared lists, made on first use.
const std::vector<Quil40ProfileRef>& quilProfiles();  // 42 "Savvo-Universal", 44 "Action Cam"
uint32_t defaultProfile();                            // 0
const std::vector<QuilCameraProjection>& quilCameraProjectTypes();
const std::vector<QuilCameraIntrinsicRef>& quilCameraIntrinsic();  // from the engine's table

// "CMOS Menu": "Standard" 0, "Quick Repair" 1, "Vibrations / Wobble" 2 (represented method
// numbers), without actions.
std::shared_ptr<QuilPlatform::Menu> createCMOSMenu();
// "Camera Optics Menu" over a catalog: a group becomes an item with a submenu of its cameras;
// each camera an item with the action "setOptics:", the target and the node as represented
// object (a QuilCameraIntrinsicRef). "No camera selected" appears twice in a row.
std::shared_ptr<QuilPlatform::Menu> createOpticsMenu(const std::weak_ptr<QuilPlatform::IMenuTarget>& target,
                                                     const std::vector<QuilCameraIntrinsicRef>& catalog);
std::shared_ptr<QuilPlatform::Menu> createOpticsMenu(const std::weak_ptr<QuilPlatform::IMenuTarget>& target);

}  // namespace Quil40Vocabulary
