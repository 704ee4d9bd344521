/*
 * Turns a request for a panel into a window. Each function takes the pool, the storyboard or the
 * model from the shell object, builds the matching panel under the caller's top-level window and
 * passes it to Show. The clip analysis panel does not go through Show: it gets the window's
 * rectangle in its constructor.
 */
#include "QuilPanels.h"

#include <QWidget>

#include "QuilAnalyzeClipPanel.h"
#include "QuilAnalyzePanel.h"
#include "QuilExportClipsPanel.h"
#include "QuilExportLxPanel.h"
#include "QuilExportStoryboardPanel.h"
#include "QuilPanelSupport.h"
#include "export/QuilExporter.h"
#include "shell/QuilModel.h"

namespace QuilPanes {

namespace {
template <typename P>
P* Show(P* panel, QWidget* window) {
    // The returned pointer is good only until the panel closes, since closing deletes it. The size
    // is set before centring, because centring depends on the size, and modality before show(),
    // because Qt ignores a change to it on a visible window.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::ApplicationModal);
    FitToContents(panel);
    if (window) CenterInFrame(panel, window->frameGeometry());
    panel->show();
    return panel;
}
// A pane deep in the layout resolves to its whole window; null stays null, which gives a panel
// without a parent.
QWidget* Top(QWidget* w) {
    return w ? w->window() : nullptr;
}
}  // namespace

QuilAnalyzePanel* OpenAnalyzePanel(QuilShell::QuilModelObject& model, bool storyboardMode, QWidget* window) {
    return Show(new QuilAnalyzePanel(model.mediaPool(), storyboardMode, storyboardMode, Top(window)), Top(window));
}

QuilAnalyzeClipPanel* OpenAnalyzeClipPanel(const QuilModel::QuilClipRef& clip, QWidget* window) {
    if (!clip) return nullptr;
    auto* panel = new QuilAnalyzeClipPanel(clip, Top(window) ? Top(window)->frameGeometry() : QRect(), Top(window));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::ApplicationModal);
    panel->show();  // centred when it shows
    return panel;
}

QuilExportLxPanel* OpenExportClipPanel(const std::shared_ptr<QuilShell::QuilModelObject>& model, QWidget* window) {
    if (!model || !model->currentClip()) return nullptr;
    return Show(new QuilExportLxPanel(model, QuilExport::QuilExporter::exporter(), Top(window)), Top(window));
}

QWidget* OpenExportAllPanel(QuilShell::QuilModelObject& model, bool storyboardMode, QWidget* window) {
    if (storyboardMode)
        return Show(
            new QuilExportStoryboardPanel(model.storyboard(), QuilExport::QuilExporter::exporter(), Top(window)),
            Top(window));
    return Show(new QuilExportClipsPanel(model.mediaPool(), QuilExport::QuilExporter::exporter(), Top(window)),
                Top(window));
}

}  // namespace QuilPanes
