"""Tarvel: flash the Tarvel bootloader's devices from Python.

A thin layer over libtarvel's C interface (ctypes; nothing to compile)::

    import tarvel

    with tarvel.Firmware("app.hex") as fw, tarvel.open("udp:127.0.0.1:6234") as device:
        result = device.flash(fw, run=True, progress=print)
        print(result.rounds, result.bytes, result.seconds)

The library is the one beside this module, as a wheel carries it; else the file the environment
variable TARVEL_LIBRARY names; else libtarvel.so.1 (tarvel.dll on Windows) as the system finds
it. tarvel.library_path() tells which was loaded.

Errors: every failure raises a subclass of tarvel.Error (status, message). A malformed target
or argument raises InvalidArgument and a closed device or firmware Closed, both also
ValueErrors; a device that does not open raises OpenError, or its subclasses NotFound,
AccessDenied and InUse. Exceptions pickle, so a process pool reports them as they were.

Log: each device's log lines ("Bootloader Firmware Version: 1.2", "Round 1 of 3: verified") go
to logging.getLogger("tarvel") at INFO, as "TARGET: line", with the target in the record's
``target`` attribute.

Threads: different devices may be used on different threads at once; a device used from a
second thread while a call runs raises Busy. cancel() may be called from any thread.
Ctrl-C during a call cancels it and raises KeyboardInterrupt.
"""

from __future__ import annotations

import ctypes
import datetime
import logging
import operator
import os
import sys
import threading
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Tuple

__version__ = "1.5.0"

__all__ = [
    "Error", "InvalidArgument", "Closed", "FileError", "OpenError", "NotFound", "AccessDenied",
    "InUse", "NoResponse", "VerifyFailed", "Cancelled", "Busy", "Unrecorded", "FirmwareNotFound",
    "FirmwareAccessDenied", "FirmwareDamaged", "FirmwareFormatError", "FirmwareLayoutError",
    "FirmwareNoData", "Firmware", "Device", "Result",
    "DeviceInfo", "list_devices", "read_targets", "library_version", "library_path", "PHASES",
    "__version__",
]

_log = logging.getLogger("tarvel")

# Status codes of tarvel.h.
OK = 0
ERROR_ARGUMENT = -1
ERROR_FILE = -2
ERROR_OPEN = -3
ERROR_NO_RESPONSE = -4
ERROR_VERIFY = -5
ERROR_CANCELLED = -6
ERROR_BUSY = -7
ERROR_CLOSED = -8
ERROR_MEMORY = -9
ERROR_INTERNAL = -10
ERROR_NOT_FOUND = -11
ERROR_ACCESS = -12
ERROR_IN_USE = -13
ERROR_UNRECORDED = -14
ERROR_FILE_NOT_FOUND = -15
ERROR_FILE_ACCESS = -16
ERROR_FILE_DAMAGED = -17
ERROR_FILE_FORMAT = -18
ERROR_FILE_LAYOUT = -19
ERROR_FILE_NO_DATA = -20

# The phase names progress callbacks are given, by tarvel_phase value.
PHASES = {1: "connecting", 2: "erasing", 3: "programming", 4: "verifying", 5: "running"}


class Error(Exception):
    """A failed call: .status is the library's status code, str() the reason."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message

    def __reduce__(self):  # pickles whole, whatever the subclass
        return (self.__class__, (self.status, self.message), self.__dict__)


class InvalidArgument(Error, ValueError):
    """A malformed target, or an argument the library refuses."""


class Closed(Error, ValueError):
    """The device or firmware was closed."""


class FileError(Error):
    """The firmware file did not load, or holds nothing to send."""


class FirmwareNotFound(FileError):
    """No such firmware file."""


class FirmwareAccessDenied(FileError):
    """The user may not read the firmware file (permissions)."""


class FirmwareDamaged(FileError):
    """A record, a checksum or an ELF structure of the file is damaged."""


class FirmwareFormatError(FileError):
    """Of no format read here (UTF-16 text, CR line ends), or a raw binary without base=."""


class FirmwareLayoutError(FileError):
    """Data past the flash window's end, or two files (or segments) writing one address."""


