// The C interface over device sessions. Every entry point catches everything: no C++ exception
// leaves the library. Handles are checked against the live ones before use, so a closed or
// freed handle is refused rather than touched.

#define TARVEL_BUILDING 1
#include "include/tarvel.h"

#include "core/image/firmware_formats.h"
#include "core/image/firmware_load.h"
#include "core/session/device_list.h"
#include "core/session/device_session.h"
#include "core/session/hints.h"
#include "core/session/target_word.h"
#include "core/transport/usb_ids.h"
#include "tarvel_version.h"

#include <cstddef>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace tarvel;

struct tarvel_firmware {
    FirmwarePtr image;
    std::vector<std::string> warnings;
};

struct tarvel_device_list {
    std::vector<std::string> targets;
    std::vector<std::string> descriptions;
};

namespace {

// The live handles of the process: the only state the library keeps beside its handles, and
// never more than a set of addresses.
struct LiveHandles {
    std::mutex mutex;
    std::unordered_set<const void*> set;
};

LiveHandles& Live() {
    static LiveHandles live;
    return live;
}

void Register(const void* handle) {
    LiveHandles& live = Live();
    std::lock_guard lock(live.mutex);
    live.set.insert(handle);
}

// Takes handle off the live ones; false when it was not live (closed or freed already).
bool Unregister(const void* handle) {
    LiveHandles& live = Live();
    std::lock_guard lock(live.mutex);
    return live.set.erase(handle) != 0;
}

bool IsLive(const void* handle) {
    LiveHandles& live = Live();
    std::lock_guard lock(live.mutex);
    return live.set.count(handle) != 0;
}

void WriteError(char* out, size_t size, const std::string& text) {
    if (!out || size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

tarvel_phase PhaseOf(const char* name) {
    if (std::strcmp(name, "erasing") == 0)
        return TARVEL_PHASE_ERASING;
    if (std::strcmp(name, "programming") == 0)
        return TARVEL_PHASE_PROGRAMMING;
    if (std::strcmp(name, "verifying") == 0)
        return TARVEL_PHASE_VERIFYING;
    if (std::strcmp(name, "running") == 0)
        return TARVEL_PHASE_RUNNING;
    return TARVEL_PHASE_CONNECTING;
}

const std::atomic<bool>* NoStopFlag() {
    return nullptr;
}

} // namespace

struct tarvel_device : private CSessionEvents {
    tarvel_device() : session(*this, NoStopFlag()) {}

    void SetProgress(tarvel_progress_fn fn, void* data) {
        progress = fn;
        user = data;
    }

    std::atomic<bool> busy{false};
    std::string error;
    int rounds = DEFAULT_FLASH_ROUNDS;
    CDeviceSession session;

private:
    void Phase(const char* phase, int r) override {
        round = r;
        current = PhaseOf(phase);
        if (progress)
            progress(user, current, 0, 0, round);
    }
    void Progress(int32_t done, int32_t total) override {
        if (progress)
            progress(user, TARVEL_PHASE_PROGRAMMING, static_cast<uint32_t>(done > 0 ? done : 0),
                     static_cast<uint32_t>(total > 0 ? total : 0), round);
    }

    tarvel_progress_fn progress = nullptr;
    void* user = nullptr;
    tarvel_phase current = TARVEL_PHASE_CONNECTING;
    int round = 0;
};

namespace {

// One call on a device: the handle is live and this thread has it to itself until the end.
class CDeviceCall {
public:
    explicit CDeviceCall(tarvel_device* device) : m_device(device) {
        if (!device) {
            m_status = TARVEL_ERROR_ARGUMENT;
            return;
        }
        LiveHandles& live = Live();
        std::lock_guard lock(live.mutex);
        if (live.set.count(device) == 0) {
            m_status = TARVEL_ERROR_CLOSED;
        } else if (device->busy.exchange(true)) {
            m_status = TARVEL_ERROR_BUSY;
        } else {
            m_held = true;
            device->error.clear();
            device->session.ClearCancel();
        }
    }
    ~CDeviceCall() {
        if (m_held) {
            m_device->SetProgress(nullptr, nullptr);
            m_device->busy.store(false);
        }
    }
    bool Held() const { return m_held; }
    tarvel_status Refusal() const { return m_status; }

private:
    tarvel_device* m_device;
    bool m_held = false;
    tarvel_status m_status = TARVEL_OK;
};

tarvel_status Fail(tarvel_device* device, tarvel_status status, const std::string& text) {
    device->error = text;
    return status;
}

// The status of an operation's outcome, with the failure's text on the handle.
tarvel_status Outcome(tarvel_device* device, StepOutcome outcome) {
    CDeviceSession& s = device->session;
    switch (outcome) {
    case StepOutcome::Done:
        return TARVEL_OK;
    case StepOutcome::NoResponse:
        return Fail(device, TARVEL_ERROR_NO_RESPONSE,
                    std::string("no response from the device: ") +
                        NoAnswerHint(s.Target(), s.Connected(), s.PhaseName()));
    case StepOutcome::NothingToSend:
        return Fail(device, TARVEL_ERROR_FILE, "the firmware holds no record; nothing sent");
    case StepOutcome::Cancelled:
        return Fail(device, TARVEL_ERROR_CANCELLED, "cancelled");
    case StepOutcome::Mismatch:
        return Fail(device, TARVEL_ERROR_VERIFY,
                    "verification failed: the device's flash does not hold the image");
    case StepOutcome::StrayData:
        return Fail(device, TARVEL_ERROR_VERIFY,
                    "resent program data may lie outside the verified range: erase and program "
                    "again");
    }
    return Fail(device, TARVEL_ERROR_INTERNAL, "unknown outcome");
}

// The firmware's image, or null when the handle is not live.
FirmwarePtr ImageOf(const tarvel_firmware* firmware) {
    if (!firmware)
        return nullptr;
    LiveHandles& live = Live();
    std::lock_guard lock(live.mutex);
    return live.set.count(firmware) ? firmware->image : nullptr;
}

// Runs body for a held device call; failures of the library itself become statuses.
template <typename Body>
tarvel_status OnDevice(tarvel_device* device, tarvel_progress_fn progress, void* user, Body body) {
    try {
        CDeviceCall call(device);
        if (!call.Held())
            return call.Refusal();
        device->SetProgress(progress, user);
        try {
            // A trace that could not be written ends the call it failed in (it cancels it) and
            // every later one: what the caller asked to be traced would go untraced.
            CDeviceSession& session = device->session;
            if (session.TraceFailed())
                return Fail(device, TARVEL_ERROR_INTERNAL, session.TraceFailureText());
            tarvel_status status = body();
            if (session.TraceFailed())
                return Fail(device, TARVEL_ERROR_INTERNAL, session.TraceFailureText());
            return status;
        } catch (const std::bad_alloc&) {
            return Fail(device, TARVEL_ERROR_MEMORY, "out of memory");
        } catch (const std::exception& e) {
            return Fail(device, TARVEL_ERROR_INTERNAL, e.what());
        }
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

// Runs body for a call that has no handle yet; a failure of the library itself becomes a status
// and its text in error.
template <typename Body> tarvel_status WithoutHandle(char* error, size_t error_size, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        WriteError(error, error_size, "out of memory");
        return TARVEL_ERROR_MEMORY;
    } catch (...) {
        WriteError(error, error_size, "internal error");
        return TARVEL_ERROR_INTERNAL;
    }
}

// Takes the firmware for the session; TARVEL_OK, or why not.
tarvel_status UseFirmware(tarvel_device* device, const tarvel_firmware* firmware) {
    if (!firmware)
        return Fail(device, TARVEL_ERROR_ARGUMENT, "no firmware given");
    FirmwarePtr image = ImageOf(firmware);
    if (!image)
        return Fail(device, TARVEL_ERROR_CLOSED, "the firmware handle was freed");
    device->session.UseFirmware(std::move(image));
    return TARVEL_OK;
}

} // namespace

extern "C" {

const char* tarvel_library_version(void) {
    return TARVEL_VERSION;
}

int tarvel_abi_version(void) {
    return TARVEL_ABI_VERSION;
}

const char* tarvel_status_text(tarvel_status status) {
    switch (status) {
    case TARVEL_OK:
        return "ok";
    case TARVEL_ERROR_ARGUMENT:
        return "invalid argument";
    case TARVEL_ERROR_FILE:
        return "firmware file error";
    case TARVEL_ERROR_OPEN:
        return "the device did not open";
    case TARVEL_ERROR_NO_RESPONSE:
        return "no response";
    case TARVEL_ERROR_VERIFY:
        return "verification failed";
    case TARVEL_ERROR_CANCELLED:
        return "cancelled";
    case TARVEL_ERROR_BUSY:
        return "busy";
    case TARVEL_ERROR_CLOSED:
        return "closed or freed handle";
    case TARVEL_ERROR_MEMORY:
        return "out of memory";
    case TARVEL_ERROR_INTERNAL:
        return "internal error";
    }
    return "unknown status";
}

namespace {

tarvel_status LoadFiles(std::vector<std::string> paths, const tarvel_load_options* options,
                        tarvel_firmware** firmware, char* error, size_t error_size) {
    FirmwareRequest request;
    request.files = std::move(paths);
    request.listFaults = false;
    if (options && options->size >= offsetof(tarvel_load_options, base) + sizeof options->base &&
        options->base_given) {
        request.baseGiven = true;
        request.base = options->base;
    }
    FirmwareImage image;
    std::string why;
    if (!LoadFirmware(request, image, why)) {
        WriteError(error, error_size, why);
        return TARVEL_ERROR_FILE;
    }
    auto* handle = new tarvel_firmware{image.firmware, image.warnings};
    Register(handle);
    *firmware = handle;
    WriteError(error, error_size, "");
    return TARVEL_OK;
}

} // namespace

tarvel_status tarvel_firmware_load(const char* path, tarvel_firmware** firmware, char* error,
                                   size_t error_size) {
    return WithoutHandle(error, error_size, [&] {
        if (firmware)
            *firmware = nullptr;
        if (!path || !firmware) {
            WriteError(error, error_size, "null path or result pointer");
            return TARVEL_ERROR_ARGUMENT;
        }
        return LoadFiles({path}, nullptr, firmware, error, error_size);
    });
}

tarvel_status tarvel_firmware_load_files(const char* const* paths, size_t count,
                                         const tarvel_load_options* options,
                                         tarvel_firmware** firmware, char* error,
                                         size_t error_size) {
    return WithoutHandle(error, error_size, [&] {
        if (firmware)
            *firmware = nullptr;
        if (!paths || count == 0 || !firmware) {
            WriteError(error, error_size, "no paths, or a null result pointer");
            return TARVEL_ERROR_ARGUMENT;
        }
        std::vector<std::string> files;
        for (size_t k = 0; k < count; ++k) {
            if (!paths[k]) {
                WriteError(error, error_size, "a null path");
                return TARVEL_ERROR_ARGUMENT;
            }
            files.emplace_back(paths[k]);
        }
        return LoadFiles(std::move(files), options, firmware, error, error_size);
    });
}

tarvel_status tarvel_firmware_place(const tarvel_firmware* firmware, uint32_t address,
                                    const void* bytes, size_t size, tarvel_firmware** copy,
                                    char* error, size_t error_size) {
    return WithoutHandle(error, error_size, [&] {
        if (copy)
            *copy = nullptr;
        FirmwarePtr image = ImageOf(firmware);
        if (!image || !copy || (!bytes && size > 0)) {
            WriteError(error, error_size, "a firmware handle that is not valid, or null bytes");
            return TARVEL_ERROR_ARGUMENT;
        }
        if (!image->HasRecords()) {
            WriteError(error, error_size, "the firmware keeps no records to copy");
            return TARVEL_ERROR_ARGUMENT;
        }
        std::string why;
        FirmwarePtr board =
            PlaceBytes(*image, address, static_cast<const uint8_t*>(bytes), size, why);
        if (!board) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_ARGUMENT;
        }
        auto* handle = new tarvel_firmware{board, firmware->warnings};
        Register(handle);
        *copy = handle;
        WriteError(error, error_size, "");
        return TARVEL_OK;
    });
}

const char* tarvel_firmware_format(const tarvel_firmware* firmware) {
    FirmwarePtr image = ImageOf(firmware);
    return image ? FormatWord(image->Format()) : nullptr;
}

void tarvel_firmware_free(tarvel_firmware* firmware) {
    if (!firmware)
        return;
    if (!Unregister(firmware))
        return;      // freed already
    delete firmware; // a device flashing it holds its own reference to the image
}

uint32_t tarvel_firmware_start(const tarvel_firmware* firmware) {
    FirmwarePtr image = ImageOf(firmware);
    return image ? image->Start() : 0;
}

uint32_t tarvel_firmware_length(const tarvel_firmware* firmware) {
    FirmwarePtr image = ImageOf(firmware);
    return image ? image->Length() : 0;
}

uint16_t tarvel_firmware_crc(const tarvel_firmware* firmware) {
    FirmwarePtr image = ImageOf(firmware);
    return image ? image->Crc() : 0;
}

size_t tarvel_firmware_warning_count(const tarvel_firmware* firmware) {
    return IsLive(firmware) ? firmware->warnings.size() : 0;
}

const char* tarvel_firmware_warning(const tarvel_firmware* firmware, size_t index) {
    if (!IsLive(firmware) || index >= firmware->warnings.size())
        return nullptr;
    return firmware->warnings[index].c_str();
}

tarvel_status tarvel_open(const char* target, const tarvel_open_options* options,
                          tarvel_device** device, char* error, size_t error_size) {
    return WithoutHandle(error, error_size, [&] {
        if (device)
            *device = nullptr;
        if (!target || !device) {
            WriteError(error, error_size, "null target or result pointer");
            return TARVEL_ERROR_ARGUMENT;
        }
        int rounds = DEFAULT_FLASH_ROUNDS;
        const char* trace = nullptr;
        if (options) {
            if (options->size < sizeof(size_t) + sizeof(int)) {
                WriteError(error, error_size, "options.size is not set");
                return TARVEL_ERROR_ARGUMENT;
            }
            if (options->rounds != 0)
                rounds = options->rounds;
            if (options->size >= sizeof(tarvel_open_options))
                trace = options->trace;
        }
        if (rounds < 1 || rounds > MAX_FLASH_ROUNDS) {
            WriteError(error, error_size,
                       "rounds must be 1 to " + std::to_string(MAX_FLASH_ROUNDS));
            return TARVEL_ERROR_ARGUMENT;
        }
        DeviceTarget parsed;
        std::string why;
        if (!ParseTargetWord(target, parsed, why)) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_ARGUMENT;
        }
        auto handle = std::make_unique<tarvel_device>();
        handle->rounds = rounds;
        if (!handle->session.Lock(parsed, why)) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_OPEN;
        }
        std::string shown, hint;
        if (!handle->session.Open(parsed, shown, hint)) {
            WriteError(error, error_size,
                       "the link did not open" + (shown.empty() ? "" : ": " + shown) + "; " + hint);
            return TARVEL_ERROR_OPEN;
        }
        if (trace && !handle->session.StartTrace(trace, why)) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_OPEN;
        }
        Register(handle.get());
        *device = handle.release();
        WriteError(error, error_size, "");
        return TARVEL_OK;
    });
}

