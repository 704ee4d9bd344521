// The data-stream helpers and the analysis back end on the real engine: what a settings change
// needs (rescan, rebuild, patch), builds whose record equals the applied half, checks against
// the source and target optics, patches that touch nothing but the settings payload and the
// target optics (and never a stream already handed out), damaged streams refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "TestStreams.h"
#include "bridge/Analysis40Internal.h"
#include "bridge/Quil40Presets.h"
#include "bridge/QuilDataStreamHelpers.h"
#include "bridge/QuilStreamView.h"
#include "kit/Bitmaps.h"
#include "kit/ShakyClip.h"

namespace {

// A failed profile load is only a non-fatal failure, so the caller still gets a settings block,
// zeroed beforehand rather than holding stray memory.
T_SettingsB Preset(int32_t index) {
    T_SettingsB s{};
    EXPECT_TRUE(QuillaneApplyProfile(index, &s));
    return s;
}

struct Verdict {
    bool rescan;
    bool rebuild;
};

// o is the old settings, n the new. MustRescan returns one verdict and writes the other through
// the pointer; rebuild starts false so the result is defined even if the callee leaves it alone.
Verdict Classify(const T_SettingsB& o, const T_SettingsB& n, bool targetChanged = false) {
    bool rebuild = false;
    const bool rescan = MustRescan(o, n, &rebuild, targetChanged);
    return {rescan, rebuild};
}

// A back end whose engine handle has scanned a small shaky clip.
std::unique_ptr<Analysis40Internal> ScannedBackEnd(int frames = 10) {
    // The structs passed below are laid out by the header this test was built with, so the engine
    // must report that same version.
    EXPECT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    auto backEnd = std::make_unique<Analysis40Internal>(0, 1.0f);
    EXPECT_EQ(backEnd->createGmp(frames), 0);
    // The two rates differ so the motion does not simply repeat along one line: step 0 moves by
    // (0, -2), and later steps stay within 3 in Dx and 2 in Dy.
    QuillaneKit::ShakyClip clip(cv::Size(160, 96), frames, [](int32_t j) {
        QuillaneKit::CameraStep s;
        s.Dx = 3.0 * std::sin(0.9 * j);
        s.Dy = -2.0 * std::cos(0.7 * j);
        return s;
    });
    const T_SettingsB settings = Preset(45);
    for (int i = 0; i < frames; ++i) {
        // Held in a named Mat so the pixels outlive the scan call, whichever way p.Image refers to
        // them.
        cv::Mat grey = clip.FrameGrey(i);
        T_ScanImageParam p{};
        p.Image = QuillaneKit::BitmapOf(grey, QuillaneFormat_Gray_8);
        p.FrameRate = 30.0f;
        p.Settings = settings;
        // Only a negative result counts as a failure. The check is non-fatal, so the remaining
        // frames are still scanned, in ascending order.
        EXPECT_GE(QuillaneGmpScanImage(backEnd->gmp, i, &p), 0);
    }
    return backEnd;
}

// Copies the bytes out, so a snapshot taken before a patch cannot follow later writes to the
// stream's own buffer.
std::vector<uint8_t> Bytes(const QuilDataStream& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.stream.get());
    return std::vector<uint8_t>(p, p + s.bufferSize);
}

// A missing key fails the test but still yields a default Item, which spares callers from
// dereferencing an empty optional.
QuilStreamView::Item ItemOf(const QuilDataStream& s, const T_QuillaneGuid& key) {
    auto item = QuilStreamView(s.stream.get(), s.bufferSize).find(key);
    EXPECT_TRUE(item.has_value());
    return item.value_or(QuilStreamView::Item{});
}

}  // namespace

