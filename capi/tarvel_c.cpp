// The C interface over device sessions. Every entry point catches everything: no C++ exception
// leaves the library, but a thread's forced unwinding (its cancellation) passes, as it must. A
// handle is a value, never an address: its kind, the slot of the handle
// table that holds its object, and the slot's generation, which changes whenever the slot is
// freed. A closed handle is thus refused even when its slot holds a newer object, and a handle of
// another kind is told from the one a call takes.

#define TARVEL_BUILDING 1
#include "include/tarvel.h"

#include "board/board_job.h"
#include "records/board_record.h"

#include "core/image/firmware_formats.h"
#include "core/image/firmware_load.h"
#include "core/session/device_list.h"
#include "core/session/device_session.h"
#include "core/session/hints.h"
#include "core/session/target_word.h"
#include "core/session/targets_file.h"
#include "core/system/system_paths.h"
#include "core/system/words.h"
#include "core/transport/usb_ids.h"

#include <cstddef>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace tarvel;

// A handler of abi::__forced_unwind (a thread's pthread_cancel or pthread_exit, which must go on
// through) binds its reference to no object: the unwinding is no C++ exception. The
// undefined-behaviour sanitizer is off in the thin functions that hold one (GCC keeps its null
// check for "null" alone), and only there: the bodies they run are checked.
#define TARVEL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

