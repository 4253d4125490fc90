/*
 * tarvel.h: the Tarvel flasher as a library.
 *
 * Load a firmware file once, open devices by the target words tarvel-flash takes, and run the
 * bootloader's operations on them: version, erase, program, verify, run, or the whole flash
 * sequence (rounds of erase, program and verify, then the application started if asked).
 *
 * Status: every call that can fail returns a tarvel_status; TARVEL_OK is 0, failures are
 * negative (test for < 0: a later version may tell a failure more finely, as 1.2 did for open
 * failures). The text of the last failure is kept per device handle (tarvel_device_error);
 * loading and opening, which have no handle yet, write it to a buffer the caller gives.
 * Texts are UTF-8, and so is every path and target the library takes, on Windows too: a
 * Windows program converts its UTF-16 names (CommandLineToArgvW, WideCharToMultiByte with
 * CP_UTF8), as examples/c/flash.c does; a name in the ANSI code page is not found.
 *
 * Handles: a handle closed or freed is refused with TARVEL_ERROR_CLOSED, even when a newer
 * handle of the same kind exists (handles are never reused as addresses are); closing or freeing
 * it again does nothing. A handle of another kind (a device where a firmware goes) is refused
 * with TARVEL_ERROR_ARGUMENT. Handles are opaque values: never dereference one.
 *
 * Versioned structs (tarvel_open_options, tarvel_load_options, tarvel_result) begin with size:
 * set it to sizeof the struct as your header declares it. The library reads (or writes) only the
 * fields that lie wholly within size and takes the defaults for the fields past it, so a program
 * built against an older header keeps working. A larger size than the library knows is taken:
 * in options, when the bytes it does not know are zero (else TARVEL_ERROR_ARGUMENT: a newer
 * caller asks for what this library cannot do); in a tarvel_result, those bytes are set to zero.
 * A size smaller than the struct's first version (size and its first field) is refused with
 * TARVEL_ERROR_ARGUMENT.
 *
 * Thread rules:
 * - Different handles may be used on different threads at the same time.
 * - A device handle used from a second thread while a call on it runs is refused with
 *   TARVEL_ERROR_BUSY; nothing of the running call is disturbed.
 * - Safe from any thread at any time: tarvel_cancel, tarvel_close, tarvel_device_error,
 *   tarvel_last_result, every tarvel_firmware_* accessor and every tarvel_device_list_* accessor.
 * - tarvel_cancel makes the call running on the handle return TARVEL_ERROR_CANCELLED within a
 *   second or so; the handle stays usable. A cancel made while no call runs is dropped: the
 *   next call runs in full.
 * - A firmware handle is read-only once loaded: any number of devices may use one at the same
 *   time. It is reference-counted: freeing it while a device flashes it is safe; the firmware
 *   goes when the last use ends.
 * - Callbacks (progress, log) run on the thread that made the call. From one, the device's own
 *   calls other than tarvel_cancel, tarvel_close, tarvel_device_error and tarvel_last_result are
 *   refused with TARVEL_ERROR_BUSY. tarvel_close from a callback cancels the call, which returns
 *   TARVEL_ERROR_CANCELLED; the handle is closed when it returns.
 *
 * Strings returned: tarvel_library_version, tarvel_status_text and tarvel_firmware_format live
 * as long as the library is loaded; a firmware's warnings until it is freed; a device list's
 * texts until the list is freed; tarvel_device_error's text until the handle's next call has
 * returned or the handle is closed.
 *
 * Every call returns within a bounded time: a device that does not answer is given up after
 * the bootloader protocol's attempts (at most 30 s for one request).
 */
#ifndef TARVEL_H
#define TARVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(TARVEL_BUILDING)
#define TARVEL_API __declspec(dllexport)
#else
#define TARVEL_API __declspec(dllimport)
#endif
#else
#define TARVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI this header describes; tarvel_abi_version() tells the library's. */
#define TARVEL_ABI_VERSION 1

