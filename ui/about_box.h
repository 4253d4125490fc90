#pragma once

// CAboutBox: the About box (template 100): the icon, the version line, a notice and OK.

#include "app/updater_ids.h"
#include "ui/dialog.h"

namespace tarvel {

class CAboutBox final : public CDialog {
public:
    explicit CAboutBox(QWidget* parent);

protected:
    bool OnInitDialog() override;
    void OnCommand(int id) override;
};

} // namespace tarvel