namespace {

// The # operator does not expand its argument, so one macro alone would give the text
// "TARVEL_VERSION_MAJOR". The outer macro expands the argument to its number before the inner one
// quotes it.
#define TARVEL_TEXT2(x) #x
#define TARVEL_TEXT(x) TARVEL_TEXT2(x)
// Adjacent literals are joined at compile time, so versions 1, 2 and 3 give "1.2.3". The text
// lasts as long as the library is loaded and can be handed to callers as it is.
const char* const LIBRARY_VERSION = TARVEL_TEXT(TARVEL_VERSION_MAJOR) "." TARVEL_TEXT(
    TARVEL_VERSION_MINOR) "." TARVEL_TEXT(TARVEL_VERSION_PATCH);

// ---- Handles ----

enum class Kind : uintptr_t { Firmware = 1, Device = 2, List = 3 };

// Two bits hold the kinds 1 to 3. No kind is 0, so an encoded handle is never null, even for slot
// 0. A kind with the value 4 would need another bit here.
constexpr unsigned KIND_BITS = 2;
// 16384 slots and 65536 generations in a 32-bit handle; a million slots in a 64-bit one.
constexpr unsigned SLOT_BITS = sizeof(uintptr_t) >= 8 ? 20 : 14;
// What the kind and slot leave of the word: 64 - 2 - 20 = 42 bits, or 32 - 2 - 14 = 16 bits.
constexpr unsigned GENERATION_BITS = sizeof(uintptr_t) * 8 - KIND_BITS - SLOT_BITS;
constexpr uintptr_t SLOT_MASK = (uintptr_t{1} << SLOT_BITS) - 1;
// Shifting by the full width of the type is undefined, so that case is written as all ones.
constexpr uintptr_t GENERATION_MASK = GENERATION_BITS >= sizeof(uintptr_t) * 8
                                          ? ~uintptr_t{0}
                                          : (uintptr_t{1} << GENERATION_BITS) - 1;
constexpr size_t MAX_SLOTS = size_t{1} << SLOT_BITS;

// A slot outlives the objects it holds. Its generation belongs to the current or next object,
// starting at 1, and kind means something only while object is set.
struct Slot {
    uintptr_t generation = 1;
    Kind kind = Kind::Firmware;
    std::shared_ptr<void> object; // null: free
};

// The handle table of the process: the only state the library keeps beside its handles' own.
// Freed slots are used again in the order they were freed, so a slot's generation comes round
// again only after GENERATION_BITS' worth of handles through every slot.
struct HandleTable {
    // Guards slots and free. The vector may move its elements when it grows, so a Slot reference
    // or pointer must not be used after this lock is released.
    std::mutex mutex;
    std::vector<Slot> slots;
    // Indexes of the slots without an object: taken from the front, returned at the back.
    std::deque<uint32_t> free;
    // The trace files open devices write, by file identity: two never write one file.
    std::mutex traceMutex;
    // Guarded by traceMutex, not by mutex, so that starting a trace does not hold up handle
    // lookups.
    std::vector<std::string> traces;
};

// The local static is built at the first call, and the language makes that safe when several
// threads arrive together.
HandleTable& Live() {
    static HandleTable live;
    return live;
}

// Packs the generation on top, then the slot, then the kind. On a 64-bit system a device (2) in
// slot 5 with generation 3 becomes (3 << 22) | (5 << 2) | 2 = 0xC00016. FindLocked takes the value
// apart with the same shifts.
uintptr_t Encode(Kind kind, uint32_t slot, uintptr_t generation) {
    return (generation << (KIND_BITS + SLOT_BITS)) | (uintptr_t{slot} << KIND_BITS) |
           static_cast<uintptr_t>(kind);
}

// Adds object to the table; 0 when the table is full.
uintptr_t Register(Kind kind, std::shared_ptr<void> object) {
    HandleTable& live = Live();
    std::lock_guard lock(live.mutex);
    uint32_t slot;
    // Freed slots go first, and the table grows only when there is none. The generation was
    // already advanced when the slot was freed, so the new handle differs from the old one.
    if (!live.free.empty()) {
        slot = live.free.front();
        live.free.pop_front();
    } else if (live.slots.size() < MAX_SLOTS) {
        slot = static_cast<uint32_t>(live.slots.size());
        live.slots.emplace_back();
    } else {
        // Zero can stand for failure because no encoded handle is zero. The object is released
        // when the caller's reference goes.
        return 0;
    }
    Slot& s = live.slots[slot];
    s.kind = kind;
    s.object = std::move(object);
    return Encode(kind, slot, s.generation);
}

// The slot a handle names while the table is locked: TARVEL_OK, TARVEL_ERROR_ARGUMENT for null
// or a handle of another kind (or no handle at all), TARVEL_ERROR_CLOSED for one whose object
// went.
tarvel_status FindLocked(HandleTable& live, const void* handle, Kind kind, Slot*& found) {
    // The handle is only a number and is never dereferenced, so a stale or made-up value can be
    // examined without touching memory it might name.
    auto value = reinterpret_cast<uintptr_t>(handle);
    // The kind is compared before the table is consulted. The device handle 0xC00016 has the low
    // bits 2, so passing it as firmware (1) gives TARVEL_ERROR_ARGUMENT even if the device is
    // closed.
    if (!handle || (value & ((uintptr_t{1} << KIND_BITS) - 1)) != static_cast<uintptr_t>(kind))
        return TARVEL_ERROR_ARGUMENT;
    uintptr_t slot = (value >> KIND_BITS) & SLOT_MASK;
    uintptr_t generation = (value >> (KIND_BITS + SLOT_BITS)) & GENERATION_MASK;
    // The kind bits fit but the table has never had this slot. It is reported like a closed handle
    // and keeps the index below in range.
    if (slot >= live.slots.size())
        return TARVEL_ERROR_CLOSED;
    Slot& s = live.slots[slot];
    // An empty slot, a slot reused for another kind and a slot reused for the same kind are three
    // ways for a handle to be stale. The generation catches the last one.
    if (!s.object || s.kind != kind || (s.generation & GENERATION_MASK) != generation)
        return TARVEL_ERROR_CLOSED;
    found = &s;
    return TARVEL_OK;
}

// Returns a reference of its own, taken under the lock, so the object stays alive for the caller
// even if another thread frees the handle right after. T has to be the type registered for this
// kind.
template <typename T>
std::shared_ptr<T> Find(const void* handle, Kind kind, tarvel_status* why = nullptr) {
    HandleTable& live = Live();
    std::lock_guard lock(live.mutex);
    Slot* slot = nullptr;
    tarvel_status status = FindLocked(live, handle, kind, slot);
    if (why)
        *why = status;
    // The cast is unchecked. It holds because FindLocked has matched the kind and each kind is
    // registered with one object type.
    return status == TARVEL_OK ? std::static_pointer_cast<T>(slot->object) : nullptr;
}

// Frees the slot of the handle; the object, or null when the handle was not live.
void FreeLocked(HandleTable& live, Slot& slot) {
    // Drops only the table's reference. Both callers copy the pointer first, so the object's
    // destructor does not run while the table is locked.
    slot.object.reset();
    // Every handle given out for this slot so far stops matching here. The counter wraps within
    // the handle's bits and skips 0: with 16 bits, 65535 is followed by 1.
    slot.generation = (slot.generation + 1) & GENERATION_MASK;
    if (slot.generation == 0)
        slot.generation = 1;
    // The index is recovered from the slot's position in the vector, so slot must be an element of
    // live.slots and not a copy.
    live.free.push_back(static_cast<uint32_t>(&slot - live.slots.data()));
}

// The returned reference outlives the lock. If it is the last one, the object is destroyed in the
// caller, after the mutex is released.
template <typename T> std::shared_ptr<T> Unregister(const void* handle, Kind kind) {
    HandleTable& live = Live();
    std::lock_guard lock(live.mutex);
    Slot* slot = nullptr;
    if (FindLocked(live, handle, kind, slot) != TARVEL_OK)
        return nullptr;
    auto object = std::static_pointer_cast<T>(slot->object);
    FreeLocked(live, *slot);
    return object;
}

// What read makes of the object behind a live handle of kind; none for any other handle, or
// when reading fails.
template <typename T, typename R, typename Read>
TARVEL_CATCHES_FORCED_UNWIND R ReadObject(const void* handle, Kind kind, R none, Read read) {
    try {
        auto object = Find<T>(handle, kind);
        return object ? read(*object) : none;
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return none;
    }
}

// ---- Small helpers ----

void WriteError(char* out, size_t size, const std::string& text) {
    // A caller may pass no buffer at all. The check also keeps size - 1 from wrapping round below.
    if (!out || size == 0)
        return;
    // Leaves room for the terminator. If byte n, the first one left out, continues a UTF-8
    // sequence, the cut moves back to the start of that sequence: "café" has 5 bytes, and a buffer
    // of 5 gets "caf" instead of half of the last letter.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never a UTF-8 sequence cut in two.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

tarvel_phase PhaseOf(BoardPhase phase) {
    switch (phase) {
    case BoardPhase::Connecting:
        break;
    case BoardPhase::Erasing:
        return TARVEL_PHASE_ERASING;
    case BoardPhase::Programming:
        return TARVEL_PHASE_PROGRAMMING;
    case BoardPhase::Verifying:
        return TARVEL_PHASE_VERIFYING;
    case BoardPhase::Running:
        return TARVEL_PHASE_RUNNING;
    }
    return TARVEL_PHASE_CONNECTING;
}

// A field of a versioned struct lies wholly within the size its caller set.
#define TARVEL_WITHIN(given, type, field)                                                          \
    ((given)->size >= offsetof(type, field) + sizeof((given)->field))

// A versioned struct from its caller: its size is no smaller than the first version's, and the
// bytes past what this library knows are zero. False with the reason.
template <typename T>
bool CheckVersioned(const T* given, size_t firstSize, const char* name, std::string& why) {
    // Callers set size to the sizeof they were compiled with. Zero, as in a struct that was only
    // cleared, is refused here before other fields are used.
    if (given->size < firstSize) {
        why = std::string(name) + ".size is not set (set it to sizeof(" + name + "))";
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    // The loop runs only for a caller with a larger struct than this library has. With 24 bytes
    // here and 32 there, bytes 24 to 31 must be zero, so a newer option is refused instead of
    // being silently ignored.
    for (size_t k = sizeof(T); k < given->size; ++k)
        if (bytes[k] != 0) {
            why = std::string(name) + " sets fields that this library (" + LIBRARY_VERSION +
                  ") does not know";
            return false;
        }
    return true;
}

// ---- Objects behind handles ----

struct FirmwareObject {
    FirmwarePtr image;
    std::vector<std::string> warnings;
    // The files it was read from, by identity and as named: no trace of an open device may
    // write into one.
    std::vector<std::pair<std::string, std::string>> files;
};

// Two parallel lists: index k names the same device in both, so each target is pushed together
// with its description.
struct ListObject {
    std::vector<std::string> targets;
    std::vector<std::string> descriptions;
};

// How a program (or its user) follows a hint: the library's own calls, Python's beside them.
HintWords LibraryHintWords() {
    return {"tarvel_list_devices() (tarvel.list_devices() in Python) shows what is attached",
            "serial:PORT@BAUD"};
}

// The session takes a pointer to an outside stop flag. The library passes none and stops a call
// through the session's Cancel instead.
const std::atomic<bool>* NoStopFlag() {
    return nullptr;
}

struct DeviceObject final : private CSessionEvents {
    DeviceObject() : session(*this, NoStopFlag()) { session.SetHintWords(LibraryHintWords()); }
    ~DeviceObject() { ForgetTrace(); }

    // A call begins on this thread: its callbacks, its figures.
    void Begin(tarvel_progress_fn fn, void* data) {
        progress = fn;
        user = data;
        working.clear();
        callRounds = 0;
        callCrc = 0;
        haveCrc = false;
        recordTotal = 0;
        callLog.clear();
        callOutcomes.clear();
        programSecondsBefore = session.ProgramSeconds();
        began = std::chrono::steady_clock::now();
        beganWall = std::chrono::system_clock::now();
        resendsBefore = session.Link().Retransmissions();
        programsBefore = session.ProgramsCompleted();
    }
    // What the call came to, as a board's result: the figures tarvel_last_result tells and
    // the record keeps, filled here alone. status: the call's.
    BoardResult Figures(tarvel_status status, const FirmwarePtr& image) {
        BoardResult r;
        r.target = session.Target().Name();
        switch (status) {
        case TARVEL_OK:
            r.status = BoardStatus::Ok;
            r.exitCode = EXIT_OK;
            break;
        case TARVEL_ERROR_VERIFY:
            r.status = BoardStatus::VerificationFailed;
            r.exitCode = EXIT_DEVICE_FAILED;
            break;
        case TARVEL_ERROR_NO_RESPONSE:
            r.status = BoardStatus::NoResponse;
            r.exitCode = EXIT_DEVICE_FAILED;
            break;
        default:
            r.status = BoardStatus::Error;
            r.exitCode = EXIT_USAGE;
            break;
        }
        r.version = session.Version();
        if (image)
            TakeImage(r, *image);
        r.bytes = (session.ProgramsCompleted() - programsBefore) * r.length;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        r.programSeconds = session.ProgramSeconds() - programSecondsBefore;
        r.retransmissions = session.Link().Retransmissions() - resendsBefore;
        r.rounds = callOutcomes;
        r.log = callLog;
        r.error = status == TARVEL_OK ? "" : working;
        r.startedAt = beganWall;
        r.devicePath = session.UsbDevicePath();
        r.deviceSerialNumber = session.UsbDeviceSerialNumber();
        r.endedAt = std::chrono::system_clock::now();
        return r;
    }
    // The call ended with figures: its text and figures are what tarvel_device_error and
    // tarvel_last_result tell from now on. The text goes to the buffer not shown, so a text
    // handed out before stays whole until the call after this one ends.
    void End(const BoardResult& figures, const FirmwarePtr& image) {
        progress = nullptr;
        user = nullptr;
        std::lock_guard lock(state);
        int next = 1 - shown;
        errors[next] = working;
        shown = next;
        result.rounds = callRounds;
        result.bytes = figures.bytes;
        result.seconds = figures.seconds;
        result.device_crc = haveCrc ? callCrc : 0;
        result.resent_frames = figures.retransmissions;
        auto ms = [](std::chrono::system_clock::time_point t) {
            return static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch())
                    .count());
        };
        result.started_ms = ms(figures.startedAt);
        result.ended_ms = ms(figures.endedAt);
        std::memset(result.image_sha256, 0, sizeof result.image_sha256);
        if (image)
            std::memcpy(result.image_sha256, image->ImageSha256().data(),
                        sizeof result.image_sha256);
    }
    void SetCrc(uint16_t crc) {
        callCrc = crc;
        haveCrc = true;
    }
    void ForgetTrace() {
        if (traceIdentity.empty())
            return;
        HandleTable& live = Live();
        std::lock_guard lock(live.traceMutex);
        auto& ids = live.traces;
        auto at = std::find(ids.begin(), ids.end(), traceIdentity);
        if (at != ids.end())
            ids.erase(at);
        traceIdentity.clear();
    }

    // Taken by one thread at a time (busy); owner is that thread; closing: close when done.
    std::atomic<bool> busy{false};
    std::atomic<std::thread::id> owner{};
    std::atomic<bool> closing{false};
    int rounds = DEFAULT_FLASH_ROUNDS;
    std::string working; // the running call's failure text
    uint32_t recordTotal = 0;
    tarvel_log_fn log = nullptr;
    void* logUser = nullptr;
    std::string traceIdentity;
    std::string pendingTrace; // the trace file taken at open, begun by the first call
    std::string traceFailure; // why it could not begin: every call fails with it
    RunRecord record;         // the handle's run: its id, host, station, operator, results file
    std::vector<std::string> callLog, callOutcomes; // the running call's, for its record

    std::mutex state; // guards what other threads read: errors, shown, result
    // One text is shown while the other is free for the next call to fill.
    std::string errors[2];
    int shown = 0;
    tarvel_result result{};

    CDeviceSession session;

private:
    void Log(const char* line) override {
        if (record.results)
            callLog.emplace_back(line);
        if (!log)
            return;
        // A line as the command line prints it: without the line ends some texts carry.
        while (*line == '\n' || *line == '\r')
            ++line;
        size_t length = std::strlen(line);
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            --length;
        if (line[length] == '\0') {
            log(logUser, line);
            return;
        }
        logLine.assign(line, length);
        log(logUser, logLine.c_str());
    }
    void Phase(BoardPhase phase, int r) override {
        round = r;
        if (progress)
            progress(user, PhaseOf(phase), 0, 0, round);
    }
    void Progress(int32_t done, int32_t total) override {
        if (!progress)
            return;
        // Records sent of the records the firmware sends, whatever else its file holds.
        uint32_t all = recordTotal > 0 ? recordTotal : static_cast<uint32_t>(total > 0 ? total : 0);
        uint32_t sent = static_cast<uint32_t>(done > 0 ? done : 0);
        progress(user, TARVEL_PHASE_PROGRAMMING, sent < all ? sent : all, all, round);
    }
    void RoundEnded(int r, int all, RoundOutcome outcome) override {
        callRounds = r;
        callOutcomes.emplace_back(RoundOutcomeName(outcome));
        if (outcome == RoundOutcome::Verified || outcome == RoundOutcome::VerificationFailed)
            SetCrc(session.DeviceCrc());
        if (log)
            log(logUser, RoundLine(r, all, outcome).c_str());
    }

    tarvel_progress_fn progress = nullptr;
    void* user = nullptr;
    std::string logLine;
    int round = 0;
    int callRounds = 0;
    uint16_t callCrc = 0;
    bool haveCrc = false;
    std::chrono::steady_clock::time_point began;
    std::chrono::system_clock::time_point beganWall;
    uint32_t resendsBefore = 0;
    uint32_t programsBefore = 0;
    double programSecondsBefore = 0;
};

// Closes the device's link and trace; no call runs on it, nor can one start.
void Shut(DeviceObject& device) {
    // The trace ends before its identity is released. In the other order another handle could
    // claim the file while this one still writes it.
    device.session.EndTrace();
    device.session.Close();
    device.ForgetTrace();
}

// The trace taken at open begins with the device's first call.
bool BeginTrace(DeviceObject& device, std::string& why) {
    if (device.pendingTrace.empty())
        return true;
    const std::string file = std::move(device.pendingTrace);
    device.pendingTrace.clear();
    return device.session.StartTrace(file, why);
}

// One call on a device: the handle is live and this thread has it to itself until the end.
class CDeviceCall {
public:
    explicit CDeviceCall(tarvel_device* handle) {
        HandleTable& live = Live();
        std::lock_guard lock(live.mutex);
        Slot* slot = nullptr;
        m_status = FindLocked(live, handle, Kind::Device, slot);
        if (m_status != TARVEL_OK)
            return;
        auto device = std::static_pointer_cast<DeviceObject>(slot->object);
        if (device->busy.exchange(true)) {
            m_status = TARVEL_ERROR_BUSY;
            return;
        }
        device->owner.store(std::this_thread::get_id());
        device->session.ClearCancel();
        m_device = std::move(device);
    }
    ~CDeviceCall() {
        if (!m_device)
            return;
        if (m_operation && !m_finished) // a failure of the library itself
            m_device->End(m_device->Figures(TARVEL_ERROR_INTERNAL, m_image), m_image);
        if (m_device->closing.load())
            Shut(*m_device); // closed from its own callback: the handle is gone already
        m_device->owner.store(std::thread::id{});
        m_device->busy.store(false);
    }
    CDeviceCall(const CDeviceCall&) = delete;
    CDeviceCall& operator=(const CDeviceCall&) = delete;

