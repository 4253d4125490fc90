// Files and ports as POSIX names them: paths with links resolved, a file's device and inode.

#include "core/system/system_paths.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvel {

namespace {

// The device and inode are joined with a colon so that two pairs cannot run together: 1 and 23
// give "1:23", 12 and 3 give "12:3".
std::string IdentityOf(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

} // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

const SystemRemedies& Remedies() {
    static const SystemRemedies remedies{
        "",
        "add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in again",
        "/dev/ttyUSB0",
        "install hidapi's hidraw library: sudo apt install libhidapi-hidraw0",
        "install the udev rule (70-tarvel-update.rules, see docs/tarvel-flash.md), then unplug the "
        "device "
        "and plug it in again",
        "",
        "COM1..COM256 (COM1 is\n/dev/ttyS0) or a device path such as /dev/ttyUSB0",
        "/dev/hidrawN",
        "a by-id name and\nits node, a serial number and its hidraw node",
    };
    return remedies;
}

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath fails when a part of the path does not exist, so the name of a file still to be
    // created is folded as text below.
    if (::realpath(path.c_str(), resolved))
        return resolved;
    std::string folded;
    for (size_t k = 0; k < path.size(); ++k) {
        // Traced on "a//./b/": the second slash is skipped, then the dot between slashes, then the
        // slash after it, which leaves "a/b/". A leading "./" stays because folded is still empty,
        // and ".." stays because a dot follows its first dot.
        if (path[k] == '/' && !folded.empty() && folded.back() == '/')
            continue;
        if (path[k] == '.' && !folded.empty() && folded.back() == '/' &&
            (k + 1 == path.size() || path[k + 1] == '/'))
            continue;
        folded += path[k];
    }
    // The final slash goes, but the root "/" keeps its only character.
    if (folded.size() > 1 && folded.back() == '/')
        folded.pop_back();
    return folded;
}

std::string SerialPortIdentity(const std::string& port) {
    return CanonicalPath(port);
}

std::string FileIdentity(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? IdentityOf(st) : "";
}

std::string DeviceOutputReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return "is a block device";
    return "";
}

namespace {

std::string StreamFileIdentity(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? IdentityOf(st) : "";
}

} // namespace

std::string StandardOutputIdentity() {
    return StreamFileIdentity(STDOUT_FILENO);
}

std::string StandardErrorIdentity() {
    return StreamFileIdentity(STDERR_FILENO);
}

bool StreamIsTerminal(FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

std::string HostName() {
    char name[256] = "";
    // A name cut to fit may come back without its NUL, so the last byte is held back and set
    // below.
    if (::gethostname(name, sizeof name - 1) != 0)
        return "";
    name[sizeof name - 1] = '\0';
    return name;
}

} // namespace tarvel