TEST(StreamHelpers, RescanAndRebuildVerdicts) {
    T_SettingsB base = Preset(45);
    // The table below relies on these two values whatever the preset holds: rows that name algo 9
    // or border 2 change nothing to get there.
    base.ScanAlgo = 9;
    base.BorderParam = 2;
    struct Case {
        const char* what;
        // Gets both sides because some rows need a shared starting point. For "view scale, border
        // 6" both sides move to 6 first; changing n alone would make the border switch itself
        // demand the rebuild.
        std::function<void(T_SettingsB& o, T_SettingsB& n)> change;
        bool targetChanged;
        Verdict expected;
    };
    // Flags are flipped with XOR so the two sides differ whatever the preset has set. The verdict
    // can depend on other fields: ViewScale + 100 costs nothing at border 2 but a rebuild at
    // border 6, and flipping 0x80 costs nothing with algo 9 but both steps with algo 5. Each row
    // that expects a rescan expects a rebuild too, since a rebuild works from scan results.
    const std::vector<Case> cases = {
        {"nothing", [](T_SettingsB&, T_SettingsB&) {}, false, {false, false}},
        {"fill border only", [](T_SettingsB&, T_SettingsB& n) { n.ViewFlags ^= 0x100; }, false, {false, false}},
        {"view scale, border 2", [](T_SettingsB&, T_SettingsB& n) { n.ViewScale += 100; }, false, {false, false}},
        {"view scale, border 6", [](T_SettingsB& o, T_SettingsB& n) { o.BorderParam = n.BorderParam = 6; n.ViewScale += 100; }, false, {false, true}},
        {"border 2 -> 7", [](T_SettingsB&, T_SettingsB& n) { n.BorderParam = 7; }, false, {false, false}},
        {"border 2 -> 6", [](T_SettingsB&, T_SettingsB& n) { n.BorderParam = 6; }, false, {false, true}},
        {"border 6 -> 2", [](T_SettingsB& o, T_SettingsB&) { o.BorderParam = 6; }, false, {false, true}},
        {"bit 7, algo 9", [](T_SettingsB&, T_SettingsB& n) { n.ScanFlags ^= 0x80; }, false, {false, false}},
        {"bit 7, algo 5", [](T_SettingsB& o, T_SettingsB& n) { o.ScanAlgo = n.ScanAlgo = 5; n.ScanFlags ^= 0x80; }, false, {true, true}},
        {"bit 4, algo 9", [](T_SettingsB&, T_SettingsB& n) { n.ScanFlags ^= 0x10; }, false, {false, true}},
        {"bit 4, algo 5", [](T_SettingsB& o, T_SettingsB& n) { o.ScanAlgo = n.ScanAlgo = 5; n.ScanFlags ^= 0x10; }, false, {true, true}},
        {"other scan flag", [](T_SettingsB&, T_SettingsB& n) { n.ScanFlags ^= 0x8; }, false, {true, true}},
        {"scan algo", [](T_SettingsB&, T_SettingsB& n) { n.ScanAlgo = 8; }, false, {true, true}},
        {"smoothing", [](T_SettingsB&, T_SettingsB& n) { n.TransFac += 1; }, false, {false, true}},
        {"roll", [](T_SettingsB&, T_SettingsB& n) { n.ZRotationFac += 1; }, false, {false, true}},
        {"x rotation", [](T_SettingsB&, T_SettingsB& n) { n.XRotationFac += 1; }, false, {false, true}},
        {"y rotation", [](T_SettingsB&, T_SettingsB& n) { n.YRotationFac += 1; }, false, {false, true}},
        {"zoom", [](T_SettingsB&, T_SettingsB& n) { n.ZoomFac += 1; }, false, {false, true}},
        {"dynamic scale", [](T_SettingsB&, T_SettingsB& n) { n.DynScaleFac += 1; }, false, {false, true}},
        {"comp kind", [](T_SettingsB&, T_SettingsB& n) { n.CompKnd = 3; }, false, {false, true}},
        {"dynamic camera", [](T_SettingsB&, T_SettingsB& n) { n.ViewFlags ^= 0x1000; }, false, {false, true}},
        {"y axis", [](T_SettingsB&, T_SettingsB& n) { n.ViewFlags ^= 0x4000; }, false, {false, true}},
        {"target optics", [](T_SettingsB&, T_SettingsB&) {}, true, {false, true}},
    };
    for (const Case& c : cases) {
        // Both sides start again from base, so one row's edits cannot leak into the next.
        T_SettingsB o = base, n = base;
        c.change(o, n);
        const Verdict v = Classify(o, n, c.targetChanged);
        EXPECT_EQ(v.rescan, c.expected.rescan) << c.what;
        EXPECT_EQ(v.rebuild, c.expected.rebuild) << c.what;
    }
}

