/*
 * Shows one DeviceListing in two forms: indented text for a person and a single JSON object for a
 * program. The text leaves out details that are empty, while the JSON keeps most keys with empty
 * strings. Both take a serial port's target from SerialTarget, so they offer the same one. The
 * listing is only read.
 */
#include "cli/list_output.h"

#include "core/transport/usb_ids.h"

#include <cstdio>

namespace tarvel {

namespace {

// Pads to four uppercase digits, so 0x4D8 gives "04D8". A 16-bit value needs at most five bytes
// with its terminator, which fits the buffer.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// "Maker / Product", whichever of the two is known.
std::string Strings(const std::string& manufacturer, const std::string& product) {
    // With one name empty, joining them yields the other without a stray slash. With both empty
    // the result is empty, which PrintUsbDetails takes as a sign to print no quotes.
    if (manufacturer.empty() || product.empty())
        return manufacturer + product;
    return manufacturer + " / " + product;
}

// "  04D8:003C  serial S  "Maker / Product"  usb 1-1.4": what is known of a USB device.
void PrintUsbDetails(FILE* out, uint16_t vendorId, uint16_t productId, const std::string& serial,
                     const std::string& manufacturer, const std::string& product,
                     const std::string& usbPath) {
    // Each piece brings its own two leading spaces and no line end is written, so the caller can
    // add more, such as a driver, and must end the line itself.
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
    // All six keys are set even when their text is empty, so a reader that finds one of them can
    // count on the rest.
    object["vendor_id"] = Hex4(vendorId);
    object["product_id"] = Hex4(productId);
    object["serial_number"] = serial;
    object["manufacturer"] = manufacturer;
    object["product"] = product;
    object["usb_path"] = usbPath;
}

// Prefers the by-id name and falls back to the node when there is none.
std::string SerialTarget(const SerialPortEntry& port) {
    return port.byId.empty() ? port.node : port.byId;
}

} // namespace

void PrintDevices(const DeviceListing& listing, FILE* out) {
    // The listing's own ids are used only when it was narrowed to them.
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
        // The first line break ends the details line; the option then stands on a line of its own,
        // ready to be copied to a command line.
        std::fprintf(out, "\n    --usb %s\n", d.target.c_str());
        if (!d.byPort.empty())
            std::fprintf(out, "    --usb %s\n", d.byPort.c_str());
    }
    if (listing.hid.empty())
        std::fprintf(out, "  none\n");
    std::fprintf(out, "Serial ports:\n");
    for (const SerialPortEntry& p : listing.serial) {
        std::fprintf(out, "  %s", p.node.c_str());
        if (!p.description.empty())
            std::fprintf(out, "  \"%s\"", p.description.c_str());
        // A port without USB details skips this, so no ids are printed for it.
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

nlohmann::json DevicesJson(const DeviceListing& listing) {
    // Starting from array() makes an empty listing come out as [], where a default json value
    // would be null.
    nlohmann::json usb = nlohmann::json::array();
    for (const ListedHidDevice& d : listing.hid) {
        const HidDeviceEntry& e = d.entry;
        // The target carries its kind as a prefix here, while the text form names the kind by its
        // option: "usb:" plus the target against --usb and the target.
        nlohmann::json device = {{"path", e.path}, {"target", "usb:" + d.target}};
        // Left out, not empty, when no port name is known, so a reader must test for the key.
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
        // Without USB details the six keys are absent altogether, which is how a reader tells such
        // a port apart.
        if (p.haveUsb)
            AddUsbDetails(port, p.vendorId, p.productId, p.serialNumber, p.manufacturer, p.product,
                          p.usbPath);
        // The object is moved into the array, so anything to be added to port must come before
        // this.
        serial.push_back(std::move(port));
    }
    return {{"usb", usb}, {"serial", serial}, {"notes", listing.notes}};
}

} // namespace tarvel
