// The HID layer on Windows. HID devices need no driver: the system's
// own HID class driver serves them, found through SetupAPI's HID interface class and used as
// files. Reads are overlapped and bounded by the caller's time-out; writes are overlapped too,
// so that a device that stops taking reports cannot hold the link for ever.

#include "core/transport/hid_win32.h"

#include "core/system/win32_text.h"
#include "core/transport/hid_link.h"

#include <dbt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarvel {

namespace {

// The reports of the bootloader: the report ID, then 64 bytes.
constexpr DWORD REPORT_BYTES = 65;

struct OpenDevice {
    HANDLE write = INVALID_HANDLE_VALUE; // output reports
    HANDLE read = INVALID_HANDLE_VALUE;  // input reports
    HANDLE readDone = nullptr;           // manual-reset events of the overlapped requests
    HANDLE writeDone = nullptr;
    OVERLAPPED readRequest{};
    OVERLAPPED writeRequest{};
    uint8_t report[REPORT_BYTES] = {};
};

OpenFailure KindOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_INVALID_NAME:
        return OpenFailure::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return OpenFailure::InUse;
    default:
        return OpenFailure::Other;
    }
}

class CWin32HidApi final : public CHidApi {
public:
    explicit CWin32HidApi(const Win32HidCalls& calls) : m_calls(calls) {}

    const char* Unavailable() override {
        return m_calls.missing.empty() ? nullptr : m_calls.missing.c_str();
    }

    void Enumerate(std::vector<HidDeviceEntry>& devices) override {
        devices.clear();
        if (Unavailable())
            return;
        GUID hid{};
        m_calls.getHidGuid(&hid);
        HDEVINFO set =
            m_calls.getClassDevs(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return;
        std::vector<DWORD> space; // the detail record, DWORD-aligned
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA item{};
            item.cbSize = sizeof item;
            if (!m_calls.enumDeviceInterfaces(set, nullptr, &hid, index, &item))
                break;
            DWORD size = 0;
            m_calls.getDeviceInterfaceDetail(set, &item, nullptr, 0, &size, nullptr);
            if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
                continue;
            space.assign(size / sizeof(DWORD) + 2, 0); // room for a terminating NUL too
            auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(space.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!m_calls.getDeviceInterfaceDetail(set, &item, detail, size, nullptr, nullptr))
                continue;
            // No access asked for: the attributes and strings can be read even of devices the
            // system holds for itself (keyboards, mice).
            HANDLE query =
                m_calls.createFile(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (query == INVALID_HANDLE_VALUE)
                continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            if (m_calls.getAttributes(query, &attributes)) {
                HidDeviceEntry entry;
                entry.path = WideToUtf8(detail->DevicePath);
                entry.vendorId = attributes.VendorID;
                entry.productId = attributes.ProductID;
                entry.serialNumber = Text(m_calls.getSerialNumberString, query);
                entry.manufacturer = Text(m_calls.getManufacturerString, query);
                entry.product = Text(m_calls.getProductString, query);
                devices.push_back(std::move(entry));
            }
            m_calls.closeHandle(query);
        }
        m_calls.destroyDeviceInfoList(set);
    }

    void* Open(const char* path) override {
        if (Unavailable())
            return nullptr;
        std::wstring wide = Utf8ToWide(path);
        auto device = std::make_unique<OpenDevice>();
        device->write = OpenHandle(wide);
        device->read =
            device->write == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE : OpenHandle(wide);
        device->readDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        device->writeDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (device->read == INVALID_HANDLE_VALUE || !device->readDone || !device->writeDone) {
            Release(*device);
            return nullptr;
        }
        return device.release();
    }

    LinkOpenError WhyNotOpened(const char* path) override {
        DWORD error = m_lastOpenError;
        return {KindOf(error), path, SystemErrorText(error), ""};
    }

    int Write(void* handle, const uint8_t* report, size_t length) override {
        auto& d = *static_cast<OpenDevice*>(handle);
        d.writeRequest = {};
        d.writeRequest.hEvent = d.writeDone;
        DWORD written = 0;
        if (!m_calls.writeFile(d.write, report, static_cast<DWORD>(length), &written,
                               &d.writeRequest)) {
            if (m_calls.getLastError() != ERROR_IO_PENDING)
                return -1;
            if (m_calls.waitForSingleObject(d.writeDone, HID_WRITE_TIMEOUT_MS) != WAIT_OBJECT_0)
                m_calls.cancelIo(d.write);
            // Waits for the request to be over (done or cancelled) before the report it
            // points at may be reused.
            if (!m_calls.getOverlappedResult(d.write, &d.writeRequest, &written, TRUE))
                return -1;
        }
        return static_cast<int>(written);
    }

    int Read(void* handle, uint8_t* payload, size_t length, int timeoutMs) override {
        auto& d = *static_cast<OpenDevice*>(handle);
        d.readRequest = {};
        d.readRequest.hEvent = d.readDone;
        d.report[0] = 0x00;
        DWORD got = 0;
        if (!m_calls.readFile(d.read, d.report, REPORT_BYTES, &got, &d.readRequest)) {
            if (m_calls.getLastError() != ERROR_IO_PENDING)
                return -1;
            DWORD waited = m_calls.waitForSingleObject(d.readDone, static_cast<DWORD>(timeoutMs));
            if (waited != WAIT_OBJECT_0) {
                m_calls.cancelIo(d.read);
                // The cancelled request owns the report buffer until it is over. A report that
                // arrived just before the cancel is kept, not lost.
                if (!m_calls.getOverlappedResult(d.read, &d.readRequest, &got, TRUE))
                    return waited == WAIT_TIMEOUT &&
                                   m_calls.getLastError() == ERROR_OPERATION_ABORTED
                               ? 0
                               : -1;
            } else if (!m_calls.getOverlappedResult(d.read, &d.readRequest, &got, FALSE)) {
                return -1;
            }
        }
        if (got <= 1)
            return 0;
        size_t n = std::min<size_t>(got - 1, length); // the report ID is not passed on
        std::memcpy(payload, d.report + 1, n);
        return static_cast<int>(n);
    }

    void Close(void* handle) override {
        auto* d = static_cast<OpenDevice*>(handle);
        Release(*d);
        delete d;
    }

private:
    using StringCall = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);

