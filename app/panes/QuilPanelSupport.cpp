/*
 * Turns exporter, clip and file state into what the panels show: time and size texts, output
 * paths, coloured labels, row heights, accessible lists and modal dialogs. An export panel builds
 * its form with CreateExportForm; ConnectExportMenus carries the user's choices to the exporter,
 * and FillExportMenus brings the exporter's state back into the menus when its keys change. For a
 * run, observeRun routes progress into the same form and showRunEnd settles it by the result. Clip
 * lists are one-column tables of cell widgets, and their sizes and accessible children are worked
 * out from those widgets on demand. The dialogs are function objects returned by reference, so a
 * caller can replace one for the whole process.
 */
#include "QuilPanelSupport.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "export/QuilExporter.h"
#include "model/QuilAssetItem.h"
#include "platform/CompositionReader.h"
#include "platform/Localize.h"
#include "platform/PixelFormat.h"

namespace QuilPanes {

namespace fs = std::filesystem;
using QuilPlatform::Localized;

// Uses the frame geometry, so a title bar that the window already has counts in its size. Half the
// window's size is taken from the middle of the frame: a width of 400 in a frame 1000 wide at x 0
// gives x 300. A window larger than the frame overhangs it on both sides.
void CenterInFrame(QWidget* window, const QRect& frame) {
    if (!window) return;
    const QSize size = window->frameGeometry().size();
    window->move(frame.x() + frame.width() / 2 - size.width() / 2, frame.y() + frame.height() / 2 - size.height() / 2);
}

namespace {
// Short glues number and unit together ("5m"); otherwise a space and a word follow, singular for
// exactly 1, so zero reads "0 minutes".
std::string Unit(int64_t n, const char* shortUnit, const char* one, const char* many, RemainingStyle style) {
    if (style == RemainingStyle::Short) return std::to_string(n) + shortUnit;
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
}  // namespace

// Shows at most two units and drops the rest without rounding up: 3725 s is 1 hour and 125 s over,
// so it reads "1h 2m" in the short style and "1 hour, 2 minutes" in the long one.
std::string RemainingValueText(double t, RemainingStyle style, bool localizeCalculating) {
    // Written as a negated comparison so that NaN, which fails every comparison, is caught
    // together with the negative values.
    if (!(t >= 0)) return localizeCalculating ? Localized("calculating...") : std::string("calculating...");
    const int64_t s = int64_t(std::floor(t));
    const char* sep = style == RemainingStyle::Short ? " " : ", ";
    // The bounds are strict: exactly 3600 s still reads "60m 0s", and exactly 60 s reads "60s".
    if (t > 3600)
        return Unit(s / 3600, "h", "hour", "hours", style) + sep + Unit(s % 3600 / 60, "m", "minute", "minutes", style);
    if (t > 60)
        return Unit(s / 60, "m", "minute", "minutes", style) + sep + Unit(s % 60, "s", "second", "seconds", style);
    return Unit(s, "s", "second", "seconds", style);
}

// The localized sentence carries the "%@" mark, so a translation may place the value wherever its
// grammar needs it.
std::string RemainingTimeText(double t, RemainingStyle style, bool localizeCalculating) {
    return QString::fromStdString(Localized("Remaining time: %@ "))
        .replace("%@", QString::fromStdString(RemainingValueText(t, style, localizeCalculating)))
        .toStdString();
}

// Measures three samples and keeps the widest: -1 gives the "calculating..." text, 3599 "59m 59s"
// and 35999 "9h 59m" in the short style. This is a minimum only, so a longer text can still widen
// the label. Call it again after a font change, since the width is measured once.
void ReserveRemainingTimeRoom(QLabel* label, RemainingStyle style) {
    if (!label) return;
    int width = 0;
    for (const double seconds : {-1.0, 3599.0, 35999.0})
        width = std::max(width, label->fontMetrics().horizontalAdvance(QString::fromStdString(RemainingTimeText(seconds, style))));
    const QMargins m = label->contentsMargins();
    label->setMinimumWidth(width + m.left() + m.right() + 2 * label->margin());
}

// A type other than the two named ones, QuickTime included, falls through to "mov".
std::string ExtensionForFormat(const std::string& fileType) {
    if (fileType == "public.mpeg-4") return "mp4";
    if (fileType == "com.apple.m4v-video") return "m4v";
    return "mov";
}

// Keeps what stands before the first of these characters, so "Take 1/2" becomes "Take 1". A name
// that begins with one of them comes back empty, which the caller has to expect.
std::string CutName(const std::string& name) {
    const size_t at = name.find_first_of("/\\?*|\"<>");
    return at == std::string::npos ? name : name.substr(0, at);
}

// Gives the size as displayed: the frame size goes through the linear part of the transform, and
// its translation plays no part. For 1920x1080 turned by 90 degrees (a 0, b 1, c -1, d 0) the
// width is |-1080| and the height |1920|, hence "1080x1920". The absolute values are needed
// because a rotation can make either sum negative.
std::string SourceSizeName(const QuilModel::QuilAssetItem& item) {
    const auto size = item.frameSize();
    const auto t = item.transform();
    long w, h;
    // Without a transform the size is truncated to whole pixels; the other branch rounds to the
    // nearest.
    if (t.isIdentity()) {
        w = long(size.width);
        h = long(size.height);
    } else {
        // Narrowing to float before rounding absorbs the tiny errors that sines and cosines leave
        // in the matrix.
        w = std::lround(float(std::fabs(t.c * size.height + t.a * size.width)));
        h = std::lround(float(std::fabs(t.d * size.height + t.b * size.width)));
    }
    return std::to_string(w) + "x" + std::to_string(h);
}

// A name already in the list leaves the list and its order untouched. Otherwise it is added and
// the list sorted by falling width: "1440x1080" lands between "1920x1080" and "1280x720".
std::vector<std::string> ResolutionNamesWith(const std::vector<std::string>& names, const std::string& name) {
    std::vector<std::string> out = names;
    if (std::find(out.begin(), out.end(), name) != out.end()) return out;
    out.push_back(name);
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        // atol stops at the "x", so only the width is compared. The stable sort puts the new name
        // behind existing ones of equal width, and a name without a leading number counts as 0 and
        // goes to the end.
        return std::atol(a.c_str()) > std::atol(b.c_str());
    });
    return out;
}

