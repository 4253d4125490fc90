// The device catalog from libudev's database of the running system.

#include "core/transport/device_catalog.h"

#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace tarvel {

namespace {

// udev answers null for an attribute the device lacks, and a std::string must not be built from
// null.
std::string Text(const char* text) {
    return text ? text : "";
}

// The ids are read as hex digits: "04d8" gives 0x04D8, which is 1240. A missing attribute gives 0.
uint16_t Hex16(const char* text) {
    return text ? static_cast<uint16_t>(std::strtoul(text, nullptr, 16)) : 0;
}

// The USB device (not interface) a device sits on, or null.
udev_device* UsbDeviceOf(udev_device* device) {
    // The returned parent belongs to the child device: it takes no unref of its own and is valid
    // only until the child is released.
    return udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
}

// Holds no state between calls: each one makes its own udev context and releases it before
// returning, so a new call sees the devices present at that time.
class CUdevCatalog final : public CDeviceCatalog {
public:
    const char* Unavailable() override {
        udev* u = udev_new();
        if (!u)
            return "udev cannot be read here";
        udev_unref(u);
        return nullptr;
    }

    void SerialPorts(std::vector<SerialPortEntry>& ports) override {
        // Cleared before anything can fail, so without udev the caller gets an empty list rather
        // than old entries.
        ports.clear();
        udev* u = udev_new();
        if (!u)
            return;
        udev_enumerate* e = udev_enumerate_new(u);
        udev_enumerate_add_match_subsystem(e, "tty");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* tty = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            // A device can go away between the scan and this lookup; it is skipped.
            if (!tty)
                continue;
            // A fresh entry for each tty, so no field carries over from the one before.
            SerialPortEntry port;
            if (Describe(tty, port))
                ports.push_back(std::move(port));
            udev_device_unref(tty);
        }
        udev_enumerate_unref(e);
        udev_unref(u);
        // The order is that of text, not of numbers: /dev/ttyS10 comes before /dev/ttyS2.
        std::sort(
            ports.begin(), ports.end(),
            [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.node < b.node; });
    }

    std::string UsbPathOf(const std::string& node) override {
        struct stat st {};
        // The lookup below goes by character device number, which only such a node has. stat
        // follows symbolic links, so a by-id link finds its device as well.
        if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            return {};
        udev* u = udev_new();
        if (!u)
            return {};
        std::string path;
        if (udev_device* device = udev_device_new_from_devnum(u, 'c', st.st_rdev)) {
            if (udev_device* usb = UsbDeviceOf(device))
                path = Text(udev_device_get_sysname(usb));
            // The name was copied into path first, since udev's string goes with the device.
            udev_device_unref(device);
        }
        udev_unref(u);
        return path;
    }

private:
    // A tty with hardware behind it: a parent device, and for serial-core ports a UART type
    // other than 0 (the legacy ttyS nodes without a chip answer 0).
    static bool Describe(udev_device* tty, SerialPortEntry& port) {
        udev_device* parent = udev_device_get_parent(tty);
        const char* node = udev_device_get_devnode(tty);
        if (!parent || !node)
            return false;
        const char* type = udev_device_get_sysattr_value(tty, "type");
        // Only a type that is present and reads as 0 rejects the tty; one without the attribute
        // passes.
        if (type && std::strtol(type, nullptr, 10) == 0)
            return false;
        port.node = node;
        // The serial core puts port and controller devices of its own between the tty and the
        // chip's driver.
        for (udev_device* d = parent; d && port.driver.empty(); d = udev_device_get_parent(d)) {
            // The nearest driver with another name ends the walk: port, ctrl, serial8250 on the
            // way up gives serial8250. If there is none, the driver stays empty.
            const char* driver = udev_device_get_driver(d);
            if (driver && std::strcmp(driver, "port") != 0 && std::strcmp(driver, "ctrl") != 0)
                port.driver = driver;
        }
        udev_list_entry* link;
        udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(tty)) {
            const char* name = udev_list_entry_get_name(link);
            // 18 is the length of the prefix, so only its characters are compared; the first
            // matching link is taken.
            if (std::strncmp(name, "/dev/serial/by-id/", 18) == 0) {
                port.byId = name;
                break;
            }
        }
        // haveUsb tells a port without a USB device from one whose ids read as 0.
        if (udev_device* usb = UsbDeviceOf(tty)) {
            port.haveUsb = true;
            port.vendorId = Hex16(udev_device_get_sysattr_value(usb, "idVendor"));
            port.productId = Hex16(udev_device_get_sysattr_value(usb, "idProduct"));
            port.serialNumber = Text(udev_device_get_sysattr_value(usb, "serial"));
            port.manufacturer = Text(udev_device_get_sysattr_value(usb, "manufacturer"));
            port.product = Text(udev_device_get_sysattr_value(usb, "product"));
            port.usbPath = Text(udev_device_get_sysname(usb));
        }
        return true;
    }
};

} // namespace

CDeviceCatalog& SystemDeviceCatalog() {
    // Built on the first call and kept until the program ends, so the reference stays valid for
    // callers that store it.
    static CUdevCatalog catalog;
    return catalog;
}

} // namespace tarvel
