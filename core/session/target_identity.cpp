/*
 * Reduces each target to an identity string and compares the strings, so that two spellings of one
 * device come out equal. Of() builds the identity by link type, and FindDuplicate() works out all
 * of them before it compares pairs. USB targets without a path share one device list, read on
 * first need and kept for the life of the object.
 */
#include "core/session/target_identity.h"

#include "core/system/system_paths.h"

namespace tarvel {

std::string CTargetIdentities::Of(const DeviceTarget& target) {
    switch (target.linkType) {
    case LINK_UDP:
        return target.Name();
    case LINK_SERIAL: {
        return "serial:" + SerialPortIdentity(target.SerialPortPath());
    }
    case LINK_USB:
        if (!target.usbPath.empty())
            return "usb:" + CanonicalPath(target.usbPath);
        // The flag is set before the lookup, so a lookup that finds nothing is not repeated. A
        // device attached later is not seen by this object.
        if (!m_enumerated) {
            m_enumerated = true;
            if (!m_hid.Unavailable())
                m_hid.Enumerate(m_devices);
        }
        // As the link selects: the first device with the ids (and the serial number, if given).
        for (const HidDeviceEntry& entry : m_devices)
            if (entry.vendorId == target.vendorId && entry.productId == target.productId &&
                (target.usbSerial.empty() || entry.serialNumber == target.usbSerial))
                return "usb:" + CanonicalPath(entry.path);
        return target.Name();
    }
    return target.Name();
}

bool CTargetIdentities::FindDuplicate(const std::vector<DeviceTarget>& targets,
                                      std::string& error) {
    std::vector<std::string> identities;
    for (const DeviceTarget& target : targets)
        identities.push_back(Of(target));
    auto spelled = [](const DeviceTarget& t) {
        return t.Name() + (t.origin.empty() ? std::string() : " (" + t.origin + ")");
    };
    // The outer loop runs over the later target: for A, B, B, A the error is about the second B,
    // not the second A.
    for (size_t j = 1; j < targets.size(); ++j)
        for (size_t i = 0; i < j; ++i) {
            if (identities[i] != identities[j])
                continue;
            // Equal names mean one spelling repeated. Different names with equal identities need
            // the device shown too, which is the identity after its first colon:
            // "usb:/dev/hidraw3" gives "/dev/hidraw3".
            std::string where = targets[j].origin.empty() ? "" : targets[j].origin + ": ";
            if (targets[i].Name() == targets[j].Name())
                error = where + "target " + targets[j].Name() + " is given twice (" +
                        (targets[i].origin.empty() ? "on the command line"
                                                   : "also " + targets[i].origin) +
                        ")";
            else
                error = where + "one device named twice: " + spelled(targets[i]) + " and " +
                        targets[j].Name() + " are both " +
                        identities[j].substr(identities[j].find(':') + 1);
            return false;
        }
    return true;
}

} // namespace tarvel