// The extension is appended, not substituted, so the dots of a name survive: "take.2" with "mov"
// gives "take.2.mov". The name must be relative, because joining an absolute path would discard
// the folder.
std::string OutputFile(const std::string& folder, const std::string& name, const std::string& extension) {
    return (fs::path(folder) / (name + "." + extension)).string();
}

// Makes two spellings of one target comparable. Links and ".." in the folder are resolved, while
// the file name stays as written, so the file need not exist and a link at the target itself is
// not followed.
std::string TargetKey(const std::string& path) {
    std::error_code ec;
    const fs::path p(path);
    fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
    // If the folder can't be resolved, only "." and ".." are tidied in the text, and links in it
    // remain as they are.
    if (ec) folder = p.parent_path().lexically_normal();
    return (folder / p.filename()).lexically_normal().string();
}

namespace {
// Renders single frames of a composition. It keeps no reader between calls, only shared ownership
// of the composition and its video composition, so requests may come in any time order.
class CompositionImageSource : public QuilPlatform::ImageSource {
public:
    CompositionImageSource(std::shared_ptr<QuilPlatform::Composition> c,
                           std::shared_ptr<QuilPlatform::VideoComposition> v)
        : composition_(std::move(c)), videoComposition_(std::move(v)) {}
    // Returns a new BGRA buffer, or null on failure. `actual` is written only on success. The
    // video composition must not be null, since its frame duration sets the range read.
    QuilPlatform::PixelBufferRef copyFrameAtTime(const QuilPlatform::MediaTime& time, QuilPlatform::MediaTime* actual,
                                                 std::string* error) override {
        using namespace QuilPlatform;
        auto reader = CompositionReader::create(composition_, videoComposition_, error);
        if (!reader) return nullptr;
        // The range is one frame long and starts at the requested time, so the reader has no more
        // to compose than the frame wanted.
        reader->setTimeRange(MediaTimeRange::make(time, videoComposition_->frameDuration));
        // Only one frame is taken, so requests running ahead of it would be wasted work.
        reader->setMaxRequestsInFlight(1);
        if (!reader->startReading()) {
            if (error) *error = reader->error();
            return nullptr;
        }
        const ComposedFrame frame = reader->copyNextFrame();
        // A reader that ends without a frame and without an error text of its own is reported as
        // "no frame".
        if (frame.status != ComposedFrame::Status::Frame || !frame.buffer || !frame.buffer->baseAddress()) {
            if (error) *error = frame.error.empty() ? "no frame" : frame.error;
            return nullptr;
        }
        const PixelBufferRef& in = frame.buffer;
        PixelBufferRef out = PixelBuffer::create(in->width(), in->height(), PixelFormat::BGRA32);
        if (!out) return nullptr;
        for (int y = 0; y < in->height(); ++y) {
            // Rows are addressed through each buffer's own bytesPerRow, because padding can differ
            // between source and copy. The source must hold four bytes per pixel.
            const auto* src = reinterpret_cast<const uint32_t*>(in->baseAddress() + size_t(y) * in->bytesPerRow());
            auto* dst = reinterpret_cast<uint32_t*>(out->baseAddress() + size_t(y) * out->bytesPerRow());
            // The swap reverses the four bytes of a pixel: FF 11 22 33 becomes 33 22 11 FF.
            for (int x = 0; x < in->width(); ++x) dst[x] = __builtin_bswap32(src[x]);  // A,R,G,B -> B,G,R,A
        }
        // This is the frame's own time, which need not equal the time asked for.
        if (actual) *actual = frame.time;
        return out;
    }

private:
    std::shared_ptr<QuilPlatform::Composition> composition_;
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition_;
};
}  // namespace

