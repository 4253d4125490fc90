#pragma once
// The Win32 calls the Windows HID layer makes, as a table: the system's own (hid.dll loaded at
// run time, SetupAPI and kernel32 linked), or a test's fake. Only Windows files include this.

#include "transport/hid_api.h"

#include <windows.h>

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
    // Why hid.dll is not usable, or "" when it is.
    std::string missing;
};

// The system's calls, hid.dll loaded on first use.
const Win32HidCalls& SystemHidCalls();
// The HID layer over calls, which must outlive it.
std::unique_ptr<CHidApi> MakeWin32HidApi(const Win32HidCalls& calls);

// A bounded write: a device that takes no report within this long has a write fail.
constexpr DWORD HID_WRITE_TIMEOUT_MS = 1000;

} // namespace tarvel
