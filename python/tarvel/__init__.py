"""Tarvel: flash the Tarvel bootloader's devices from Python.

A thin layer over libtarvel's C interface (ctypes; nothing to compile)::

    import tarvel

    fw = tarvel.Firmware("app.hex")
    with tarvel.open("udp:127.0.0.1:6234") as device:
        device.flash(fw, run=True, progress=print)

The library is the one named by the environment variable TARVEL_LIBRARY, else libtarvel.so.1
(tarvel.dll on Windows) as the system finds it.

Threads: different devices may be used on different threads at once; a device used from a
second thread while a call runs raises Busy. cancel() may be called from any thread.
Ctrl-C during a call cancels it and raises KeyboardInterrupt.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Callable, List, Optional, Tuple

__all__ = [
    "Error", "FileError", "OpenError", "NoResponse", "VerifyFailed", "Cancelled", "Busy",
    "Firmware", "Device", "open", "list_devices", "library_version", "PHASES",
]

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

# The phase names progress callbacks are given, by tarvel_phase value.
PHASES = {1: "connecting", 2: "erasing", 3: "programming", 4: "verifying", 5: "running"}


class Error(Exception):
    """A failed call: .status is the library's status code, str() the reason."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


class FileError(Error):
    """The firmware file did not load, or holds nothing to send."""


class OpenError(Error):
    """The device's link did not open."""


class NoResponse(Error):
    """The device did not answer."""


class VerifyFailed(Error):
    """The device's flash does not hold the image."""


class Cancelled(Error):
    """The call was cancelled."""


class Busy(Error):
    """The device is in use on another thread."""


_ERRORS = {
    ERROR_FILE: FileError,
    ERROR_OPEN: OpenError,
    ERROR_NO_RESPONSE: NoResponse,
    ERROR_VERIFY: VerifyFailed,
    ERROR_CANCELLED: Cancelled,
    ERROR_BUSY: Busy,
}

_PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32,
                             ctypes.c_uint32, ctypes.c_int)


class _LoadOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("base_given", ctypes.c_int),
                ("base", ctypes.c_uint32)]


class _OpenOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("rounds", ctypes.c_int), ("trace", ctypes.c_char_p)]


def _load_library() -> ctypes.CDLL:
    name = os.environ.get("TARVEL_LIBRARY")
    if not name:
        name = "tarvel.dll" if sys.platform == "win32" else "libtarvel.so.1"
    lib = ctypes.CDLL(name)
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


def library_version() -> str:
    """The library's version, e.g. "1.1"."""
    return _text(_library().tarvel_library_version())


class _Handle:
    """A library handle, given back by close() or when the object goes."""

    _handle = ctypes.c_void_p()
    _release = ""  # the library's function that gives the handle back

    def close(self) -> None:
        if self._handle:
            getattr(_library(), self._release)(self._handle)
            self._handle = ctypes.c_void_p()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Firmware(_Handle):
    """Firmware files (Intel HEX, S-record, ELF, or a raw binary placed at base), read, checked
    and merged once in their order; any number of devices may flash it at once."""

    _release = "tarvel_firmware_free"

    def __init__(self, *paths: "os.PathLike[str] | str", base: Optional[int] = None) -> None:
        if not paths:
            raise TypeError("Firmware needs at least one file")
        lib = _library()
        self._handle = ctypes.c_void_p()
        error = ctypes.create_string_buffer(1024)
        names = (ctypes.c_char_p * len(paths))(*[os.fsencode(path) for path in paths])
        options = _LoadOptions(ctypes.sizeof(_LoadOptions), 0 if base is None else 1,
                               0 if base is None else base)
        status = lib.tarvel_firmware_load_files(names, len(paths), ctypes.byref(options),
                                                ctypes.byref(self._handle), error, len(error))
        _raise(status, _text(error.value))
        self.path = os.fspath(paths[0])
        self.paths = [os.fspath(path) for path in paths]

    def place(self, address: int, data: bytes) -> "Firmware":
        """A copy for one board with data (a serial number, a MAC address) at address, inside
        the flash window and outside every byte of the files; its CRC covers data."""
        lib = _library()
        copy = Firmware.__new__(Firmware)
        copy._handle = ctypes.c_void_p()
        error = ctypes.create_string_buffer(1024)
        status = lib.tarvel_firmware_place(self._handle, address, bytes(data), len(data),
                                           ctypes.byref(copy._handle), error, len(error))
        _raise(status, _text(error.value))
        copy.path, copy.paths = self.path, list(self.paths)
        return copy

    @property
    def format(self) -> str:
        """The first file's format: "ihex", "srec", "elf" or "binary"."""
        return _text(_library().tarvel_firmware_format(self._handle))

    @property
    def start(self) -> int:
        """The first address of the flash image's range."""
        return _library().tarvel_firmware_start(self._handle)

    @property
    def length(self) -> int:
        """The range's length in bytes."""
        return _library().tarvel_firmware_length(self._handle)

    @property
    def crc(self) -> int:
        """The CRC-16 of the range, as the device computes it."""
        return _library().tarvel_firmware_crc(self._handle)

    @property
    def warnings(self) -> List[str]:
        """What a user should know of the file (lines skipped, no end-of-file record)."""
        lib = _library()
        count = lib.tarvel_firmware_warning_count(self._handle)
        return [_text(lib.tarvel_firmware_warning(self._handle, k)) for k in range(count)]

    def __repr__(self) -> str:
        return f"<tarvel.Firmware {self.path!r} start=0x{self.start:08X} length={self.length}>"