class FirmwareNoData(FileError):
    """Nothing of the firmware lies in the flash window."""


class OpenError(Error):
    """The device's link did not open."""


class NotFound(OpenError):
    """No such device or port here."""


class AccessDenied(OpenError):
    """The user may not open the device (permissions)."""


class InUse(OpenError):
    """Another program, or another open Device of this process, has the device."""


class NoResponse(Error):
    """The device did not answer."""


class VerifyFailed(Error):
    """The device's flash does not hold the image."""


class Cancelled(Error):
    """The call was cancelled."""


class Busy(Error):
    """The device is in use on another thread."""


class Unrecorded(Error):
    """The operation did what it was asked, but its board's record could not be kept in the
    results file (no space, an I/O error, the file's lock not had in time): the board is not
    to be counted as done. Also raised by open() for a results file that cannot be opened."""


_ERRORS = {
    ERROR_ARGUMENT: InvalidArgument,
    ERROR_CLOSED: Closed,
    ERROR_FILE: FileError,
    ERROR_OPEN: OpenError,
    ERROR_NOT_FOUND: NotFound,
    ERROR_ACCESS: AccessDenied,
    ERROR_IN_USE: InUse,
    ERROR_NO_RESPONSE: NoResponse,
    ERROR_VERIFY: VerifyFailed,
    ERROR_CANCELLED: Cancelled,
    ERROR_BUSY: Busy,
    ERROR_UNRECORDED: Unrecorded,
    ERROR_FILE_NOT_FOUND: FirmwareNotFound,
    ERROR_FILE_ACCESS: FirmwareAccessDenied,
    ERROR_FILE_DAMAGED: FirmwareDamaged,
    ERROR_FILE_FORMAT: FirmwareFormatError,
    ERROR_FILE_LAYOUT: FirmwareLayoutError,
    ERROR_FILE_NO_DATA: FirmwareNoData,
}

_PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32,
                             ctypes.c_uint32, ctypes.c_int)
_LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class _LoadOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("base_given", ctypes.c_int),
                ("base", ctypes.c_uint32), ("format", ctypes.c_int)]


_FORMATS = {None: 0, "ihex": 1, "srec": 2, "elf": 3, "binary": 4}


class _OpenOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("rounds", ctypes.c_int), ("trace", ctypes.c_char_p),
                ("results", ctypes.c_char_p), ("station_id", ctypes.c_char_p),
                ("operator_name", ctypes.c_char_p)]


class _Result(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("rounds", ctypes.c_int), ("bytes", ctypes.c_uint32),
                ("seconds", ctypes.c_double), ("device_crc", ctypes.c_uint16),
                ("resent_frames", ctypes.c_uint32), ("started_ms", ctypes.c_int64),
                ("ended_ms", ctypes.c_int64), ("image_sha256", ctypes.c_uint8 * 32)]


@dataclass(frozen=True)
class Result:
    """The figures of an operation on a device, as tarvel-flash --json reports a board."""

    rounds: int         # flash rounds run (flash), else 0
    bytes: int          # bytes the device took whole
    seconds: float      # the operation's duration
    device_crc: int     # the CRC the device answered to the last verification, else 0
    resent_frames: int  # frames sent again because an answer was late or lost
    started: Optional[datetime.datetime] = None  # when it began (UTC); None from a library < 1.4
    ended: Optional[datetime.datetime] = None    # when it ended (UTC)
    image_sha256: str = ""  # the image range's SHA-256 (hex), "" for an operation without one

_LIBRARY_NAME = "tarvel.dll" if sys.platform == "win32" else "libtarvel.so.1"


