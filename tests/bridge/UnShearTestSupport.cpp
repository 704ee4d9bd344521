/*
 * Draws a moving texture as frames or a movie, and supplies engine functions that act on the one
 * installed FakeEngine. FakeEstimate and FakeRender get their frames through Pull, which runs the
 * object's callback with FakePush as the push function and a PushTarget as its handle. FakeRender
 * then shifts the rows back by the skew that PanFrame put in. Install has to come before a call
 * through the table. The engine's mutex guards the object map and is not held while callbacks and
 * hooks run.
 */
#include "UnShearTestSupport.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <opencv2/imgproc.hpp>

namespace fs = std::filesystem;

namespace UnShearTest {

namespace {

// The extra width covers the whole travel: the default pan gives 320 + 252 + 8 = 580 columns, and
// its last skewed row reads up to about column 562.
cv::Mat Texture(const Pan& pan) {
    const int width = pan.width + int(std::ceil(pan.speed * (pan.frames + 2))) + 8;
    cv::Mat noise(pan.height, width, CV_8UC3);
    // The fixed seed gives the same texture on each call, so frames drawn later match a movie
    // encoded earlier.
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat texture;
    cv::GaussianBlur(noise, texture, cv::Size(0, 0), 1.6);
    // Larger shapes, so that features are strong and distinct.
    for (int k = 0; k < width * pan.height / 900; ++k) {
        // The default pan gets 580 x 240 / 900 = 154 circles, of radius 3 to 8, since the upper
        // bound is exclusive.
        const cv::Point c(rng.uniform(0, width), rng.uniform(0, pan.height));
        cv::circle(texture, c, rng.uniform(3, 9), cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                   cv::FILLED, cv::LINE_AA);
    }
    cv::Mat bgra;
    cv::cvtColor(texture, bgra, cv::COLOR_BGR2BGRA);
    return bgra;
}

// Returns 0 for a format it does not know, which FakePush turns into an error status.
int BytesPerPixel(int32_t format) {
    switch (format) {
        case 1:
        case 3: return 4;
        case 2: return 3;
        case 17: return 1;
        default: return 0;
    }
}

// Owned by Install and Uninstall, and null outside them; Get dereferences it without a check.
FakeEngine* g_engine = nullptr;

uint64_t FakeVersion() {
    ++g_engine->calls;
    return g_engine->version;
}

// The attempt is counted even when createStatus makes it fail, and then *ppUJ is left untouched.
int32_t FakeCreate(T_Unshear** ppUJ, int32_t width, int32_t height, int32_t field, float, float rate) {
    FakeEngine& e = FakeEngine::Get();
    ++e.calls;
    ++e.creates;
    if (e.createStatus < 0) return e.createStatus;
    // The block serves as a unique address to key the map; its contents are not read, and
    // FakeDelete casts it back to char* to free it.
    auto* handle = reinterpret_cast<T_Unshear*>(new char[16]);
    std::lock_guard<std::mutex> lock(e.mutex);
    FakeEngine::Object& o = e.objects[handle];
    o.width = width;
    o.height = height;
    o.field = field;
    o.rate = rate;
    *ppUJ = handle;
    return 0;
}

int32_t FakeDelete(T_Unshear* pUJ) {
    FakeEngine& e = FakeEngine::Get();
    ++e.calls;
    ++e.deletes;
    // One lock covers both steps, so no other call can look up an entry whose handle is already
    // freed.
    std::lock_guard<std::mutex> lock(e.mutex);
    e.objects.erase(pUJ);
    delete[] reinterpret_cast<char*>(pUJ);
    return 0;
}

int32_t FakeSet(T_Unshear* pUJ, int32_t type, const void*, int32_t, const void* option, int32_t size) {
    FakeEngine& e = FakeEngine::Get();
    ++e.calls;
    std::lock_guard<std::mutex> lock(e.mutex);
    FakeEngine::Object& o = e.objects.at(pUJ);
    SetCall call{type, {}};
    // For the callback type `option` is the function pointer itself, not the address of a value,
    // so there are no bytes to copy and the record stays empty.
    if (type != UJVTyp_FrameCallback) {
        call.bytes.assign(static_cast<const uint8_t*>(option), static_cast<const uint8_t*>(option) + size);
    }
    // Recorded before the switch, so types that it ignores show up in `sets` too.
    o.sets.push_back(call);
    switch (type) {
        case UJVTyp_UserData: std::memcpy(&o.userData, option, sizeof o.userData); break;
        case UJVTyp_FrameCallback: o.callback = reinterpret_cast<UnshearFrameCallback>(const_cast<void*>(option)); break;
        case UJVTyp_ShutterSpeed: std::memcpy(&o.speed, option, 4); break;
        case UJVTyp_AutoShutterSpeed: o.autoSpeed = *static_cast<const bool*>(option); break;
        // The end is exclusive: a range of {0, 40} makes the default estimate visit frames 0 to
        // 39.
        case UJVTyp_FrameNumberRange: {
            int64_t r[2];
            std::memcpy(r, option, sizeof r);
            o.first = r[0];
            o.end = r[1];
            break;
        }
        case UJVTyp_Method: std::memcpy(&o.method, option, 4); break;
        default: break;
    }
    return 0;
}

int32_t FakeGet(T_Unshear* pUJ, int32_t type, const void*, int32_t, void* result, int32_t) {
    FakeEngine& e = FakeEngine::Get();
    ++e.calls;
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.objects.find(pUJ);
    if (it == e.objects.end()) return int32_t(0x80004003);
    FakeEngine::Object& o = it->second;
    switch (type) {
        case UJVTyp_UserData: std::memcpy(result, &o.userData, sizeof o.userData); return 0;
        // A cancelled or failed estimate leaves `estimated` false, so the answer stays true until
        // one runs to its end.
        case UJVTyp_NeedsEstimation: *static_cast<bool*>(result) = o.autoSpeed && !o.estimated; return 0;
        case UJVTyp_ShutterMeanSpeed: std::memcpy(result, &e.measuredSpeed, 4); return 0;
        case UJVTyp_TrackedFrames: {
            // Loaded once, so the value tested is the value copied even if a test changes it
            // meanwhile.
            const int64_t tracked = e.trackedFrames.load();
            if (tracked < 0) return int32_t(0x80500002);
            std::memcpy(result, &tracked, sizeof tracked);
            return 0;
        }
        default: return int32_t(0x80500002);
    }
}

// Pulls one frame through the object's callback, as the engine does.
int32_t Pull(T_Unshear* pUJ, int64_t frame, int32_t width, int32_t height, uint32_t format, cv::Mat* out) {
    FakeEngine& e = FakeEngine::Get();
    UnshearFrameCallback callback = nullptr;
    {
        // The lock ends with this block because the callback may call FakeGet or FakeSet, which
        // take the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(e.mutex);
        callback = e.objects.at(pUJ).callback;
    }
    if (callback == nullptr) return int32_t(0x80070057);
    T_UnshearFrameArguments args{};
    args.Width = width;
    args.Height = height;
    args.Format = format;
    args.Field = 0;
    args.FrameNumber = frame;
    PushTarget target;
    target.args = &args;
    const int32_t rc = callback(pUJ, &args, &FakePush, &target);
    e.lastCallbackStatus = rc;
    if (rc < 0) return rc;
    // Success needs exactly one push; a callback that returns 0 after none or two is an error.
    if (target.pushes != 1) return int32_t(0x8000FFFF);
    *out = target.target;
    return 0;
}

int32_t FakeEstimate(T_Unshear* pUJ, UnshearProgressCallback progress) {
    FakeEngine& e = FakeEngine::Get();
    ++e.calls;
    ++e.estimates;
    int64_t first = 0, end = 0;
    int32_t width = 0, height = 0;
    {
        // The range and size are copied out under the lock, so the loop below runs without it.
        // Frames are requested at half size, 160x120 for a 320x240 object.
        std::lock_guard<std::mutex> lock(e.mutex);
        FakeEngine::Object& o = e.objects.at(pUJ);
        e.speedsAtEstimate.push_back(o.speed);
        first = o.first;
        end = o.end;
        width = o.width / 2;
        height = o.height / 2;
    }
    std::vector<int64_t> order;
    if (e.reportOrder) {
        order = e.reportOrder(first, end);
    } else {
        for (int64_t f = first; f < end; ++f) order.push_back(f);
    }
    for (int64_t f : order) {
        if (e.estimateHook) e.estimateHook(f);
        cv::Mat frame;
        const int32_t rc = Pull(pUJ, f, width, height, 17, &frame);
        if (rc < 0) return rc;
        // Reported after the frame was pulled. Just this one status cancels; other return values
        // are ignored.
        if (progress != nullptr && progress(pUJ, f, first, end) == int32_t(0x80004004)) return int32_t(0x80004004);
    }
    std::lock_guard<std::mutex> lock(e.mutex);
    e.objects.at(pUJ).estimated = true;
    return 0;
}

int32_t FakeRender(T_Unshear* pUJ, int64_t frame, T_UnshearRenderParam* param) {
    FakeEngine& e = FakeEngine::Get();
    ++e.calls;
    ++e.renders;
    if (e.renderHook) {
        const int32_t rc = e.renderHook(frame);
        if (rc < 0) return rc;
    }
    const T_Bitmap& tar = param->Tar;
    cv::Mat source;
    // FakePush scales to the request, so the source arrives at the target's size.
    const int32_t rc = Pull(pUJ, frame, tar.Width, tar.Height, uint32_t(tar.Format), &source);
    if (rc < 0) return rc;
    const int bpp = BytesPerPixel(tar.Format);
    if (bpp != 4) return int32_t(0x80070057);
    // Wraps the caller's pixels. Size and type already match what remap produces, so it writes
    // straight into them instead of allocating a new matrix.
    cv::Mat out(tar.Height, tar.Width, CV_8UC4, tar.Plane[0].Data, size_t(tar.Plane[0].Pitch));
    cv::Mat mapX(tar.Height, tar.Width, CV_32FC1), mapY(tar.Height, tar.Width, CV_32FC1);
    for (int y = 0; y < tar.Height; ++y) {
        // With the default pan, row 120 of 240 shifts by 6 x 0.9 x 0.5 = 2.7 pixels. Reading at x
        // - 2.7 cancels the skew; columns 0 to 2 fall outside the source and repeat its edge.
        const double shift = e.pan.speed * e.pan.skew * double(y) / double(tar.Height);
        for (int x = 0; x < tar.Width; ++x) {
            mapX.at<float>(y, x) = float(x - shift);
            mapY.at<float>(y, x) = float(y);
        }
    }
    cv::remap(source, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return 0;
}

}  // namespace

cv::Mat PanFrame(const Pan& pan, int i, bool skewed) {
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int, double>, cv::Mat> textures;
    cv::Mat texture;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The key leaves out skew because Texture does not use it. Creating the entry under the
        // lock means concurrent callers draw it once; the copy taken shares its pixels, which are
        // then just read.
        cv::Mat& t = textures[{pan.width, pan.height, pan.frames, pan.speed}];
        if (t.empty()) t = Texture(pan);
        texture = t;
    }
    cv::Mat mapX(pan.height, pan.width, CV_32FC1), mapY(pan.height, pan.width, CV_32FC1);
    for (int y = 0; y < pan.height; ++y) {
        // For frame 10, row 120 of the default pan, this is 6 x 10.45 + 4 = 66.7 when skewed and
        // 64 when not; the 4 is a left margin in the texture.
        const double offset = pan.speed * (double(i) + (skewed ? pan.skew * double(y) / double(pan.height) : 0.0)) + 4.0;
        for (int x = 0; x < pan.width; ++x) {
            mapX.at<float>(y, x) = float(x + offset);
            mapY.at<float>(y, x) = float(y);
        }
    }
    cv::Mat frame;
    cv::remap(texture, frame, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return frame;
}

std::string PanMovie(const Pan& pan, const std::string& name) {
    const fs::path path = fs::path(QUIL_TEST_MOVIE_DIR) / name;
    std::error_code ec;
    // A file is reused by name alone, whatever the pan, so different pans need different names.
    if (fs::exists(path, ec)) return path.string();
    fs::create_directories(path.parent_path(), ec);
    // The process id keeps concurrent writers apart, and staying in the same directory lets the
    // rename below publish a finished file in one step.
    const fs::path temp = path.parent_path() / ("." + std::to_string(::getpid()) + "." + name);
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(pan.width) + "x" +
                                std::to_string(pan.height) + " -r 30000/1001 -i - -c:v libx264 -preset veryfast -crf 10 " +
                                "-pix_fmt yuv420p -video_track_timescale 30000 -f mp4 " + temp.string();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return {};
    bool ok = true;
    for (int i = 0; i < pan.frames && ok; ++i) {
        const cv::Mat frame = PanFrame(pan, i, true);
        // The frame is written as one element, so a partial write returns 0 and stops the loop.
        ok = std::fwrite(frame.data, frame.total() * frame.elemSize(), 1, pipe) == 1;
    }
    // pclose stands first so that it runs even after a failed write; it waits for ffmpeg and
    // yields its exit status.
    ok = ::pclose(pipe) == 0 && ok;
    if (!ok) return {};
    fs::rename(temp, path, ec);
    return ec ? std::string() : path.string();
}

FakeEngine& FakeEngine::Install() {
    // Replaces any earlier engine, so references to that one become invalid and the counters start
    // from zero.
    delete g_engine;
    g_engine = new FakeEngine();
    return *g_engine;
}

void FakeEngine::Uninstall() {
    delete g_engine;
    g_engine = nullptr;
}

FakeEngine& FakeEngine::Get() { return *g_engine; }

const QuilUnshearEngine& FakeEngine::Table() {
    // Filled by position, so the order must follow the fields of QuilUnshearEngine; get comes
    // before set. The functions look up the engine on each call, so the table outlives a
    // reinstall.
    static const QuilUnshearEngine table = {&FakeVersion, &FakeCreate,   &FakeDelete, &FakeGet,
                                            &FakeSet,     &FakeEstimate, &FakeRender};
    return table;
}

// The lock covers the lookup alone. The reference stays valid while other objects come and go,
// until this one is deleted; an unknown handle throws.
FakeEngine::Object& FakeEngine::object(T_Unshear* pUJ) {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.at(pUJ);
}

T_Unshear* FakeEngine::onlyHandle() {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.size() == 1 ? objects.begin()->first : nullptr;
}

int32_t FakePush(T_Unshear* pUJ, void* handle, int64_t frameNumber, const T_UnshearFrameImage* image) {
    auto* t = static_cast<PushTarget*>(handle);
    if (pUJ == nullptr || t == nullptr || image == nullptr) return int32_t(0x80004003);
    // Noted before the checks, so a rejected image is still visible to the test and counted by
    // Pull.
    t->seen = *image;
    ++t->pushes;
    if (frameNumber != t->args->FrameNumber) return int32_t(0x8000FFFF);
    if (image->Image.Format != int32_t(t->args->Format)) return int32_t(0x80070057);
    const int bpp = BytesPerPixel(image->Image.Format);
    if (bpp == 0 || image->Image.Width < 8 || image->Image.Height < 8) return int32_t(0x80070057);
    const cv::Mat m(image->Image.Height, image->Image.Width, CV_8UC(bpp), image->Image.Plane[0].Data,
                    size_t(image->Image.Plane[0].Pitch));
    if (m.cols == t->args->Width && m.rows == t->args->Height) {
        // Cloned because `m` only borrows the pusher's memory, which need not last beyond this
        // call.
        t->target = m.clone();
    } else {
        cv::resize(m, t->target, cv::Size(t->args->Width, t->args->Height), 0, 0, cv::INTER_LINEAR);
    }
    return 0;
}

}  // namespace UnShearTest
