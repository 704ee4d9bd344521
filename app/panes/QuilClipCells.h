// Row widgets that show one clip in a list: a still of the clip's first trimmed frame, a 6-px
// orange bar under the still that marks the trimmed part of the movie, the in point, out
// point and trimmed length, and a 1-px frame while the clip is selected (green when analysed,
// red otherwise). MediaCellView is the media browser's row and also follows the storyboard
// (whether the clip may go on it); QuilStoryboardCellView is the storyboard list's row. Each
// observes its clip (and the storyboard) while it shows it and removes every observation when
// it is given another clip or goes. Main thread only.
#pragma once

#include <initializer_list>
#include <memory>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>

#include "model/QuilClip.h"
#include "shell/KeyObserver.h"

class QLabel;
class QPushButton;

namespace QuilModel {
class QuilStoryboard;
}

namespace QuilPanes {

// The still: the image scaled to fit, centred.
class QuilCellImageView : public QWidget {
    Q_OBJECT
public:
    explicit QuilCellImageView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

// The time code of a frame of the clip's movie, as every pane shows a frame's time (empty
// while the clip has no movie).
QString FrameTimeCode(const QuilModel::QuilClip& clip, int64_t frame);
// Sets the in and out points (time codes of the clip's movie frames) and the trimmed length;
// leaves them as they are while the clip has no movie.
void ShowClipFrameRange(const QuilModel::QuilClipRef& clip, QLabel* inPoint, QLabel* outPoint, QLabel* length);

class QuilClipCellBase : public QWidget {
    Q_OBJECT
public:
    // The still's frame inside the cell.
    static constexpr int kImageX = 8, kImageY = 8, kImageWidth = 160, kImageHeight = 120;

    ~QuilClipCellBase() override;
    const QuilModel::QuilClipRef& objectValue() const { return clip_; }
    // Moves the clip observations to the new clip (also for the same clip) and refreshes.
    virtual void setObjectValue(const QuilModel::QuilClipRef& clip);

    QColor analysisColor() const { return analysisColor_; }
    // The trim bar (cell coordinates): a line from (x, y) to (x + width, y); empty without a
    // still or a stream length.
    QRect trimRect() const { return trimRect_; }
    QuilCellImageView* imageView() const { return imageView_; }
    QLabel* clipInPoint() const { return inPoint_; }
    QLabel* clipOutPoint() const { return outPoint_; }
    QLabel* clipTimeRange() const { return timeRange_; }
    size_t observationCount() const { return observer_.count(); }
    // How many times the still was replaced.
    int frameImageUpdates() const { return frameImageUpdates_; }
    // The colour of the selection frame, or an invalid colour when none is drawn.
    QColor selectionFrameColor() const;

    // The trimmed-length text: the asset item's duration text (rounded to hundredths).
    static QString DurationText(double seconds);

protected:
    explicit QuilClipCellBase(QWidget* parent);
    void paintEvent(QPaintEvent* event) override;
    void updateFrameImage();
    void updateTrimRect();
    // The bar sits 4 px under the shown still (media cell), or along the image view's lower
    // edge (storyboard cell).
    virtual bool barBelowStill() const = 0;
    virtual void updateColor() = 0;
    virtual void updateInfo() = 0;
    virtual void observeClip() = 0;
    // Observes what both rows show: "analyzed" and "selected", the keys in `stillKeys` (a new
    // still, trim bar and texts) and "endTime" (trim bar and texts).
    void observeStateAndTrim(std::initializer_list<const char*> stillKeys);

    QuilModel::QuilClipRef clip_;
    QuilShell::KeyObserver observer_;
    QColor analysisColor_ = QColor(Qt::lightGray);
    QColor background_;
    QRect trimRect_;
    QuilCellImageView* imageView_ = nullptr;
    QLabel* inPoint_ = nullptr;
    QLabel* outPoint_ = nullptr;
    QLabel* timeRange_ = nullptr;
    QLabel* title_ = nullptr;
    int frameImageUpdates_ = 0;
};

// The media browser's row. Its buttons ask the owner (the pane given at creation) to remove
// the clip or to add it to or take it off the storyboard.
class MediaCellView : public QuilClipCellBase {
    Q_OBJECT
public:
    MediaCellView(std::shared_ptr<QuilModel::QuilStoryboard> storyboard, QWidget* parent = nullptr);
    ~MediaCellView() override;
    void setObjectValue(const QuilModel::QuilClipRef& clip) override;

    bool canAddToStoryBoard() const { return canAddToStoryBoard_; }
    bool assetInStoryBoard() const { return assetInStoryBoard_; }
    bool enabledForAnalysis() const { return true; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* storyBoardButton() const { return storyBoardButton_; }

    void updateCanAddToStoryboard();
    void updateAssetInStoryboard();

signals:
    void removeAssetItem(QWidget* sender);
    void addToStoryboard(QWidget* sender);

protected:
    void updateColor() override;
    void updateInfo() override;
    void observeClip() override;
    bool barBelowStill() const override { return true; }

private:
    void updateButtons();
    std::shared_ptr<QuilModel::QuilStoryboard> storyboard_;
    QuilShell::KeyObserver storyboardObserver_;
    bool canAddToStoryBoard_ = false;
    bool assetInStoryBoard_ = false;
    QLabel* videoInfo_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* storyBoardButton_ = nullptr;
};

class QuilStoryboardCellView : public QuilClipCellBase {
    Q_OBJECT
public:
    explicit QuilStoryboardCellView(QWidget* parent = nullptr);

protected:
    void updateColor() override;
    void updateInfo() override;
    void observeClip() override;
    bool barBelowStill() const override { return false; }
};

}  // namespace QuilPanes
