// Opening the analysis and export panels: each is made over the shared objects, centred on
// the window it belongs to, shown application-modal without blocking, and deleted when it
// closes. Each returns the panel (null when there is nothing to show it for).
#pragma once

#include "model/QuilClip.h"

class QWidget;

namespace QuilShell {
class QuilModelObject;
}

namespace QuilPanes {

class QuilAnalyzePanel;
class QuilAnalyzeClipPanel;
class QuilExportLxPanel;
class QuilExportStoryboardPanel;
class QuilExportClipsPanel;

QuilAnalyzePanel* OpenAnalyzePanel(QuilShell::QuilModelObject& model, bool storyboardMode, QWidget* window);
QuilAnalyzeClipPanel* OpenAnalyzeClipPanel(const QuilModel::QuilClipRef& clip, QWidget* window);
QuilExportLxPanel* OpenExportClipPanel(const std::shared_ptr<QuilShell::QuilModelObject>& model, QWidget* window);
// The storyboard panel in storyboard mode, else the batch panel.
QWidget* OpenExportAllPanel(QuilShell::QuilModelObject& model, bool storyboardMode, QWidget* window);

}  // namespace QuilPanes