std::shared_ptr<QuilPlatform::ImageSource> CreateCompositionImageSource(
    std::shared_ptr<QuilPlatform::Composition> composition,
    std::shared_ptr<QuilPlatform::VideoComposition> videoComposition) {
    return std::make_shared<CompositionImageSource>(std::move(composition), std::move(videoComposition));
}

// Plain child widgets don't paint their background by themselves, hence the auto fill. `editors`
// extends the colours to Base and Text, the roles that line edits and lists draw with. An invalid
// `text` leaves the palette's text colours alone.
void FillBackground(QWidget* w, const QColor& window, const QColor& text, bool editors) {
    w->setAutoFillBackground(true);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, window);
    if (editors) pal.setColor(QPalette::Base, window);
    if (text.isValid()) {
        pal.setColor(QPalette::WindowText, text);
        if (editors) pal.setColor(QPalette::Text, text);
    }
    w->setPalette(pal);
}

QColor PathRed() {
    // A light red: over 5:1 on the panels' and the rows' greys (pure red gives 2.7:1).
    return QColor(0xFF, 0x96, 0x8C);
}

void SetTextColor(QLabel* label, const QColor& color) {
    if (!label) return;
    // A label inside a list's rows takes the view's Base background role and would draw with
    // Text: its text is drawn with WindowText wherever it sits.
    label->setForegroundRole(QPalette::WindowText);
    QPalette pal = label->palette();
    // No colour group is given, so the colour applies to the disabled and inactive states as well.
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

// The red stays on the label until another call sets its colour; ShowOutputPath does so whenever
// it shows a path again.
void ShowPathRefusal(QLabel* label, const QString& text) {
    label->setText(text);
    SetTextColor(label, PathRed());
}

// Has three outcomes: a refused target shows the reason in red instead of the path, an existing
// file shows its path in red as a warning of replacement, and a free path is light grey.
void ShowOutputPath(QLabel* label, const std::string& path, bool refused) {
    if (refused) {
        label->setText(L("Cannot overwrite clip media file"));
        SetTextColor(label, PathRed());
        return;
    }
    label->setText(Q(path));
    std::error_code ec;
    // The overload with an error code doesn't throw; a path that can't be examined counts as not
    // existing and is shown grey.
    SetTextColor(label, fs::exists(path, ec) ? PathRed() : QColor(Qt::lightGray));
}

// Polishing comes first so that style and font count in the size hint, and the layout is activated
// so that the hint is current. Unlike GrowToShow, this can also shrink the window.
void FitToContents(QWidget* window) {
    window->ensurePolished();
    if (QLayout* layout = window->layout()) layout->activate();
    QSize size = window->sizeHint().expandedTo(window->minimumSizeHint());
    // Caps the window at nine tenths of the usable screen: 1920x1080 allows at most 1728x972.
    if (const QScreen* screen = window->screen()) size = size.boundedTo(screen->availableSize() * 9 / 10);
    window->resize(size);
}

// Keeps the width and only ever adds height. The layout is invalidated first, because a text set
// just before may not have reached its cached sizes yet.
void GrowToShow(QWidget* window) {
    QLayout* layout = window->layout();
    if (!layout) return;
    layout->invalidate();
    layout->activate();
    const int width = window->width();
    // Wrapped labels need more height the narrower they are, so the height is asked for at the
    // present width and not taken from the general hint.
    int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    height = std::max(height, layout->totalMinimumSize().height());
    if (height > window->height()) window->resize(width, height);
}

// The label keeps the whole text and paintEvent shortens only what is drawn. QLabel::setText isn't
// virtual, so a call through a QLabel pointer would leave the tooltip unchanged.
void QuilElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    setToolTip(text);
    updateGeometry();
}