void tarvel_close(tarvel_device* device) {
    if (!device)
        return;
    try {
        if (!Unregister(device))
            return; // closed already
        // A call still running is cancelled until it has returned; none can start now.
        while (device->busy.load()) {
            device->session.Cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        device->session.EndTrace();
        device->session.Close();
        delete device;
    } catch (...) {
    }
}

const char* tarvel_device_error(tarvel_device* device) {
    if (!device)
        return "null device handle";
    if (!IsLive(device))
        return "closed or freed device handle";
    return device->error.c_str();
}

tarvel_status tarvel_cancel(tarvel_device* device) {
    if (!device)
        return TARVEL_ERROR_ARGUMENT;
    try {
        LiveHandles& live = Live();
        std::lock_guard lock(live.mutex);
        if (live.set.count(device) == 0)
            return TARVEL_ERROR_CLOSED;
        device->session.Cancel();
        return TARVEL_OK;
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

tarvel_status tarvel_read_version(tarvel_device* device, int* major, int* minor,
                                  tarvel_progress_fn progress, void* user) {
    return OnDevice(device, progress, user, [&] {
        tarvel_status status = Outcome(device, device->session.ReadVersion());
        if (status == TARVEL_OK) {
            int m = 0, n = 0;
            std::sscanf(device->session.Version().c_str(), "%d.%d", &m, &n);
            if (major)
                *major = m;
            if (minor)
                *minor = n;
        }
        return status;
    });
}

tarvel_status tarvel_erase(tarvel_device* device, tarvel_progress_fn progress, void* user) {
    return OnDevice(device, progress, user,
                    [&] { return Outcome(device, device->session.Erase()); });
}

tarvel_status tarvel_program(tarvel_device* device, const tarvel_firmware* firmware,
                             tarvel_progress_fn progress, void* user) {
    return OnDevice(device, progress, user, [&] {
        tarvel_status status = UseFirmware(device, firmware);
        if (status != TARVEL_OK)
            return status;
        return Outcome(device, device->session.Program(REQUEST_PROGRAM));
    });
}

tarvel_status tarvel_verify(tarvel_device* device, const tarvel_firmware* firmware,
                            uint16_t* device_crc, tarvel_progress_fn progress, void* user) {
    return OnDevice(device, progress, user, [&] {
        tarvel_status status = UseFirmware(device, firmware);
        if (status != TARVEL_OK)
            return status;
        uint16_t crc = 0;
        status = Outcome(device, device->session.Verify(crc));
        if (device_crc && (status == TARVEL_OK || status == TARVEL_ERROR_VERIFY))
            *device_crc = crc;
        return status;
    });
}

tarvel_status tarvel_run(tarvel_device* device) {
    return OnDevice(device, nullptr, nullptr,
                    [&] { return Outcome(device, device->session.Run()); });
}

tarvel_status tarvel_flash(tarvel_device* device, const tarvel_firmware* firmware, int rounds,
                           int run_after, tarvel_progress_fn progress, void* user) {
    return OnDevice(device, progress, user, [&] {
        if (rounds < 0 || rounds > MAX_FLASH_ROUNDS)
            return Fail(device, TARVEL_ERROR_ARGUMENT,
                        "rounds must be 0 to " + std::to_string(MAX_FLASH_ROUNDS));
        tarvel_status status = UseFirmware(device, firmware);
        if (status != TARVEL_OK)
            return status;
        StepOutcome connected = device->session.Connect();
        if (connected != StepOutcome::Done)
            return Outcome(device, connected);
        FlashOutcome flashed =
            device->session.Flash(rounds == 0 ? device->rounds : rounds, run_after != 0);
        return Outcome(device, flashed.outcome);
    });
}

tarvel_status tarvel_list_devices(tarvel_device_list** list) {
    try {
        if (!list)
            return TARVEL_ERROR_ARGUMENT;
        *list = nullptr;
        DeviceListing listing;
        CollectDevices(SystemHidApi(), SystemDeviceCatalog(), false, DEFAULT_VENDOR_ID,
                       DEFAULT_PRODUCT_ID, listing);
        auto result = std::make_unique<tarvel_device_list>();
        for (const ListedHidDevice& d : listing.hid) {
            result->targets.push_back(d.target.rfind("/dev/", 0) == 0 ? d.target
                                                                      : "usb:" + d.target);
            std::string text = d.entry.path + " " + UsbIdsText(d.entry.vendorId, d.entry.productId);
            for (const std::string* s : {&d.entry.manufacturer, &d.entry.product})
                if (!s->empty())
                    text += " " + *s;
            result->descriptions.push_back(text);
        }
        for (const SerialPortEntry& p : listing.serial) {
            result->targets.push_back("serial:" + (p.byId.empty() ? p.node : p.byId));
            std::string text = p.node;
            for (const std::string* s : {&p.manufacturer, &p.product})
                if (!s->empty())
                    text += " " + *s;
            result->descriptions.push_back(text);
        }
        Register(result.get());
        *list = result.release();
        return TARVEL_OK;
    } catch (const std::bad_alloc&) {
        return TARVEL_ERROR_MEMORY;
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

size_t tarvel_device_list_count(const tarvel_device_list* list) {
    return IsLive(list) ? list->targets.size() : 0;
}

const char* tarvel_device_list_target(const tarvel_device_list* list, size_t index) {
    return IsLive(list) && index < list->targets.size() ? list->targets[index].c_str() : nullptr;
}

const char* tarvel_device_list_description(const tarvel_device_list* list, size_t index) {
    return IsLive(list) && index < list->descriptions.size() ? list->descriptions[index].c_str()
                                                             : nullptr;
}

void tarvel_device_list_free(tarvel_device_list* list) {
    if (!list)
        return;
    if (!Unregister(list))
        return;
    delete list;
}

} // extern "C"