/* The version of this header (since 1.2). A library of the same major version and at least
 * this minor version has every function declared here; tarvel_library_version() tells the
 * library's. */
#define TARVEL_VERSION_MAJOR 1
#define TARVEL_VERSION_MINOR 5
#define TARVEL_VERSION_PATCH 0
#define TARVEL_MAKE_VERSION(major, minor, patch) ((major)*10000 + (minor)*100 + (patch))
/* This header's version as one number, to compare with TARVEL_MAKE_VERSION(1, 2, 0). */
#define TARVEL_HEADER_VERSION                                                                      \
    TARVEL_MAKE_VERSION(TARVEL_VERSION_MAJOR, TARVEL_VERSION_MINOR, TARVEL_VERSION_PATCH)

typedef enum tarvel_status {
    TARVEL_OK = 0,
    TARVEL_ERROR_ARGUMENT = -1,    /* a null pointer, a malformed target, a bad option */
    TARVEL_ERROR_FILE = -2,        /* the firmware did not load, or holds nothing to send */
    TARVEL_ERROR_OPEN = -3,        /* the device's link did not open, for another reason */
    TARVEL_ERROR_NO_RESPONSE = -4, /* the device did not answer */
    TARVEL_ERROR_VERIFY = -5,      /* the device's flash does not hold the image */
    TARVEL_ERROR_CANCELLED = -6,   /* tarvel_cancel */
    TARVEL_ERROR_BUSY = -7,        /* the handle is in use on another thread */
    TARVEL_ERROR_CLOSED = -8,      /* the handle was closed or freed */
    TARVEL_ERROR_MEMORY = -9,      /* out of memory */
    TARVEL_ERROR_INTERNAL = -10,   /* anything else; the error text says what */
    /* Since 1.2, open failures a program can act on (1.1 said TARVEL_ERROR_OPEN for them): */
    TARVEL_ERROR_NOT_FOUND = -11, /* no such device or port here */
    TARVEL_ERROR_ACCESS = -12,    /* the user may not open it (permissions) */
    TARVEL_ERROR_IN_USE = -13,    /* another program, or another handle of this process, has it */
    /* Since 1.5: the operation did what it was asked, but its board's record could not be
     * kept in the results file (tarvel_open_options.results): no space, an I/O error, the
     * file's lock not had within 10 s, the file gone. The board is not to be counted as done. */
    TARVEL_ERROR_UNRECORDED = -14,
    /* Since 1.5, firmware failures a program can act on (1.4 said TARVEL_ERROR_FILE for them,
     * which stays for a file that could not be read): */
    TARVEL_ERROR_FILE_NOT_FOUND = -15, /* no such file */
    TARVEL_ERROR_FILE_ACCESS = -16,    /* the user may not read it (permissions) */
    TARVEL_ERROR_FILE_DAMAGED = -17,   /* a record, a checksum or an ELF structure is damaged */
    TARVEL_ERROR_FILE_FORMAT = -18,    /* of no format read here (UTF-16 text, CR line ends), or a
                                        * raw binary without its base address */
    TARVEL_ERROR_FILE_LAYOUT = -19,    /* data past the flash window's end, or two files (or two
                                        * segments of one) writing one address */
    TARVEL_ERROR_FILE_NO_DATA = -20    /* nothing of it lies in the flash window */
} tarvel_status;

typedef enum tarvel_phase {
    TARVEL_PHASE_CONNECTING = 1,
    TARVEL_PHASE_ERASING = 2,
    TARVEL_PHASE_PROGRAMMING = 3,
    TARVEL_PHASE_VERIFYING = 4,
    TARVEL_PHASE_RUNNING = 5
} tarvel_phase;

/* Called when a phase begins (done 0, total 0) and, while programming, about every 50 ms
 * with records sent (done) of the records the firmware sends (total): done ends at total.
 * round: the flash round the phase belongs to (1, 2, ...), 0 outside flash rounds. */
