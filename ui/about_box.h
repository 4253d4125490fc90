#pragma once
// CAboutBox: the About box (template 100): the icon, the version line, a notice and OK.

#include "ui/dialog.h"

namespace tarvel {

constexpr int IDD_ABOUTBOX = 100;

class CAboutBox final : public CDialog {
public:
    explicit CAboutBox(QWidget* parent);

protected:
    bool OnInitDialog() override;
    void OnCommand(int id) override;
};

} // namespace tarvel