    DeviceObject* Device() const { return m_device.get(); }
    tarvel_status Refusal() const { return m_status; }
    // The firmware the call uses, for its figures.
    void Image(FirmwarePtr image) { m_image = std::move(image); }
    // The call's operation ended in status: its figures taken and, for a board's operation
    // (board) with records on, its record kept as the call's last step. Returns the call's
    // status: TARVEL_ERROR_UNRECORDED for one that did what it was asked without its record.
    tarvel_status Finish(tarvel_status status, bool board) {
        DeviceObject& device = *m_device;
        BoardResult figures = device.Figures(status, m_image);
        // A call refused before the board was touched (a bad argument, a freed firmware handle)
        // leaves no record, as tarvel-flash keeps none of a refused run.
        const bool refused = status == TARVEL_ERROR_ARGUMENT || status == TARVEL_ERROR_CLOSED;
        if (board && !refused && device.record.results) {
            KeptRecord kept = KeepBoardRecord(device.record, figures, ResultRecord(figures));
            if (!kept.failure.empty()) {
                const std::string why = "the board's record was not kept in the results file '" +
                                        device.record.resultsPath + "': " + kept.failure;
                device.working = device.working.empty() ? why : device.working + "; " + why;
                if (status == TARVEL_OK)
                    status = TARVEL_ERROR_UNRECORDED;
            }
        }
        device.End(figures, m_image);
        m_finished = true;
        return status;
    }
    // The call is no operation: the text and figures of the last one stay.
    void NotAnOperation() { m_operation = false; }

private:
    std::shared_ptr<DeviceObject> m_device;
    tarvel_status m_status = TARVEL_OK;
    FirmwarePtr m_image;
    bool m_operation = true;
    bool m_finished = false;
};

// Only sets the working text; callers see it once End has published it. The status is handed back
// so that a failure can be stored and returned in one statement.
tarvel_status Fail(DeviceObject& device, tarvel_status status, const std::string& text) {
    device.working = text;
    return status;
}

// The status of an operation's outcome, with the failure's text on the handle.
tarvel_status Outcome(DeviceObject& device, StepOutcome outcome) {
    CDeviceSession& s = device.session;
    switch (outcome) {
    case StepOutcome::Done:
        return TARVEL_OK;
    case StepOutcome::NoResponse:
        return Fail(
            device, TARVEL_ERROR_NO_RESPONSE,
            std::string("no response from the device: ") +
                NoAnswerHint(s.Target(), s.Connected(), PhaseName(s.CurrentPhase()), s.Words()));
    case StepOutcome::NothingToSend:
        return Fail(device, TARVEL_ERROR_FILE, "the firmware holds no record; nothing sent");
    case StepOutcome::Cancelled:
        return Fail(device, TARVEL_ERROR_CANCELLED, "cancelled");
    case StepOutcome::Mismatch: {
        FirmwarePtr firmware = s.Link().HexSource().Firmware();
        return Fail(device, TARVEL_ERROR_VERIFY,
                    std::string("verification failed: the device's flash does not hold the "
                                "image") +
                        (firmware && firmware->Rewrites() > 0
                             ? "; the firmware writes some addresses twice with different bytes: "
                               "a device programmed without an erase in between may hold neither"
                             : ""));
    }
    case StepOutcome::StrayData:
        return Fail(device, TARVEL_ERROR_VERIFY,
                    "resent program data may lie outside the verified range: erase and program "
                    "again");
    }
    return Fail(device, TARVEL_ERROR_INTERNAL, "unknown outcome");
}

// Runs body for a held device call; failures of the library itself become statuses.
// board: the call is an operation on the board (erase, program, verify, flash, run), whose
// record is kept when the handle keeps records.
template <typename Body>
TARVEL_CATCHES_FORCED_UNWIND tarvel_status OnDevice(tarvel_device* handle,
                                                    tarvel_progress_fn progress, void* user,
                                                    Body body, bool board = true) {
    try {
        CDeviceCall call(handle);
        DeviceObject* device = call.Device();
        if (!device)
            return call.Refusal();
        device->Begin(progress, user);
        tarvel_status status = TARVEL_OK;
        try {
            // A trace that could not be written ends the call it failed in (it cancels it) and
            // every later one: what the caller asked to be traced would go untraced.
            CDeviceSession& session = device->session;
            if (std::string why; !BeginTrace(*device, why))
                device->traceFailure = why;
            if (!device->traceFailure.empty()) {
                status = Fail(*device, TARVEL_ERROR_INTERNAL, device->traceFailure);
            } else if (session.TraceFailed()) {
                status = Fail(*device, TARVEL_ERROR_INTERNAL, session.TraceFailureText());
            } else {
                status = body(*device, call);
                if (session.TraceFailed())
                    status = Fail(*device, TARVEL_ERROR_INTERNAL, session.TraceFailureText());
            }
        } catch (const std::bad_alloc&) {
            status = Fail(*device, TARVEL_ERROR_MEMORY, "out of memory");
        } catch (const std::exception& e) {
            status = Fail(*device, TARVEL_ERROR_INTERNAL, e.what());
        }
        return call.Finish(status, board);
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

// Runs body for a call that has no handle yet; a failure of the library itself becomes a status
// and its text in error.
template <typename Body>
TARVEL_CATCHES_FORCED_UNWIND tarvel_status WithoutHandle(char* error, size_t error_size,
                                                         Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        WriteError(error, error_size, "out of memory");
        return TARVEL_ERROR_MEMORY;
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        WriteError(error, error_size, "internal error");
        return TARVEL_ERROR_INTERNAL;
    }
}

// Takes the firmware for the session; TARVEL_OK, or why not.
tarvel_status UseFirmware(DeviceObject& device, CDeviceCall& call,
                          const tarvel_firmware* firmware) {
    tarvel_status why = TARVEL_OK;
    auto object = Find<FirmwareObject>(firmware, Kind::Firmware, &why);
    // A freed handle is told apart from null and from a handle of another kind, which both give
    // TARVEL_ERROR_ARGUMENT and differ only in their text.
    if (why == TARVEL_ERROR_CLOSED)
        return Fail(device, TARVEL_ERROR_CLOSED, "the firmware handle was freed");
    if (!object)
        return Fail(device, TARVEL_ERROR_ARGUMENT,
                    firmware ? "not a firmware handle" : "no firmware given");
    device.recordTotal = object->image->RecordCount();
    // The call takes its own reference, so the image lasts until the figures are published even if
    // the caller frees the firmware handle during the call.
    call.Image(object->image);
    device.session.UseFirmware(object->image);
    return TARVEL_OK;
}

// The status of a firmware that did not load, by why.
tarvel_status FirmwareStatus(FirmwareFailure kind) {
    switch (kind) {
    case FirmwareFailure::NotFound:
        return TARVEL_ERROR_FILE_NOT_FOUND;
    case FirmwareFailure::NoAccess:
        return TARVEL_ERROR_FILE_ACCESS;
    case FirmwareFailure::Damaged:
        return TARVEL_ERROR_FILE_DAMAGED;
    case FirmwareFailure::NotFirmware:
        return TARVEL_ERROR_FILE_FORMAT;
    case FirmwareFailure::PastWindowEnd:
    case FirmwareFailure::Overlap:
        return TARVEL_ERROR_FILE_LAYOUT;
    case FirmwareFailure::NoData:
        return TARVEL_ERROR_FILE_NO_DATA;
    case FirmwareFailure::None:
    case FirmwareFailure::Unreadable:
        break;
    }
    return TARVEL_ERROR_FILE;
}

tarvel_status LoadFiles(std::vector<std::string> paths, const tarvel_load_options* options,
                        tarvel_firmware** firmware, char* error, size_t error_size) {
    FirmwareRequest request;
    request.files = std::move(paths);
    request.listFaults = false;
    request.binaryHint = "a raw binary needs a base address (base_given, base)";
    request.binaryFormatHint = "load it with the format binary (TARVEL_FORMAT_BINARY)";
    request.baseName = "the base";
    request.utf16Advice = "which no firmware file is: save it as UTF-8 and load that";
    if (options) {
        std::string why;
        if (!CheckVersioned(options, offsetof(tarvel_load_options, base_given) + sizeof(int),
                            "tarvel_load_options", why)) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_ARGUMENT;
        }
        if (TARVEL_WITHIN(options, tarvel_load_options, base) && options->base_given) {
            request.baseGiven = true;
            request.base = options->base;
        }
        if (TARVEL_WITHIN(options, tarvel_load_options, format)) {
            static constexpr FirmwareFormat FORMATS[] = {
                FirmwareFormat::Unknown, FirmwareFormat::IntelHex, FirmwareFormat::SRecord,
                FirmwareFormat::Elf, FirmwareFormat::Binary};
            if (options->format < 0 || options->format > TARVEL_FORMAT_BINARY) {
                WriteError(error, error_size,
                           "unknown format " + std::to_string(options->format) +
                               " (TARVEL_FORMAT_AUTO, _IHEX, _SREC, _ELF or _BINARY)");
                return TARVEL_ERROR_ARGUMENT;
            }
            request.format = FORMATS[options->format];
        }
    }
    FirmwareImage image;
    std::string why;
    if (!LoadFirmware(request, image, why)) {
        WriteError(error, error_size, why);
        return FirmwareStatus(image.failure);
    }
    auto object =
        std::make_shared<FirmwareObject>(FirmwareObject{image.firmware, image.warnings, {}});
    for (const std::string& file : request.files)
        object->files.push_back({FileIdentity(file), file});
    // Under the traces' lock from the check to the handle's registration, so that a device
    // opened meanwhile sees the firmware.
    HandleTable& live = Live();
    std::lock_guard traces(live.traceMutex);
    for (const auto& [identity, file] : object->files)
        if (!identity.empty() &&
            std::find(live.traces.begin(), live.traces.end(), identity) != live.traces.end()) {
            WriteError(error, error_size,
                       "the firmware file '" + file +
                           "' is the trace file of an open device, which writes into it: "
                           "refusing to read it");
            return TARVEL_ERROR_ARGUMENT;
        }
    uintptr_t handle = Register(Kind::Firmware, std::move(object));
    if (!handle) {
        WriteError(error, error_size, "too many handles open");
        return TARVEL_ERROR_MEMORY;
    }
    *firmware = reinterpret_cast<tarvel_firmware*>(handle);
    WriteError(error, error_size, "");
    return TARVEL_OK;
}

// Hands the list over to the table. When there is no slot, the list is destroyed here and the
// caller keeps nothing to free.
tarvel_status ListHandle(std::unique_ptr<ListObject> list, tarvel_device_list** out) {
    uintptr_t handle = Register(Kind::List, std::shared_ptr<ListObject>(std::move(list)));
    if (!handle)
        return TARVEL_ERROR_MEMORY;
    *out = reinterpret_cast<tarvel_device_list*>(handle);
    return TARVEL_OK;
}

// The status of a link that did not open, by why.
tarvel_status OpenStatus(OpenFailure kind) {
    switch (kind) {
    case OpenFailure::NotFound:
        return TARVEL_ERROR_NOT_FOUND;
    case OpenFailure::NoPermission:
        return TARVEL_ERROR_ACCESS;
    case OpenFailure::InUse:
        return TARVEL_ERROR_IN_USE;
    default:
        return TARVEL_ERROR_OPEN;
    }
}

// Takes a device's trace file: the checks tarvel-flash makes of its outputs, then the file made
// (when absent) and held for the device, without a byte of it changed. The trace begins in it
// at the device's first call: a firmware loaded from it meanwhile is refused, so nothing the
// caller reads is overwritten. "-" (standard error) begins at once.
tarvel_status TakeTrace(DeviceObject& device, const DeviceTarget& target, const char* trace,
                        std::string& why) {
    if (std::strcmp(trace, "-") == 0)
        return device.session.StartTrace(trace, why) ? TARVEL_OK : TARVEL_ERROR_OPEN;
    const std::string named = std::string("the trace file '") + trace + "'";
    if (std::string reason = DeviceOutputReason(trace); !reason.empty()) {
        why = named + " " + reason + ": an output must be a file";
        return TARVEL_ERROR_ARGUMENT;
    }
    HandleTable& live = Live();
    std::lock_guard lock(live.traceMutex);
    std::vector<std::pair<std::string, std::string>> kept; // identity, what it is
    if (device.record.results)
        kept.push_back({FileIdentity(device.record.resultsPath),
                        "the results file '" + device.record.resultsPath + "'"});
    if (target.linkType == LINK_SERIAL)
        kept.push_back(
            {FileIdentity(target.SerialPortPath()), "the port of the target " + target.Name()});
    {
        std::lock_guard handles(live.mutex);
        for (const Slot& slot : live.slots)
            if (slot.object && slot.kind == Kind::Firmware)
                for (const auto& file :
                     std::static_pointer_cast<FirmwareObject>(slot.object)->files)
                    kept.push_back({file.first, "the firmware file '" + file.second +
                                                    "' of an open firmware handle"});
    }
    const std::string before = FileIdentity(trace);
    for (const auto& [identity, what] : kept)
        if (!identity.empty() && identity == before) {
            why = named + " is " + what + ": refusing to overwrite it";
            return TARVEL_ERROR_ARGUMENT;
        }
    if (!before.empty() &&
        std::find(live.traces.begin(), live.traces.end(), before) != live.traces.end()) {
        why = named + " is written by another open device already; give each its own";
        return TARVEL_ERROR_ARGUMENT;
    }
    FILE* made = OpenFile(trace, "a"); // made when absent; what it holds is left as it is
    if (!made) {
        why = std::string("cannot write trace '") + trace + "': " + std::strerror(errno);
        return TARVEL_ERROR_OPEN;
    }
    std::fclose(made);
    device.traceIdentity = FileIdentity(trace);
    if (!device.traceIdentity.empty())
        live.traces.push_back(device.traceIdentity);
    device.pendingTrace = trace;
    return TARVEL_OK;
}

} // namespace

