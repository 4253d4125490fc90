#pragma once
// The Win32 calls the Windows HID layer makes, as a table: the system's own (hid.dll loaded at
// run time, SetupAPI and kernel32 linked), or a test's fake. Only Windows files include this.

#include "core/transport/hid_api.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <hidsdi.h>
#include <setupapi.h>

#include <memory>

namespace tarvel {

struct Win32HidCalls {
    // hid.dll; nullptr where the library or the entry point is missing.
    void(WINAPI* getHidGuid)(LPGUID) = nullptr;
    BOOLEAN(WINAPI* getAttributes)(HANDLE, PHIDD_ATTRIBUTES) = nullptr;
    BOOLEAN(WINAPI* getSerialNumberString)(HANDLE, PVOID, ULONG) = nullptr;
    BOOLEAN(WINAPI* getManufacturerString)(HANDLE, PVOID, ULONG) = nullptr;
    BOOLEAN(WINAPI* getProductString)(HANDLE, PVOID, ULONG) = nullptr;
    // SetupAPI: the present HID interfaces.
    HDEVINFO(WINAPI* getClassDevs)(const GUID*, PCWSTR, HWND, DWORD) = nullptr;
    BOOL(WINAPI* enumDeviceInterfaces)
    (HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA) = nullptr;
    BOOL(WINAPI* getDeviceInterfaceDetail)
    (HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
     PSP_DEVINFO_DATA) = nullptr;
    BOOL(WINAPI* destroyDeviceInfoList)(HDEVINFO) = nullptr;
    // The device as a file.
    HANDLE(WINAPI* createFile)
    (LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) = nullptr;
    BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) = nullptr;
    BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) = nullptr;
    BOOL(WINAPI* getOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL) = nullptr;
    DWORD(WINAPI* waitForSingleObject)(HANDLE, DWORD) = nullptr;
    BOOL(WINAPI* cancelIo)(HANDLE) = nullptr;
    BOOL(WINAPI* closeHandle)(HANDLE) = nullptr;
    DWORD(WINAPI* getLastError)() = nullptr;
    // Where a device is plugged in: its interface's device node, the nodes above it, their ids
    // and the USB device's location paths.
    BOOL(WINAPI* openDeviceInterface)(HDEVINFO, PCWSTR, DWORD, PSP_DEVICE_INTERFACE_DATA) = nullptr;
    CONFIGRET(WINAPI* getParent)(PDEVINST, DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* getDeviceId)(DEVINST, PWCHAR, ULONG, ULONG) = nullptr;
    CONFIGRET(WINAPI* getDevNodeProperty)
    (DEVINST, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, PULONG, ULONG) = nullptr;
    // Why hid.dll is not usable, or "" when it is.
    std::string missing;
};

// The system's calls, hid.dll loaded on first use.
const Win32HidCalls& SystemHidCalls();
// The USB port a HID interface (its device path) is plugged into, as Device Manager's location
// paths write it: PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4), the first location path of
// the USB device above the interface (above its composite function, if any). "" when it is
// not on USB or cannot be told.
std::string UsbLocationOf(const Win32HidCalls& calls, const std::string& path);
// The HID layer over calls, which must outlive it.
std::unique_ptr<CHidApi> MakeWin32HidApi(const Win32HidCalls& calls);

// A bounded write: a device that takes no report within this long has a write fail.
constexpr DWORD HID_WRITE_TIMEOUT_MS = 1000;

} // namespace tarvel