// Asks for the whole text up to 48 average characters: at 7 px each, no more than 336 px.
QSize QuilElidedLabel::sizeHint() const {
    const QSize whole = QLabel::sizeHint();
    return {std::min(whole.width(), fontMetrics().averageCharWidth() * 48), whole.height()};
}

// Lets a layout squeeze the label to about 12 characters. Without this, QLabel's own minimum would
// hold an unwrapped text at full width and it would never be elided.
QSize QuilElidedLabel::minimumSizeHint() const {
    return {std::min(QLabel::sizeHint().width(), fontMetrics().averageCharWidth() * 12), QLabel::minimumSizeHint().height()};
}

// Elides in the middle, so both the start of a path and its file name stay visible. Drawing with
// the label's foreground role is what lets SetTextColor take effect. Rich text would appear with
// its markup, since QLabel's painting is bypassed.
void QuilElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width());
    style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

namespace {

// The clip list of a row widget: the table whose viewport holds it as a cell widget.
QuilClipTable* TableOfRow(const QWidget* row) {
    // A cell widget is a child of the viewport, which is a child of the table. The last test
    // excludes widgets that sit under another child of the table, such as a header. A row not yet
    // put in a table gives null.
    QWidget* viewport = row ? row->parentWidget() : nullptr;
    auto* table = viewport ? qobject_cast<QuilClipTable*>(viewport->parentWidget()) : nullptr;
    return table && table->viewport() == viewport ? table : nullptr;
}

// A row: a list item whose parent is its list (not the table's viewport).
class ClipRowAccessible : public QAccessibleWidget {
public:
    explicit ClipRowAccessible(QWidget* row) : QAccessibleWidget(row, QAccessible::ListItem) {}
    QAccessibleInterface* parent() const override {
        if (QuilClipTable* table = TableOfRow(widget())) return QAccessible::queryAccessibleInterface(table);
        // Before the row is in a table, the ordinary widget parent stands in.
        return QAccessibleWidget::parent();
    }
};

// The list: its children are the rows, top to bottom.
class ClipTableAccessible : public QAccessibleWidget {
public:
    explicit ClipTableAccessible(QuilClipTable* table) : QAccessibleWidget(table, QAccessible::List) {}
    int childCount() const override { return rows().size(); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> r = rows();
        return index >= 0 && index < r.size() ? QAccessible::queryAccessibleInterface(r[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto* w = child ? qobject_cast<QWidget*>(child->object()) : nullptr;
        return w ? int(rows().indexOf(w)) : -1;
    }

private:
    // Read anew on each query, so added or removed rows need no bookkeeping here. child() and
    // indexOfChild() rely on its giving the same order to both.
    QList<QWidget*> rows() const {
        auto* table = qobject_cast<QuilClipTable*>(widget());
        return table ? table->rowWidgets() : QList<QWidget*>();
    }
};

// Qt offers the class names of an object from the most derived up to its bases, so a subclass of
// QuilClipRow is still recognised by its base's name. The strings must equal the qualified names
// in the meta objects. Null passes the object on to Qt's other factories.
QAccessibleInterface* ClipListAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("QuilPanes::QuilClipTable"))
        if (auto* table = qobject_cast<QuilClipTable*>(object)) return new ClipTableAccessible(table);
    if (className == QLatin1String("QuilPanes::QuilClipRow"))
        if (auto* row = qobject_cast<QWidget*>(object)) return new ClipRowAccessible(row);
    return nullptr;
}

// The clip lists' interfaces for `object`, also when one was made for it while its base class
// was being constructed (a plain widget's or table's).
void UseClipListAccessible(QObject* object, QAccessible::Role role) {
    // The static initialiser installs the factory once, on first use, however many rows and tables
    // are made.
    static const bool installed = (QAccessible::installFactory(ClipListAccessible), true);
    (void)installed;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    // A differing role shows that the cached interface dates from the base constructor, when the
    // object still reported its base's class. Deleting it and asking again makes the factory see
    // the present class, so this has to be called from the body of the derived constructor.
    if (iface && iface->role() != role) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
        QAccessible::queryAccessibleInterface(object);
    }
}

}  // namespace

