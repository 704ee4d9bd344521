// The storyboard export panel: a modal window that exports the whole storyboard as one movie
// through the shared exporter, with the storyboard's own size selected. The output file is
// the storyboard's folder and name (cut at the characters a file name cannot hold; an empty
// name disables Export) with the container's extension, red when it exists; it asks before
// replacing a file, shows the progress, and shows a failure in red. It does not close
// itself; closing it during an export cancels the export.
#pragma once

#include <memory>

#include "QuilPanelSupport.h"
#include "shell/KeyObserver.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace QuilExport {
class QuilExporter;
}
namespace QuilModel {
class QuilStoryboard;
}

namespace QuilPanes {

class QuilExportStoryboardPanel : public QuilPanelDialog {
    Q_OBJECT
public:
    QuilExportStoryboardPanel(std::shared_ptr<QuilModel::QuilStoryboard> storyboard,
                              std::shared_ptr<QuilExport::QuilExporter> exporter, QWidget* parent = nullptr);
    ~QuilExportStoryboardPanel() override;

    void exportStoryboard();
    void selectOutputPath();
    void updateDestination();
    void cancelAll();

    const std::vector<std::string>& resolutionNames() const { return resolutionNames_; }
    const std::string& outputFile() const { return outputFile_; }
    QComboBox* formatBox() const { return form_.format; }
    QComboBox* sizeBox() const { return form_.size; }
    QLineEdit* nameField() const { return form_.name; }
    QLabel* pathLabel() const { return form_.path; }
    QLabel* errorLabel() const { return form_.error; }
    QLabel* remainLabel() const { return form_.remain; }
    QPushButton* exportButton() const { return export_; }

protected:
    void closing() override;

private:
    void refreshMenus();
    void updateButtons();
    void onExportDone();

    std::shared_ptr<QuilModel::QuilStoryboard> storyboard_;
    std::shared_ptr<QuilExport::QuilExporter> exporter_;
    std::vector<std::string> resolutionNames_;
    std::string outputFile_;
    bool refused_ = false, running_ = false;
    int64_t lastFrame_ = -1;
    ExportForm form_;
    QPushButton *export_ = nullptr, *close_ = nullptr;
    QuilShell::KeyObserver observer_;
    QuilShell::KeyObserver exportObserver_;
};

}  // namespace QuilPanes
