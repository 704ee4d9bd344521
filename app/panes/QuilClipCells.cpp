/*
 * Turns one clip at a time into a painted list row: a scaled still, a trim bar placed from the
 * clip's times, text labels and a selection frame. Handing over a clip drops the old observations,
 * registers new ones through the row's own hook, then refreshes still, bar and texts; later key
 * changes rerun just the parts they affect. The bar is computed from the still's proportions, so
 * the still has to be fetched before it. The media row also keeps a separate storyboard
 * observation that outlives changes of clip and decides whether its storyboard button is enabled.
 */
#include "QuilClipCells.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

using namespace QuilModel;

namespace {
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int RoundHalfAway(double v) { return static_cast<int>(std::lround(v)); }
}  // namespace

// ---- the still ----

QuilCellImageView::QuilCellImageView(QWidget* parent) : QWidget(parent) {}

void QuilCellImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

// The still is fitted at paint time, so a resize needs no new image. A 1920x1080 image in the
// 160x120 view becomes 160x90 and starts at y = 15; a null image draws nothing.
void QuilCellImageView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter p(this);
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
}

// ---- the shared cell ----

QuilClipCellBase::QuilClipCellBase(QWidget* parent) : QWidget(parent), background_(QuilColors::quilCellViewBackgroundColor()) {
    // Qt does not erase the background of such a widget, so paintEvent must fill the whole
    // rectangle before it draws anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A row widget takes the list's palette: the texts are made white here.
    setStyleSheet("QLabel { color: white; }");
    imageView_ = new QuilCellImageView(this);
    imageView_->setObjectName("imageView");
    imageView_->setGeometry(kImageX, kImageY, kImageWidth, kImageHeight);
    auto* info = new QWidget(this);
    info->setObjectName("infoGroup");
    info->setGeometry(kImageX + kImageWidth + 8, kImageY, 140, kImageHeight + 14);
    auto* column = new QVBoxLayout(info);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto label = [&](const char* name) {
        auto* l = new QLabel(info);
        l->setObjectName(name);
        column->addWidget(l);
        return l;
    };
    title_ = label("clipName");
    inPoint_ = label("clipInPoint");
    outPoint_ = label("clipOutPoint");
    timeRange_ = label("clipTimeRange");
    column->addStretch(1);
    setMinimumSize(kImageX + kImageWidth + 8 + 140 + 4, kImageY + kImageHeight + 22);
}

// The handlers capture this, so they are removed before the members they touch are destroyed.
QuilClipCellBase::~QuilClipCellBase() { observer_.removeAll(); }

// The old observations go before clip_ changes, and the new ones are made even when the same clip
// is set again, which prevents duplicates. The calls at the end are ordered: updateTrimRect reads
// the image that updateFrameImage has just stored.
void QuilClipCellBase::setObjectValue(const QuilClipRef& clip) {
    observer_.removeAll();
    clip_ = clip;
    if (!clip_) {
        updateColor();
        imageView_->setImage(QImage());
        trimRect_ = QRect();
        title_->clear();
        inPoint_->clear();
        outPoint_->clear();
        timeRange_->clear();
        update();
        return;
    }
    observeClip();
    title_->setText(QString::fromStdString(clip_->clipName()));
    updateColor();
    updateFrameImage();
    updateTrimRect();
    updateInfo();
}

// Read at paint time and not cached, so a change of selection or analysis needs nothing more than
// a repaint.
QColor QuilClipCellBase::selectionFrameColor() const {
    if (!clip_ || !clip_->selected()) return QColor();
    return clip_->analyzed() ? QuilColors::quilClipBoarderSelected() : QuilColors::quilClipBoarderNotAnalyzed();
}

void QuilClipCellBase::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    if (const QColor frame = selectionFrameColor(); frame.isValid()) {
        p.setPen(QPen(frame, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(0.5, 0.5, width() - 2, height() - 2));
    }
    if (!trimRect_.isNull()) {
        QPen bar(QColor(255, 128, 0), 6);
        // A flat cap ends the line exactly at the trim limits; a square cap would lengthen the 6
        // px bar by 3 px at either end. The pen is centred on trimRect_'s y, so it covers 3 px
        // above and 3 px below it.
        bar.setCapStyle(Qt::FlatCap);
        p.setPen(bar);
        p.drawLine(QPointF(trimRect_.x(), trimRect_.y()), QPointF(trimRect_.x() + trimRect_.width(), trimRect_.y()));
    }
}

