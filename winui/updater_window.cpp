#include "winui/updater_window.h"

#include "core/system/win32_text.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tarvel {

// The window's device-change notices are Windows' own.
static_assert(DEVICE_ARRIVAL == DBT_DEVICEARRIVAL);
static_assert(DEVICE_REMOVE_COMPLETE == DBT_DEVICEREMOVECOMPLETE);
static_assert(DEVICE_TYPE_INTERFACE == DBT_DEVTYP_DEVICEINTERFACE);

namespace {

// The HID device-interface class, whose arrivals and removals the window is told of.
constexpr GUID HID_INTERFACE_CLASS = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Cuts the module path down to a bare name: "C:\Tools\tarvel-update.exe" gives "tarvel-update".
// The folder goes first, so that a dot in a folder name is not taken for the start of the
// extension. If the path cannot be read, the result is empty.
std::string ApplicationName() {
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = path;
    size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    return WideToUtf8(name.c_str());
}

std::string ItemText(HWND window, int id) {
    HWND item = ::GetDlgItem(window, id);
    int length = ::GetWindowTextLengthW(item);
    // One more character than the reported length, for the terminating null. The reported length
    // may exceed the real one, so the conversion below goes by the null and not by the string's
    // size.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(item, text.data(), length + 1);
    return WideToUtf8(text.c_str());
}

void SetItemText(HWND window, int id, const std::string& text) {
    ::SetDlgItemTextW(window, id, Utf8ToWide(text.c_str()).c_str());
}

// Answers only what the box needs: TRUE on WM_INITDIALOG leaves the initial focus to the dialog
// manager, and OK, Esc or the close box end it.
INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        ::EndDialog(window, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

} // namespace

// There is no window yet at this point, so the chooser gets its owner later, in OnInitDialog. An
// icon from LoadIconW is shared and must not be destroyed.
CWin32UpdaterWindow::CWin32UpdaterWindow(HINSTANCE instance) : m_instance(instance) {
    m_icon = ::LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    m_controller.SetFileChooser(&m_chooser);
}

CWin32UpdaterWindow::~CWin32UpdaterWindow() {
    // The body runs before the members are destroyed, so the controller drops the chooser while
    // both still exist.
    m_controller.SetFileChooser(nullptr);
}

// Blocks until CloseWindow ends the dialog, then returns the IDCANCEL given there; -1 means the
// dialog could not be created. The object travels as the last argument and comes back as lParam of
// WM_INITDIALOG.
INT_PTR CWin32UpdaterWindow::Run() {
    return ::DialogBoxParamW(m_instance, MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), nullptr, DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CWin32UpdaterWindow::DialogProc(HWND window, UINT message, WPARAM wParam,
                                                 LPARAM lParam) {
    if (message == WM_INITDIALOG)
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<CWin32UpdaterWindow*>(::GetWindowLongPtrW(window, DWLP_USER));
    // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no object is stored yet;
    // FALSE leaves them to the default handling.
    if (!self)
        return FALSE;
    // Has to be set before Handle, because OnInitDialog and the view methods use m_window straight
    // away.
    if (message == WM_INITDIALOG)
        self->m_window = window;
    return self->Handle(message, wParam, lParam);
}

INT_PTR CWin32UpdaterWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog();
        return TRUE; // the dialog manager places the focus
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of a system command itself, so they are masked off:
        // 0x0013 compares as 0x0010. IDM_ABOUTBOX must therefore have those bits clear.
        if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
            ShowAbout();
            return TRUE;
        }
        return FALSE;
    case WM_PAINT:
        // The normal window is painted by the default handling; only the minimised one draws its
        // icon here.
        if (!::IsIconic(m_window))
            return FALSE;
        PaintMinimised();
        return TRUE;
    case WM_QUERYDRAGICON:
        ::SetWindowLongPtrW(m_window, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(m_icon));
        return TRUE;
    case WM_COMMAND: {
        int id = LOWORD(wParam);
        if (id == IDCANCEL) { // Esc, the close box, Alt+F4, the system menu's Close
            m_controller.OnConfirmExit();
            return TRUE;
        }
        if (id == IDOK) { // Enter off a push button: asks as closing does
            m_controller.OnConfirmExit();
            return TRUE;
        }
        // BN_CLICKED is 0. Notices from edit fields and lists, such as EN_CHANGE, carry other
        // codes and stop here.
        if (HIWORD(wParam) == BN_CLICKED)
            return m_controller.OnCommand(id) ? TRUE : FALSE;
        return FALSE;
    }
    case WM_TIMER:
        // wParam is the id that StartTimer was given.
        m_controller.OnTimer(static_cast<int>(wParam));
        return TRUE;
    case WM_DEVICECHANGE: {
        auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        // Some device events come without data, so lParam may be null. The type is checked before
        // the cast because only an interface notice has the longer structure with the name.
        if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            DeviceChangeData data{DEVICE_TYPE_INTERFACE, WideToUtf8(notice->dbcc_name)};
            m_controller.OnDeviceChange(static_cast<uint32_t>(wParam), &data);
        }
        return TRUE;
    }
    case WM_DESTROY:
        // The registration is bound to this window, so it ends with it. The handle is null if
        // registering failed.
        if (m_deviceNotify)
            ::UnregisterDeviceNotification(m_deviceNotify);
        m_deviceNotify = nullptr;
        return FALSE;
    default:
        // These come from Post, and wParam and lParam reach the controller unchanged.
        if (message == WM_LINK_RESPONSE || message == WM_LINK_NO_RESPONSE) {
            m_controller.OnPostedMessage(message, wParam, lParam);
            return TRUE;
        }
        return FALSE;
    }
}

