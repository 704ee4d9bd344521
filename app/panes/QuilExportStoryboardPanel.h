// The storyboard export panel: a modal window that exports the whole storyboard as one movie
// through the shared exporter, with the storyboard's own size selected. The output file is
// the storyboard's folder and name (cut at the characters a file name cannot hold; an empty
// name disables Export) with the container's extension, red when it exists; it asks before
// replacing a file, shows the progress, and shows a failure in red. It does not close
// itself; closing it during an export cancels the export.
#pragma once

#include <QDialog>
#include <memory>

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

class QuilExportStoryboardPanel : public QDialog {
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
    QComboBox* formatBox() const { return format_; }
    QComboBox* sizeBox() const { return size_; }
    QLineEdit* nameField() const { return name_; }
    QLabel* pathLabel() const { return path_; }
    QLabel* errorLabel() const { return error_; }
    QLabel* remainLabel() const { return remain_; }
    QPushButton* exportButton() const { return export_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape and the close control end the panel alike.
    void reject() override;

private:
    void closing();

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
    QComboBox *format_ = nullptr, *codec_ = nullptr, *size_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel *path_ = nullptr, *error_ = nullptr, *time_ = nullptr, *remain_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton *export_ = nullptr, *close_ = nullptr, *folder_ = nullptr;
    QuilShell::KeyObserver observer_;
    QuilShell::KeyObserver exportObserver_;
};

}  // namespace QuilPanes