// Empty parts are left out, so "a", "" and "b" give "a; b" without a stray separator. The texts
// are set only when they differ, which spares assistive tools change events on a refresh that
// changes nothing.
void QuilClipRow::setRowTexts(const QString& name, const QStringList& parts) {
    QStringList shown;
    for (const QString& part : parts)
        if (!part.isEmpty()) shown << part;
    const QString description = shown.join("; ");
    if (accessibleName() != name) setAccessibleName(name);
    if (accessibleDescription() != description) setAccessibleDescription(description);
}

QuilClipRow::QuilClipRow(QWidget* parent) : QWidget(parent) {
    UseClipListAccessible(this, QAccessible::ListItem);
}

// Rows without a cell widget are skipped, so an index in this list is not necessarily a table row.
QList<QWidget*> QuilClipTable::rowWidgets() const {
    QList<QWidget*> rows;
    for (int r = 0; r < rowCount(); ++r)
        if (QWidget* cell = cellWidget(r, 0)) rows << cell;
    return rows;
}

QuilClipTable::QuilClipTable(QWidget* parent) : QTableWidget(0, 1, parent) {
    UseClipListAccessible(this, QAccessible::List);
    setObjectName("clips");
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // This is the least height of a row as well as the starting one: FitRowToCell uses the default
    // section size as its floor.
    verticalHeader()->setDefaultSectionSize(66);
    setSelectionMode(QAbstractItemView::NoSelection);
}

// The base handles the resize first, so the rows are measured against the new viewport.
// FitRowToCell searches the table for each cell, which makes a resize quadratic in the number of
// rows.
void QuilClipTable::resizeEvent(QResizeEvent* event) {
    QTableWidget::resizeEvent(event);
    // A row's wrapped lines take the height they need at the list's new width.
    for (QWidget* cell : rowWidgets()) FitRowToCell(this, cell);
}

// Asks for the width of the widest row and the height of the first five; further rows scroll.
// Eight rows of 66 px ask for 330 px plus the frame, and the width then includes the scroll bar.
QSize QuilClipTable::sizeHint() const {
    int width = 0, height = 0;
    for (int r = 0; r < rowCount(); ++r) {
        if (const QWidget* cell = cellWidget(r, 0)) width = std::max(width, cell->sizeHint().width());
        if (r < 5) height += rowHeight(r);
    }
    const int frame = 2 * frameWidth() + (showGrid() ? 1 : 0);
    const int scrollBar = rowCount() > 5 ? verticalScrollBar()->sizeHint().width() : 0;
    const QSize least = QTableWidget::sizeHint();
    return {std::max(least.width(), width + frame + scrollBar), std::max(least.height(), height + frame)};
}

QTableWidget* CreateClipTable(QWidget* panel) { return new QuilClipTable(panel); }

// The row is found by its widget, so callers need not track row numbers as rows come and go. A
// widget that isn't in column 0 changes nothing.
void FitRowToCell(QTableWidget* table, QWidget* cell) {
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->cellWidget(r, 0) != cell) continue;
        if (QLayout* layout = cell->layout()) layout->activate();
        const int grid = table->showGrid() ? 1 : 0;  // the cell sits left of and above the grid lines
        // A stretched column is as wide as the view (its width follows the view's later).
        const bool stretched = table->horizontalHeader()->sectionResizeMode(0) == QHeaderView::Stretch;
        const int width = (stretched ? table->viewport()->width() : table->columnWidth(0)) - grid;
        const int needed = cell->hasHeightForWidth() ? cell->heightForWidth(width) : cell->sizeHint().height();
        // With a 66-px default and a 1-px grid, a cell that needs 80 px gets a row of 81, and one
        // that needs 40 keeps 66.
        table->setRowHeight(r, std::max(table->verticalHeader()->defaultSectionSize(), needed + grid));
    }
}

// Starts hidden and so takes no room in the cell's layout. Once it is shown or its text changes,
// FitRowToCell gives the row the height it then needs.
QLabel* NewFailureLine(QWidget* cell, const char* objectName) {
    auto* line = new QLabel(cell);
    line->setObjectName(objectName);
    line->setWordWrap(true);
    // It wraps at the row's width: a long text makes the row taller, never wider.
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->hide();
    return line;
}

