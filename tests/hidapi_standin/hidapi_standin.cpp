// A stand-in for hidapi's hidraw library, loaded by the real HID backend in place of the system's
// (through LD_LIBRARY_PATH): its devices are simulated bootloaders listening on seqpacket
// sockets in the folder $TARVEL_HID_SIM (tarvel-sim --hid, or CSimServer::OpenHid). A device's
// path is its socket's path. Reports travel as messages of 64 bytes; the report ID of a write
// is taken off. When the simulator goes away, reads and writes fail as on an unplugged device.

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

struct hid_device_ {
    int fd;
};

namespace {

constexpr int IDENTITY_WAIT_MS = 1000;

struct Identity {
    unsigned vendorId = 0, productId = 0;
    std::string serialNumber, manufacturer, product;
};

wchar_t* Wide(const std::string& text) {
    auto* wide = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    for (size_t k = 0; k < text.size(); ++k)
        wide[k] = static_cast<unsigned char>(text[k]);
    return wide;
}

// Connects to a device's socket and reads its identity; the connection, or -1.
int Connect(const std::string& path, Identity& identity) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    char text[512];
    pollfd pfd{fd, POLLIN, 0};
    ssize_t got = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::poll(&pfd, 1, IDENTITY_WAIT_MS) == 1)
        got = ::recv(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        ::close(fd);
        return -1;
    }
    text[got] = '\0';
    char serial[128] = "", manufacturer[128] = "", product[128] = "";
    if (std::sscanf(text, "TARVEL-HID %x %x\n%127[^\n]\n%127[^\n]\n%127[^\n]", &identity.vendorId,
                    &identity.productId, serial, manufacturer, product) < 2) {
        ::close(fd);
        return -1;
    }
    identity.serialNumber = serial;
    identity.manufacturer = manufacturer;
    identity.product = product;
    return fd;
}

std::vector<std::string> DevicePaths() {
    std::vector<std::string> paths;
    const char* folder = std::getenv("TARVEL_HID_SIM");
    if (!folder)
        return paths;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, "hidraw", 6) == 0)
                paths.push_back(std::string(folder) + "/" + entry->d_name);
        ::closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

extern "C" {

int HID_API_EXPORT hid_init(void) {
    return 0;
}

int HID_API_EXPORT hid_exit(void) {
    return 0;
}

struct hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id) {
    hid_device_info* first = nullptr;
    hid_device_info** link = &first;
    for (const std::string& path : DevicePaths()) {
        Identity identity;
        int fd = Connect(path, identity);
        if (fd < 0)
            continue;
        ::close(fd);
        if ((vendor_id && vendor_id != identity.vendorId) ||
            (product_id && product_id != identity.productId))
            continue;
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(path.c_str());
        info->vendor_id = static_cast<unsigned short>(identity.vendorId);
        info->product_id = static_cast<unsigned short>(identity.productId);
        info->serial_number = Wide(identity.serialNumber);
        info->manufacturer_string = Wide(identity.manufacturer);
        info->product_string = Wide(identity.product);
        *link = info;
        link = &info->next;
    }
    return first;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info* devices) {
    while (devices) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

hid_device* HID_API_EXPORT hid_open_path(const char* path) {
    Identity identity;
    int fd = Connect(path, identity);
    return fd < 0 ? nullptr : new hid_device{fd};
}

int HID_API_EXPORT hid_write(hid_device* device, const unsigned char* data, size_t length) {
    if (!device || length < 1)
        return -1;
    // The first byte is the report ID (0: the device has no numbered reports).
    ssize_t sent = ::send(device->fd, data + 1, length - 1, MSG_NOSIGNAL);
    return sent < 0 ? -1 : static_cast<int>(sent + 1);
}

int HID_API_EXPORT hid_read_timeout(hid_device* device, unsigned char* data, size_t length,
                                    int milliseconds) {
    if (!device)
        return -1;
    pollfd pfd{device->fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, milliseconds);
    if (ready == 0)
        return 0;
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    unsigned char report[64];
    ssize_t got = ::recv(device->fd, report, sizeof report, MSG_DONTWAIT);
    if (got <= 0) // the device is gone
        return -1;
    size_t n = std::min(length, static_cast<size_t>(got));
    std::memcpy(data, report, n);
    return static_cast<int>(n);
}

void HID_API_EXPORT hid_close(hid_device* device) {
    if (!device)
        return;
    ::close(device->fd);
    delete device;
}

} // extern "C"
