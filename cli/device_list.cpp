/*
 * Gathers the USB HID devices and serial ports of this machine into one DeviceListing and renders
 * it as text or as JSON. CollectDevices does the asking, the filtering and the choice of names,
 * and must run first. PrintDevices and DevicesJson only read the listing, so both offer the same
 * targets for the same device. A source that is unavailable leaves a note in the listing while the
 * other source is still read.
 */
#include "cli/device_list.h"

#include "link/operations.h"
#include "transport/usb_ids.h"

#include <algorithm>
#include <map>

namespace tarvel {

namespace {

// Pads to four upper-case digits, so 0x4D8 becomes "04D8". A 16-bit value needs no more than four
// digits and the ending zero, which fits in text.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// "Maker / Product", whichever of the two is known.
std::string Strings(const std::string& manufacturer, const std::string& product) {
    // With one of them empty the sum is simply the other. With both empty the result is empty,
    // which PrintUsbDetails takes as nothing to print.
    if (manufacturer.empty() || product.empty())
        return manufacturer + product;
    return manufacturer + " / " + product;
}

// "  04D8:003C  serial S  "Maker / Product"  usb 1-1.4": what is known of a USB device.
void PrintUsbDetails(FILE* out, uint16_t vendorId, uint16_t productId, const std::string& serial,
                     const std::string& manufacturer, const std::string& product,
                     const std::string& usbPath) {
    // Continues a line the caller has begun and leaves it open: no newline is written here, so the
    // caller must end it.
    std::fprintf(out, "  %s", UsbIdsText(vendorId, productId).c_str());
    if (!serial.empty())
        std::fprintf(out, "  serial %s", serial.c_str());
    std::string names = Strings(manufacturer, product);
    if (!names.empty())
        std::fprintf(out, "  \"%s\"", names.c_str());
    if (!usbPath.empty())
        std::fprintf(out, "  usb %s", usbPath.c_str());
}

// The same for JSON Lines, added to object.
void AddUsbDetails(nlohmann::json& object, uint16_t vendorId, uint16_t productId,
                   const std::string& serial, const std::string& manufacturer,
                   const std::string& product, const std::string& usbPath) {
    // The ids are text, in the same four digits as elsewhere. Unlike the printed form, empty
    // strings are kept, so a reader finds the same six keys on every device with USB details.
    object["vendor_id"] = Hex4(vendorId);
    object["product_id"] = Hex4(productId);
    object["serial_number"] = serial;
    object["manufacturer"] = manufacturer;
    object["product"] = product;
    object["usb_path"] = usbPath;
}

// The by-id name if the port has one, otherwise its node. Both renderers go through here.
std::string SerialTarget(const SerialPortEntry& port) {
    return port.byId.empty() ? port.node : port.byId;
}

} // namespace

// Replaces whatever listing held before. Without all, only HID devices with exactly vendorId and
// productId are kept; the serial ports are not filtered by them.
void CollectDevices(CHidApi& hid, CDeviceCatalog& catalog, bool all, uint16_t vendorId,
                    uint16_t productId, DeviceListing& listing) {
    listing = {};
    listing.allHid = all;
    listing.vendorId = vendorId;
    listing.productId = productId;
    // A null answer means the library can be used; anything else is the reason why not, and goes
    // into the note.
    if (const char* why = hid.Unavailable()) {
        listing.notes.push_back(std::string("USB HID devices cannot be listed: ") + why);
    } else {
        std::vector<HidDeviceEntry> devices;
        hid.Enumerate(devices);
        // hidapi lists a device once per interface and usage: one line per device node.
        std::sort(devices.begin(), devices.end(),
                  [](const HidDeviceEntry& a, const HidDeviceEntry& b) { return a.path < b.path; });
        // std::unique drops only neighbours that are equal, so the sort by path has to come first.
        devices.erase(std::unique(devices.begin(), devices.end(),
                                  [](const HidDeviceEntry& a, const HidDeviceEntry& b) {
                                      return a.path == b.path;
                                  }),
                      devices.end());
        std::map<std::string, int> sameSerial;
        // Counted in full before any target is chosen, since a twin may come later in the list.
        // The ids are part of the key: two 04D8:003C devices with serial 7 count 2, but the same
        // serial under other ids is no clash.
        for (const HidDeviceEntry& d : devices)
            ++sameSerial[UsbIdsText(d.vendorId, d.productId) + ":" + d.serialNumber];
        for (const HidDeviceEntry& d : devices) {
            if (!all && (d.vendorId != vendorId || d.productId != productId))
                continue;
            // The path is the target to fall back on. It stays when the serial number is empty,
            // shared with another device of the same ids, or holds a space or tab, which would
            // split the unquoted --usb argument that PrintDevices shows.
            ListedHidDevice listed{d, catalog.UsbPathOf(d.path), d.path, ""};
            // The port form leaves out the ids for the default device: "port=1-1.4" for it, but
            // "1234:5678:port=1-1.4" for a device with those other ids.
            std::string byIds = UsbIdsText(d.vendorId, d.productId);
            // Whatever board is plugged in there next: a station's slot.
            if (!listed.usbPath.empty())
                listed.byPort =
                    (d.vendorId == DEFAULT_VENDOR_ID && d.productId == DEFAULT_PRODUCT_ID
                         ? std::string()
                         : byIds + ":") +
                    "port=" + listed.usbPath;
            // The serial number picks the device when no other device has the same.
            if (!d.serialNumber.empty() && sameSerial[byIds + ":" + d.serialNumber] == 1 &&
                d.serialNumber.find_first_of(" \t") == std::string::npos)
                listed.target = byIds + ":" + d.serialNumber;
            listing.hid.push_back(std::move(listed));
        }
    }
    // Asked whether or not the HID part worked, so a machine without hidapi still gets its serial
    // ports.
    if (const char* why = catalog.Unavailable())
        listing.notes.push_back(std::string("serial ports cannot be listed: ") + why);
    else
        catalog.SerialPorts(listing.serial);
}

// Each device takes one line of details, then the options that select it, ready to be copied to a
// command line.
void PrintDevices(const DeviceListing& listing, FILE* out) {
    if (listing.allHid)
        std::fprintf(out, "USB HID devices (all):\n");
    else
        std::fprintf(out, "USB HID devices with ids %s:\n",
                     UsbIdsText(listing.vendorId, listing.productId).c_str());
    for (const ListedHidDevice& d : listing.hid) {
        const HidDeviceEntry& e = d.entry;
        std::fprintf(out, "  %s", e.path.c_str());
        PrintUsbDetails(out, e.vendorId, e.productId, e.serialNumber, e.manufacturer, e.product,
                        d.usbPath);
        // The leading newline ends the details line that PrintUsbDetails left open.
        std::fprintf(out, "\n    --usb %s\n", d.target.c_str());
        if (!d.byPort.empty())
            std::fprintf(out, "    --usb %s\n", d.byPort.c_str());
    }
    // Also printed when the devices could not be listed at all; the notes at the end tell the two
    // cases apart.
    if (listing.hid.empty())
        std::fprintf(out, "  none\n");
    std::fprintf(out, "Serial ports:\n");
    for (const SerialPortEntry& p : listing.serial) {
        std::fprintf(out, "  %s", p.node.c_str());
        if (!p.description.empty())
            std::fprintf(out, "  \"%s\"", p.description.c_str());
        // Ids and USB strings mean something only for a port that sits on a USB device.
        if (p.haveUsb)
            PrintUsbDetails(out, p.vendorId, p.productId, p.serialNumber, p.manufacturer, p.product,
                            p.usbPath);
        if (!p.driver.empty())
            std::fprintf(out, "  (%s)", p.driver.c_str());
        std::fprintf(out, "\n    --serial %s\n", SerialTarget(p).c_str());
    }
    if (listing.serial.empty())
        std::fprintf(out, "  none\n");
    for (const std::string& note : listing.notes)
        std::fprintf(out, "note: %s\n", note.c_str());
}

// Targets carry their kind in front, "usb:" or "serial:", so a single string says which sort of
// link to open.
nlohmann::json DevicesJson(const DeviceListing& listing) {
    nlohmann::json usb = nlohmann::json::array();
    for (const ListedHidDevice& d : listing.hid) {
        const HidDeviceEntry& e = d.entry;
        // port_target is added only when the USB port is known; a reader must expect it to be
        // missing.
        nlohmann::json device = {{"path", e.path}, {"target", "usb:" + d.target}};
        if (!d.byPort.empty())
            device["port_target"] = "usb:" + d.byPort;
        AddUsbDetails(device, e.vendorId, e.productId, e.serialNumber, e.manufacturer, e.product,
                      d.usbPath);
        usb.push_back(std::move(device));
    }
    nlohmann::json serial = nlohmann::json::array();
    for (const SerialPortEntry& p : listing.serial) {
        nlohmann::json port = {{"node", p.node},
                               {"by_id", p.byId},
                               {"description", p.description},
                               {"driver", p.driver},
                               {"target", "serial:" + SerialTarget(p)}};
        // Without a USB device behind the port, these keys are left out rather than written empty.
        if (p.haveUsb)
            AddUsbDetails(port, p.vendorId, p.productId, p.serialNumber, p.manufacturer, p.product,
                          p.usbPath);
        serial.push_back(std::move(port));
    }
    return {{"usb", usb}, {"serial", serial}, {"notes", listing.notes}};
}

} // namespace tarvel