def _library_candidates() -> List[str]:
    """Where the library is looked for, in order: beside this module (a wheel carries it
    there), in the Windows zip's sdk\\bin beside its python folder, the file TARVEL_LIBRARY
    names, the system's. Each path is absolute: Python 3.8 and later look for a bare or relative
    DLL name on Windows in neither the current folder nor PATH."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    places = [os.path.join(here, _LIBRARY_NAME)]
    if sys.platform == "win32":
        places.append(os.path.join(here, os.pardir, os.pardir, "sdk", "bin", _LIBRARY_NAME))
    candidates += [os.path.normpath(p) for p in places if os.path.isfile(p)]
    if os.environ.get("TARVEL_LIBRARY"):
        candidates.append(os.path.abspath(os.environ["TARVEL_LIBRARY"]))
    candidates.append(_LIBRARY_NAME)
    return candidates


def _open_library() -> ctypes.CDLL:
    failures = []
    for candidate in _library_candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            failures.append(f"{candidate}: {error}")
    raise OSError("libtarvel could not be loaded (" + "; ".join(failures) + ")")


def _load_library() -> ctypes.CDLL:
    lib = _open_library()
    p, i, u16, u32, sz = (ctypes.c_void_p, ctypes.c_int, ctypes.c_uint16, ctypes.c_uint32,
                          ctypes.c_size_t)
    cs = ctypes.c_char_p
    signatures = {
        "tarvel_library_version": (cs, []),
        "tarvel_abi_version": (i, []),
        "tarvel_status_text": (cs, [i]),
        "tarvel_firmware_load": (i, [cs, ctypes.POINTER(p), ctypes.c_char_p, sz]),
        "tarvel_firmware_free": (None, [p]),
        "tarvel_firmware_start": (u32, [p]),
        "tarvel_firmware_length": (u32, [p]),
        "tarvel_firmware_crc": (u16, [p]),
        "tarvel_firmware_warning_count": (sz, [p]),
        "tarvel_firmware_warning": (cs, [p, sz]),
        "tarvel_firmware_load_files": (i, [ctypes.POINTER(cs), sz, ctypes.POINTER(_LoadOptions),
                                           ctypes.POINTER(p), ctypes.c_char_p, sz]),
        "tarvel_firmware_place": (i, [p, u32, ctypes.c_char_p, sz, ctypes.POINTER(p),
                                      ctypes.c_char_p, sz]),
        "tarvel_firmware_format": (cs, [p]),
        "tarvel_open": (i, [cs, ctypes.POINTER(_OpenOptions), ctypes.POINTER(p), ctypes.c_char_p,
                            sz]),
        "tarvel_close": (None, [p]),
        "tarvel_device_error": (cs, [p]),
        "tarvel_cancel": (i, [p]),
        "tarvel_read_version": (i, [p, ctypes.POINTER(i), ctypes.POINTER(i), _PROGRESS, p]),
        "tarvel_erase": (i, [p, _PROGRESS, p]),
        "tarvel_program": (i, [p, p, _PROGRESS, p]),
        "tarvel_verify": (i, [p, p, ctypes.POINTER(u16), _PROGRESS, p]),
        "tarvel_run": (i, [p]),
        "tarvel_flash": (i, [p, p, i, i, _PROGRESS, p]),
        "tarvel_list_devices": (i, [ctypes.POINTER(p)]),
        "tarvel_device_list_count": (sz, [p]),
        "tarvel_device_list_target": (cs, [p, sz]),
        "tarvel_device_list_description": (cs, [p, sz]),
        "tarvel_device_list_free": (None, [p]),
        "tarvel_last_result": (i, [p, ctypes.POINTER(_Result)]),
        "tarvel_set_log": (i, [p, _LOG, p]),
        "tarvel_read_targets": (i, [cs, ctypes.POINTER(p), ctypes.c_char_p, sz]),
    }
    for fname, (restype, argtypes) in signatures.items():
        fn = getattr(lib, fname)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _load_library()
        return _lib


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


def _raise(status: int, message: str) -> None:
    if status == OK:
        return
    if not message:
        message = _text(_library().tarvel_status_text(status))
    raise _ERRORS.get(status, Error)(status, message)


def _integer(value: object, name: str, low: int, high: int) -> int:
    """value as an int within low..high: TypeError for what is no integer (a float, a bool),
    ValueError past the range; never cut to fit a C type."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be {low} to {high} (0x{low:X} to 0x{high:X}), "
                         f"not {number}")
    return number