typedef void (*tarvel_progress_fn)(void* user, tarvel_phase phase, uint32_t done, uint32_t total,
                                   int round);

typedef struct tarvel_firmware tarvel_firmware;
typedef struct tarvel_device tarvel_device;
typedef struct tarvel_device_list tarvel_device_list;

/* Since 1.2: called with each line the device's operations log, as tarvel-flash prints them
 * for the device ("Bootloader Firmware Version: 1.2", "Round 1 of 3: verified"), without a
 * line end, on the thread that made the call. */
typedef void (*tarvel_log_fn)(void* user, const char* line);

/* Options of tarvel_open. Set size to sizeof(tarvel_open_options) (see "Versioned structs");
 * a null pointer takes the defaults. */
typedef struct tarvel_open_options {
    size_t size;
    int rounds;        /* flash rounds at most, 1..20; 0: 3 */
    const char* trace; /* a file that gets every frame on the link; null: none. A trace that
                        * cannot be written (a full disk) ends the call it failed in and every
                        * later call on the handle with TARVEL_ERROR_INTERNAL, the error text
                        * naming the file and the system's reason. "-": standard error.
                        * The file is checked as tarvel-flash checks its outputs: one that is
                        * a device, the results file, the serial target's own port, a file of
                        * an open firmware handle or one another open handle traces to is
                        * refused (TARVEL_ERROR_ARGUMENT). It is made when absent and written
                        * from the handle's first call on; until the handle is closed, loading
                        * a firmware from it is refused (TARVEL_ERROR_ARGUMENT). */
    /* Since 1.5: production records, as tarvel-flash --results keeps them. results: a file
     * (made when absent, shared with other handles, programs and stations) that every erase,
     * program, verify, flash and run of the handle appends its board's record to: one JSON
     * line, written whole under the file's lock and on the disk before the call returns, in
     * the schema tarvel-flash history reads. A record that cannot be kept makes a call that did
     * what it was asked return TARVEL_ERROR_UNRECORDED (a call that failed keeps its status;
     * the error text tells both). A file that cannot be opened fails tarvel_open with
     * TARVEL_ERROR_UNRECORDED. null: no records. station_id, operator_name: the records'
     * station and operator, each 1 to 100 bytes of UTF-8 text without control characters
     * (else TARVEL_ERROR_ARGUMENT); null: none. */
    const char* results;
    const char* station_id;
    const char* operator_name;
} tarvel_open_options;

/* Since 1.2: the figures of the last operation on a device (what tarvel-flash --json reports
 * for a board). Set size to sizeof(tarvel_result). */
typedef struct tarvel_result {
    size_t size;
    int rounds;             /* flash rounds run (tarvel_flash), else 0 */
    uint32_t bytes;         /* bytes the device took whole, over every programming run */
    double seconds;         /* the operation's duration */
    uint16_t device_crc;    /* the CRC the device answered to the last verification, else 0 */
    uint32_t resent_frames; /* frames sent again because an answer was late or lost */
    /* Since 1.4: when the operation began and ended, in milliseconds since 1970-01-01 UTC,
     * and the SHA-256 of the image range it programmed or verified (the board's own with
     * bytes placed, as tarvel-flash's image_sha256), all zero when it used no firmware. */
    int64_t started_ms;
    int64_t ended_ms;
    uint8_t image_sha256[32];
} tarvel_result;

/* The library's version ("1.5.0"; TARVEL_VERSION_MAJOR.MINOR.PATCH of its header) and the ABI
 * version (TARVEL_ABI_VERSION of its header). */
TARVEL_API const char* tarvel_library_version(void);
TARVEL_API int tarvel_abi_version(void);
/* A status in words ("no response"). Never null. */
TARVEL_API const char* tarvel_status_text(tarvel_status status);

/* Loads and checks a firmware file as tarvel-flash does: Intel HEX, S-record or ELF, told by its
 * content. On failure *firmware is null and error (when not null) gets the reason, cut to
 * error_size bytes with its NUL. */
