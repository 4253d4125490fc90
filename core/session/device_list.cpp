/*
 * Fills a listing in two independent halves, HID devices and then serial ports; a half that is
 * unavailable leaves a note and does not stop the other. HID entries are reduced to one per path
 * before serial numbers are counted, because repeated entries of one device would make its own
 * serial number look shared.
 */
#include "core/session/device_list.h"

#include "core/engine/operations.h"
#include "core/transport/usb_ids.h"

#include <algorithm>
#include <map>

namespace tarvel {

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
        // Unique drops only neighbouring repeats, which is why the sort by path comes first.
        devices.erase(std::unique(devices.begin(), devices.end(),
                                  [](const HidDeviceEntry& a, const HidDeviceEntry& b) {
                                      return a.path == b.path;
                                  }),
                      devices.end());
        // Counts every device, even those the id filter drops below. Two boards with equal ids and
        // serial number count 2, so neither gets a target by serial number.
        std::map<std::string, int> sameSerial;
        for (const HidDeviceEntry& d : devices)
            ++sameSerial[UsbIdsText(d.vendorId, d.productId) + ":" + d.serialNumber];
        for (const HidDeviceEntry& d : devices) {
            if (!all && (d.vendorId != vendorId || d.productId != productId))
                continue;
            // The path is the fallback target, kept when the serial number is empty, shared or
            // contains a blank. For usbPath 1-1.4, byPort becomes "port=1-1.4" with the default
            // ids, and has the ids and a colon in front with others.
            ListedHidDevice listed{d, catalog.UsbPathOf(d.path), d.path, ""};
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
    if (const char* why = catalog.Unavailable())
        listing.notes.push_back(std::string("serial ports cannot be listed: ") + why);
    else
        catalog.SerialPorts(listing.serial);
}

} // namespace tarvel