void QuilClipCellBase::updateFrameImage() {
    if (!clip_) return;
    imageView_->setImage(clip_->getImageAtStart({double(imageView_->width()), double(imageView_->height())}));
    ++frameImageUpdates_;
}

// Maps the trimmed seconds to pixels across the width of the shown still. With a 160x90 still of a
// 10 s movie trimmed from 2.5 to 7.5 s, the scale is 16 px per second, the bar is 80 px wide and x
// is 8 + 40 + 0 = 48. Its y is 8 + 109 = 117 under the still, or 8 + 120 = 128 along the view's
// edge.
void QuilClipCellBase::updateTrimRect() {
    trimRect_ = QRect();
    const QImage& image = imageView_->image();
    const double length = clip_ && clip_->assetItem() ? clip_->assetItem()->streamLength() : 0;
    // Guards the divisions below by image height and stream length; written as !(length > 0), the
    // test also rejects NaN.
    if (!clip_ || image.isNull() || image.height() <= 0 || !(length > 0)) {
        update();
        return;
    }
    const QRect r = imageView_->geometry();
    const float ar = float(image.width()) / float(image.height());
    float w = ar * float(r.height());
    // A still wider than 4:3 is limited by the view's width; a narrower one keeps its own width
    // and is centred by the last term of x.
    if (w > float(r.width())) w = float(r.width());
    const float scale = w / float(length);
    const double start = clip_->startTimeSeconds(), end = clip_->endTimeSeconds();
    const int width = RoundHalfAway((end - start) * scale);
    const int x = r.x() + int(std::ceil(start * scale)) + int(std::ceil((r.width() - w) * 0.5));
    // y grows downwards here: the bar runs 4 px under the shown still, or along the view's
    // lower edge.
    const int y = barBelowStill() ? r.y() + RoundHalfAway((r.height() + w / ar) * 0.5 + 4) : r.y() + r.height();
    trimRect_ = QRect(x, y, width, 6);
    update();
}

QString FrameTimeCode(const QuilClip& clip, int64_t frame) {
    const auto& item = clip.assetItem();
    if (!item) return {};
    return QString::fromStdString(TransportObject::clipFrameToHMSF(clip, frame, 0));
}

void ShowClipFrameRange(const QuilClipRef& clip, QLabel* inPoint, QLabel* outPoint, QLabel* length) {
    if (!clip || !clip->assetItem()) return;
    inPoint->setText(FrameTimeCode(*clip, clip->startFrame()));
    outPoint->setText(FrameTimeCode(*clip, clip->endFrame()));
    length->setText(QuilClipCellBase::DurationText(clip->trimmedSeconds()));
}

void QuilClipCellBase::observeStateAndTrim(std::initializer_list<const char*> stillKeys) {
    observer_.observe(clip_, "analyzed", [this](const auto&) {
        updateColor();
        update();
    });
    // The frame's colour is looked up while painting, so a repaint is enough here.
    observer_.observe(clip_, "selected", [this](const auto&) { update(); });
    for (const char* key : stillKeys)
        observer_.observe(clip_, key, [this](const auto&) {
            updateFrameImage();
            updateTrimRect();
            updateInfo();
        });
    // The still shows the clip's start, so moving the end leaves it alone and refreshes just the
    // bar and the texts.
    observer_.observe(clip_, "endTime", [this](const auto&) {
        updateTrimRect();
        updateInfo();
    });
}

QString QuilClipCellBase::DurationText(double s) { return QString::fromStdString(QuilAssetItem::durationText(s)); }

// ---- the media browser's row ----