// Closing from the title bar comes this way. QDialog's own handler is not called, because it would
// go through reject() and run closing() a second time.
void QuilPanelDialog::closeEvent(QCloseEvent* event) {
    closing();
    event->accept();
}

// Escape arrives here and not in closeEvent, so both have to call closing(). Accepting the dialog
// runs neither.
void QuilPanelDialog::reject() {
    closing();
    QDialog::reject();
}

// Shares ownership of the exporter. refreshMenus accepts a null one, but the run methods use it
// without a test and need a real exporter.
QuilExportFormPanel::QuilExportFormPanel(std::shared_ptr<QuilExport::QuilExporter> exporter, QWidget* parent)
    : QuilPanelDialog(parent), exporter_(std::move(exporter)) {}

void QuilExportFormPanel::refreshMenus() {
    if (!exporter_) return;
    FillExportMenus(form_, *exporter_, resolutionNames_);
}

// A change of one of these keys refills all three menus, so form_ must have been built by then.
void QuilExportFormPanel::observeMenus() {
    for (const char* key : {"codecNames", "exportCodecName", "exportResolutionName"})
        observer_.observe(exporter_, key, [this](const auto&) { refreshMenus(); });
}

// Leaves the error text alone, so that showRunEnd can clear the progress of a failed run and still
// report its cause. resetRunState clears both for a new run.
void QuilExportFormPanel::resetProgress() {
    lastFrame_ = -1;
    form_.progress->setValue(0);
    form_.time->clear();
    form_.remain->clear();
}

void QuilExportFormPanel::resetRunState() {
    resetProgress();
    form_.error->clear();
}

// The form is reset before the observers are registered, so a value they show is not wiped again.
// Both callbacks are called without a test and must not be empty.
void QuilExportFormPanel::observeRun(std::function<void()> onFrame, std::function<void()> onDone) {
    resetRunState();
    exportObserver_.observe(exporter_, "exportedFrame", [onFrame = std::move(onFrame)](const auto&) { onFrame(); });
    exportObserver_.observe(exporter_, "timeRemain", [this](const auto&) { showRemainingTime(); });
    exportObserver_.observe(exporter_, "exportProgress", [this](const auto&) {
        const auto result = exporter_->result();
        // Progress reported after a failure or a cancellation is ignored; otherwise it could
        // refill the bar that showRunEnd has reset.
        if (result == QuilExport::ExportResult::Failed || result == QuilExport::ExportResult::Cancelled) return;
        form_.progress->setValue(int(exporter_->exportProgress()));
    });
    exportObserver_.observe(exporter_, "exportDone", [onDone = std::move(onDone)](const auto&) { onDone(); });
}

// Uses the short style because CreateExportForm reserved the label's room for that style.
void QuilExportFormPanel::showRemainingTime() {
    form_.remain->setText(Q(RemainingTimeText(exporter_->timeRemain(), RemainingStyle::Short)));
}

// Success leaves the bar and the times as they stand, cancellation clears them without a message,
// and failure clears them and shows the cause. The window grows last, once the wrapped error text
// has its final height.
void QuilExportFormPanel::showRunEnd() {
    const auto result = exporter_->result();
    if (result == QuilExport::ExportResult::Succeeded) return;
    resetProgress();
    if (result != QuilExport::ExportResult::Failed) return;
    form_.error->setText(Q(exporter_->errorText()));
    GrowToShow(this);
}

QString L(const char* s) {
    return Q(Localized(s));
}

// The panel owns the widgets through Qt's parenting, and the form holds plain pointers valid only
// while the panel lives. Nothing is placed here: the caller must put the widgets into a layout.
ExportForm CreateExportForm(QWidget* panel) {
    ExportForm f;
    f.format = new QComboBox(panel);
    f.format->setObjectName("format");
    f.codec = new QComboBox(panel);
    f.codec->setObjectName("codec");
    f.size = new QComboBox(panel);
    f.size->setObjectName("size");
    f.name = new QLineEdit(panel);
    f.name->setObjectName("outputName");
    f.folder = new QPushButton(L("Folder…"), panel);
    f.folder->setAutoDefault(false);  // Return is the panel's Export, not the folder chooser
    f.folder->setObjectName("selectOutputPath");
    f.path = new QLabel(panel);
    f.path->setObjectName("outputPath");
    f.path->setWordWrap(true);
    // A long name, which no line break divides, must not widen the panel past the screen.
    f.path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    f.error = new QLabel(panel);
    f.error->setObjectName("error");
    f.error->setWordWrap(true);
    // The cause wraps at the width the panel has: the panel grows taller, never wider.
    f.error->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    SetTextColor(f.error, PathRed());
    f.time = new QLabel(panel);
    f.time->setObjectName("currentExportTime");
    // Room for a full text of this shape plus 4 px, so the layout doesn't shift as the digits
    // change during a run.
    f.time->setMinimumWidth(f.time->fontMetrics().horizontalAdvance("00:00:00:00") + 4);
    f.remain = new QLabel(panel);
    f.remain->setObjectName("exportTimeRemain");
    // The run's texts appear in room the panel keeps from the start.
    ReserveRemainingTimeRoom(f.remain, RemainingStyle::Short);
    f.progress = new QProgressBar(panel);
    f.progress->setRange(0, 100);
    f.progress->setValue(0);
    return f;
}

