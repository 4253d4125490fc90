// The device catalog on Windows: the serial ports SetupAPI lists in the ports class, and where
// a HID interface is plugged in (its USB location path, through the HID layer's calls).

#include "core/transport/device_catalog.h"

#include "core/system/win32_text.h"
#include "core/transport/hid_win32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarvel {

namespace {

// The ports class of the device manager ("Ports (COM & LPT)").
constexpr GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Reads one text property of a device as UTF-8; a property that is missing or does not fit gives
// an empty string.
std::string RegistryText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    // The size passed below is one character short of this zeroed array, so the text stays
    // terminated even if the stored value is not.
    wchar_t text[512] = L"";
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                             reinterpret_cast<PBYTE>(text),
                                             sizeof text - sizeof text[0], nullptr))
        return {};
    text[511] = L'\0';
    return WideToUtf8(text); // a list (hardware ids) gives its first entry
}

// strtoul stops at the first character that is not a hex digit: "VID_04D8&PID_003C" with the key
// "VID_" gives 0x04D8. A missing key gives 0.
uint16_t HexAfter(const std::string& text, const char* key) {
    size_t at = text.find(key);
    if (at == std::string::npos)
        return 0;
    return static_cast<uint16_t>(std::strtoul(text.c_str() + at + std::strlen(key), nullptr, 16));
}

class CSetupApiCatalog final : public CDeviceCatalog {
public:
    const char* Unavailable() override { return nullptr; }

    void SerialPorts(std::vector<SerialPortEntry>& ports) override {
        ports.clear();
        HDEVINFO set = ::SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE)
            return;
        // The enumeration fails once index passes the last device, which ends the loop. A device
        // whose key or port name cannot be read is skipped.
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA device{};
            // SetupAPI refuses the structure unless cbSize is set first.
            device.cbSize = sizeof device;
            if (!::SetupDiEnumDeviceInfo(set, index, &device))
                break;
            HKEY key =
                ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            // SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, not as a null key.
            if (key == INVALID_HANDLE_VALUE)
                continue;
            wchar_t name[64] = L"";
            DWORD size = sizeof name - sizeof name[0];
            DWORD type = 0;
            // size goes in as the room in bytes, 126 of the 128, which leaves the last character
            // for the terminator.
            LONG read = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                           reinterpret_cast<LPBYTE>(name), &size);
            ::RegCloseKey(key);
            if (read != ERROR_SUCCESS || type != REG_SZ || ::_wcsnicmp(name, L"COM", 3) != 0)
                continue; // printer ports share the class
            name[63] = L'\0';
            SerialPortEntry port;
            port.node = WideToUtf8(name);
            port.description = RegistryText(set, device, SPDRP_FRIENDLYNAME);
            port.manufacturer = RegistryText(set, device, SPDRP_MFG);
            port.driver = RegistryText(set, device, SPDRP_SERVICE);
            std::string ids = RegistryText(set, device, SPDRP_HARDWAREID);
            port.vendorId = HexAfter(ids, "VID_");
            port.productId = HexAfter(ids, "PID_");
            // Both ids are 0 when the hardware id names neither, as for a port that is not on USB.
            port.haveUsb = port.vendorId != 0 || port.productId != 0;
            ports.push_back(std::move(port));
        }
        ::SetupDiDestroyDeviceInfoList(set);
        // COM2 before COM10.
        std::sort(ports.begin(), ports.end(),
                  [](const SerialPortEntry& a, const SerialPortEntry& b) {
                      // The names share the prefix COM, so a shorter one has the smaller number;
                      // at equal length text order is number order, COM10 before COM11.
                      return a.node.size() != b.node.size() ? a.node.size() < b.node.size()
                                                            : a.node < b.node;
                  });
    }

    std::string UsbPathOf(const std::string& node) override {
        return UsbLocationOf(SystemHidCalls(), node);
    }
};

} // namespace

CDeviceCatalog& SystemDeviceCatalog() {
    // Built at the first call and shared by later callers.
    static CSetupApiCatalog catalog;
    return catalog;
}

} // namespace tarvel