TARVEL_API tarvel_status tarvel_firmware_load(const char* path, tarvel_firmware** firmware,
                                              char* error, size_t error_size);

/* Options of tarvel_firmware_load_files. Set size to sizeof(tarvel_load_options) (see
 * "Versioned structs"); a null pointer takes the defaults. */
typedef struct tarvel_load_options {
    size_t size;
    int base_given; /* non-zero: a file in no known format is a raw binary placed at base */
    uint32_t base;  /* as a file gives addresses: 0x1D000000 is the flash window's start */
    /* Since 1.3: every file read as this format (TARVEL_FORMAT_BINARY needs base_given), a file
     * that begins as another format does included; TARVEL_FORMAT_AUTO (0): each file's content
     * tells. */
    int format;
} tarvel_load_options;

/* Formats for tarvel_load_options.format. */
#define TARVEL_FORMAT_AUTO 0
#define TARVEL_FORMAT_IHEX 1
#define TARVEL_FORMAT_SREC 2
#define TARVEL_FORMAT_ELF 3
#define TARVEL_FORMAT_BINARY 4

/* Loads count files and merges them into one image in their order, as tarvel-flash does with
 * several files; files that give the same address are refused. */
TARVEL_API tarvel_status tarvel_firmware_load_files(const char* const* paths, size_t count,
                                                    const tarvel_load_options* options,
                                                    tarvel_firmware** firmware, char* error,
                                                    size_t error_size);
/* A copy of firmware for one board, with size bytes (1 to 255; a serial number, a MAC address)
 * placed at address, which must lie in the flash window and outside every byte of the files.
 * The copy has its own range and CRC, so verification covers the bytes; free it as any
 * firmware. */
TARVEL_API tarvel_status tarvel_firmware_place(const tarvel_firmware* firmware, uint32_t address,
                                               const void* bytes, size_t size,
                                               tarvel_firmware** copy, char* error,
                                               size_t error_size);
/* The format of the (first) file: "ihex", "srec", "elf" or "binary" (a static text); null for
 * a handle that is not valid. */
TARVEL_API const char* tarvel_firmware_format(const tarvel_firmware* firmware);
/* Drops the caller's reference; the firmware goes when no device uses it. Null is ignored. */
TARVEL_API void tarvel_firmware_free(tarvel_firmware* firmware);
/* The flash image's range and CRC-16; 0 for a handle that is not valid. */
TARVEL_API uint32_t tarvel_firmware_start(const tarvel_firmware* firmware);
TARVEL_API uint32_t tarvel_firmware_length(const tarvel_firmware* firmware);
TARVEL_API uint16_t tarvel_firmware_crc(const tarvel_firmware* firmware);
/* What a user should know of the file (lines skipped, no end-of-file record): a count, and
 * each text (null past the count). The texts live as long as the handle. */
TARVEL_API size_t tarvel_firmware_warning_count(const tarvel_firmware* firmware);
TARVEL_API const char* tarvel_firmware_warning(const tarvel_firmware* firmware, size_t index);

/* Opens a device from a target word: udp:ADDR[:PORT], serial:PORT[@BAUD],
 * usb:VID:PID[:SERIAL], usb:[VID:PID:]port=PORT (the device plugged into that USB port, as
 * tarvel-flash list names it) or /dev/hidrawN. Nothing is sent yet. One flasher at a time has a
 * device on this host: a device another process or another open handle has is refused with
 * TARVEL_ERROR_IN_USE. A device or port that is not there: TARVEL_ERROR_NOT_FOUND; one the user
 * may not open: TARVEL_ERROR_ACCESS; a malformed target, or a USB target that matches more
 * than one attached device (error names each and how to name one): TARVEL_ERROR_ARGUMENT. On
 * failure *device is null and error gets the reason. A USB board's record names the device
 * opened (device_path, device_serial_number). */
TARVEL_API tarvel_status tarvel_open(const char* target, const tarvel_open_options* options,
                                     tarvel_device** device, char* error, size_t error_size);