// Listens to `activated`, which only a user's choice emits, so refilling the menus can't write
// back to the exporter. The panel is the connection's context and ends it when destroyed; the
// exporter is a raw pointer and must outlive the panel or be null.
void ConnectExportMenus(QWidget* panel, const ExportForm& form, QuilExport::QuilExporter* exporter,
                        std::function<void()> codecChosen) {
    QComboBox* format = form.format;
    QComboBox* codec = form.codec;
    QComboBox* size = form.size;
    QObject::connect(format, &QComboBox::activated, panel, [exporter, format](int i) {
        if (exporter && !exporter->exporting()) exporter->setExportFormatName(format->itemText(i).toStdString());
    });
    QObject::connect(codec, &QComboBox::activated, panel, [exporter, codec, codecChosen](int i) {
        // A choice made while an export runs is dropped, yet codecChosen is still called.
        if (exporter && !exporter->exporting()) exporter->setExportCodecName(codec->itemText(i).toStdString());
        if (codecChosen) codecChosen();
    });
    QObject::connect(size, &QComboBox::activated, panel, [exporter, size](int i) {
        if (exporter && !exporter->exporting()) exporter->setExportResolutionName(size->itemText(i).toStdString());
    });
}

// The current items are found by name after filling, so the order of a list doesn't matter.
// `sizes` keeps the caller's order, while the codecs are sorted in a copy.
void FillExportMenus(const ExportForm& form, const QuilExport::QuilExporter& exporter,
                     const std::vector<std::string>& sizes) {
    auto fill = [](QComboBox* box, const std::vector<std::string>& items, const std::string& current) {
        // Clearing and adding items moves the current index, and listeners would otherwise see
        // those passing states as changes.
        QSignalBlocker block(box);
        box->clear();
        for (const auto& s : items) box->addItem(Q(s));
        // A current name missing from the list gives index -1, which leaves the box without a
        // selection instead of showing a wrong one.
        box->setCurrentIndex(box->findText(Q(current)));
    };
    std::vector<std::string> formats;
    for (const auto& f : exporter.formatNames()) formats.push_back(f.name);
    fill(form.format, formats, exporter.exportFormatName());
    std::vector<std::string> codecs = exporter.codecNames();
    std::sort(codecs.begin(), codecs.end(), QuilExport::QuilExporter::CodecLess);
    fill(form.codec, codecs, exporter.exportCodecName());
    fill(form.size, sizes, exporter.exportResolutionName());
}

// Covers the form's inputs only; the path, error and progress widgets keep their state.
void EnableExportChoices(const ExportForm& form, bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{form.format, form.codec, form.size, form.name, form.folder})
        w->setEnabled(enabled);
}

// The function is a local static, so assigning to the returned reference replaces the chooser for
// later callers too. A cancelled dialog gives an empty string.
std::function<QString(QWidget*, const QString&, const QString&)>& PanelDialogs::chooseFolder() {
    static std::function<QString(QWidget*, const QString&, const QString&)> f =
        [](QWidget* parent, const QString& title, const QString& start) {
            QFileDialog dialog(parent, title, start);
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly, true);
            ShowFileColumnsWhole(dialog);
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
            return dialog.selectedFiles().front();
        };
    return f;
}

// Looks for the tree by the object name that Qt's own file dialog gives it; a platform dialog has
// none and is left as it is.
void ShowFileColumnsWhole(QFileDialog& dialog) {
    auto* tree = dialog.findChild<QTreeView*>("treeView");
    if (!tree) return;  // a desktop dialog
    QHeaderView* header = tree->header();
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // With the last section stretching, the spare width would go there; turned off, it goes to the
    // name column.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // At 7 px per average character this is 770 px wide and at least 462 high. A dialog that is
    // already wider keeps its size.
    const int wide = dialog.fontMetrics().averageCharWidth() * 110;
    if (dialog.width() < wide) dialog.resize(wide, std::max(dialog.height(), wide * 3 / 5));
}

