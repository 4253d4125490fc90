#pragma once
// The ids of the updater's window, its controls, the About box, the icon and the string of the
// system menu's item. Plain macros: the Windows resource script includes this file as well as
// the C++ code.

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_UPDATER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_LOAD_HEX 1000
#define IDC_PROGRAM 1001
#define IDC_VERIFY 1002
#define IDC_ERASE 1003
#define IDC_RUN_APP 1004
#define IDC_PROGRESS 1005
#define IDC_LOG 1006
#define IDC_COM_PORT 1007
#define IDC_BAUD_RATE 1008
#define IDC_SETTINGS_GROUP 1009
#define IDC_BAUD_LABEL 1011
#define IDC_CONNECT 1012
#define IDC_COM_LABEL 1015
#define IDC_ERASE_PROGRAM_VERIFY 1016
#define IDC_BOOTLOADER_VERSION 1017
#define IDC_VID 1019
#define IDC_PID 1020
#define IDC_SERIAL_ENABLE 1022
#define IDC_USB_ENABLE 1023
#define IDC_IP_ADDRESS 1025
#define IDC_ETHERNET_ENABLE 1026
#define IDC_UDP_PORT 1027

// The system menu's About item.
#define IDM_ABOUTBOX 0x0010
