/*
 * Runs rolling-shutter correction over a movie and times it, with the engine asking for frames
 * instead of being handed them. RunUnshear stores the supply's address as user data and registers
 * SupplyFrame, which recovers that address on each call and pushes the decoded frame back.
 * Settings go in first, then the estimate if the engine wants one, then rendering in frame order.
 * The supply must outlive the run, and it alone is shared between calling threads. WriteClip
 * stands apart and makes test movies from a synthetic pan.
 */
#include "bench/rs/UnshearRun.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>

#include "Quillane.h"
#include "kit/SkewedPan.h"

namespace QuillaneBench {

bool MovieFrameSupply::Frame(int64_t n, cv::Mat* frame) {
    // The lock covers only the map lookup. Inserting into a std::map moves no other entry and the
    // slot sits behind a pointer, so this thread can decode unlocked while others add theirs.
    Slot* slot;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::unique_ptr<Slot>& s = slots_[std::this_thread::get_id()];
        if (!s) s = std::make_unique<Slot>();
        slot = s.get();
    }
    if (slot->lastNumber == n) {
        slot->last.copyTo(*frame);
        return true;
    }
    // There is no seeking: going back means decoding again from frame 0. With next at 8, a request
    // for 5 reopens and reads 0 to 5, while a request for 10 just reads 8, 9 and 10.
    if (!slot->reader.IsOpen() || slot->next > n) {
        slot->reader.Close();
        if (!slot->reader.Open(path_, FrameFormat::BGRA, 1)) {
            std::lock_guard<std::mutex> guard(mutex_);
            error_ = slot->reader.Error();
            return false;
        }
        ++opens_;
        slot->next = 0;
    }
    while (slot->next <= n) {
        if (!slot->reader.Read(&slot->last)) {
            std::lock_guard<std::mutex> guard(mutex_);
            error_ = slot->reader.Error().empty() ? "frame beyond the end" : slot->reader.Error();
            // The failed read may have disturbed the kept picture, so it must no longer answer for
            // its old number.
            slot->lastNumber = -1;
            return false;
        }
        slot->lastNumber = slot->next++;
    }
    // A deep copy, since the next read reuses the slot's picture.
    slot->last.copyTo(*frame);
    return true;
}

int MovieFrameSupply::Readers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(slots_.size());
}

// The latest failure on any thread; a later success does not clear it.
std::string MovieFrameSupply::Error() {
    std::lock_guard<std::mutex> guard(mutex_);
    return error_;
}