def _closed(what: str) -> Closed:
    return Closed(ERROR_CLOSED, f"the {what} is closed")


def library_version() -> str:
    """The library's version, e.g. "1.5.0"."""
    return _text(_library().tarvel_library_version())


def library_path() -> str:
    """What the library was loaded from: its path (beside the module, or TARVEL_LIBRARY's), or
    the bare name the system looked up."""
    return str(_library()._name)


class _Handle:
    """A library handle, given back by close(), at the end of a with block, or when the object
    goes."""

    _handle = ctypes.c_void_p()
    _release = ""  # the library's function that gives the handle back

    def close(self) -> None:
        if self._handle:
            getattr(_library(), self._release)(self._handle)
            self._handle = ctypes.c_void_p()

    @property
    def closed(self) -> bool:
        return not self._handle

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __copy__(self) -> "_Handle":
        # A copy would share the handle: closing one would leave the other reading a handle
        # that is gone.
        raise TypeError(f"a tarvel.{type(self).__name__} holds a library handle and is not "
                        "copied: share it, or open or load it again")

    def __deepcopy__(self, memo: dict) -> "_Handle":
        return self.__copy__()


MAX_ROUNDS = 20


class Firmware(_Handle):
    """Firmware files (Intel HEX, S-record, ELF, or a raw binary placed at base), read, checked
    and merged once in their order; any number of devices may flash it at once. A context
    manager that closes it."""

    _release = "tarvel_firmware_free"

    def __init__(self, *paths: "os.PathLike[str] | str", base: Optional[int] = None,
                 format: Optional[str] = None) -> None:
        """format: "ihex", "srec", "elf" or "binary" reads every file as that format (a binary
        needs base); None lets each file's content tell."""
        if not paths:
            raise TypeError("Firmware needs at least one file")
        if format not in _FORMATS:
            raise ValueError(f"format must be ihex, srec, elf, binary or None, not {format!r}")
        names_ = [os.fsencode(path) for path in paths]
        if base is not None:
            base = _integer(base, "base", 0, 0xFFFFFFFF)
        lib = _library()
        self._handle = ctypes.c_void_p()
        error = ctypes.create_string_buffer(1024)
        names = (ctypes.c_char_p * len(names_))(*names_)
        options = _LoadOptions(ctypes.sizeof(_LoadOptions), 0 if base is None else 1,
                               0 if base is None else base, _FORMATS[format])
        status = lib.tarvel_firmware_load_files(names, len(names_), ctypes.byref(options),
                                                ctypes.byref(self._handle), error, len(error))
        _raise(status, _text(error.value))
        self.path = os.fspath(paths[0])
        self.paths = [os.fspath(path) for path in paths]

    def __enter__(self) -> "Firmware":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _live(self) -> ctypes.c_void_p:
        if not isinstance(self, Firmware):
            raise TypeError(f"expected a tarvel.Firmware, not {type(self).__name__}")
        if not self._handle:
            raise _closed("firmware")
        return self._handle

    def place(self, address: int, data: bytes) -> "Firmware":
        """A copy for one board with data (a serial number, a MAC address) at address, inside
        the flash window and outside every byte of the files; its CRC covers data."""
        handle = Firmware._live(self)
        address = _integer(address, "address", 0, 0xFFFFFFFF)
        data = bytes(data)
        lib = _library()
        copy = Firmware.__new__(Firmware)
        copy._handle = ctypes.c_void_p()
        error = ctypes.create_string_buffer(1024)
        status = lib.tarvel_firmware_place(handle, address, data, len(data),
                                           ctypes.byref(copy._handle), error, len(error))
        _raise(status, _text(error.value))
        copy.path, copy.paths = self.path, list(self.paths)
        return copy

    @property
    def format(self) -> str:
        """The first file's format: "ihex", "srec", "elf" or "binary"."""
        return _text(_library().tarvel_firmware_format(self._live()))

    @property
    def start(self) -> int:
        """The first address of the flash image's range."""
        return _library().tarvel_firmware_start(self._live())

    @property
    def length(self) -> int:
        """The range's length in bytes."""
        return _library().tarvel_firmware_length(self._live())

    @property
    def crc(self) -> int:
        """The CRC-16 of the range, as the device computes it."""
        return _library().tarvel_firmware_crc(self._live())

    @property
    def warnings(self) -> List[str]:
        """What a user should know of the file (lines skipped, no end-of-file record)."""
        handle = self._live()
        lib = _library()
        count = lib.tarvel_firmware_warning_count(handle)
        return [_text(lib.tarvel_firmware_warning(handle, k)) for k in range(count)]

    def __repr__(self) -> str:
        if not self._handle:
            return f"<tarvel.Firmware {self.path!r} closed>"
        return f"<tarvel.Firmware {self.path!r} start=0x{self.start:08X} length={self.length}>"