extern "C" {

const char* tarvel_library_version(void) {
    return LIBRARY_VERSION;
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
    case TARVEL_ERROR_NOT_FOUND:
        return "no such device";
    case TARVEL_ERROR_ACCESS:
        return "access denied";
    case TARVEL_ERROR_IN_USE:
        return "the device is in use";
    case TARVEL_ERROR_UNRECORDED:
        return "the record was not kept";
    case TARVEL_ERROR_FILE_NOT_FOUND:
        return "no such firmware file";
    case TARVEL_ERROR_FILE_ACCESS:
        return "the firmware file may not be read";
    case TARVEL_ERROR_FILE_DAMAGED:
        return "damaged firmware file";
    case TARVEL_ERROR_FILE_FORMAT:
        return "not a firmware format";
    case TARVEL_ERROR_FILE_LAYOUT:
        return "the firmware does not fit the flash window";
    case TARVEL_ERROR_FILE_NO_DATA:
        return "no data for the flash window";
    }
    return "unknown status";
}

tarvel_status tarvel_firmware_load(const char* path, tarvel_firmware** firmware, char* error,
                                   size_t error_size) {
    return WithoutHandle(error, error_size, [&] {
        // The result is cleared before the other arguments are checked, so a caller finds null
        // after every failure and cannot take an old pointer for a new handle.
        if (firmware)
            *firmware = nullptr;
        if (!path || !firmware) {
            WriteError(error, error_size, "null path or result pointer");
            return TARVEL_ERROR_ARGUMENT;
        }
        // The same path as loading several files, with one file and default options.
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
        // All paths are copied and checked before a file is read, so a null in the last place
        // refuses the whole call.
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
        tarvel_status why = TARVEL_OK;
        auto object = Find<FirmwareObject>(firmware, Kind::Firmware, &why);
        if (!object) {
            WriteError(error, error_size,
                       why == TARVEL_ERROR_CLOSED ? "the firmware handle was freed"
                                                  : "not a firmware handle");
            return why;
        }
        if (!copy || (!bytes && size > 0)) {
            WriteError(error, error_size, "null bytes or result pointer");
            return TARVEL_ERROR_ARGUMENT;
        }
        if (!object->image->HasRecords()) {
            WriteError(error, error_size, "the firmware keeps no records to copy");
            return TARVEL_ERROR_ARGUMENT;
        }
        std::string text;
        FirmwarePtr board =
            PlaceBytes(*object->image, address, static_cast<const uint8_t*>(bytes), size, text);
        if (!board) {
            WriteError(error, error_size, text);
            return TARVEL_ERROR_ARGUMENT;
        }
        uintptr_t handle = Register(Kind::Firmware, std::make_shared<FirmwareObject>(FirmwareObject{
                                                        board, object->warnings, object->files}));
        if (!handle) {
            WriteError(error, error_size, "too many handles open");
            return TARVEL_ERROR_MEMORY;
        }
        *copy = reinterpret_cast<tarvel_firmware*>(handle);
        WriteError(error, error_size, "");
        return TARVEL_OK;
    });
}

