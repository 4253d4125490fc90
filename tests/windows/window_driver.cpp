// Drives tarvel-update.exe as an operator would, by control ids: checks the window's controls
// against the layout (kind, visibility, place in dialog units, styles, order, first states),
// ticks Ethernet, types the simulator's address and port, connects, loads a file through the
// open-file dialog, runs Erase-Program-Verify, saves a picture of the window, and closes it
// through the exit question.
//   window_driver UPDATE_EXE HEX_FILE PORT [PICTURE.bmp]

#include "app/updater_ids.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
    std::printf("window: %s %s\n", ok ? "ok  " : "FAIL", what);
    std::fflush(stdout);
    g_failures += !ok;
}

template <typename F> bool WaitFor(F done, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        ::Sleep(50);
    }
    return done();
}

// A window's text, asked of its own process (GetWindowText does not ask a control of another).
std::wstring Text(HWND window) {
    auto n = static_cast<size_t>(::SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
    std::wstring text(n + 1, L'\0');
    ::SendMessageW(window, WM_GETTEXT, n + 1, reinterpret_cast<LPARAM>(text.data()));
    text.resize(std::wcslen(text.c_str()));
    return text;
}

// The address an IP address control shows, from its four fields.
std::wstring AddressText(HWND control) {
    std::wstring fields[4];
    int k = 0;
    for (HWND field = ::GetWindow(control, GW_CHILD); field && k < 4;
         field = ::GetWindow(field, GW_HWNDNEXT))
        fields[k++] = Text(field);
    // The fields are children in the order the control made them: check both orders.
    std::wstring forward = fields[0] + L"." + fields[1] + L"." + fields[2] + L"." + fields[3];
    std::wstring backward = fields[3] + L"." + fields[2] + L"." + fields[1] + L"." + fields[0];
    return forward == L"192.168.1.11" || forward == L"127.0.0.1" ? forward : backward;
}

// A dialog box of this process other than the main window, by its title.
HWND FindBox(DWORD process, const wchar_t* title, HWND except) {
    struct Search {
        DWORD process;
        const wchar_t* title;
        HWND except;
        HWND found;
    } search{process, title, except, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t cls[64] = L"";
            ::GetClassNameW(window, cls, 64);
            if (owner == s->process && window != s->except && std::wcscmp(cls, L"#32770") == 0 &&
                ::IsWindowVisible(window) && Text(window) == s->title) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

struct Control {
    int id;
    const wchar_t* cls;
    const wchar_t* caption; // nullptr: not compared
    int x, y, w, h;
    bool shown;
    LONG styles; // style bits that must be set
};

constexpr int STATIC_ID = 0xFFFF; // -1 as the dialog manager stores it

const Control LAYOUT[] = {
    {IDC_LOAD_HEX, L"Button", L"Load Hex File", 9, 106, 60, 14, true, WS_TABSTOP},
    {IDC_PROGRAM, L"Button", L"Program", 73, 283, 60, 14, false, WS_TABSTOP},
    {IDC_VERIFY, L"Button", L"Verify", 12, 283, 60, 14, false, WS_TABSTOP},
    {IDC_ERASE, L"Button", L"Erase", 134, 283, 60, 14, false, WS_TABSTOP},
    {IDC_RUN_APP, L"Button", L"Run Application", 141, 122, 60, 14, true, WS_TABSTOP},
    {IDC_PROGRESS, L"msctls_progress32", nullptr, 9, 140, 192, 8, true, PBS_SMOOTH},
    {IDC_LOG, L"Edit", nullptr, 9, 156, 192, 163, true,
     ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
    // A combo box hands its scroll bar style to its list.
    {IDC_COM_PORT, L"ComboBox", nullptr, 25, 255, 54, 59, false,
     CBS_DROPDOWN | CBS_SORT | WS_TABSTOP},
    {IDC_BAUD_RATE, L"ComboBox", nullptr, 88, 255, 54, 59, false,
     CBS_DROPDOWN | CBS_SORT | WS_TABSTOP},
    {IDC_SETTINGS_GROUP, L"Button", L"Communication Settings", 9, 11, 192, 84, true, BS_GROUPBOX},
    {IDC_BAUD_LABEL, L"Static", L"Baud Rate", 87, 245, 44, 8, false, WS_GROUP},
    {IDC_CONNECT, L"Button", L"Connect", 75, 106, 60, 14, true, WS_TABSTOP},
    {IDC_ERASE_PROGRAM_VERIFY, L"Button", L"Erase-Program-Verify", 9, 122, 126, 14, true,
     WS_TABSTOP},
    {IDC_BOOTLOADER_VERSION, L"Button", L"Bootloader Ver", 141, 105, 60, 14, true, WS_TABSTOP},
    {STATIC_ID, L"Button", L"Serial Port", 17, 236, 175, 38, false, BS_GROUPBOX},
    {IDC_COM_LABEL, L"Static", L"Com Port", 25, 246, 40, 8, false, WS_GROUP},
    {STATIC_ID, L"Button", L"USB", 18, 194, 175, 40, false, BS_GROUPBOX},
    {IDC_VID, L"Edit", nullptr, 29, 215, 50, 14, false, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
    {IDC_PID, L"Edit", nullptr, 88, 215, 53, 14, false, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
    {STATIC_ID, L"Static", L"VID", 28, 204, 18, 8, false, WS_GROUP},
    {STATIC_ID, L"Static", L"PID", 88, 204, 18, 8, false, WS_GROUP},
    {IDC_SERIAL_ENABLE, L"Button", L"Enable", 151, 258, 40, 10, false,
     BS_AUTOCHECKBOX | WS_TABSTOP},
    {IDC_USB_ENABLE, L"Button", L"Enable", 152, 220, 40, 10, false, BS_AUTOCHECKBOX | WS_TABSTOP},
    {STATIC_ID, L"Button", L"Ethernet", 17, 21, 176, 68, true, BS_GROUPBOX},
    {IDC_IP_ADDRESS, L"SysIPAddress32", nullptr, 27, 42, 113, 15, true, WS_TABSTOP},
    {STATIC_ID, L"Static", L"IP Address", 27, 33, 44, 8, true, WS_GROUP},
    {IDC_ETHERNET_ENABLE, L"Button", L"Enable", 152, 74, 40, 10, true,
     BS_AUTOCHECKBOX | WS_TABSTOP},
    {IDC_UDP_PORT, L"Edit", nullptr, 27, 69, 68, 14, true, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
    {STATIC_ID, L"Static", L"UDP Port", 27, 59, 40, 8, true, WS_GROUP},
};

// Dialog units to pixels as the dialog manager maps them (MapDialogRect), for base units of the
// dialog's font. MapDialogRect itself does not work on another process's dialog.
RECT ToPixels(const Control& c, int baseX, int baseY) {
    // The place and the size are mapped each on its own, as the dialog manager creates controls.
    int left = ::MulDiv(c.x, baseX, 4), top = ::MulDiv(c.y, baseY, 8);
    return {left, top, left + ::MulDiv(c.w, baseX, 4), top + ::MulDiv(c.h, baseY, 8)};
}

// Every control in template (z) order: id, class, caption, visibility, styles, and a place that
// one pair of font base units maps all the layout's dialog units to.
void CheckLayout(HWND window) {
    const int count = int(sizeof LAYOUT / sizeof LAYOUT[0]);
    std::vector<HWND> children;
    for (HWND child = ::GetWindow(window, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    std::string bad;
    for (int k = 0; k < count && k < int(children.size()); ++k) {
        const Control& c = LAYOUT[k];
        HWND child = children[static_cast<size_t>(k)];
        wchar_t cls[64] = L"";
        ::GetClassNameW(child, cls, 64);
        LONG style = ::GetWindowLongW(child, GWL_STYLE);
        LONG ex = ::GetWindowLongW(child, GWL_EXSTYLE);
        LONG wanted = c.styles;
        // The dialog manager turns an edit's border into a sunken edge.
        if ((wanted & WS_BORDER) && (ex & WS_EX_CLIENTEDGE))
            wanted &= ~WS_BORDER;
        bool ok = (::GetDlgCtrlID(child) & 0xFFFF) == c.id && _wcsicmp(cls, c.cls) == 0 &&
                  (!c.caption || Text(child) == c.caption) &&
                  ((style & WS_VISIBLE) != 0) == c.shown && (style & wanted) == wanted;
        if (!ok) {
            bad += " #" + std::to_string(k) + "(id " + std::to_string(c.id) + ")";
            std::fprintf(stderr, "control %d: id %d class %ls text '%ls' style %08lx ex %08lx\n", k,
                         ::GetDlgCtrlID(child) & 0xFFFF, cls, Text(child).c_str(),
                         (unsigned long)style, (unsigned long)ex);
        }
    }
    int fitX = 0, fitY = 0;
    for (int baseX = 4; baseX <= 40 && !fitX; ++baseX)
        for (int baseY = 8; baseY <= 80 && !fitX; ++baseY) {
            bool all = int(children.size()) == count;
            for (int k = 0; all && k < count; ++k) {
                RECT expected = ToPixels(LAYOUT[k], baseX, baseY);
                RECT actual;
                ::GetWindowRect(children[static_cast<size_t>(k)], &actual);
                ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&actual), 2);
                bool combo = std::wstring(LAYOUT[k].cls) == L"ComboBox"; // its height is its list
                all = actual.left == expected.left && actual.top == expected.top &&
                      actual.right == expected.right && (combo || actual.bottom == expected.bottom);
            }
            if (all) {
                fitX = baseX;
                fitY = baseY;
            }
        }
    std::string what = std::to_string(children.size()) +
                       " controls in template order with their ids, classes, captions, visibility "
                       "and styles" +
                       (bad.empty() ? std::string() : ":" + bad);
    Check(int(children.size()) == count && bad.empty(), what.c_str());
    std::string placed = "every control where its dialog units put it (font base units " +
                         std::to_string(fitX) + " x " + std::to_string(fitY) + ")";
    Check(fitX != 0, placed.c_str());
}

bool Enabled(HWND window, int id) {
    return ::IsWindowEnabled(::GetDlgItem(window, id)) != 0;
}

bool LogHas(HWND window, const wchar_t* text) {
    return Text(::GetDlgItem(window, IDC_LOG)).find(text) != std::wstring::npos;
}

// How often text stands in the log.
int LogCount(HWND window, const wchar_t* text) {
    std::wstring log = Text(::GetDlgItem(window, IDC_LOG));
    int n = 0;
    for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// Clicks Load Hex File and chooses path in the open-file dialog; true when the dialog came with
// its filter "Hex File (*.hex)".
bool ChooseFile(DWORD process, HWND window, const wchar_t* path) {
    ::PostMessageW(::GetDlgItem(window, IDC_LOAD_HEX), BM_CLICK, 0, 0);
    HWND open = nullptr;
    WaitFor([&] { return (open = FindBox(process, L"Open", window)) != nullptr; }, 15000);
    if (!open)
        return false;
    wchar_t filter[64] = L"";
    ::SendMessageW(::GetDlgItem(open, cmb1), CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(filter));
    for (int field : {cmb13, edt1})
        if (HWND edit = ::GetDlgItem(open, field))
            ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path));
    ::PostMessageW(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return std::wcscmp(filter, L"Hex File (*.hex)") == 0;
}

// A picture of the window as a 24-bit bitmap file.
bool SavePicture(HWND window, const wchar_t* path) {
    RECT r;
    ::GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    // From the screen: the window is on top of an otherwise empty display.
    bool drawn = ::BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    int stride = (w * 3 + 3) & ~3;
    std::string pixels(static_cast<size_t>(stride) * h, '\0');
    ::GetDIBits(memory, bitmap, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
                DIB_RGB_COLORS);
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    FILE* out = ::_wfopen(path, L"wb");
    if (!drawn || !out)
        return false;
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfSize = DWORD(sizeof(BITMAPFILEHEADER) + sizeof info + pixels.size());
    file.bfOffBits = DWORD(sizeof(BITMAPFILEHEADER) + sizeof info);
    std::fwrite(&file, sizeof file, 1, out);
    std::fwrite(&info, sizeof info, 1, out);
    std::fwrite(pixels.data(), 1, pixels.size(), out);
    return std::fclose(out) == 0;
}

} // namespace

// Every caption in the font the dialog manager gives the window's own template (loaded from
// the program's resources into a dialog of this process, where its fonts can be measured),
// with an average character to spare: a static text fits on one line (a wider one wraps its
// last word out of sight), a check box's text beside its box, a button's within its edges, a
// group box's title within its frame.
void CheckCaptionsFit(const wchar_t* exe) {
    HMODULE module = ::LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    INITCOMMONCONTROLSEX common{sizeof common, ICC_PROGRESS_CLASS | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&common);
    HWND dialog = module ? ::CreateDialogParamW(
                               module, MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), nullptr,
                               [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0)
                         : nullptr;
    int measured = 0;
    std::string cut;
    for (HWND child = dialog ? ::GetWindow(dialog, GW_CHILD) : nullptr; child;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        std::wstring text = Text(child);
        wchar_t cls[32] = L"";
        ::GetClassNameW(child, cls, 32);
        bool isStatic = _wcsicmp(cls, L"Static") == 0, isButton = _wcsicmp(cls, L"Button") == 0;
        if (text.empty() || (!isStatic && !isButton))
            continue;
        HDC dc = ::GetDC(child);
        HGDIOBJ old =
            ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(child, WM_GETFONT, 0, 0)));
        SIZE size{};
        ::GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
        TEXTMETRICW metrics{};
        ::GetTextMetricsW(dc, &metrics);
        ::SelectObject(dc, old);
        ::ReleaseDC(child, dc);
        RECT client{};
        ::GetClientRect(child, &client);
        LONG type = ::GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
        // A character's room to spare, so that a font a little wider still fits.
        int needed = size.cx + metrics.tmAveCharWidth;
        if (isButton && type == BS_GROUPBOX)
            needed += 2 * size.cy; // the frame's corner and the gaps either side of the title
        else if (isButton && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX))
            needed += ::GetSystemMetrics(SM_CXMENUCHECK) + 4;
        else if (isButton)
            needed += 4 * ::GetSystemMetrics(SM_CXEDGE);
        ++measured;
        if (needed > client.right) {
            char what[160];
            std::snprintf(what, sizeof what, " '%ls' (%d > %ld px)", text.c_str(), needed,
                          client.right);
            cut += what;
        }
    }
    if (dialog)
        ::DestroyWindow(dialog);
    if (module)
        ::FreeLibrary(module);
    std::string what = "every caption fits its control in the dialog's font (" +
                       std::to_string(measured) + " measured)" + (cut.empty() ? "" : ":" + cut);
    Check(measured >= 20 && cut.empty(), what.c_str());
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: window_driver UPDATE_EXE HEX_FILE PORT [PICTURE.bmp NO_DATA "
                             "SREC ELF HELD_PORT]\n");
        return 2;
    }
    std::wstring line = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(argv[1], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        std::fprintf(stderr, "window_driver: cannot start the window\n");
        return 1;
    }
    HWND window = nullptr;
    WaitFor(
        [&] {
            return (window = FindBox(process.dwProcessId, L"Tarvel FW Update V1.1", nullptr)) !=
                   nullptr;
        },
        30000);
    if (!window) {
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        std::fprintf(stderr, "window_driver: the window's process %s (code %lu); top window %p\n",
                     code == STILL_ACTIVE ? "runs" : "ended", code,
                     (void*)::FindWindowW(nullptr, L"Tarvel FW Update V1.1"));
    }
    Check(window != nullptr, "the window opens titled \"Tarvel FW Update V1.1\"");
    if (!window) {
        ::TerminateProcess(process.hProcess, 1);
        return 1;
    }
    CheckLayout(window);
    CheckCaptionsFit(argv[1]);
    LONG ex = ::GetWindowLongW(window, GWL_EXSTYLE);
    LONG style = ::GetWindowLongW(window, GWL_STYLE);
    Check((ex & WS_EX_APPWINDOW) && (style & WS_SYSMENU) &&
              !(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)),
          "its own taskbar button, a system menu, no minimise, maximise or sizing");
    // The system menu's About command (menus cannot be read from another process here).
    ::PostMessageW(window, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    HWND about = nullptr;
    WaitFor(
        [&] {
            return (about = FindBox(process.dwProcessId, L"About Tarvel FW Update", window)) !=
                   nullptr;
        },
        10000);
    bool aboutTexts = false;
    if (about) {
        std::wstring texts;
        for (HWND c = ::GetWindow(about, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT))
            texts += Text(c) + L"|";
        aboutTexts = texts.find(L"Tarvel FW Update Version 1.1|") != std::wstring::npos &&
                     texts.find(L"OK|") != std::wstring::npos;
        ::PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        WaitFor([&] { return !::IsWindow(about); }, 10000);
    }
    Check(aboutTexts && !::IsWindow(about),
          "the system menu's About command shows the About box; OK closes it");
    // Icon 128 of the program's resources: one 64 x 64 image at 32 bits per pixel.
    bool icon = false;
    if (HMODULE resources = ::LoadLibraryExW(
            argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
        HRSRC group = ::FindResourceW(resources, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                      MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
        if (group) {
            auto* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(resources, group)));
            // GRPICONDIR: reserved, type, count; then entries of 14 bytes: width, height, ...,
            // bit count at offset 6.
            WORD count = *reinterpret_cast<const WORD*>(dir + 4);
            const BYTE* entry = dir + 6;
            icon = count == 1 && entry[0] == 64 && entry[1] == 64 &&
                   *reinterpret_cast<const WORD*>(entry + 6) == 32;
        }
        ::FreeLibrary(resources);
    }
    Check(icon, "icon 128: one 64 x 64 image at 32 bits per pixel");
    bool firstStates = Enabled(window, IDC_CONNECT) && !Enabled(window, IDC_LOAD_HEX) &&
                       !Enabled(window, IDC_ERASE_PROGRAM_VERIFY) &&
                       !Enabled(window, IDC_RUN_APP) && !Enabled(window, IDC_BOOTLOADER_VERSION) &&
                       !Enabled(window, IDC_IP_ADDRESS) && !Enabled(window, IDC_UDP_PORT) &&
                       Text(::GetDlgItem(window, IDC_UDP_PORT)) == L"6234";
    std::wstring address = AddressText(::GetDlgItem(window, IDC_IP_ADDRESS));
    HWND ports = ::GetDlgItem(window, IDC_COM_PORT);
    wchar_t first[16] = L"", last[16] = L"";
    ::SendMessageW(ports, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(first));
    ::SendMessageW(ports, CB_GETLBTEXT, 8, reinterpret_cast<LPARAM>(last));
    Check(firstStates && address == L"192.168.1.11" &&
              ::SendMessageW(ports, CB_GETCOUNT, 0, 0) == 9 && std::wcscmp(first, L"COM1") == 0 &&
              std::wcscmp(last, L"COM9") == 0 &&
              ::SendDlgItemMessageW(window, IDC_BAUD_RATE, CB_GETCURSEL, 0, 0) == 4,
          "opens with Connect alone enabled, 192.168.1.11 and 6234 greyed, COM1..COM9, 115200");

    // Ethernet, the simulator's address and port.
    ::SendDlgItemMessageW(window, IDC_ETHERNET_ENABLE, BM_CLICK, 0, 0);
    Check(::IsDlgButtonChecked(window, IDC_ETHERNET_ENABLE) == BST_CHECKED &&
              Enabled(window, IDC_IP_ADDRESS) && Enabled(window, IDC_UDP_PORT),
          "Enable ticks Ethernet and enables its fields");
    ::SendDlgItemMessageW(window, IDC_IP_ADDRESS, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
    // Never a connect anywhere but loopback.
    std::wstring typed = AddressText(::GetDlgItem(window, IDC_IP_ADDRESS));
    if (typed != L"127.0.0.1") {
        Check(false, "the address field took 127.0.0.1");
        ::TerminateProcess(process.hProcess, 1);
        return 1;
    }
    // A board a tarvel-flash station holds (its port, when given): refused at Connect in a box
    // naming the holder; the window stays as it was.
    if (argc > 8) {
        ::SendDlgItemMessageW(window, IDC_UDP_PORT, WM_SETTEXT, 0,
                              reinterpret_cast<LPARAM>(argv[8]));
        ::PostMessageW(::GetDlgItem(window, IDC_CONNECT), BM_CLICK, 0, 0);
        HWND refused = nullptr;
        WaitFor(
            [&] { return (refused = FindBox(process.dwProcessId, L"Error", window)) != nullptr; },
            15000);
        std::wstring said;
        if (refused) {
            for (HWND c = ::GetWindow(refused, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT))
                said += Text(c) + L"|";
            ::PostMessageW(refused, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            WaitFor([&] { return !::IsWindow(refused); }, 10000);
        }
        Check(said.find(L"is using this device") != std::wstring::npos &&
                  Text(::GetDlgItem(window, IDC_CONNECT)) == L"Connect" &&
                  !Enabled(window, IDC_LOAD_HEX),
              "Connect to a board a station holds: refused in a box naming the holder");
    }
    ::SendDlgItemMessageW(window, IDC_UDP_PORT, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]));
    ::SendDlgItemMessageW(window, IDC_CONNECT, BM_CLICK, 0, 0);
    Check(WaitFor([&] { return LogHas(window, L"Tarvel connected"); }, 15000) &&
              Text(::GetDlgItem(window, IDC_CONNECT)) == L"Disconnect" &&
              Enabled(window, IDC_LOAD_HEX),
          "Connect: \"Tarvel connected\", the button reads Disconnect");

    // Load Hex File through the open-file dialog.
    Check(ChooseFile(process.dwProcessId, window, argv[2]),
          "Load Hex File opens the open-file dialog, its filter \"Hex File (*.hex)\"");
    Check(WaitFor([&] { return LogHas(window, L"Hex file loaded successfully"); }, 15000),
          "the file loads: \"Hex file loaded successfully\"");

    // Erase-Program-Verify.
    ::PostMessageW(::GetDlgItem(window, IDC_ERASE_PROGRAM_VERIFY), BM_CLICK, 0, 0);
    bool verified =
        WaitFor([&] { return LogCount(window, L"Verification successfull") == 1; }, 60000);
    Check(verified, "Erase-Program-Verify ends \"Verification successfull\"");
    WaitFor(
        [&] {
            return ::SendDlgItemMessageW(window, IDC_PROGRESS, PBM_GETPOS, 0, 0) ==
                   ::SendDlgItemMessageW(window, IDC_PROGRESS, PBM_GETRANGE, FALSE, 0);
        },
        3000); // the bar follows on the next tick of the 300 ms timer
    int upper =
        static_cast<int>(::SendDlgItemMessageW(window, IDC_PROGRESS, PBM_GETRANGE, FALSE, 0));
    int position = static_cast<int>(::SendDlgItemMessageW(window, IDC_PROGRESS, PBM_GETPOS, 0, 0));
    std::string full = "the progress bar is full (" + std::to_string(position) + " of " +
                       std::to_string(upper) + ")";
    Check(upper > 0 && upper <= 0xFFFF && position == upper, full.c_str());
    if (argc > 4)
        Check(SavePicture(window, argv[4]), "a picture of the window");

    // A file with no data for the flash window is refused in a box and leaves nothing to
    // program; an S-record file and an ELF file then flash as the hex file did.
    if (argc > 7) {
        Check(ChooseFile(process.dwProcessId, window, argv[5]), "a file with no data chosen");
        HWND refused = nullptr;
        WaitFor(
            [&] {
                return (refused = FindBox(process.dwProcessId, L"Firmware file not loaded",
                                          window)) != nullptr;
            },
            15000);
        Check(refused != nullptr, "a file with no data: \"Firmware file not loaded\" in a box");
        if (refused)
            ::PostMessageW(refused, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        Check(WaitFor([&] { return LogHas(window, L"Hex file loading failed"); }, 15000) &&
                  !Enabled(window, IDC_ERASE_PROGRAM_VERIFY) && !Enabled(window, IDC_PROGRAM),
              "\"Hex file loading failed\", Erase-Program-Verify and Program disabled");
        int flashed = 1;
        for (int file : {6, 7}) {
            Check(ChooseFile(process.dwProcessId, window, argv[file]), "the next file chosen");
            Check(WaitFor(
                      [&] {
                          return LogCount(window, L"Hex file loaded successfully") == flashed + 1;
                      },
                      15000),
                  "an S-record or ELF file loads: \"Hex file loaded successfully\"");
            ::PostMessageW(::GetDlgItem(window, IDC_ERASE_PROGRAM_VERIFY), BM_CLICK, 0, 0);
            ++flashed;
            Check(WaitFor([&] { return LogCount(window, L"Verification successfull") == flashed; },
                          60000),
                  "it flashes: \"Verification successfull\"");
        }
    }

    // Enter off a push button (IDOK) asks as closing does; No keeps the window.
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    HWND asked = nullptr;
    WaitFor([&] { return (asked = FindBox(process.dwProcessId, L"Exit", window)) != nullptr; },
            10000);
    if (asked)
        ::PostMessageW(asked, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    Check(asked != nullptr &&
              WaitFor([&] { return FindBox(process.dwProcessId, L"Exit", window) == nullptr; },
                      5000) &&
              ::WaitForSingleObject(process.hProcess, 500) == WAIT_TIMEOUT,
          "Enter in a field asks \"Confirm Exit?\"; No keeps the window");

    // Closing asks first.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    HWND question = nullptr;
    WaitFor([&] { return (question = FindBox(process.dwProcessId, L"Exit", window)) != nullptr; },
            10000);
    Check(question != nullptr, "closing asks \"Confirm Exit?\" titled \"Exit\"");
    if (question)
        ::PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    bool ended = ::WaitForSingleObject(process.hProcess, 15000) == WAIT_OBJECT_0;
    Check(ended, "Yes ends the program");
    if (!ended)
        ::TerminateProcess(process.hProcess, 1);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return g_failures == 0 ? 0 : 1;
}
