// The storyboard export panel: a modal window that exports the whole storyboard as one movie
// through the shared exporter, with the storyboard's own size selected. The output file is
// the storyboard's folder and name (cut at the characters a file name cannot hold; an empty
// name disables Export) with the container's extension, red when it exists; it asks before
// replacing a file, shows the progress, and shows a failure in red (with no progress; a new
// destination or run clears it). It does not close itself; closing it during an export
// cancels the export.
#pragma once

#include <memory>

#include "QuilPanelSupport.h"

namespace QuilModel {
class QuilStoryboard;
}

namespace QuilPanes {

class QuilExportStoryboardPanel : public QuilExportFormPanel {
    Q_OBJECT
public:
    QuilExportStoryboardPanel(std::shared_ptr<QuilModel::QuilStoryboard> storyboard,
                              std::shared_ptr<QuilExport::QuilExporter> exporter, QWidget* parent = nullptr);
    ~QuilExportStoryboardPanel() override;

    void exportStoryboard();
    void selectOutputPath();
    void updateDestination();
    void cancelAll();

    const std::string& outputFile() const { return outputFile_; }

protected:
    void closing() override;

private:
    // A new folder, name or container: the last run's progress and error go.
    void destinationChanged();
    void updateButtons();
    void onExportDone();

    std::shared_ptr<QuilModel::QuilStoryboard> storyboard_;
    std::string outputFile_;
    bool refused_ = false;
    QPushButton* close_ = nullptr;
};

}  // namespace QuilPanes
