/*
 * Starts one clip's analysis and follows it until it ends. The constructor builds the labels and
 * hands over to setAssetItem, which observes the clip, prepares a reader for stills and starts the
 * run last. Progress and normal endings are queued to the panel's event loop, where the handlers
 * read the clip's current values instead of the announced ones. A finished or cancelled run tears
 * the panel down and closes it, while a failed one turns the button into a way to close.
 */
#include "QuilAnalyzeClipPanel.h"

#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "QuilClipCells.h"
#include "QuilPanelSupport.h"
#include "bridge/QuilAVVideoReader.h"
#include "model/QuilAssetItem.h"
#include "model/TransportObject.h"
#include "platform/PixelFormat.h"
#include "shell/QuilColors.h"

namespace QuilPanes {

using namespace QuilModel;

QuilAnalyzeClipPanel::QuilAnalyzeClipPanel(QuilClipRef clip, const QRect& centerFrame, QWidget* parent)
    : QuilPanelDialog(parent), centerFrame_(centerFrame) {
    setObjectName("QuilAnalyzeClipPanel");
    setWindowTitle(L("Analyze"));
    FillBackground(this, QuilColors::quilTimelineBackgroundColor(), Qt::lightGray);
    auto* grid = new QGridLayout(this);
    image_ = new QLabel(this);
    image_->setObjectName("image");
    image_->setFixedSize(320, 240);
    image_->setAlignment(Qt::AlignCenter);
    grid->addWidget(image_, 0, 0, 9, 1);
    // Each value beside its caption.
    auto label = [&](const char* name, const char* caption, int row) {
        auto* c = new QLabel(L(caption), this);
        c->setObjectName(QString(name) + "Caption");
        c->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(c, row, 1);
        auto* l = new QLabel(this);
        l->setObjectName(name);
        c->setBuddy(l);
        grid->addWidget(l, row, 2);
        return l;
    };
    resolution_ = label("videoResolution", "Size:", 0);
    rate_ = label("videoRate", "Frame rate:", 1);
    in_ = label("clipInPoint", "In:", 2);
    out_ = label("clipOutPoint", "Out:", 3);
    range_ = label("clipTimeRange", "Length:", 4);
    time_ = label("currentAnalyzeTime", "Reached:", 5);
    pass_ = label("analyzePass", "Pass:", 6);
    remain_ = new QLabel(this);
    remain_->setObjectName("remainingTime");
    grid->addWidget(remain_, 7, 1, 1, 2);
    // Texts that change length while the run goes on keep the window's width.
    ReserveRemainingTimeRoom(remain_, RemainingStyle::Full);
    // Measured on the translated samples, since the widest text can differ from one language to
    // another.
    int passWidth = 0;
    for (const char* sample : {"motion (3 of 4)", "stream (4 of 4)", "rows (2 of 4)"})
        passWidth = std::max(passWidth, pass_->fontMetrics().horizontalAdvance(L(sample)));
    pass_->setMinimumWidth(passWidth + 4);
    grid->setColumnStretch(2, 1);
    cancel_ = new QPushButton(L("Cancel"), this);
    cancel_->setObjectName("cancel");
    grid->addWidget(cancel_, 8, 1, 1, 2, Qt::AlignRight);
    connect(cancel_, &QPushButton::clicked, this, &QuilAnalyzeClipPanel::cancel);
    // Comes last because it writes into the labels made above and can change the button.
    setAssetItem(clip);
}

QuilAnalyzeClipPanel::~QuilAnalyzeClipPanel() {
    teardown();
}

void QuilAnalyzeClipPanel::setAssetItem(const QuilClipRef& clip) {
    if (!clip || !clip->assetItem()) return;
    clip_ = clip;
    const auto& item = clip->assetItem();
    // Wraps a member function as a callback that runs later in the panel's event loop. With the
    // panel as context, calls still pending when it is destroyed are dropped.
    auto later = [this](void (QuilAnalyzeClipPanel::*f)()) {
        return [this, f](const auto&) {
            QMetaObject::invokeMethod(
                this, [this, f] { (this->*f)(); }, Qt::QueuedConnection);
        };
    };
    observer_.observe(clip, "analyzed", [this](const auto&) {
        QMetaObject::invokeMethod(
            this, [this] { end(true); }, Qt::QueuedConnection);
    });
    observer_.observe(clip, "analyzedFrame", later(&QuilAnalyzeClipPanel::onAnalyzedFrame));
    observer_.observe(clip, "timeRemain", later(&QuilAnalyzeClipPanel::onTimeRemainChanged));
    observer_.observe(clip, "analyzeCanceled", [this](const auto&) {
        QMetaObject::invokeMethod(
            this, [this] { end(false); }, Qt::QueuedConnection);
    });
    // A failed run leaves the panel open with its cause; the button then closes it.
    observer_.observe(clip, "analyzeFailed", [this](const auto&) {
        auto clip = clip_.lock();
        if (!clip || !clip->analyzeFailed()) return;
        remain_->setText(Q(clip->analyzeError()));
        remain_->setWordWrap(true);
        cancel_->setText(L("Close"));
        // The run is over, so the button must no longer ask the clip to cancel; it closes the
        // window instead.
        disconnect(cancel_, &QPushButton::clicked, this, &QuilAnalyzeClipPanel::cancel);
        connect(cancel_, &QPushButton::clicked, this, &QuilAnalyzeClipPanel::close);
    });
    resolution_->setText(Q(item->resolution()));
    rate_->setText(Q(item->fps()));
    ShowClipFrameRange(clip, in_, out_, range_);

    reader_ = QuilAVVideoReader::createVideoReader(item.get());
    const auto view = clip->transformedViewSize();
    // Stills are read at the label's width and the clip's shape: a 1920 by 1080 view gives q =
    // 1.78 and a read size of 320 by 180. Upright or empty views keep the label's 320 by 240,
    // which also avoids a division by zero.
    readSize_ = {double(image_->width()), double(image_->height())};
    if (view.width >= view.height && view.height > 0) {
        const float q = float(view.width / view.height);
        readSize_.height = std::round(readSize_.width / q);
    }
    if (clip->quilAnalysis() && reader_) clip->quilAnalysis()->setRequiredFormats(reader_);
    if (reader_) {
        reader_->open();
        reader_->setPixelFormatType(QuilPlatform::PixelFormat::BGRA32);
        reader_->setFrameReadSize(readSize_, true);
    }
    const QImage still = clip->getImageAtStart({double(image_->width()), double(image_->height())});
    if (!still.isNull()) image_->setPixmap(QPixmap::fromImage(still));
    // Started once the observations, labels and reader are in place, so that a run that ends at
    // once is still noticed.
    clip->analyze();
}

void QuilAnalyzeClipPanel::onAnalyzedFrame() {
    auto clip = clip_.lock();
    if (!clip || !clip->assetItem()) return;
    const int64_t f = clip->analyzedFrame();
    if (f < 0) {
        // A pass starts: it is at the clip's first frame, not where the last pass ended.
        lastFrame_ = f;
        lastImageFrame_ = f;
        time_->setText(in_->text());
        return;
    }
    // Several queued calls may find the same newest frame; the repeats end here.
    if (f == lastFrame_) return;
    lastFrame_ = f;
    time_->setText(FrameTimeCode(*clip, f));
    if (!reader_) return;
    // Skips a still that the reader has already passed: at read position 120, frame 118 updates
    // the time but not the picture. After a pass starts lastImageFrame_ is negative, which lets
    // the first request go back to an earlier frame.
    if (lastImageFrame_ >= 0 && reader_->currentReadPosition() > f) return;
    lastImageFrame_ = f;
    requested_.push_back(f);
    // The image may arrive after the panel is gone, so the callback checks a guarded pointer. A
    // null image leaves the previous still in place.
    QPointer<QuilAnalyzeClipPanel> self(this);
    reader_->generateCGImageAsynchronouslyForFrame(f, [self](QImage image) {
        if (self && !image.isNull()) self->image_->setPixmap(QPixmap::fromImage(image));
    });
}

void QuilAnalyzeClipPanel::onTimeRemainChanged() {
    auto clip = clip_.lock();
    if (!clip) return;
    remain_->setText(Q(RemainingTimeText(clip->timeRemain(), RemainingStyle::Full, false)));
    const QString pass = Q(clip->analyzePass());
    if (pass == pass_->text()) return;
    // The next pass: it is at the clip's first frame until its own frames come.
    if (!pass_->text().isEmpty() && lastFrame_ >= 0) {
        // Forgetting both frames lets the new pass show frame numbers the last one already
        // reached, and lets its first still go backwards. The very first pass skips this, as its
        // label is still empty.
        lastFrame_ = -1;
        lastImageFrame_ = -1;
        time_->setText(in_->text());
    }
    pass_->setText(pass);
}

// Only asks the clip to stop; the panel closes when the clip announces the cancellation and
// end(false) runs.
void QuilAnalyzeClipPanel::cancel() {
    if (auto clip = clip_.lock()) clip->cancelAnalyze();
}

void QuilAnalyzeClipPanel::end(bool analyzedEnd) {
    auto clip = clip_.lock();
    if (!clip) return;
    // The call was queued, so the flag is checked again: an announcement that the flag was
    // cleared, or one overtaken since, must not close the panel.
    if (analyzedEnd ? !clip->analyzed() : !clip->analyzeCanceled()) return;
    teardown();
    close();
}

void QuilAnalyzeClipPanel::teardown() {
    observer_.removeAll();
    // With the clip let go, handlers that are still queued find nothing to lock and return.
    clip_.reset();
    if (reader_) {
        reader_->cancelGenerateCGImage();
        reader_->close();
    }
}

void QuilAnalyzeClipPanel::showEvent(QShowEvent* event) {
    QuilPanelDialog::showEvent(event);
    // A window can be shown more than once; later shows keep the place the user gave it.
    if (!centred_) {
        centred_ = true;
        CenterInFrame(this, centerFrame_);
    }
}

void QuilAnalyzeClipPanel::closing() {
    // The analysis goes on; only the panel lets go of the clip.
    observer_.removeAll();
}

}  // namespace QuilPanes
