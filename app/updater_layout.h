#pragma once
// The updater window's layout, written once and read by both windows: the Qt dialog builds its
// controls from it, and the Windows resource script expands it into the dialog template. Each
// row: X(id, kind, caption, x, y, width, height, shown, styles), the rectangle in dialog units;
// kind is one of PushButton, ProgressBar, LogEdit, ComboBox, GroupBox, Label, Edit, CheckBox,
// IpAddress; shown is SHOWN or HIDDEN; styles are the Windows styles the resource gives the
// control beyond what its kind implies (0 for none; the Qt view never expands them).
//
// Macros, not constants: the resource compiler reads this file too.

#include "app/updater_ids.h"

#define UPDATER_DIALOG_CAPTION_PREFIX "Tarvel FW Update V"
#define UPDATER_DIALOG_WIDTH 210
#define UPDATER_DIALOG_HEIGHT 328

// clang-format off
#define UPDATER_CONTROLS(X) \
    X(IDC_LOAD_HEX, PushButton, "Load Hex File", 9, 106, 60, 14, SHOWN, 0) \
    X(IDC_PROGRAM, PushButton, "Program", 73, 283, 60, 14, HIDDEN, 0) \
    X(IDC_VERIFY, PushButton, "Verify", 12, 283, 60, 14, HIDDEN, 0) \
    X(IDC_ERASE, PushButton, "Erase", 134, 283, 60, 14, HIDDEN, 0) \
    X(IDC_RUN_APP, PushButton, "Run Application", 141, 122, 60, 14, SHOWN, 0) \
    X(IDC_PROGRESS, ProgressBar, "", 9, 140, 192, 8, SHOWN, PBS_SMOOTH) \
    X(IDC_LOG, LogEdit, "", 9, 156, 192, 163, SHOWN, \
      ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_BORDER | WS_TABSTOP) \
    X(IDC_COM_PORT, ComboBox, "", 25, 255, 54, 59, HIDDEN, \
      CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP) \
    X(IDC_BAUD_RATE, ComboBox, "", 88, 255, 54, 59, HIDDEN, \
      CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP) \
    X(IDC_SETTINGS_GROUP, GroupBox, "Communication Settings", 9, 11, 192, 84, SHOWN, 0) \
    X(IDC_BAUD_LABEL, Label, "Baud Rate", 87, 245, 44, 8, HIDDEN, WS_GROUP) \
    X(IDC_CONNECT, PushButton, "Connect", 75, 106, 60, 14, SHOWN, 0) \
    X(IDC_ERASE_PROGRAM_VERIFY, PushButton, "Erase-Program-Verify", 9, 122, 126, 14, SHOWN, 0) \
    X(IDC_BOOTLOADER_VERSION, PushButton, "Bootloader Ver", 141, 105, 60, 14, SHOWN, 0) \
    X(IDC_STATIC, GroupBox, "Serial Port", 17, 236, 175, 38, HIDDEN, 0) \
    X(IDC_COM_LABEL, Label, "Com Port", 25, 246, 40, 8, HIDDEN, WS_GROUP) \
    X(IDC_STATIC, GroupBox, "USB", 18, 194, 175, 40, HIDDEN, 0) \
    X(IDC_VID, Edit, "", 29, 215, 50, 14, HIDDEN, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP) \
    X(IDC_PID, Edit, "", 88, 215, 53, 14, HIDDEN, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP) \
    X(IDC_STATIC, Label, "VID", 28, 204, 18, 8, HIDDEN, WS_GROUP) \
    X(IDC_STATIC, Label, "PID", 88, 204, 18, 8, HIDDEN, WS_GROUP) \
    X(IDC_SERIAL_ENABLE, CheckBox, "Enable", 151, 258, 40, 10, HIDDEN, BS_AUTOCHECKBOX | WS_TABSTOP) \
    X(IDC_USB_ENABLE, CheckBox, "Enable", 152, 220, 40, 10, HIDDEN, BS_AUTOCHECKBOX | WS_TABSTOP) \
    X(IDC_STATIC, GroupBox, "Ethernet", 17, 21, 176, 68, SHOWN, 0) \
    X(IDC_IP_ADDRESS, IpAddress, "", 27, 42, 113, 15, SHOWN, WS_TABSTOP) \
    X(IDC_STATIC, Label, "IP Address", 27, 33, 44, 8, SHOWN, WS_GROUP) \
    X(IDC_ETHERNET_ENABLE, CheckBox, "Enable", 152, 74, 40, 10, SHOWN, BS_AUTOCHECKBOX | WS_TABSTOP) \
    X(IDC_UDP_PORT, Edit, "", 27, 69, 68, 14, SHOWN, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP) \
    X(IDC_STATIC, Label, "UDP Port", 27, 59, 40, 8, SHOWN, WS_GROUP)
// clang-format on