// Null for anything that is not a live firmware handle.
const char* tarvel_firmware_format(const tarvel_firmware* firmware) {
    return ReadObject<FirmwareObject>(
        firmware, Kind::Firmware, static_cast<const char*>(nullptr),
        [&](const FirmwareObject& o) { return FormatWord(o.image->Format()); });
}

TARVEL_CATCHES_FORCED_UNWIND void tarvel_firmware_free(tarvel_firmware* firmware) {
    try {
        // A device flashing it holds its own reference to the image.
        Unregister<FirmwareObject>(firmware, Kind::Firmware);
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
    }
}

uint32_t tarvel_firmware_start(const tarvel_firmware* firmware) {
    return ReadObject<FirmwareObject>(firmware, Kind::Firmware, uint32_t{0},
                                      [&](const FirmwareObject& o) { return o.image->Start(); });
}

uint32_t tarvel_firmware_length(const tarvel_firmware* firmware) {
    return ReadObject<FirmwareObject>(firmware, Kind::Firmware, uint32_t{0},
                                      [&](const FirmwareObject& o) { return o.image->Length(); });
}

// A handle that is not live gives 0, which an image's CRC can be as well, so this is no test of
// the handle.
uint16_t tarvel_firmware_crc(const tarvel_firmware* firmware) {
    return ReadObject<FirmwareObject>(firmware, Kind::Firmware, uint16_t{0},
                                      [&](const FirmwareObject& o) { return o.image->Crc(); });
}

