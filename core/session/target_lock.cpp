// The lock file's name, the same on every system: the identity made safe for a file name.

#include "core/session/target_lock.h"

#include <cstdint>
#include <cstdio>

namespace tarvel {

std::string CTargetLock::PathOf(const std::string& identity) {
    // Every byte outside [A-Za-z0-9.-] is written %XX, so two identities never share a file.
    std::string name;
    char hex[4];
    for (unsigned char c : identity) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-') {
            name += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    if (name.size() > 200) { // file names end at 255 bytes: keep the start and a hash
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : identity)
            hash = (hash ^ c) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, 180) + "~" + tail;
    }
    return LockFolder() + "tarvel-flash." + name + ".lock";
}

std::string CTargetLock::HeldBy(long pid, long self) {
    if (pid > 0 && pid == self)
        return "this device is open already in this process; close it there first";
    std::string error = "another tarvel-flash";
    if (pid > 0)
        error += " (process " + std::to_string(pid) + ")";
    return error + " is using this device; wait for it to finish, or stop it";
}

} // namespace tarvel