TEST(StreamHelpers, SettingsAndOpticsEquality) {
    T_SettingsB a = Preset(45), b = a;
    // Bit 4 is left out of this comparison, although MustRescan does react to it. The flip stays
    // in place for the second check, where bit 7 is what tips the result to unequal.
    b.ScanFlags ^= 0x10;
    EXPECT_TRUE(SettingsEquals(a, b));
    b.ScanFlags ^= 0x80;
    EXPECT_FALSE(SettingsEquals(a, b));

    const T_CameraIntrinsic c = QuilCameraIntrinsic::defaultIntrinsic();
    struct Case {
        const char* what;
        std::function<void(T_CameraIntrinsic&)> change;
        bool equal;
    };
    // The focal length is compared exactly: near 1000 one float step is about 0.00006, and even
    // that must count as a change. The K and P terms have a tolerance instead, lying between the
    // 1e-16 that passes and the 1e-14 that does not.
    const std::vector<Case> cases = {
        {"same", [](T_CameraIntrinsic&) {}, true},
        {"width", [](T_CameraIntrinsic& x) { x.Width += 1; }, false},
        {"projection", [](T_CameraIntrinsic& x) { x.Projection = 2; }, false},
        {"focal length, one float step", [](T_CameraIntrinsic& x) { x.Fx = std::nextafter(x.Fx, 1e9f); }, false},
        {"k1 by 1e-16", [](T_CameraIntrinsic& x) { x.K[0] += 1e-16; }, true},
        {"k1 by 1e-14", [](T_CameraIntrinsic& x) { x.K[0] += 1e-14; }, false},
        {"p2 by 1e-14", [](T_CameraIntrinsic& x) { x.P[1] += 1e-14; }, false},
    };
    for (const Case& k : cases) {
        T_CameraIntrinsic d = c;
        k.change(d);
        EXPECT_EQ(IsEqual(c, d), k.equal) << k.what;
    }
}

TEST(StreamHelpers, CreateRefusesWhatItCannotBuild) {
    int32_t status = 0;
    EXPECT_FALSE(QuillaneCreateDataStream(nullptr, QuilStreamTags(), kQuilStreamTagCount, &status));
    EXPECT_EQ(status, QUILLANE_E_POINTER);
    auto backEnd = ScannedBackEnd(4);
    // A scanned handle is used here so that the tag count of 0 is the only thing left to refuse.
    EXPECT_FALSE(QuillaneCreateDataStream(backEnd->gmp, QuilStreamTags(), 0, &status));
    EXPECT_EQ(status, QUILLANE_E_INVALIDARG);
    // status still holds the error from the call before, so reading 0 afterwards proves that
    // success writes it too.
    QuilDataStream built = QuillaneCreateDataStream(backEnd->gmp, QuilStreamTags(), kQuilStreamTagCount, &status);
    // Fatal, because the view below reads through the stream pointer.
    ASSERT_TRUE(built);
    EXPECT_EQ(status, 0);
    const QuilStreamView view(built.stream.get(), built.bufferSize);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.itemCount(), 4u);
    // The size written in the stream's header must agree with the buffer size carried beside it,
    // as readers check one against the other.
    EXPECT_EQ(view.streamSize(), built.bufferSize);
}

TEST(AnalysisBackEnd, CheckWithoutStreamNeedsRescan) {
    // Built without createGmp, so it has neither an engine handle nor a stream; both flags start
    // true.
    Analysis40Internal backEnd(0, 1.0f);
    EXPECT_TRUE(backEnd.mustRescan);
    EXPECT_TRUE(backEnd.mustRebuild);
    EXPECT_TRUE(backEnd.supportVariation);
    // The return value tells whether there was a stream to check: 0 here, 1 in the tests below
    // that have one. With none, the rescan stays due and the rebuild flag is cleared.
    EXPECT_EQ(backEnd.CheckAnalysisDataStream(Preset(45)), 0);
    EXPECT_TRUE(backEnd.mustRescan);
    EXPECT_FALSE(backEnd.mustRebuild);
    // Without a handle nothing is built and nothing changes.
    T_SettingsB s = Preset(45);
    EXPECT_EQ(backEnd.CreateAnalysisDataStream(&s), QUILLANE_E_POINTER);
    EXPECT_FALSE(backEnd.stream);
    // A patch starts from an existing stream, so with none there is nothing to copy and it reports
    // false.
    EXPECT_FALSE(backEnd.UpdateQuillaneDataStreamSettingsB(s));
}