size_t tarvel_firmware_warning_count(const tarvel_firmware* firmware) {
    return ReadObject<FirmwareObject>(firmware, Kind::Firmware, size_t{0},
                                      [&](const FirmwareObject& o) { return o.warnings.size(); });
}

// Null when the index is past the end. The text belongs to the firmware object, so it must not be
// used after the handle is freed.
const char* tarvel_firmware_warning(const tarvel_firmware* firmware, size_t index) {
    return ReadObject<FirmwareObject>(
        firmware, Kind::Firmware, static_cast<const char*>(nullptr), [&](const FirmwareObject& o) {
            return index < o.warnings.size() ? o.warnings[index].c_str() : nullptr;
        });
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
        const char *results = nullptr, *station = nullptr, *operatorName = nullptr;
        std::string why;
        if (options) {
            if (!CheckVersioned(options, offsetof(tarvel_open_options, rounds) + sizeof(int),
                                "tarvel_open_options", why)) {
                WriteError(error, error_size, why);
                return TARVEL_ERROR_ARGUMENT;
            }
            if (options->rounds != 0)
                rounds = options->rounds;
            if (TARVEL_WITHIN(options, tarvel_open_options, trace))
                trace = options->trace;
            if (TARVEL_WITHIN(options, tarvel_open_options, results))
                results = options->results;
            if (TARVEL_WITHIN(options, tarvel_open_options, station_id))
                station = options->station_id;
            if (TARVEL_WITHIN(options, tarvel_open_options, operator_name))
                operatorName = options->operator_name;
        }
        if (rounds < 1 || rounds > MAX_FLASH_ROUNDS) {
            WriteError(error, error_size,
                       "rounds must be 1 to " + std::to_string(MAX_FLASH_ROUNDS));
            return TARVEL_ERROR_ARGUMENT;
        }
        for (auto [name, given] :
             {std::pair{"station_id", station}, {"operator_name", operatorName}})
            if (given && !RecordNameOk(given)) {
                WriteError(error, error_size,
                           std::string("bad ") + name + " '" + VisibleWord(given) + "' (expected " +
                               RECORD_NAME_RULE + ")");
                return TARVEL_ERROR_ARGUMENT;
            }
        DeviceTarget parsed;
        if (!ParseTargetWord(target, parsed, why)) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_ARGUMENT;
        }
        auto object = std::make_shared<DeviceObject>();
        object->rounds = rounds;
        RunRecord& record = object->record;
        record.run = NewRunId();
        record.host = HostName();
        record.started = WallClock::now();
        record.stationId = station ? station : "";
        record.operatorName = operatorName ? operatorName : "";
        if (results) {
            auto file = std::make_shared<CResultsFile>();
            if (!file->Open(results, why)) {
                WriteError(error, error_size,
                           std::string("cannot open the results file '") + results + "': " + why);
                return TARVEL_ERROR_UNRECORDED;
            }
            record.results = std::move(file);
            record.resultsPath = results;
        }
        if (!object->session.Lock(parsed, why)) {
            WriteError(error, error_size, why);
            return object->session.LockHeld() ? TARVEL_ERROR_IN_USE : TARVEL_ERROR_OPEN;
        }
        std::string shown, hint;
        if (!object->session.Open(parsed, shown, hint)) {
            if (object->session.TargetAmbiguous()) { // nothing opened: it names no one device
                WriteError(error, error_size, shown + ": " + hint);
                return TARVEL_ERROR_ARGUMENT;
            }
            // The library's own words: the cause and the remedy, not the window's box text.
            WriteError(error, error_size,
                       "the link did not open: " + (hint.empty() ? shown : hint));
            const CTransport* link = object->session.Link().Transport();
            return OpenStatus(link ? link->OpenError().kind : OpenFailure::Other);
        }
        if (trace) {
            tarvel_status status = TakeTrace(*object, parsed, trace, why);
            if (status != TARVEL_OK) {
                WriteError(error, error_size, why);
                return status;
            }
        }
        uintptr_t handle = Register(Kind::Device, object);
        if (!handle) {
            Shut(*object);
            WriteError(error, error_size, "too many handles open");
            return TARVEL_ERROR_MEMORY;
        }
        *device = reinterpret_cast<tarvel_device*>(handle);
        WriteError(error, error_size, "");
        return TARVEL_OK;
    });
}