Progress = Callable[[str, int, int, int], None]


def _log_relay(target: str) -> Callable[[object, Optional[bytes]], None]:
    def relay(_user: object, line: Optional[bytes]) -> None:
        try:
            if _log.isEnabledFor(logging.INFO):
                _log.info("%s: %s", target, _text(line), extra={"target": target})
        except Exception:  # a handler's failure is no failure of the device
            pass
    return relay


class Device(_Handle):
    """An open device; a context manager that closes it."""

    _release = "tarvel_close"
    _closing = False  # close() was called: a call it cancels says so

    def close(self) -> None:
        """Closes the device; a call running on it meanwhile (on another thread) is cancelled
        and raises Cancelled saying the device was closed."""
        self._closing = True
        super().close()

    def __init__(self, target: str, rounds: int = 3, trace: Optional[str] = None,
                 results: "Optional[os.PathLike[str] | str]" = None,
                 station_id: Optional[str] = None, operator: Optional[str] = None) -> None:
        if not isinstance(target, str):
            raise TypeError(f"target must be a str, not {type(target).__name__}")
        for name, value in (("station_id", station_id), ("operator", operator)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"{name} must be a str, not {type(value).__name__}")
        rounds = _integer(rounds, "rounds", 1, MAX_ROUNDS)
        lib = _library()
        self.target = target
        self._handle = ctypes.c_void_p()
        options = _OpenOptions(ctypes.sizeof(_OpenOptions), rounds,
                               os.fsencode(trace) if trace else None,
                               os.fsencode(results) if results else None,
                               station_id.encode("utf-8") if station_id else None,
                               operator.encode("utf-8") if operator else None)
        error = ctypes.create_string_buffer(1024)
        status = lib.tarvel_open(target.encode("utf-8"), ctypes.byref(options),
                                 ctypes.byref(self._handle), error, len(error))
        _raise(status, _text(error.value))
        # The device's log lines to the "tarvel" logger; the callback lives as the device does
        # and holds no reference to it.
        self._log = _LOG(_log_relay(target))
        lib.tarvel_set_log(self._handle, self._log, None)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _live(self) -> ctypes.c_void_p:
        if not isinstance(self, Device):
            raise TypeError(f"expected a tarvel.Device, not {type(self).__name__}")
        if not self._handle:
            raise _closed("device")
        return self._handle

    def cancel(self) -> None:
        """Makes the call running on this device raise Cancelled promptly. Any thread; nothing
        happens when no call runs."""
        handle = self._handle
        if handle:
            _library().tarvel_cancel(handle)

    @staticmethod
    def _firmware(fw: object) -> ctypes.c_void_p:
        if not isinstance(fw, Firmware):
            raise TypeError(f"expected a tarvel.Firmware, not {type(fw).__name__}")
        return fw._live()

    def _call(self, name: str, args: tuple, progress: Optional[Progress] = None) -> None:
        handle = self._live()
        lib = _library()
        failure: List[BaseException] = []

        def relay(_user, phase, done, total, round_):
            if progress is None or failure:
                return
            try:
                progress(PHASES.get(phase, str(phase)), done, total, round_)
            except BaseException as e:  # raised after the call, which is cancelled now
                failure.append(e)
                lib.tarvel_cancel(handle)

        callback = _PROGRESS(relay)
        fn = getattr(lib, name)
        status = self._blocking(lambda: fn(handle, *args, callback, None))
        if failure:
            raise failure[0]
        if status == ERROR_CANCELLED and self._closing:
            _raise(status, "cancelled: the device was closed while the call ran")
        self._check(status)

    def _check(self, status: int) -> None:
        if status == OK:
            return
        if status in (ERROR_BUSY, ERROR_CLOSED):
            # Refused before it began: the device's text is another call's.
            _raise(status, "")
        _raise(status, _text(_library().tarvel_device_error(self._handle)))

    def _blocking(self, call: Callable[[], int]) -> int:
        """Runs call. An exception raised on the main thread meanwhile (Ctrl-C, a signal
        handler's, a test's time-out) cancels the call, waits for it to end, and goes on."""
        if threading.current_thread() is not threading.main_thread():
            return call()
        result: List[int] = []
        done = threading.Event()  # not Thread.is_alive(): an interrupted join() can spoil it

        def work() -> None:
            try:
                result.append(call())
            finally:
                done.set()

        threading.Thread(target=work, daemon=True).start()
        try:
            while not done.wait(0.05):
                pass
        except BaseException:
            # A cancel that comes before the call has begun is dropped: cancel until it ends,
            # whatever else is raised meanwhile.
            while not done.is_set():
                try:
                    self.cancel()
                    done.wait(0.05)
                except BaseException:
                    pass
            raise
        return result[0]

    @property
    def last_result(self) -> Result:
        """The figures of the last operation on this device."""
        figures = _Result(ctypes.sizeof(_Result))
        self._check(_library().tarvel_last_result(self._live(), ctypes.byref(figures)))
        def when(ms: int) -> Optional[datetime.datetime]:
            return (datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
                    if ms else None)
        digest = bytes(figures.image_sha256)
        return Result(figures.rounds, figures.bytes, figures.seconds, figures.device_crc,
                      figures.resent_frames, when(figures.started_ms), when(figures.ended_ms),
                      digest.hex() if any(digest) else "")

    def version(self) -> Tuple[int, int]:
        """The bootloader's version (major, minor)."""
        major, minor = ctypes.c_int(), ctypes.c_int()
        self._call("tarvel_read_version", (ctypes.byref(major), ctypes.byref(minor)))
        return major.value, minor.value

    def erase(self, progress: Optional[Progress] = None) -> None:
        self._call("tarvel_erase", (), progress)

    def program(self, fw: Firmware, progress: Optional[Progress] = None) -> Result:
        """Sends the firmware's records; the figures of the run."""
        self._call("tarvel_program", (self._firmware(fw),), progress)
        return self.last_result

    def verify(self, fw: Firmware, progress: Optional[Progress] = None) -> int:
        """The device's CRC of the image's range; VerifyFailed when it is not the image's."""
        crc = ctypes.c_uint16()
        try:
            self._call("tarvel_verify", (self._firmware(fw), ctypes.byref(crc)), progress)
        except VerifyFailed as e:
            e.device_crc = crc.value  # type: ignore[attr-defined]
            raise
        return crc.value

    def run(self) -> None:
        """Asks the application to start; nothing answers."""
        handle = self._live()
        lib = _library()
        self._check(self._blocking(lambda: lib.tarvel_run(handle)))

    def flash(self, fw: Firmware, rounds: Optional[int] = None, run: bool = False,
              progress: Optional[Progress] = None) -> Result:
        """Connects, then erase, program and verify rounds until one verifies (at most rounds;
        None: the device's), then run; the figures of the flash."""
        handle = self._firmware(fw)
        count = 0 if rounds is None else _integer(rounds, "rounds", 1, MAX_ROUNDS)
        self._call("tarvel_flash", (handle, count, 1 if run else 0), progress)
        return self.last_result

    def __repr__(self) -> str:
        return f"<tarvel.Device {self.target!r}{' closed' if not self._handle else ''}>"


