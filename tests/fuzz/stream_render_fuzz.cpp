// Fuzzes the stream renderer through QuillaneStreamRenderFrame: the input is a data stream,
// copied into a block of exactly the size its header claims (the renderer reads nothing
// outside it), rendered onto a small fixed bitmap at a few frames, fields and interpolations.
//
// With QUILLANE_FUZZ_WRITE_SEEDS=DIR the target writes streams the engine built from small
// generated clips into DIR and stops: run-fuzz.sh seeds the corpus with them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Quillane.h"
#include "runtime/DebugOutput.h"

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr int32_t kFormatBGRA = 1;

std::vector<uint8_t> g_source;
std::vector<uint8_t> g_target;

T_Bitmap Bitmap(int width, int height, int32_t format, void* data, int pitch) {
    T_Bitmap b;
    std::memset(&b, 0, sizeof b);
    b.Width = width;
    b.Height = height;
    b.PixelAspect = 1.0f;
    b.Format = format;
    b.Plane[0].Pitch = pitch;
    b.Plane[0].Data = data;
    return b;
}

// A textured grey frame moved by (dx, dy) pixels.
std::vector<uint8_t> Frame(int width, int height, double dx, double dy) {
    std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = x + dx, v = y + dy;
            const double value = 128 + 60 * std::sin(u * 0.21) * std::cos(v * 0.17) + 50 * std::sin((u + 2 * v) * 0.05) +
                                 ((int(u) / 9 + int(v) / 7) % 2 ? 12 : -12);
            grey[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::fmax(0, std::fmin(255, value)));
        }
    }
    return grey;
}

// A stream the engine builds for a clip of `frames` frames under a preset; empty on failure.
std::vector<uint8_t> BuildStream(int frames, int32_t preset, int width, int height, bool intrinsic) {
    T_SettingsB settings{};
    if (!QuillaneApplyProfile(preset, &settings)) return {};
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, frames, 0) < 0) return {};
    std::vector<uint8_t> stream;
    bool ok = true;
    for (int i = 0; ok && i < frames; ++i) {
        std::vector<uint8_t> grey = Frame(width, height, 3.0 * std::sin(i * 1.3), 2.0 * std::cos(i * 0.7));
        T_ScanImageParam p;
        std::memset(&p, 0, sizeof p);
        p.Image = Bitmap(width, height, 17, grey.data(), width);
        p.FrameRate = 25.0f;
        p.Settings = settings;
        ok = QuillaneGmpScanImage(gmp, i, &p) >= 0;
    }
    T_SettingsB applied = settings;
    if (ok) ok = QuillaneGmpApplySettings(gmp, 0, &settings, &applied) >= 0;
    if (ok) {
        std::vector<T_QuillaneStreamTag> tags = {{QuillaneStreamKey_MediaInfo, 0, nullptr},
                                                 {QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                                 {QuillaneStreamKey_SettingsB, 0, nullptr}};
        if (intrinsic) tags.push_back({QuillaneStreamKey_CameraIntrinsic, 0, nullptr});
        const auto count = static_cast<int32_t>(tags.size());
        uint64_t size = 0;
        ok = QuillaneGetDataStreamTag(gmp, tags.data(), tags.data(), count) >= 0 &&
             QuillaneCalcDataStreamSize(&size, tags.data(), count) >= 0 && size > 0 && size < (1u << 20);
        if (ok) {
            stream.assign(size, 0);
            ok = QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags.data(), count) >= 0;
        }
    }
    QuillaneDeleteGmp(gmp);
    if (!ok) stream.clear();
    return stream;
}