/* Cancels what runs on the handle, waits for it to return, closes the link and frees the
 * handle. From the handle's own callback: the call is cancelled and the handle closed when it
 * returns. Null, and a handle closed already, are ignored. */
TARVEL_API void tarvel_close(tarvel_device* device);
/* The text of the last call on this handle that ended ("" after a success; a fixed text for a
 * handle that is not valid). Any thread; see "Strings returned" for how long it lives. */
TARVEL_API const char* tarvel_device_error(tarvel_device* device);
/* Makes the call running on the handle return TARVEL_ERROR_CANCELLED promptly. Any thread.
 * TARVEL_OK also when no call runs (the cancel is then dropped). */
TARVEL_API tarvel_status tarvel_cancel(tarvel_device* device);
/* Since 1.2: the figures of the last operation on the handle that ended, whatever its status
 * (all zero before one). Any thread. */
TARVEL_API tarvel_status tarvel_last_result(tarvel_device* device, tarvel_result* result);
/* Since 1.2: log (null: none) gets the device's log lines from now on. */
TARVEL_API tarvel_status tarvel_set_log(tarvel_device* device, tarvel_log_fn log, void* user);

/* The bootloader's version (50 requests 200 ms apart at most). */
TARVEL_API tarvel_status tarvel_read_version(tarvel_device* device, int* major, int* minor,
                                             tarvel_progress_fn progress, void* user);
TARVEL_API tarvel_status tarvel_erase(tarvel_device* device, tarvel_progress_fn progress,
                                      void* user);
/* Sends the firmware's records. TARVEL_ERROR_VERIFY when resent frames may have laid data
 * outside the range that verification covers (erase and program again). */
TARVEL_API tarvel_status tarvel_program(tarvel_device* device, const tarvel_firmware* firmware,
                                        tarvel_progress_fn progress, void* user);
/* Asks the device for the CRC of the image's range; device_crc (may be null) gets it.
 * TARVEL_ERROR_VERIFY when it is not the image's. */
TARVEL_API tarvel_status tarvel_verify(tarvel_device* device, const tarvel_firmware* firmware,
                                       uint16_t* device_crc, tarvel_progress_fn progress,
                                       void* user);
/* Asks the application to start; nothing answers. */
TARVEL_API tarvel_status tarvel_run(tarvel_device* device);
/* Connects, then rounds of erase, program and verify until one verifies (rounds: at most this
 * many, 0: the open options'), then run_after != 0 starts the application. */
TARVEL_API tarvel_status tarvel_flash(tarvel_device* device, const tarvel_firmware* firmware,
                                      int rounds, int run_after, tarvel_progress_fn progress,
                                      void* user);

/* The bootloader's USB HID devices (default ids) and the serial ports attached, as
 * tarvel-flash list shows them. Each entry has a target word for tarvel_open and a
 * description. The texts live until the list is freed. */
TARVEL_API tarvel_status tarvel_list_devices(tarvel_device_list** list);
TARVEL_API size_t tarvel_device_list_count(const tarvel_device_list* list);
TARVEL_API const char* tarvel_device_list_target(const tarvel_device_list* list, size_t index);
TARVEL_API const char* tarvel_device_list_description(const tarvel_device_list* list, size_t index);
TARVEL_API void tarvel_device_list_free(tarvel_device_list* list);
/* Since 1.2: the targets of a targets file, as tarvel-flash --targets reads it (one target a
 * line, written with the link options: --udp ADDR[:PORT], --serial PORT [--baud N], --usb ...;
 * '#' comments). Each entry's target is a word for tarvel_open, its description "FILE:LINE".
 * TARVEL_ERROR_FILE with "FILE:LINE: reason" in error when a line is no target or a target is
 * given twice. */
TARVEL_API tarvel_status tarvel_read_targets(const char* path, tarvel_device_list** list,
                                             char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* TARVEL_H */
