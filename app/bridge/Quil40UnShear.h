// What the analysis driver uses of a clip's rolling-shutter object, and the stand-in that the
// driver gets until the rolling-shutter pass exists.
//
// The object is observable under "needCMOSDetection", "needCMOSCorrection" (its flags),
// "unshearprogress", "unshearframe" and "cmosTimeRemain" (the progress of its pass), all
// changed on the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Observable.h"

class IQuil40UnShear : public QuilPlatform::Observable {
public:
    ~IQuil40UnShear() override = default;

    // Rolling-shutter method: 0 none ("Standard"), 1..4 the engine's correction methods.
    virtual uint32_t unshearMethodType() const = 0;
    virtual void setUnshearMethodType(uint32_t method) = 0;
    virtual bool needCMOSDetection() const = 0;
    virtual bool needCMOSCorrection() const = 0;
    virtual void resetNeedCMOSCorrection() = 0;
    virtual uint32_t unshearprogress() const = 0;
    virtual int64_t unshearframe() const = 0;
    virtual double cmosTimeRemain() const = 0;

    virtual void setStartFrame(int64_t frame) = 0;
    virtual void setEndFrame(int64_t frame) = 0;
    // Any thread.
    virtual void cancelUnShear() = 0;
    virtual void close() = 0;
};

// Method 0 and both flags NO for good: there is never a pass to run. Method changes are
// ignored, so the rolling-shutter menu stays at "Standard".
class Quil40UnShearStandIn : public IQuil40UnShear {
public:
    uint32_t unshearMethodType() const override { return 0; }
    void setUnshearMethodType(uint32_t) override {}
    bool needCMOSDetection() const override { return false; }
    bool needCMOSCorrection() const override { return false; }
    void resetNeedCMOSCorrection() override {}
    uint32_t unshearprogress() const override { return 0; }
    int64_t unshearframe() const override { return -1; }
    double cmosTimeRemain() const override { return -1.0; }
    void setStartFrame(int64_t) override {}
    void setEndFrame(int64_t) override {}
    void cancelUnShear() override {}
    void close() override {}

    QVariant valueForKey(const std::string& key) const override;
};