    static std::string Text(StringCall call, HANDLE device) {
        wchar_t text[256] = L""; // USB string descriptors hold at most 126 characters
        if (!call || !call(device, text, sizeof text - sizeof text[0]))
            return {};
        text[255] = L'\0';
        return WideToUtf8(text);
    }

    HANDLE OpenHandle(const std::wstring& path) {
        HANDLE h = m_calls.createFile(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            m_lastOpenError = m_calls.getLastError();
        return h;
    }

    void Release(OpenDevice& d) {
        for (HANDLE h : {d.write, d.read})
            if (h != INVALID_HANDLE_VALUE)
                m_calls.closeHandle(h);
        for (HANDLE h : {d.readDone, d.writeDone})
            if (h)
                ::CloseHandle(h);
        d.write = d.read = INVALID_HANDLE_VALUE;
        d.readDone = d.writeDone = nullptr;
    }

    const Win32HidCalls& m_calls;
    DWORD m_lastOpenError = ERROR_FILE_NOT_FOUND;
};

template <typename F>
void Find(HMODULE library, F& function, const char* name, std::string& missing) {
    function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
    if (!function && missing.empty())
        missing = std::string("HID.DLL has no ") + name;
}

} // namespace

std::string UsbLocationOf(const Win32HidCalls& calls, const std::string& path) {
    if (!calls.getHidGuid || !calls.getClassDevs || !calls.openDeviceInterface ||
        !calls.getDeviceInterfaceDetail || !calls.getParent || !calls.getDeviceId ||
        !calls.getDevNodeProperty)
        return {};
    GUID hid{};
    calls.getHidGuid(&hid);
    HDEVINFO set =
        calls.getClassDevs(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    // The interface's own device node.
    DEVINST node = 0;
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    std::wstring wide = Utf8ToWide(path.c_str());
    if (calls.openDeviceInterface(set, wide.c_str(), 0, &item)) {
        DWORD size = 0;
        calls.getDeviceInterfaceDetail(set, &item, nullptr, 0, &size, nullptr);
        std::vector<DWORD> space(size / sizeof(DWORD) + 2, 0);
        auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(space.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (size >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) &&
            calls.getDeviceInterfaceDetail(set, &item, detail, size, nullptr, &device))
            node = device.DevInst;
    }
    calls.destroyDeviceInfoList(set);
    if (node == 0)
        return {};
    // Up to the USB device: an id that begins USB\ and names no interface of a composite
    // device (&MI_nn). A hub's depth bounds the climb.
    for (int depth = 0; depth < 16; ++depth) {
        DEVINST parent = 0;
        if (calls.getParent(&parent, node, 0) != CR_SUCCESS)
            return {};
        node = parent;
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = L"";
        if (calls.getDeviceId(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            return {};
        std::string text = WideToUtf8(id);
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (text.rfind("USB\\", 0) != 0)
            continue; // the HID class's node, or a function of another bus
        if (text.find("&MI_") != std::string::npos)
            continue; // one interface of a composite device
        // DEVPKEY_Device_LocationPaths: a list of strings, the first the USB path.
        static const DEVPROPKEY LOCATION_PATHS = {
            {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};
        wchar_t paths[1024] = L"";
        ULONG bytes = sizeof paths - 2 * sizeof paths[0];
        DEVPROPTYPE type = 0;
        if (calls.getDevNodeProperty(node, &LOCATION_PATHS, &type, reinterpret_cast<PBYTE>(paths),
                                     &bytes, 0) != CR_SUCCESS ||
            type != DEVPROP_TYPE_STRING_LIST)
            return {};
        paths[1023] = L'\0';
        return WideToUtf8(paths);
    }
    return {};
}

const Win32HidCalls& SystemHidCalls() {
    static Win32HidCalls calls = [] {
        Win32HidCalls c;
        c.getClassDevs = ::SetupDiGetClassDevsW;
        c.enumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces;
        c.getDeviceInterfaceDetail = ::SetupDiGetDeviceInterfaceDetailW;
        c.destroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;
        c.createFile = ::CreateFileW;
        c.writeFile = ::WriteFile;
        c.readFile = ::ReadFile;
        c.getOverlappedResult = ::GetOverlappedResult;
        c.waitForSingleObject = ::WaitForSingleObject;
        c.cancelIo = ::CancelIo;
        c.closeHandle = ::CloseHandle;
        c.getLastError = ::GetLastError;
        c.openDeviceInterface = ::SetupDiOpenDeviceInterfaceW;
        c.getParent = ::CM_Get_Parent;
        c.getDeviceId = ::CM_Get_Device_IDW;
        c.getDevNodeProperty = ::CM_Get_DevNode_PropertyW;
        // Loaded from the system folder only, never from the working folder.
        HMODULE hid = ::LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!hid) {
            c.missing = "HID.DLL cannot be loaded: " + SystemErrorText(::GetLastError());
            return c;
        }
        Find(hid, c.getHidGuid, "HidD_GetHidGuid", c.missing);
        Find(hid, c.getAttributes, "HidD_GetAttributes", c.missing);
        Find(hid, c.getSerialNumberString, "HidD_GetSerialNumberString", c.missing);
        Find(hid, c.getManufacturerString, "HidD_GetManufacturerString", c.missing);
        Find(hid, c.getProductString, "HidD_GetProductString", c.missing);
        return c;
    }();
    return calls;
}

std::unique_ptr<CHidApi> MakeWin32HidApi(const Win32HidCalls& calls) {
    return std::make_unique<CWin32HidApi>(calls);
}

CHidApi& SystemHidApi() {
    static std::unique_ptr<CHidApi> api = MakeWin32HidApi(SystemHidCalls());
    return *api;
}

std::unique_ptr<CDeviceMonitor> NewDeviceMonitor() {
    return nullptr; // the window has its own notices; the command line polls
}

// The command line needs no notices; the window gets them from its own message loop.
CDeviceMonitor& SystemDeviceMonitor() {
    return NoDeviceMonitor();
}

} // namespace tarvel
