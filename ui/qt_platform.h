#pragma once
// The Qt forms of the platform services: real message boxes and the open-file dialog.

#include "app/file_chooser.h"
#include "app/message_box.h"

class QWidget;

namespace tarvel {

class CQtMessageBoxHandler final : public CMessageBoxHandler {
public:
    int Show(void* owner, const char* text, const char* caption, unsigned type) override;
};

// The open-file dialog; the filter "Name (*.ext)|*.ext|" shows as "Name (*.ext)".
class CQtFileChooser final : public CFileChooser {
public:
    explicit CQtFileChooser(QWidget* parent) : m_parent(parent) {}
    bool ChooseOpenFile(const char* filter, std::string& path) override;

private:
    QWidget* m_parent;
};

} // namespace tarvel