def open(target: str, rounds: int = 3, trace: Optional[str] = None,  # noqa: A001
         results: "Optional[os.PathLike[str] | str]" = None, station_id: Optional[str] = None,
         operator: Optional[str] = None) -> Device:
    """Opens a device: udp:ADDR[:PORT], serial:PORT[@BAUD], usb:VID:PID[:SERIAL], usb:port=PORT,
    /dev/hidrawN. (Not in __all__: ``from tarvel import *`` leaves the built-in open alone.)

    results: a results file that every erase, program, verify, flash and run of the device
    appends its board's record to, as tarvel-flash --results does (tarvel-flash history finds
    it); a record that cannot be kept raises Unrecorded. station_id, operator: the records'.
    trace: a file that gets every frame, written from the device's first call on; one that is
    the results file, the serial port, a loaded firmware's file or another device's trace
    raises InvalidArgument, and so does loading a Firmware from an open device's trace."""
    return Device(target, rounds=rounds, trace=trace, results=results, station_id=station_id,
                  operator=operator)


@dataclass(frozen=True)
class DeviceInfo:
    """A device list_devices found. Unpacks as (target, description), as list_devices' pairs
    did."""

    target: str
    description: str
    vendor_id: Optional[int] = None      # USB devices
    product_id: Optional[int] = None
    serial_number: Optional[str] = None  # a USB device that tells one
    port: Optional[str] = None           # a serial port, or the USB port a device is plugged into

    def __iter__(self) -> Iterator[str]:
        return iter((self.target, self.description))

    @classmethod
    def _of(cls, target: str, description: str) -> "DeviceInfo":
        if target.startswith("serial:"):
            return cls(target, description, port=target[len("serial:"):])
        if target.startswith("usb:"):
            rest = target[len("usb:"):]
            port = None
            if "port=" in rest:
                rest, port = rest.split("port=", 1)
                rest = rest.rstrip(":")
            words = rest.split(":", 2) if rest else []
            try:
                vendor = int(words[0], 16) if len(words) >= 2 else None
                product = int(words[1], 16) if len(words) >= 2 else None
            except ValueError:
                vendor = product = None
            serial = words[2] if len(words) == 3 and words[2] else None
            return cls(target, description, vendor, product, serial, port)
        return cls(target, description)


def _list(handle: ctypes.c_void_p) -> List[Tuple[str, str]]:
    lib = _library()
    try:
        count = lib.tarvel_device_list_count(handle)
        return [(_text(lib.tarvel_device_list_target(handle, k)),
                 _text(lib.tarvel_device_list_description(handle, k))) for k in range(count)]
    finally:
        lib.tarvel_device_list_free(handle)


def list_devices() -> List[DeviceInfo]:
    """The bootloader's USB HID devices and the serial ports attached."""
    handle = ctypes.c_void_p()
    _raise(_library().tarvel_list_devices(ctypes.byref(handle)), "")
    return [DeviceInfo._of(target, description) for target, description in _list(handle)]


def read_targets(path: "os.PathLike[str] | str") -> List[str]:
    """The targets of a targets file, as tarvel-flash --targets reads it: words for open()."""
    handle = ctypes.c_void_p()
    error = ctypes.create_string_buffer(1024)
    status = _library().tarvel_read_targets(os.fsencode(path), ctypes.byref(handle), error,
                                            len(error))
    _raise(status, _text(error.value))
    return [target for target, _ in _list(handle)]
