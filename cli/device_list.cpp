#include "cli/device_list.h"

#include <algorithm>
#include <map>

namespace {

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// "Maker / Product", whichever of the two is known.
std::string Strings(const std::string& manufacturer, const std::string& product) {
    if (manufacturer.empty() || product.empty())
        return manufacturer + product;
    return manufacturer + " / " + product;
}

std::string SerialTarget(const SerialPortEntry& port) {
    return port.byId.empty() ? port.node : port.byId;
}

} // namespace

void CollectDevices(CHidApi& hid, CDeviceCatalog& catalog, bool all, uint16_t vendorId,
                    uint16_t productId, DeviceListing& listing) {
    listing = {};
    listing.allHid = all;
    listing.vendorId = vendorId;
    listing.productId = productId;
    if (const char* why = hid.Unavailable()) {
        listing.notes.push_back(std::string("USB HID devices cannot be listed: ") + why);
    } else {
        std::vector<HidDeviceEntry> devices;
        hid.Enumerate(devices);
        // hidapi lists a device once per interface and usage: one line per device node.
        std::sort(devices.begin(), devices.end(),
                  [](const HidDeviceEntry& a, const HidDeviceEntry& b) { return a.path < b.path; });
        devices.erase(std::unique(devices.begin(), devices.end(),
                                  [](const HidDeviceEntry& a, const HidDeviceEntry& b) {
                                      return a.path == b.path;
                                  }),
                      devices.end());
        std::map<std::string, int> sameSerial;
        for (const HidDeviceEntry& d : devices)
            ++sameSerial[Hex4(d.vendorId) + ":" + Hex4(d.productId) + ":" + d.serialNumber];
        for (const HidDeviceEntry& d : devices) {
            if (!all && (d.vendorId != vendorId || d.productId != productId))
                continue;
            ListedHidDevice listed{d, catalog.UsbPathOf(d.path), d.path};
            std::string byIds = Hex4(d.vendorId) + ":" + Hex4(d.productId);
            // The serial number picks the device when no other device has the same.
            if (!d.serialNumber.empty() && sameSerial[byIds + ":" + d.serialNumber] == 1 &&
                d.serialNumber.find_first_of(" \t") == std::string::npos)
                listed.target = byIds + ":" + d.serialNumber;
            listing.hid.push_back(std::move(listed));
        }
    }
    if (const char* why = catalog.Unavailable())
        listing.notes.push_back(std::string("serial ports cannot be listed: ") + why);
    else
        catalog.SerialPorts(listing.serial);
}

void PrintDevices(const DeviceListing& listing, FILE* out) {
    if (listing.allHid)
        std::fprintf(out, "USB HID devices (all):\n");
    else
        std::fprintf(out, "USB HID devices with ids %s:%s:\n", Hex4(listing.vendorId).c_str(),
                     Hex4(listing.productId).c_str());
    for (const ListedHidDevice& d : listing.hid) {
        const HidDeviceEntry& e = d.entry;
        std::fprintf(out, "  %s  %s:%s", e.path.c_str(), Hex4(e.vendorId).c_str(),
                     Hex4(e.productId).c_str());
        if (!e.serialNumber.empty())
            std::fprintf(out, "  serial %s", e.serialNumber.c_str());
        std::string names = Strings(e.manufacturer, e.product);
        if (!names.empty())
            std::fprintf(out, "  \"%s\"", names.c_str());
        if (!d.usbPath.empty())
            std::fprintf(out, "  usb %s", d.usbPath.c_str());
        std::fprintf(out, "\n    --usb %s\n", d.target.c_str());
    }
    if (listing.hid.empty())
        std::fprintf(out, "  none\n");
    std::fprintf(out, "Serial ports:\n");
    for (const SerialPortEntry& p : listing.serial) {
        std::fprintf(out, "  %s", p.node.c_str());
        if (p.haveUsb) {
            std::fprintf(out, "  %s:%s", Hex4(p.vendorId).c_str(), Hex4(p.productId).c_str());
            if (!p.serialNumber.empty())
                std::fprintf(out, "  serial %s", p.serialNumber.c_str());
            std::string names = Strings(p.manufacturer, p.product);
            if (!names.empty())
                std::fprintf(out, "  \"%s\"", names.c_str());
            if (!p.usbPath.empty())
                std::fprintf(out, "  usb %s", p.usbPath.c_str());
        }
        if (!p.driver.empty())
            std::fprintf(out, "  (%s)", p.driver.c_str());
        std::fprintf(out, "\n    --serial %s\n", SerialTarget(p).c_str());
    }
    if (listing.serial.empty())
        std::fprintf(out, "  none\n");
    for (const std::string& note : listing.notes)
        std::fprintf(out, "note: %s\n", note.c_str());
}

nlohmann::json DevicesJson(const DeviceListing& listing) {
    nlohmann::json usb = nlohmann::json::array();
    for (const ListedHidDevice& d : listing.hid)
        usb.push_back({{"path", d.entry.path},
                       {"vendor_id", Hex4(d.entry.vendorId)},
                       {"product_id", Hex4(d.entry.productId)},
                       {"serial_number", d.entry.serialNumber},
                       {"manufacturer", d.entry.manufacturer},
                       {"product", d.entry.product},
                       {"usb_path", d.usbPath},
                       {"target", "usb:" + d.target}});
    nlohmann::json serial = nlohmann::json::array();
    for (const SerialPortEntry& p : listing.serial) {
        nlohmann::json port = {{"node", p.node},
                               {"by_id", p.byId},
                               {"driver", p.driver},
                               {"target", "serial:" + SerialTarget(p)}};
        if (p.haveUsb) {
            port["vendor_id"] = Hex4(p.vendorId);
            port["product_id"] = Hex4(p.productId);
            port["serial_number"] = p.serialNumber;
            port["manufacturer"] = p.manufacturer;
            port["product"] = p.product;
            port["usb_path"] = p.usbPath;
        }
        serial.push_back(std::move(port));
    }
    return {{"usb", usb}, {"serial", serial}, {"notes", listing.notes}};
}
