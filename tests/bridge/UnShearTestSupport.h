// For the rolling-shutter tests: an engine stand-in behind the rolling-shutter object's engine
// table (it counts its calls, pulls frames through the object's frame callback like the
// engine, reports progress and renders an exact correction of the pan below), and movies of a
// textured horizontal pan filmed with a rolling shutter: row y of frame i shows the texture
// moved by speed x (i + skew x y / height) pixels, an unskewed rendering by speed x i.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <QVariant>
#include <opencv2/core.hpp>

#include "bridge/Quil40UnShear.h"
#include "platform/Dispatch.h"
#include "platform/Observable.h"

namespace UnShearTest {

struct Pan {
    int width = 320;
    int height = 240;
    int frames = 40;
    double speed = 6.0;  // pixels per frame
    double skew = 0.9;   // readout time in frame periods
};

// Frame i of the pan as B,G,R,A: skewed as filmed, or unskewed.
cv::Mat PanFrame(const Pan& pan, int i, bool skewed);
// An H.264 .mp4 of the skewed pan at 30000/1001 frames per second (track time scale 30000),
// made once per build tree; empty when ffmpeg failed.
std::string PanMovie(const Pan& pan, const std::string& name);

// One value set on an engine object.
struct SetCall {
    int32_t type;
    std::vector<uint8_t> bytes;
};

// The engine stand-in; one at a time (Install/Uninstall).
class FakeEngine {
public:
    static FakeEngine& Install();
    static void Uninstall();
    static FakeEngine& Get();
    static const QuilUnshearEngine& Table();

    struct Object {
        int32_t width = 0, height = 0, field = 0;
        float rate = 0.0f;
        void* userData = nullptr;
        UnshearFrameCallback callback = nullptr;
        int64_t first = 0, end = 0;
        int32_t method = 1;
        bool autoSpeed = true;
        float speed = 1.0f;
        bool estimated = false;
        std::vector<SetCall> sets;
    };

    std::mutex mutex;
    uint64_t version = 0x0004000A00650001ull;
    int32_t createStatus = 0;
    std::atomic<int> creates{0}, deletes{0}, estimates{0}, renders{0}, calls{0};
    float measuredSpeed = 3.25f;
    // The speed set on the object when each estimate started.
    std::vector<float> speedsAtEstimate;
    // Progress reports of each estimate, as current frames (default: first .. end - 1).
    std::function<std::vector<int64_t>(int64_t first, int64_t end)> reportOrder;
    // Frames tracked that the object answers (UJVTyp_TrackedFrames); negative: the value is
    // not supported, as by an engine that does not tell it.
    std::atomic<int64_t> trackedFrames{-1};
    // Called before each report and each render (frame number); may cancel or fail.
    std::function<void(int64_t)> estimateHook;
    std::function<int32_t(int64_t)> renderHook;
    // The pan the render corrects (speed x skew x y / height pixels per row).
    Pan pan;
    std::map<T_Unshear*, Object> objects;
    std::atomic<int32_t> lastCallbackStatus{0};

    Object& object(T_Unshear* pUJ);
    // The only live object (null when none or several).
    T_Unshear* onlyHandle();
};

// A push function like the engine's: copies the delivered image into the matrix the handle
// points at, scaled to the request. It records what it was given.
struct PushTarget {
    cv::Mat target;
    const T_UnshearFrameArguments* args = nullptr;
    T_UnshearFrameImage seen{};
    int pushes = 0;
};
int32_t FakePush(T_Unshear* pUJ, void* handle, int64_t frameNumber, const T_UnshearFrameImage* image);

// Records every announced new value of `keys` while it lives, and whether one came off the
// main thread.
class KeyRecorder : public QuilPlatform::IObserver {
public:
    KeyRecorder(QuilPlatform::Observable& o, std::vector<std::string> keys) : o_(o), keys_(std::move(keys)) {
        for (const auto& k : keys_) o_.addObserver(this, k, QuilPlatform::ObserveNew, this);
    }
    ~KeyRecorder() override {
        for (const auto& k : keys_) o_.removeObserver(this, k, this);
    }
    void observeValueForKey(const std::string& key, QuilPlatform::Observable*, const QuilPlatform::ObservedChange& change,
                            const void*) override {
        if (!QuilPlatform::IsMainThread()) offMain = true;
        values[key].push_back(change.newValue);
        if (hook) hook(key);
    }
    std::map<std::string, std::vector<QVariant>> values;
    // Called after each notice is recorded.
    std::function<void(const std::string&)> hook;
    bool offMain = false;

private:
    QuilPlatform::Observable& o_;
    std::vector<std::string> keys_;
};

}  // namespace UnShearTest