MediaCellView::MediaCellView(std::shared_ptr<QuilStoryboard> storyboard, QWidget* parent)
    : QuilClipCellBase(parent), storyboard_(std::move(storyboard)) {
    background_ = QuilColors::quilDarkColor();
    videoInfo_ = new QLabel(this);
    videoInfo_->setObjectName("videoInfo");
    videoInfo_->setGeometry(kImageX, kImageY + kImageHeight + 8, kImageWidth + 150, 14);
    auto* buttons = new QWidget(this);
    buttons->setGeometry(kImageX + kImageWidth + 8, kImageY + kImageHeight - 24, 140, 26);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    remove_ = new QPushButton(tr("Remove"), buttons);
    remove_->setObjectName("removeAssetItem");
    storyBoardButton_ = new QPushButton(tr("Storyboard"), buttons);
    storyBoardButton_->setObjectName("storyBoardButton");
    storyBoardButton_->setCheckable(true);
    row->addWidget(remove_);
    row->addWidget(storyBoardButton_);
    connect(remove_, &QPushButton::clicked, this, [this] { emit removeAssetItem(remove_); });
    connect(storyBoardButton_, &QPushButton::clicked, this, [this] { emit addToStoryboard(storyBoardButton_); });
    // A separate observer is used because setObjectValue empties observer_ at each change of clip,
    // while the storyboard stays the same for the row's lifetime.
    if (storyboard_)
        storyboardObserver_.observe(storyboard_, "videoSize", [this](const auto&) { updateCanAddToStoryboard(); }, true);
    updateButtons();
}

// Both observers are emptied here, while this class's labels and flags still exist; the base
// destructor would run after the flags are gone.
MediaCellView::~MediaCellView() {
    storyboardObserver_.removeAll();
    observer_.removeAll();
}

void MediaCellView::setObjectValue(const QuilClipRef& clip) {
    QuilClipCellBase::setObjectValue(clip);
    if (clip_ && clip_->assetItem()) {
        const auto& item = *clip_->assetItem();
        videoInfo_->setText(QString::fromStdString(item.resolution() + "  " + item.fps() + "  " + item.duration()));
    } else {
        videoInfo_->clear();
    }
    // With a null clip this returns early and keeps the old flag; updateAssetInStoryboard then
    // refreshes the buttons, which are disabled because clip_ is null.
    updateCanAddToStoryboard();
    updateAssetInStoryboard();
}

void MediaCellView::observeClip() {
    observeStateAndTrim({"startTime", "rotation"});
    observer_.observe(clip_, "storyboard", [this](const auto&) { updateAssetInStoryboard(); });
}

void MediaCellView::updateColor() {
    analysisColor_ = clip_ && !clip_->analyzed() ? QColor(Qt::red) : QColor(Qt::lightGray);
}

void MediaCellView::updateInfo() { ShowClipFrameRange(clip_, inPoint_, outPoint_, timeRange_); }

void MediaCellView::updateCanAddToStoryboard() {
    if (!clip_) return;
    if (!clip_->assetItem()) {
        canAddToStoryBoard_ = false;
    } else {
        const auto sb = storyboard_;
        // A clip already on the storyboard passes whatever its size, so that it can still be taken
        // off. Otherwise an empty storyboard accepts any frame size and a filled one needs an
        // equal size: 1280x720 is refused when the storyboard is 1920x1080.
        canAddToStoryBoard_ = !sb || sb->clips().empty() || clip_->storyboard() || sb->videoSize() == clip_->assetItem()->frameSize();
    }
    updateButtons();
}

void MediaCellView::updateAssetInStoryboard() {
    assetInStoryBoard_ = clip_ && clip_->assetItem() && clip_->storyboard();
    updateButtons();
}

void MediaCellView::updateButtons() {
    storyBoardButton_->setEnabled(clip_ && canAddToStoryBoard_);
    // A click toggles a checkable button by itself; this sets the mark from the clip's state
    // again. setChecked does not emit clicked, so no new request is sent.
    storyBoardButton_->setChecked(assetInStoryBoard_);
    storyBoardButton_->setText(assetInStoryBoard_ ? tr("Unstoryboard") : tr("Storyboard"));
    remove_->setEnabled(clip_ != nullptr);
}

// ---- the storyboard list's row ----

QuilStoryboardCellView::QuilStoryboardCellView(QWidget* parent) : QuilClipCellBase(parent) {}

// A changed start time replaces this row's still; rotation, which the media row also follows, is
// not observed here.
void QuilStoryboardCellView::observeClip() { observeStateAndTrim({"startTime"}); }

void QuilStoryboardCellView::updateColor() {
    // Without a clip the last colour stays, whereas the media row falls back to light gray.
    if (clip_) analysisColor_ = clip_->analyzed() ? QuilColors::quilAnalzedColor() : QuilColors::quilNotAnalzedColor();
}

void QuilStoryboardCellView::updateInfo() {
    if (!clip_ || !clip_->assetItem()) return;
    ShowClipFrameRange(clip_, inPoint_, outPoint_, timeRange_);
}

}  // namespace QuilPanes