void WriteSeeds(const std::string& dir) {
    struct Seed {
        int frames;
        int32_t preset;
        int width, height;
        bool intrinsic;
    } seeds[] = {{8, 42, kWidth, kHeight, true}, {8, 35, kWidth, kHeight, false}, {12, 45, 96, 64, true}, {3, 48, 64, 48, false}};
    int n = 0;
    for (const Seed& s : seeds) {
        const std::vector<uint8_t> stream = BuildStream(s.frames, s.preset, s.width, s.height, s.intrinsic);
        if (stream.empty()) {
            std::fprintf(stderr, "stream_render_fuzz: the engine built no stream for seed %d\n", n);
            std::exit(1);
        }
        const std::string path = dir + "/engine_stream_" + std::to_string(n++) + ".bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(stream.data(), 1, stream.size(), f) != stream.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "stream_render_fuzz: cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    std::printf("stream_render_fuzz: %d seed streams written to %s\n", n, dir.c_str());
    std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::fprintf(stderr, "stream_render_fuzz: the engine did not start\n");
        std::exit(1);
    }
    if (const char* dir = std::getenv("QUILLANE_FUZZ_WRITE_SEEDS")) WriteSeeds(dir);
    // Damaged streams are the rule here: no diagnostic line for each.
    Orvane::Tessary::SetGlobalObserverLevel(0);
    const std::vector<uint8_t> grey = Frame(kWidth, kHeight, 0, 0);
    g_source.resize(static_cast<size_t>(kWidth) * kHeight * 4);
    for (size_t i = 0; i < grey.size(); ++i) {
        g_source[4 * i] = grey[i];
        g_source[4 * i + 1] = static_cast<uint8_t>(255 - grey[i]);
        g_source[4 * i + 2] = static_cast<uint8_t>(i);
        g_source[4 * i + 3] = 255;
    }
    g_target.resize(g_source.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(T_QuillaneDataStream)) return 0;
    uint64_t claimed = 0;
    std::memcpy(&claimed, data + offsetof(T_QuillaneDataStream, StreamSize), sizeof claimed);
    // The caller's promise: the block holds the claimed bytes, and the claim covers the
    // header the renderer reads it from.
    if (claimed < sizeof(T_QuillaneDataStream) || claimed > size) return 0;
    std::vector<uint8_t> block(data, data + claimed);  // exactly the claimed size: ASan sees any read past it
    const auto* stream = reinterpret_cast<const T_QuillaneDataStream*>(block.data());

    const struct {
        int64_t frame;
        int32_t field;
        int32_t remap;
        float zoom, rotation;
    } renders[] = {{0, 0, QREMPMD_Cubic, 0.0f, 0.0f},
                   {1, 0, QREMPMD_Linear, 1.25f, 0.1f},
                   {5, FLD_Weaved | 1, QREMPMD_Nearest, 0.0f, 0.0f},
                   {-1, 0, QREMPMD_Cubic, 0.0f, 0.0f},
                   {int64_t{1} << 40, 2, QREMPMD_Linear, 0.0f, 0.0f}};
    for (const auto& r : renders) {
        T_StreamRenderParam param;
        std::memset(&param, 0, sizeof param);
        param.Field = r.field;
        param.Src = Bitmap(kWidth, kHeight, kFormatBGRA, g_source.data(), kWidth * 4);
        param.Tar = Bitmap(kWidth, kHeight, kFormatBGRA, g_target.data(), kWidth * 4);
        param.ViewZoom = r.zoom;
        param.ViewRotation = r.rotation;
        param.RemapMode = r.remap;
        const int32_t rc = QuillaneStreamRenderFrame(stream, r.frame, &param);
        // Every failure is one of the documented codes.
        if (rc < 0 && rc != QUILLANE_E_BADSTREAM && rc != QUILLANE_E_INVALIDARG && rc != QUILLANE_E_UNEXPECTED &&
            rc != QUILLANE_E_NOTSUPPORTED && rc != QUILLANE_E_OUTOFMEMORY) {
            std::fprintf(stderr, "QuillaneStreamRenderFrame answered 0x%08X\n", static_cast<uint32_t>(rc));
            __builtin_trap();
        }
    }
    return 0;
}