TEST(AnalysisBackEnd, BuildCheckAndPatch) {
    auto backEnd = ScannedBackEnd();
    backEnd->profileID = 45;
    T_SettingsB settings = Preset(45);
    settings.ScanFlags |= 0x10;
    // Saved before the build because CreateAnalysisDataStream takes settings by pointer and may
    // change them. The stream keeps both: what was asked for, and what came back.
    const T_SettingsB requested = settings;
    ASSERT_EQ(backEnd->CreateAnalysisDataStream(&settings), 0);
    ASSERT_TRUE(backEnd->stream);
    EXPECT_FALSE(backEnd->mustRescan);
    EXPECT_FALSE(backEnd->mustRebuild);
    T_QuillaneStreamSettingsB payload{};
    ASSERT_TRUE(QuillaneGetStreamSettingsB(backEnd->stream, &payload));
    // A byte compare is stricter than SettingsEquals, which would overlook a difference in the
    // 0x10 bit set above.
    EXPECT_EQ(std::memcmp(&payload.Applied, &settings, sizeof settings), 0) << "the record is the applied half";
    EXPECT_EQ(std::memcmp(&payload.Requested, &requested, sizeof requested), 0);
    EXPECT_EQ(payload.RequestedReserved, 45);
    EXPECT_EQ(payload.AppliedReserved, 45);
    T_QuillaneStreamCameraIntrinsic optics{};
    ASSERT_TRUE(QuillaneGetStreamCameraIntrinsic(backEnd->stream, &optics));
    EXPECT_TRUE(IsEqual(optics.Source, backEnd->sourceIntrinsic));
    EXPECT_TRUE(IsEqual(optics.Target, backEnd->targetIntrinsic));

    // The check against the optics: source -> rescan, target -> rebuild.
    EXPECT_EQ(backEnd->CheckAnalysisDataStream(requested), 1);
    EXPECT_FALSE(backEnd->mustRescan);
    EXPECT_FALSE(backEnd->mustRebuild);
    const T_CameraIntrinsic keptSource = backEnd->sourceIntrinsic;
    backEnd->sourceIntrinsic.Fx = 1200.0f;
    backEnd->CheckAnalysisDataStream(requested);
    EXPECT_TRUE(backEnd->mustRescan);
    EXPECT_TRUE(backEnd->mustRebuild);
    // The source is put back before the target is altered, so the next verdict comes from the
    // target alone. mustRescan must then drop to false again: each check works the flags out
    // afresh instead of adding to them.
    backEnd->sourceIntrinsic = keptSource;
    backEnd->targetIntrinsic.Fx = 1200.0f;
    backEnd->CheckAnalysisDataStream(requested);
    EXPECT_FALSE(backEnd->mustRescan);
    EXPECT_TRUE(backEnd->mustRebuild);
    T_SettingsB smoother = requested;
    smoother.TransFac += 0x1000;
    backEnd->targetIntrinsic = keptSource;
    backEnd->CheckAnalysisDataStream(smoother);
    EXPECT_FALSE(backEnd->mustRescan);
    EXPECT_TRUE(backEnd->mustRebuild);

    // A patch: a new stream; the one handed out stays as it was; only the settings payload
    // and the target optics differ.
    const QuilDataStream handedOut = backEnd->stream;
    const std::vector<uint8_t> before = Bytes(handedOut);
    T_SettingsB filled = requested;
    // The fill border bit needs neither step by itself, as the verdict table shows, so the rebuild
    // reported below is owed to the 900.0f target.
    filled.ViewFlags |= 0x100;
    backEnd->targetIntrinsic.Fx = 900.0f;
    backEnd->CheckAnalysisDataStream(filled);
    EXPECT_TRUE(backEnd->mustRebuild);  // the target changed
    // Differs from the 45 used for the build, so the payload shows whether the patch wrote the
    // current profile.
    backEnd->profileID = 7;
    // The patch goes through although mustRebuild is set: the flag advises the caller and does not
    // block this call.
    ASSERT_TRUE(backEnd->UpdateQuillaneDataStreamSettingsB(filled));
    EXPECT_NE(backEnd->stream.stream, handedOut.stream);
    EXPECT_EQ(Bytes(handedOut), before);
    const std::vector<uint8_t> after = Bytes(backEnd->stream);
    // Fatal, because the loop indexes both snapshots with one counter.
    ASSERT_EQ(after.size(), before.size());
    const QuilStreamView::Item settingsItem = ItemOf(backEnd->stream, QuillaneStreamKey_SettingsB);
    const QuilStreamView::Item opticsItem = ItemOf(backEnd->stream, QuillaneStreamKey_CameraIntrinsic);
    // The optics payload holds the source first and the target right after it, so the target
    // starts one T_CameraIntrinsic into the item. The source half stays in the range that must not
    // change.
    const uint64_t targetStart = opticsItem.offset + sizeof(T_CameraIntrinsic);
    for (size_t i = 0; i < after.size(); ++i) {
        // Both ranges are half-open: the byte at offset + size already belongs to something else
        // and must be unchanged.
        const bool inSettings = i >= settingsItem.offset && i < settingsItem.offset + settingsItem.size;
        const bool inTarget = i >= targetStart && i < opticsItem.offset + opticsItem.size;
        if (!inSettings && !inTarget) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    ASSERT_TRUE(QuillaneGetStreamSettingsB(backEnd->stream, &payload));
    // After a patch both halves hold the same settings, unlike a build, where the applied half is
    // the record handed back.
    EXPECT_EQ(std::memcmp(&payload.Requested, &filled, sizeof filled), 0);
    EXPECT_EQ(std::memcmp(&payload.Applied, &filled, sizeof filled), 0);
    EXPECT_EQ(payload.RequestedReserved, 7);
    ASSERT_TRUE(QuillaneGetStreamCameraIntrinsic(backEnd->stream, &optics));
    EXPECT_EQ(optics.Target.Fx, 900.0f);
    EXPECT_TRUE(IsEqual(optics.Source, keptSource));
}

TEST(AnalysisBackEnd, DamagedStreamsAreRefused) {
    const std::vector<uint8_t> good = TestStreams::SmallStream();
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // Each entry breaks one thing. Inverting the first byte always changes it, the size field
    // claims one byte more than exists, and item 3 is moved to where only 4 bytes remain before
    // the end.
    const std::vector<Case> cases = {
        {"magic", [](std::vector<uint8_t>& b) { b[0] ^= 0xFF; }},
        {"size past the buffer", [](std::vector<uint8_t>& b) { TestStreams::Poke<uint64_t>(b, TestStreams::kSizeField, b.size() + 1); }},
        {"no items", [](std::vector<uint8_t>& b) { TestStreams::Poke<uint32_t>(b, TestStreams::kCountField, 0); }},
        {"item outside", [](std::vector<uint8_t>& b) { TestStreams::Poke<uint64_t>(b, TestStreams::ItemOffset(3), b.size() - 4); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes);
        Analysis40Internal backEnd(0, 1.0f);
        backEnd.stream = TestStreams::Share(bytes);
        // Remembers the buffer itself, so the last check can tell that a refused patch left the
        // same stream in place and did not swap in a copy.
        const auto kept = backEnd.stream.stream;
        T_QuillaneStreamSettingsB settings{};
        T_QuillaneStreamCameraIntrinsic optics{};
        EXPECT_FALSE(QuillaneGetStreamSettingsB(backEnd.stream, &settings)) << c.what;
        EXPECT_FALSE(QuillaneGetStreamCameraIntrinsic(backEnd.stream, &optics)) << c.what;
        // The stream counts as present even though its payloads cannot be read, hence 1; both
        // flags, true at construction, come back false.
        EXPECT_EQ(backEnd.CheckAnalysisDataStream(Preset(45)), 1) << c.what;
        EXPECT_FALSE(backEnd.mustRescan) << c.what;
        EXPECT_FALSE(backEnd.mustRebuild) << c.what;
        EXPECT_FALSE(backEnd.UpdateQuillaneDataStreamSettingsB(Preset(45))) << c.what;
        EXPECT_EQ(backEnd.stream.stream, kept) << c.what;
    }
    // A settings payload of another size is refused too.
    std::vector<TestStreams::RawItem> items = {{QuillaneStreamKey_CameraIntrinsic, std::vector<uint8_t>(160)},
                                               {QuillaneStreamKey_SettingsB, std::vector<uint8_t>(100)}};
    // Here the layout is sound and the key is found, so only the 100-byte payload length can cause
    // the refusal. Writing a full settings payload into that item would run past its end.
    Analysis40Internal backEnd(0, 1.0f);
    backEnd.stream = TestStreams::Share(TestStreams::Layout(items));
    T_QuillaneStreamSettingsB settings{};
    EXPECT_FALSE(QuillaneGetStreamSettingsB(backEnd.stream, &settings));
    EXPECT_FALSE(backEnd.UpdateQuillaneDataStreamSettingsB(Preset(45)));
}
