// The compositions through which a clip is previewed and exported.
#include <cmath>
#include <mutex>

#include "QuilClip.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "platform/Composition.h"

using namespace QuilPlatform;

namespace QuilModel {

namespace {

// Guards the image in Logo(). As a function-local static it is built on first use, so a call
// during start-up finds it ready whatever the initialisation order.
std::mutex& LogoMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference, so hold LogoMutex() for as long as it is used.
QImage& Logo() {
    static QImage logo;
    return logo;
}

MediaTime Minimum(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(b, a) < 0 ? b : a; }

// Loads the asset if need be. Null stands alike for no asset, a failed load and no track of that
// type, so callers also use it to test whether there is video or audio.
AssetTrackRef FirstTrack(const MediaAssetRef& asset, MediaType type) {
    if (!asset || !asset->load()) return nullptr;
    const auto tracks = asset->tracksWithMediaType(type);
    return tracks.empty() ? nullptr : tracks.front();
}

}  // namespace

void SetWatermarkImage(const QImage& image) {
    std::lock_guard<std::mutex> lock(LogoMutex());
    Logo() = image;
}

// Returns a copy taken under the lock; a later SetWatermarkImage does not alter an image already
// handed out.
QImage WatermarkImage() {
    std::lock_guard<std::mutex> lock(LogoMutex());
    return Logo();
}

Size QuilClip::CompositionRenderSize(Size frame, const AffineTransform& t, double pixelAspectRatio, bool forExport) {
    double w = frame.width, h = frame.height;
    if (t.isIdentity()) {
        // One side over its limit is enough, and both are halved to keep the shape: 3840 x 2160
        // previews at 1920 x 1080, while 1920 x 1080 stays as it is.
        if (!forExport && (h > 1080 || w > 1920)) {
            w *= 0.5;
            h *= 0.5;
        }
    } else {
        // The absolute value drops the sign a rotation brings in. With a = 0, b = 1, c = -1, d =
        // 0, a 1920 x 1080 frame gives |-1080| by |1920|, so 1080 x 1920. This branch never
        // halves, not even for playback.
        const double tw = std::lround(float(std::fabs(t.a * w + t.c * h)));
        const double th = std::lround(float(std::fabs(t.b * w + t.d * h)));
        w = tw;
        h = th;
    }
    // Only the width follows the pixel aspect; it stays unrounded (the encoder rounds).
    return {pixelAspectRatio * w, h};
}

std::shared_ptr<Composition> QuilClip::buildComposition(const std::shared_ptr<VideoComposition>& videoComposition, bool forExport) {
    if (!videoComposition) return nullptr;
    const Size frame = item_ ? item_->frameSize() : Size{};
    const AffineTransform t = item_ ? item_->transform() : AffineTransform::identity();
    const double par = item_ ? item_->pixelAspectRatio() : 1.0;
    const Size size = CompositionRenderSize(frame, t, par, forExport);
    auto composition = std::make_shared<Composition>();
    composition->naturalSize = size;
    // The render size travels with the video composition to every compositor made for it.
    videoComposition->renderSize = size;
    videoComposition->customVideoCompositorFactory = [] { return std::static_pointer_cast<VideoCompositor>(QuilCustomVideoCompositor::create()); };
    // Cleared before building, because a build that returns false sets none and a reused video
    // composition would keep its old ones.
    videoComposition->instructions.clear();
    if (buildTransitionComposition(*composition, *videoComposition, forExport)) {
        videoComposition->frameDuration = item_ ? item_->frameDuration() : MediaTime::zero();
        // An export writes each frame of the source at its own time; playback shows each frame
        // at its own time where the frames lie off the rate's grid.
        const AssetTrackRef video = FirstTrack(item_ ? item_->urlAsset() : nullptr, MediaType::Video);
        videoComposition->followsSourceFrames = video && (forExport ? video->hasFrameTable() : video->followsFrameTable());
    }
    return composition;
}

// Returns false before adding a track when the item has no video; the caller then leaves the frame
// timing untouched.
bool QuilClip::buildTransitionComposition(Composition& composition, VideoComposition& videoComposition, bool forExport) {
    const MediaAssetRef asset = item_ ? item_->urlAsset() : nullptr;
    if (!FirstTrack(asset, MediaType::Video)) return false;
    MediaTimeRange ranges[2];
    // Must come before any track is inserted: a short proxy also shortens the source range, which
    // the audio shares.
    calcTimeRange(proxyAsset_, ranges);
    const std::shared_ptr<CompositionTrack> source = buildCompositionTrack(composition, asset, ranges[0]);
    if (!source) return false;
    if (const AssetTrackRef audio = FirstTrack(asset, MediaType::Audio)) {
        composition.addMutableTrack(MediaType::Audio)->insertTimeRange(ranges[0], asset, audio, MediaTime::zero());
    }
    // Composition time starts at zero wherever the trim starts, and the length is that of the
    // source track as built.
    const MediaTimeRange range = MediaTimeRange::make(MediaTime::zero(), source->timeRange().duration);
    // Without a proxy, or with one that has no video track, the foreground and unprocessed IDs
    // name the same track.
    std::shared_ptr<CompositionTrack> foreground = source;
    if (proxyAsset_) {
        if (auto proxy = buildCompositionTrack(composition, proxyAsset_, ranges[1])) foreground = proxy;
    }

    QImage logo;
    if (forExport && deshaker_) {
        // This changes the clip's own deshaker, and the build does not put the bypass back
        // afterwards.
        if (deshaker_->bypass()) deshaker_->setBypass(false);
        if (deshaker_->displayMode() != 0) logo = WatermarkImage();
    }
    auto instruction = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(source->trackID(), range);
    instruction->setForegroundTrackID(foreground->trackID());
    instruction->setUnprocessedTrackID(source->trackID());
    instruction->setDeshaker(deshaker_ ? deshaker_->renderObject() : nullptr);
    if (!logo.isNull()) {
        instruction->setWatermarkImageRef(logo);
        instruction->setEnableAnimation(true);
    }
    instruction->setTransform(source->preferredTransform);
    videoComposition.instructions = {instruction};
    return true;
}

void QuilClip::calcTimeRange(const MediaAssetRef& proxy, MediaTimeRange ranges[2]) const {
    if (ranges == nullptr) return;
    MediaTimeRange r = timeRange();
    const MediaAssetRef asset = item_ ? item_->urlAsset() : nullptr;
    if (asset && asset->load()) {
        const MediaTime d = asset->duration();
        if (d.isNumeric() && MediaTime::compare(r.duration, d) != 0) r.duration = Minimum(r.duration, d);
    }
    ranges[0] = r;
    ranges[1] = r;
    if (const AssetTrackRef track = FirstTrack(proxy, MediaType::Video)) {
        // Trim and proxy are paired from their starts. A 10 s trim from 2 s with a 9.5 s proxy
        // track starting at 0 gives 2 to 11.5 s of source and 0 to 9.5 s of proxy.
        const MediaTime common = Minimum(r.duration, track->timeRange.duration);
        ranges[0].duration = common;
        ranges[1] = MediaTimeRange::make(track->timeRange.start, common);
    }
}

// Null means no video track was found, and nothing has been added. The transform is the item's,
// for the proxy movie as well.
std::shared_ptr<CompositionTrack> QuilClip::buildCompositionTrack(Composition& composition, const MediaAssetRef& asset,
                                                                  MediaTimeRange range) const {
    const AssetTrackRef track = FirstTrack(asset, MediaType::Video);
    if (!track) return nullptr;
    const AffineTransform t = item_ ? item_->transform() : AffineTransform::identity();
    auto compositionTrack = composition.addMutableTrack(MediaType::Video);
    compositionTrack->insertTimeRange(range, asset, track, MediaTime::zero());  // a failure leaves the track empty
    if (!t.isIdentity()) compositionTrack->preferredTransform = t;
    return compositionTrack;
}

}  // namespace QuilModel