// `several` decides both the number of files and the range of types. Cancelling gives an empty
// vector.
std::vector<std::string> ChooseMovieFiles(QWidget* parent, bool several) {
    // One file of the four movie types; several of any movie container the decoder reads.
    QStringList extensions = {"mov", "mp4", "m4v", "3gp"};
    if (several) extensions << "3g2" << "avi" << "dv" << "mts" << "m2ts" << "ts" << "mpg" << "mpeg" << "mkv" << "webm" << "mxf";
    QStringList patterns;
    for (const QString& e : extensions) patterns << "*." + e;
    // The upper-case twins let "CLIP.MOV" through where a dialog matches patterns by case.
    for (const QString& e : extensions) patterns << "*." + e.toUpper();
    QStringList filters = {QObject::tr("Movies (%1)").arg(patterns.join(' '))};
    if (several) filters << QObject::tr("All files (*)");
    // Opens in the folder of the last import (kept between runs).
    QSettings settings;
    QFileDialog dialog(parent, QObject::tr("Import"), settings.value("ImportFolder").toString());
    dialog.setNameFilters(filters);
    dialog.setOption(QFileDialog::HideNameFilterDetails, several);  // the long list of patterns stays out of the menu
    dialog.setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    ShowFileColumnsWhole(dialog);
    std::vector<std::string> files;
    if (dialog.exec() == QDialog::Accepted)
        for (const QString& f : dialog.selectedFiles()) files.push_back(f.toStdString());
    // Only a real choice updates the folder, taken from the first file; cancelling keeps the
    // previous one.
    if (!files.empty()) settings.setValue("ImportFolder", QFileInfo(QString::fromStdString(files.front())).absolutePath());
    return files;
}

// A message box takes its size from its layout, so the width is forced by an invisible spacer in a
// new last row across all columns. The title has to be set before the call, as it is measured
// here. At a font height of 16 px the title gets 192 px beside it.
void WidenToTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    QFont font = box.font();
    font.setBold(true);
    // Room for the title bar's icon and its three buttons beside the title.
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + 12 * QFontMetrics(font).height();
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

// True only for the OK button. Escape or closing the box counts as Cancel, so the file is not
// replaced by default.
std::function<bool(QWidget*, const QString&)>& PanelDialogs::askReplace() {
    static std::function<bool(QWidget*, const QString&)> f = [](QWidget* parent, const QString& path) {
        QMessageBox box(parent);
        box.setIcon(QMessageBox::Warning);
        box.setText(QString("%1\nThis file exits!").arg(path));
        box.setInformativeText(QString::fromStdString(Localized("OK to replace; Cancel to change.")));
        WidenToTitle(box);
        QPushButton* ok = box.addButton(QString::fromStdString(Localized("OK")), QMessageBox::AcceptRole);
        box.addButton(QString::fromStdString(Localized("Cancel")), QMessageBox::RejectRole);
        box.exec();
        // The buttons are custom, so the clicked one is compared by pointer and not by exec()'s
        // return value.
        return box.clickedButton() == ok;
    };
    return f;
}

std::function<void(QWidget*, const QString&, const QString&)>& PanelDialogs::inform() {
    static std::function<void(QWidget*, const QString&, const QString&)> f = [](QWidget* parent, const QString& title,
                                                                               const QString& text) {
        QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
        WidenToTitle(box);
        box.exec();
    };
    return f;
}

// `action` becomes the button's text as given, so the caller passes it already translated. That
// button is the default: Return confirms, while Escape cancels and gives false.
std::function<bool(QWidget*, const QString&, const QString&, const QString&)>& PanelDialogs::confirm() {
    static std::function<bool(QWidget*, const QString&, const QString&, const QString&)> f =
        [](QWidget* parent, const QString& title, const QString& text, const QString& action) {
            QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
            QPushButton* yes = box.addButton(action, QMessageBox::AcceptRole);
            box.addButton(QString::fromStdString(Localized("Cancel")), QMessageBox::RejectRole);
            box.setDefaultButton(yes);
            WidenToTitle(box);
            box.exec();
            return box.clickedButton() == yes;
        };
    return f;
}

}  // namespace QuilPanes
