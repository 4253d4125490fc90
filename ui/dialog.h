#pragma once
// A small dialog framework on Qt Widgets: dialogs built from templates whose controls are known
// by numeric ids and placed in dialog units, window timers, messages posted from other threads,
// and modal runs. What a dialog reads from its controls and writes into them is its own.
//
// Thread safety: everything here runs on the GUI thread, except Post, which any thread may call
// (it queues an event for the dialog's thread).

#include "app/notify_window.h"

#include <QDialog>

#include <cstdint>
#include <map>
#include <string>

class QFont;

namespace tarvel {

class CDialog;

enum class ControlKind {
    PushButton,
    DefPushButton,
    ProgressBar,
    LogEdit,  // multi-line, read-only, vertical scroll bar
    ComboBox, // drop-down list
    GroupBox,
    Label,
    Edit, // single line, automatic horizontal scrolling
    CheckBox,
    IpAddress,
    Icon,
};

constexpr int IDC_STATIC = -1;

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* caption;
    int x, y, width, height; // dialog units
    bool visible;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int width, height; // dialog units
    const ControlTemplate* controls;
    int controlCount;
};

// Dialog units to pixels with the metrics of the dialog font: horizontal units are a quarter
// of the average character width, vertical units an eighth of the character height.
class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font);
    int X(int units) const { return (units * m_baseX + 2) / 4; }
    int Y(int units) const { return (units * m_baseY + 4) / 8; }

private:
    int m_baseX;
    int m_baseY;
};

class CDialog : public QDialog, public CNotifyWindow {
public:
    explicit CDialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);
    ~CDialog() override;

    // Builds the controls (once) and runs OnInitDialog; Show makes it visible without a modal
    // loop, DoModal runs the modal loop and returns the result given to EndDialog.
    void Create();
    int DoModal();
    void EndDialog(int result);

    QWidget* GetDlgItem(int id) const;
    void EnableDlgItem(int id, bool enable);
    bool IsDlgItemEnabled(int id) const;
    std::string GetDlgItemText(int id) const;
    void SetDlgItemText(int id, const std::string& text);

    // Starts (or restarts) timer id; OnTimer(id) follows every ms milliseconds.
    void SetTimer(int id, int ms);

    // Shows a message box owned by this dialog; returns the button chosen.
    int MessageBox(const char* text, const char* caption, unsigned type);

    // CNotifyWindow: queues the message for OnPostedMessage on the dialog's thread.
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    const CDialogUnits& Units() const { return *m_units; }

protected:
    // After the controls exist. Returns true.
    virtual bool OnInitDialog() { return true; }
    virtual void OnTimer(int) {}
    virtual void OnPostedMessage(uint32_t, uintptr_t, intptr_t) {}
    // Esc, the close box and Alt+F4 end up here; the default ends the dialog with ANSWER_CANCEL.
    virtual void OnCancel();
    // Enter while the focus is not on a push button; the default ends with ANSWER_OK.
    virtual void OnOK();
    // A click on the push button or check box with this id.
    virtual void OnCommand(int) {}

    void reject() override;
    void accept() override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    void CreateControls();

    const DialogTemplate& m_template;
    CDialogUnits* m_units = nullptr;
    bool m_created = false;
    std::map<int, QWidget*> m_controls;
    std::map<int, int> m_timerIds; // our id -> Qt's timer id
};

// The name of the application: the executable's file name. Titles the framework's own boxes.
std::string ApplicationName();

} // namespace tarvel
