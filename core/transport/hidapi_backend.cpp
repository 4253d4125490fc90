// The HID layer on hidapi's hidraw backend, loaded with dlopen on first use so that a machine
// without the library still runs everything else, and a missing entry point is never called.

#include "core/transport/hid_api.h"

#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tarvel {

namespace {

// Finds HID devices and exchanges reports with them through function pointers that Load() fills
// from the library. Unavailable() runs Load() once and afterwards answers from m_why, where an
// empty string means that the entry points were found and the library started. Enumerate and Open
// ask it before they use a pointer; Write, Read and Close do not, so they must be given a handle
// that Open returned.
constexpr const char* HIDAPI_LIBRARY = "libhidapi-hidraw.so.0";

// A descriptor string as hidapi gives it (wide characters, possibly null) in UTF-8.
std::string Utf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        // wchar_t is 32 bits wide here, so one element is a whole code point and a surrogate is an
        // error, not half of a pair. Such values become U+FFFD, which keeps the output valid
        // UTF-8.
        auto c = static_cast<uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9, for example, becomes 0xC3 0xA9: the top bits 0x03 go into the lead byte and
            // the low six, 0x29, into the next.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class CHidapiBackend final : public CHidApi {
public:
    const char* Unavailable() override {
        std::call_once(m_loaded, [this] { Load(); });
        return m_why.empty() ? nullptr : m_why.c_str();
    }

    void Enumerate(std::vector<HidDeviceEntry>& devices) override {
        devices.clear();
        if (Unavailable())
            return;
        // Zero for both ids matches every device; choosing among them is left to the caller.
        hid_device_info* list = m_enumerate(0, 0);
        for (hid_device_info* d = list; d; d = d->next)
            if (d->path)
                devices.push_back({d->path, d->vendor_id, d->product_id, Utf8(d->serial_number),
                                   Utf8(d->manufacturer_string), Utf8(d->product_string)});
        // The entries hold copies of the strings, so the list can go. With no devices it is null,
        // which hidapi accepts.
        m_freeEnumeration(list);
    }

    void* Open(const char* path) override { return Unavailable() ? nullptr : m_openPath(path); }

    // hidraw opens the node read-write: a node the user may open that did not open is held.
    LinkOpenError WhyNotOpened(const char* path) override {
        if (::access(path, R_OK | W_OK) == 0)
            return {OpenFailure::InUse, path, std::strerror(EBUSY), ""};
        // Taken at once, before another call can overwrite errno.
        int error = errno;
        OpenFailure kind = error == EACCES || error == EPERM ? OpenFailure::NoPermission
                           : error == ENOENT                 ? OpenFailure::NotFound
                                                             : OpenFailure::Other;
        return {kind, path, std::strerror(error), ""};
    }

    int Write(void* device, const uint8_t* report, size_t length) override {
        return m_write(static_cast<hid_device*>(device), report, length);
    }

    // A time-out gives 0 and an error -1, as hidapi reports them.
    int Read(void* device, uint8_t* payload, size_t length, int timeoutMs) override {
        return m_readTimeout(static_cast<hid_device*>(device), payload, length, timeoutMs);
    }

    void Close(void* device) override { m_close(static_cast<hid_device*>(device)); }

private:
    // F is deduced from the pointer's declared type, so the cast follows hidapi's own header. A
    // failure also sets m_why, which turns the whole backend off.
    template <typename F> bool Find(F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(m_library, name));
        if (!function)
            m_why = std::string(HIDAPI_LIBRARY) + " has no " + name;
        return function != nullptr;
    }

    void Load() {
        // RTLD_NOW makes unresolved symbols fail here instead of in a later call.
        m_library = dlopen(HIDAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!m_library) {
            m_why = std::string(HIDAPI_LIBRARY) +
                    " is not installed (Debian package libhidapi-hidraw0)";
            return;
        }
        decltype(&hid_init) init = nullptr;
        // The chain stops at the first missing name, so m_why tells of that one and the later
        // pointers stay null.
        if (!Find(init, "hid_init") || !Find(m_enumerate, "hid_enumerate") ||
            !Find(m_freeEnumeration, "hid_free_enumeration") ||
            !Find(m_openPath, "hid_open_path") || !Find(m_write, "hid_write") ||
            !Find(m_readTimeout, "hid_read_timeout") || !Find(m_close, "hid_close"))
            return;
        if (init() != 0)
            m_why = "hidapi could not start";
    }

    std::once_flag m_loaded;
    // Written only within Load(), so the pointer that Unavailable() returns stays valid as long as
    // the backend.
    std::string m_why;
    void* m_library = nullptr;
    decltype(&hid_enumerate) m_enumerate = nullptr;
    decltype(&hid_free_enumeration) m_freeEnumeration = nullptr;
    decltype(&hid_open_path) m_openPath = nullptr;
    decltype(&hid_write) m_write = nullptr;
    decltype(&hid_read_timeout) m_readTimeout = nullptr;
    decltype(&hid_close) m_close = nullptr;
};

} // namespace

CHidApi& SystemHidApi() {
    // Construction loads nothing; the library waits for the first Unavailable().
    static CHidapiBackend backend;
    return backend;
}

} // namespace tarvel