namespace {

// Runs on whichever thread the engine calls from. The pixels belong to a local Mat, so they are
// valid only until push returns, and its status is passed on.
int32_t SupplyFrame(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push, void* handle) {
    uint64_t data = 0;
    int32_t r = QuillaneGetUnshearValue(pUJ, UJVTyp_UserData, nullptr, 0, &data, sizeof data);
    if (r < 0) return r;
    auto* supply = reinterpret_cast<MovieFrameSupply*>(static_cast<uintptr_t>(data));
    cv::Mat frame;
    if (!supply->Frame(args->FrameNumber, &frame)) return QUILLANE_E_FAIL;
    T_UnshearFrameImage image{};
    image.Field = 0;
    image.Image.Width = frame.cols;
    image.Image.Height = frame.rows;
    image.Image.PixelAspect = 1.0f;
    image.Image.Format = QuillaneFormat_BGRX_8;
    image.Image.Plane[0].Pitch = static_cast<int32_t>(frame.step[0]);
    image.Image.Plane[0].Data = frame.data;
    return push(pUJ, handle, args->FrameNumber, &image);
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

UnshearRunResult RunUnshear(MovieFrameSupply& supply, const MovieInfo& info, int64_t frameCount,
                            const UnshearRunOptions& options) {
    UnshearRunResult result;
    // Only negative statuses count as failure, so a 1 passes. The && chains below stop at the
    // first failure, which keeps its status and name from being overwritten.
    auto failed = [&](int32_t status, const char* what) {
        if (status >= 0) return false;
        result.Status = status;
        result.Failure = what;
        return true;
    };
    T_Unshear* uj = nullptr;
    const float rate = info.FrameRate() > 0 ? static_cast<float>(info.FrameRate()) : 30.0f;
    if (failed(QuillaneCreateUnshear(&uj, info.Width, info.Height, 0, 1.0f, rate), "QuillaneCreateUnshear")) {
        return result;
    }
    const uint64_t data = reinterpret_cast<uintptr_t>(&supply);
    // The end is exclusive: First 0 and End -1 with 120 frames give 0 to 120, so the last frame
    // rendered is 119.
    const int64_t range[2] = {options.First, options.End < 0 ? frameCount : options.End};
    const uint8_t autoSpeed = options.FixedSpeed > 0.0f ? 0 : 1;
    bool ok = !failed(QuillaneSetUnshearValue(uj, UJVTyp_UserData, nullptr, 0, &data, sizeof data), "UserData") &&
              !failed(QuillaneSetUnshearValue(uj, UJVTyp_FrameCallback, nullptr, 0,
                                              reinterpret_cast<const void*>(&SupplyFrame), 8),
                      "FrameCallback");
    if (ok && options.RenderSystem) {
        ok = !failed(QuillaneSetUnshearValue(uj, UJVTyp_RenderSystem, nullptr, 0, &options.RenderSystem, 4),
                     "RenderSystem");
    }
    ok = ok && !failed(QuillaneSetUnshearValue(uj, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), "Range") &&
         !failed(QuillaneSetUnshearValue(uj, UJVTyp_Method, nullptr, 0, &options.Method, 4), "Method") &&
         !failed(QuillaneSetUnshearValue(uj, UJVTyp_AutoShutterSpeed, nullptr, 0, &autoSpeed, 1), "Auto") &&
         !failed(QuillaneSetUnshearValue(uj, UJVTyp_BorderFillMode, nullptr, 0, &options.BorderFill, 4), "Border");
    if (ok && options.FixedSpeed > 0.0f) {
        ok = !failed(QuillaneSetUnshearValue(uj, UJVTyp_ShutterSpeed, nullptr, 0, &options.FixedSpeed, 4), "Speed");
    }
    // Read back because the engine may settle on another method than the one requested; callers
    // compare the two.
    if (ok) ok = !failed(QuillaneGetUnshearValue(uj, UJVTyp_Method, nullptr, 0, &result.Method, 4), "Method");
    uint8_t needs = 0;
    if (ok) ok = !failed(QuillaneGetUnshearValue(uj, UJVTyp_NeedsEstimation, nullptr, 0, &needs, 1), "Needs");
    if (ok && needs) {
        const auto start = std::chrono::steady_clock::now();
        ok = !failed(QuillaneEstimateUnshearShutterSpeed(uj, nullptr), "QuillaneEstimateUnshearShutterSpeed");
        result.EstimateSeconds = Since(start);
    }
    if (ok) {
        QuillaneGetUnshearValue(uj, UJVTyp_ShutterMeanSpeed, nullptr, 0, &result.MeanSpeed, 4);
        QuillaneGetUnshearValue(uj, UJVTyp_NeedsEstimation, nullptr, 0, &needs, 1);
        result.NeedsEstimation = needs != 0;
    }
    if (ok && options.Render) {
        // One buffer serves every frame, so OnFrame must copy whatever it wants to keep.
        cv::Mat out(info.Height, info.Width, CV_8UC3);
        T_UnshearRenderParam param{};
        param.Field = 0;
        param.Tar.Width = out.cols;
        param.Tar.Height = out.rows;
        param.Tar.PixelAspect = 1.0f;
        param.Tar.Format = QuillaneFormat_BGR_8;
        param.Tar.Plane[0].Pitch = static_cast<int32_t>(out.step[0]);
        param.Tar.Plane[0].Data = out.data;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t n = range[0]; n < range[1] && ok; ++n) {
            const int32_t r = QuillaneUnshearRenderFrame(uj, n, &param);
            ok = !failed(r, "QuillaneUnshearRenderFrame");
            if (!ok) break;
            ++result.Rendered;
            // Passed-through frames are counted in Rendered as well.
            if (r == 1) ++result.PassedThrough;
            if (options.OnFrame) options.OnFrame(n, out);
        }
        // Includes the time spent in OnFrame.
        result.RenderSeconds = Since(start);
    }
    // Failures after creation also arrive here, so the handle is released once on each path.
    QuillaneDeleteUnshear(uj);
    return result;
}

std::string WriteClip(const QuillaneKit::SkewedPan& pan, const std::string& path, int frames,
                      const MovieWriterOptions& options) {
    const cv::Size size = pan.Options().Size;
    MovieWriter writer;
    if (!writer.Open(path, size.width, size.height, options)) {
        std::fprintf(stderr, "%s\n", writer.Error().c_str());
        return {};
    }
    for (int n = 0; n < frames; ++n) {
        cv::Mat bgra;
        cv::cvtColor(pan.Render(n), bgra, cv::COLOR_GRAY2BGRA);
        writer.Write(bgra);
    }
    if (!writer.Close()) {
        std::fprintf(stderr, "%s\n", writer.Error().c_str());
        return {};
    }
    return path;
}

}  // namespace QuillaneBench