Progress = Callable[[str, int, int, int], None]


class Device(_Handle):
    """An open device; a context manager that closes it."""

    _release = "tarvel_close"

    def __init__(self, target: str, rounds: int = 3, trace: Optional[str] = None) -> None:
        lib = _library()
        self.target = target
        self._handle = ctypes.c_void_p()
        options = _OpenOptions(ctypes.sizeof(_OpenOptions), rounds,
                               os.fsencode(trace) if trace else None)
        error = ctypes.create_string_buffer(1024)
        status = lib.tarvel_open(target.encode("utf-8"), ctypes.byref(options),
                                 ctypes.byref(self._handle), error, len(error))
        _raise(status, _text(error.value))

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def cancel(self) -> None:
        """Makes the call running on this device raise Cancelled promptly. Any thread."""
        if self._handle:
            _library().tarvel_cancel(self._handle)

    def _call(self, name: str, args: tuple, progress: Optional[Progress] = None) -> None:
        lib = _library()
        failure: List[BaseException] = []

        def relay(_user, phase, done, total, round_):
            if progress is None or failure:
                return
            try:
                progress(PHASES.get(phase, str(phase)), done, total, round_)
            except BaseException as e:  # raised after the call, which is cancelled now
                failure.append(e)
                lib.tarvel_cancel(self._handle)

        callback = _PROGRESS(relay)
        fn = getattr(lib, name)
        status = self._blocking(lambda: fn(self._handle, *args, callback, None))
        if failure:
            raise failure[0]
        if status != OK:
            _raise(status, _text(lib.tarvel_device_error(self._handle)))

    def _blocking(self, call: Callable[[], int]) -> int:
        """Runs call; Ctrl-C on the main thread cancels it and raises KeyboardInterrupt."""
        if threading.current_thread() is not threading.main_thread():
            return call()
        result: List[int] = []
        worker = threading.Thread(target=lambda: result.append(call()), daemon=True)
        worker.start()
        try:
            while worker.is_alive():
                worker.join(0.05)
        except KeyboardInterrupt:
            self.cancel()
            worker.join()
            raise
        return result[0]

    def version(self) -> Tuple[int, int]:
        """The bootloader's version (major, minor)."""
        major, minor = ctypes.c_int(), ctypes.c_int()
        self._call("tarvel_read_version", (ctypes.byref(major), ctypes.byref(minor)))
        return major.value, minor.value

    def erase(self, progress: Optional[Progress] = None) -> None:
        self._call("tarvel_erase", (), progress)

    def program(self, fw: Firmware, progress: Optional[Progress] = None) -> None:
        self._call("tarvel_program", (fw._handle,), progress)

    def verify(self, fw: Firmware, progress: Optional[Progress] = None) -> int:
        """The device's CRC of the image's range; VerifyFailed when it is not the image's."""
        crc = ctypes.c_uint16()
        try:
            self._call("tarvel_verify", (fw._handle, ctypes.byref(crc)), progress)
        except VerifyFailed as e:
            e.device_crc = crc.value  # type: ignore[attr-defined]
            raise
        return crc.value

    def run(self) -> None:
        """Asks the application to start; nothing answers."""
        lib = _library()
        status = self._blocking(lambda: lib.tarvel_run(self._handle))
        if status != OK:
            _raise(status, _text(lib.tarvel_device_error(self._handle)))

    def flash(self, fw: Firmware, rounds: Optional[int] = None, run: bool = False,
              progress: Optional[Progress] = None) -> None:
        """Connects, then erase, program and verify rounds until one verifies; then run."""
        self._call("tarvel_flash", (fw._handle, rounds or 0, 1 if run else 0), progress)

    def __repr__(self) -> str:
        return f"<tarvel.Device {self.target!r}>"


def open(target: str, rounds: int = 3, trace: Optional[str] = None) -> Device:  # noqa: A001
    """Opens a device: udp:ADDR[:PORT], serial:PORT[@BAUD], usb:VID:PID[:SERIAL], usb:port=PORT,
    /dev/hidrawN."""
    return Device(target, rounds=rounds, trace=trace)


def list_devices() -> List[Tuple[str, str]]:
    """The bootloader's USB HID devices and the serial ports: (target, description) pairs."""
    lib = _library()
    handle = ctypes.c_void_p()
    _raise(lib.tarvel_list_devices(ctypes.byref(handle)), "")
    try:
        count = lib.tarvel_device_list_count(handle)
        return [(_text(lib.tarvel_device_list_target(handle, k)),
                 _text(lib.tarvel_device_list_description(handle, k))) for k in range(count)]
    finally:
        lib.tarvel_device_list_free(handle)