TARVEL_CATCHES_FORCED_UNWIND void tarvel_close(tarvel_device* handle) {
    try {
        std::shared_ptr<DeviceObject> device;
        {
            HandleTable& live = Live();
            std::lock_guard lock(live.mutex);
            Slot* slot = nullptr;
            if (FindLocked(live, handle, Kind::Device, slot) != TARVEL_OK)
                return; // null, closed already, or no device
            device = std::static_pointer_cast<DeviceObject>(slot->object);
            FreeLocked(live, *slot);
            // From the handle's own callback: its call closes it when it returns.
            if (device->busy.load() && device->owner.load() == std::this_thread::get_id()) {
                device->closing.store(true);
                device->session.Cancel();
                return;
            }
        }
        // A call still running is cancelled until it has returned; none can start now.
        while (device->busy.load()) {
            device->session.Cancel();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Shut(*device);
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
    }
}

TARVEL_CATCHES_FORCED_UNWIND const char* tarvel_device_error(tarvel_device* handle) {
    try {
        tarvel_status why = TARVEL_OK;
        auto device = Find<DeviceObject>(handle, Kind::Device, &why);
        if (!device)
            return why == TARVEL_ERROR_CLOSED ? "closed or freed device handle"
                                              : "not a device handle";
        std::lock_guard lock(device->state);
        return device->errors[device->shown].c_str();
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return "internal error";
    }
}

TARVEL_CATCHES_FORCED_UNWIND tarvel_status tarvel_cancel(tarvel_device* handle) {
    try {
        tarvel_status why = TARVEL_OK;
        auto device = Find<DeviceObject>(handle, Kind::Device, &why);
        if (device)
            device->session.Cancel();
        return why;
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

TARVEL_CATCHES_FORCED_UNWIND tarvel_status tarvel_last_result(tarvel_device* handle,
                                                              tarvel_result* result) {
    try {
        tarvel_status why = TARVEL_OK;
        auto device = Find<DeviceObject>(handle, Kind::Device, &why);
        if (!device)
            return why;
        // A newer caller's fields that this library does not know are left zero.
        if (!result || result->size < offsetof(tarvel_result, rounds) + sizeof(int))
            return TARVEL_ERROR_ARGUMENT;
        if (result->size > sizeof(tarvel_result))
            std::memset(reinterpret_cast<unsigned char*>(result) + sizeof(tarvel_result), 0,
                        result->size - sizeof(tarvel_result));
        tarvel_result figures;
        {
            std::lock_guard lock(device->state);
            figures = device->result;
        }
        if (TARVEL_WITHIN(result, tarvel_result, rounds))
            result->rounds = figures.rounds;
        if (TARVEL_WITHIN(result, tarvel_result, bytes))
            result->bytes = figures.bytes;
        if (TARVEL_WITHIN(result, tarvel_result, seconds))
            result->seconds = figures.seconds;
        if (TARVEL_WITHIN(result, tarvel_result, device_crc))
            result->device_crc = figures.device_crc;
        if (TARVEL_WITHIN(result, tarvel_result, resent_frames))
            result->resent_frames = figures.resent_frames;
        if (TARVEL_WITHIN(result, tarvel_result, started_ms))
            result->started_ms = figures.started_ms;
        if (TARVEL_WITHIN(result, tarvel_result, ended_ms))
            result->ended_ms = figures.ended_ms;
        if (TARVEL_WITHIN(result, tarvel_result, image_sha256))
            std::memcpy(result->image_sha256, figures.image_sha256, sizeof figures.image_sha256);
        return TARVEL_OK;
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

TARVEL_CATCHES_FORCED_UNWIND tarvel_status tarvel_set_log(tarvel_device* handle, tarvel_log_fn log,
                                                          void* user) {
    try {
        CDeviceCall call(handle);
        DeviceObject* device = call.Device();
        if (!device)
            return call.Refusal();
        call.NotAnOperation();
        device->log = log;
        device->logUser = log ? user : nullptr;
        return TARVEL_OK;
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

tarvel_status tarvel_read_version(tarvel_device* handle, int* major, int* minor,
                                  tarvel_progress_fn progress, void* user) {
    return OnDevice(
        handle, progress, user,
        [&](DeviceObject& device, CDeviceCall&) {
            tarvel_status status = Outcome(device, device.session.ReadVersion());
            if (status == TARVEL_OK) {
                int m = 0, n = 0;
                std::sscanf(device.session.Version().c_str(), "%d.%d", &m, &n);
                if (major)
                    *major = m;
                if (minor)
                    *minor = n;
            }
            return status;
        },
        false);
}

// Uses no firmware, so its result reports no bytes and a zero digest.
tarvel_status tarvel_erase(tarvel_device* handle, tarvel_progress_fn progress, void* user) {
    return OnDevice(handle, progress, user, [&](DeviceObject& device, CDeviceCall&) {
        return Outcome(device, device.session.Erase());
    });
}

tarvel_status tarvel_program(tarvel_device* handle, const tarvel_firmware* firmware,
                             tarvel_progress_fn progress, void* user) {
    return OnDevice(handle, progress, user, [&](DeviceObject& device, CDeviceCall& call) {
        // The firmware is settled first, so a wrong handle is refused before the session is asked
        // to send.
        tarvel_status status = UseFirmware(device, call, firmware);
        if (status != TARVEL_OK)
            return status;
        return Outcome(device, device.session.Program(REQUEST_PROGRAM));
    });
}

tarvel_status tarvel_verify(tarvel_device* handle, const tarvel_firmware* firmware,
                            uint16_t* device_crc, tarvel_progress_fn progress, void* user) {
    return OnDevice(handle, progress, user, [&](DeviceObject& device, CDeviceCall& call) {
        tarvel_status status = UseFirmware(device, call, firmware);
        if (status != TARVEL_OK)
            return status;
        uint16_t crc = 0;
        status = Outcome(device, device.session.Verify(crc));
        // A failed verification reports the CRC too, so the caller can compare it with
        // tarvel_firmware_crc. After any other outcome *device_crc keeps its old value.
        if (status == TARVEL_OK || status == TARVEL_ERROR_VERIFY) {
            device.SetCrc(crc);
            if (device_crc)
                *device_crc = crc;
        }
        return status;
    });
}

// Passes no progress callback; its log lines still reach the function set with tarvel_set_log.
tarvel_status tarvel_run(tarvel_device* handle) {
    return OnDevice(handle, nullptr, nullptr, [&](DeviceObject& device, CDeviceCall&) {
        return Outcome(device, device.session.Run());
    });
}

tarvel_status tarvel_flash(tarvel_device* handle, const tarvel_firmware* firmware, int rounds,
                           int run_after, tarvel_progress_fn progress, void* user) {
    return OnDevice(handle, progress, user, [&](DeviceObject& device, CDeviceCall& call) {
        // Zero is allowed here, unlike in tarvel_open, and means the rounds the handle was opened
        // with: 0 on a handle opened with 3 flashes with up to 3.
        if (rounds < 0 || rounds > MAX_FLASH_ROUNDS)
            return Fail(device, TARVEL_ERROR_ARGUMENT,
                        "rounds must be 0 to " + std::to_string(MAX_FLASH_ROUNDS));
        tarvel_status status = UseFirmware(device, call, firmware);
        if (status != TARVEL_OK)
            return status;
        // Connecting is a step of its own, so a device that does not answer ends the call before
        // the first round. The result then reports 0 rounds.
        StepOutcome connected = device.session.Connect();
        if (connected != StepOutcome::Done)
            return Outcome(device, connected);
        FlashOutcome flashed =
            device.session.Flash(rounds == 0 ? device.rounds : rounds, run_after != 0);
        return Outcome(device, flashed.outcome);
    });
}

TARVEL_CATCHES_FORCED_UNWIND tarvel_status tarvel_list_devices(tarvel_device_list** list) {
    try {
        if (!list)
            return TARVEL_ERROR_ARGUMENT;
        *list = nullptr;
        DeviceListing listing;
        CollectDevices(SystemHidApi(), SystemDeviceCatalog(), false, DEFAULT_VENDOR_ID,
                       DEFAULT_PRODUCT_ID, listing);
        auto result = std::make_unique<ListObject>();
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
        return ListHandle(std::move(result), list);
    } catch (const std::bad_alloc&) {
        return TARVEL_ERROR_MEMORY;
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
        return TARVEL_ERROR_INTERNAL;
    }
}

tarvel_status tarvel_read_targets(const char* path, tarvel_device_list** list, char* error,
                                  size_t error_size) {
    return WithoutHandle(error, error_size, [&] {
        if (list)
            *list = nullptr;
        if (!path || !list) {
            WriteError(error, error_size, "null path or result pointer");
            return TARVEL_ERROR_ARGUMENT;
        }
        std::vector<DeviceTarget> targets;
        std::string why;
        // A file that cannot be read as targets gives no list at all, only the reason.
        if (!ReadTargetsFile(path, targets, why)) {
            WriteError(error, error_size, why);
            return TARVEL_ERROR_FILE;
        }
        auto result = std::make_unique<ListObject>();
        for (const DeviceTarget& target : targets) {
            // The target is written back as a word, the same form ReadObject callers get from
            // tarvel_list_devices, and its origin serves as the description.
            result->targets.push_back(target.Word());
            result->descriptions.push_back(target.origin);
        }
        tarvel_status status = ListHandle(std::move(result), list);
        // A full handle table is the one failure ListHandle returns, so a single text covers it.
        WriteError(error, error_size, status == TARVEL_OK ? "" : "too many handles open");
        return status;
    });
}

// Zero for an empty list and also for a handle that is not a live list.
size_t tarvel_device_list_count(const tarvel_device_list* list) {
    return ReadObject<ListObject>(list, Kind::List, size_t{0},
                                  [&](const ListObject& o) { return o.targets.size(); });
}

// Null past the end of the list. The text belongs to the list, so a caller that needs it after
// tarvel_device_list_free has to copy it first.
const char* tarvel_device_list_target(const tarvel_device_list* list, size_t index) {
    return ReadObject<ListObject>(
        list, Kind::List, static_cast<const char*>(nullptr), [&](const ListObject& o) {
            return index < o.targets.size() ? o.targets[index].c_str() : nullptr;
        });
}

const char* tarvel_device_list_description(const tarvel_device_list* list, size_t index) {
    return ReadObject<ListObject>(
        list, Kind::List, static_cast<const char*>(nullptr), [&](const ListObject& o) {
            return index < o.descriptions.size() ? o.descriptions[index].c_str() : nullptr;
        });
}

TARVEL_CATCHES_FORCED_UNWIND void tarvel_device_list_free(tarvel_device_list* list) {
    try {
        Unregister<ListObject>(list, Kind::List);
    } catch (abi::__forced_unwind&) {
        throw; // a thread's cancellation (pthread_cancel, pthread_exit) unwinds on through
    } catch (...) {
    }
}

} // extern "C"