// Prepares the window before the controller uses it: chooser owner, system menu, icons and list
// items come first, then InitControls. Device notices are asked for last.
void CWin32UpdaterWindow::OnInitDialog() {
    m_chooser.SetOwner(m_window);
    // With FALSE, Windows returns this window's own copy of the system menu, which may be changed.
    if (HMENU menu = ::GetSystemMenu(m_window, FALSE)) {
        wchar_t about[128] = L"";
        // Without the string resource the menu stays as it is, with no separator either.
        if (::LoadStringW(m_instance, IDS_ABOUTBOX, about, 128) > 0) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    ::SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    ::SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    // Inserted each at the top, so that the lists read COM1..COM9 and 9600..115200: the sort
    // style does not sort insertions at a position.
    for (int k = 8; k >= 0; --k)
        ::SendDlgItemMessageW(m_window, IDC_COM_PORT, CB_INSERTSTRING, 0,
                              reinterpret_cast<LPARAM>(Utf8ToWide(COM_PORT_ITEMS[k]).c_str()));
    // Counting down makes list positions equal array indexes: item 0 goes in last and ends at
    // position 0.
    for (int k = SERIAL_BAUD_COUNT - 1; k >= 0; --k)
        ::SendDlgItemMessageW(
            m_window, IDC_BAUD_RATE, CB_INSERTSTRING, 0,
            reinterpret_cast<LPARAM>(Utf8ToWide(BAUD_RATE_ITEMS[k].c_str()).c_str()));
    m_controller.InitControls();
    // Arrivals and removals of HID interfaces: removing the connected device disconnects.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    // The class narrows the notices to HID interfaces, and the window-handle flag has them
    // delivered as WM_DEVICECHANGE.
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HID_INTERFACE_CLASS;
    m_deviceNotify = ::RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void CWin32UpdaterWindow::PaintMinimised() {
    PAINTSTRUCT paint;
    // BeginPaint and EndPaint also mark the area as painted; without them Windows would keep
    // sending WM_PAINT.
    HDC dc = ::BeginPaint(m_window, &paint);
    ::SendMessageW(m_window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    ::GetClientRect(m_window, &client);
    // Centres the icon, rounding an odd remainder up: a width of 37 with a 32-pixel icon gives (37
    // - 32 + 1) / 2 = 3.
    int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, m_icon);
    ::EndPaint(m_window, &paint);
}

// ---- the view ----

bool CWin32UpdaterWindow::ReadSettings(UpdaterSettings& settings) {
    // In the exchange's order: a field that fails stops the read-back, the later values stay.
    m_values.logText = ItemText(m_window, IDC_LOG);
    // Yields 0, 1 or 2 for clear, ticked or neither, the same numbers the settings hold.
    m_values.serialEnabled = ::IsDlgButtonChecked(m_window, IDC_SERIAL_ENABLE);
    m_values.usbEnabled = ::IsDlgButtonChecked(m_window, IDC_USB_ENABLE);
    m_values.vidText = ItemText(m_window, IDC_VID);
    m_values.pidText = ItemText(m_window, IDC_PID);
    m_values.ethernetEnabled = ::IsDlgButtonChecked(m_window, IDC_ETHERNET_ENABLE);
    DWORD address = 0;
    ::SendDlgItemMessageW(m_window, IDC_IP_ADDRESS, IPM_GETADDRESS, 0,
                          reinterpret_cast<LPARAM>(&address));
    m_values.ipAddress = address;
    std::string port = ItemText(m_window, IDC_UDP_PORT).substr(0, 63);
    unsigned value = 0;
    bool number = std::sscanf(port.c_str(), "%u", &value) == 1;
    // Both conditions are needed: "abc" is no number and gets the second text below, while a
    // number outside the limits gets TEXT_PORT_RANGE. Either way the old port is kept and still
    // handed back.
    bool ok = number && value >= UDP_PORT_LOWEST && value <= UDP_PORT_HIGHEST;
    if (ok) {
        m_values.udpPort = value;
    } else {
        const char* text = number ? TEXT_PORT_RANGE : "Please enter a positive integer.";
        ::MessageBoxW(m_window, Utf8ToWide(text).c_str(),
                      Utf8ToWide(ApplicationName().c_str()).c_str(), MB_OK | MB_ICONWARNING);
        HWND field = ::GetDlgItem(m_window, IDC_UDP_PORT);
        ::SetFocus(field);
        ::SendMessageW(field, EM_SETSEL, 0, -1);
    }
    settings = m_values;
    return ok;
}

void CWin32UpdaterWindow::WriteSettings(const UpdaterSettings& settings) {
    m_values = settings;
    // Maps a state outside 0 to 2 to clear for display only: 5 shows an empty box, but m_values
    // keeps the 5 until the next read.
    auto check = [](int32_t value) { return value < 0 || value > 2 ? 0u : UINT(value); };
    SetItemText(m_window, IDC_LOG, m_values.logText);
    ::CheckDlgButton(m_window, IDC_SERIAL_ENABLE, check(m_values.serialEnabled));
    ::CheckDlgButton(m_window, IDC_USB_ENABLE, check(m_values.usbEnabled));
    SetItemText(m_window, IDC_VID, m_values.vidText);
    SetItemText(m_window, IDC_PID, m_values.pidText);
    ::CheckDlgButton(m_window, IDC_ETHERNET_ENABLE, check(m_values.ethernetEnabled));
    ::SendDlgItemMessageW(m_window, IDC_IP_ADDRESS, IPM_SETADDRESS, 0, m_values.ipAddress);
    ::SetDlgItemTextW(m_window, IDC_UDP_PORT, std::to_wstring(m_values.udpPort).c_str());
}

void CWin32UpdaterWindow::ScrollLogToEnd() {
    ::SendDlgItemMessageW(m_window, IDC_LOG, EM_SETSEL, 0x7FFF, 0x7FFF);
    ::SendDlgItemMessageW(m_window, IDC_LOG, EM_SCROLLCARET, 0, 0);
}

int32_t CWin32UpdaterWindow::SelectedItem(int id) const {
    // CB_GETCURSEL gives -1 when nothing is selected.
    return static_cast<int32_t>(::SendDlgItemMessageW(m_window, id, CB_GETCURSEL, 0, 0));
}

void CWin32UpdaterWindow::SelectItem(int id, int32_t index) {
    ::SendDlgItemMessageW(m_window, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void CWin32UpdaterWindow::EnableControl(int id, bool enable) {
    ::EnableWindow(::GetDlgItem(m_window, id), enable);
}

bool CWin32UpdaterWindow::IsControlEnabled(int id) const {
    return ::IsWindowEnabled(::GetDlgItem(m_window, id)) != 0;
}

void CWin32UpdaterWindow::SetControlText(int id, const std::string& text) {
    SetItemText(m_window, id, text);
}

// The range goes first, so that the position is judged against the new limits. An upper of 0
// becomes 1, giving a range of 0 to 1.
void CWin32UpdaterWindow::SetProgress(int32_t position, int32_t upper) {
    // The bar's range is 16 bits wide; the controller has scaled a longer file already.
    ::SendDlgItemMessageW(m_window, IDC_PROGRESS, PBM_SETRANGE, 0,
                          MAKELPARAM(0, std::clamp(upper, 1, 0xFFFF)));
    ::SendDlgItemMessageW(m_window, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

// Goes through the installed handler with a window handle as owner, so that handler has to expect
// an HWND.
int CWin32UpdaterWindow::ShowMessage(const char* text, const char* caption, unsigned type) {
    return ShowMessageBox(text, caption, type, m_window);
}

// Starting an id that is already running replaces its timer. With no callback, the ticks arrive as
// WM_TIMER in Handle.
void CWin32UpdaterWindow::StartTimer(int id, int ms) {
    ::SetTimer(m_window, static_cast<UINT_PTR>(id), static_cast<UINT>(ms), nullptr);
}

// Only marks the dialog as finished: it closes after the current message has been handled, and Run
// then returns.
void CWin32UpdaterWindow::CloseWindow() {
    ::EndDialog(m_window, IDCANCEL);
}

// The box has its own message loop, which goes on delivering timer ticks and posted messages to
// this window while it is open.
void CWin32UpdaterWindow::ShowAbout() {
    ::DialogBoxParamW(m_instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), m_window, AboutProc, 0);
}

// Returns at once and may be called from another thread; Handle sees the message later on the
// window's thread. Whatever lParam refers to must stay valid until then.
void CWin32UpdaterWindow::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ::PostMessageW(m_window, message, wParam, lParam);
}

} // namespace tarvel
