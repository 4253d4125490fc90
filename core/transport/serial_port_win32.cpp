// The serial port on Win32 communications: \\.\COMn opened without sharing, the DCB for 8N1,
// and COMMTIMEOUTS that bound every read and write.

#include "core/transport/serial_port.h"

#include "core/system/win32_text.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace tarvel {

namespace {

// All state of an open port.
struct SerialPortState {
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint32_t readTimeoutMs = 0;
    uint32_t writeTimeoutMs = 0;
};

SerialPortState* State(SerialHandle port) {
    return reinterpret_cast<SerialPortState*>(port);
}

OpenFailure KindOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return OpenFailure::NotFound;
    case ERROR_ACCESS_DENIED: // what Windows says of a COM port another program holds
    case ERROR_SHARING_VIOLATION:
        return OpenFailure::InUse;
    default:
        return OpenFailure::Other;
    }
}

// Sets the time-outs of the next read or write when they differ from the port's.
bool UseTimeouts(SerialPortState& port, uint32_t readMs, uint32_t writeMs) {
    if (port.readTimeoutMs == readMs && port.writeTimeoutMs == writeMs)
        return true;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = readMs; // a read returns when full or after readMs
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = writeMs;
    if (!::SetCommTimeouts(port.handle, &timeouts))
        return false;
    port.readTimeoutMs = readMs;
    port.writeTimeoutMs = writeMs;
    return true;
}

} // namespace

void SerialPortName(int index, char* out, size_t size) {
    std::snprintf(out, size, "\\\\.\\COM%d", index + 1);
}

SerialHandle SerialOpen(const char* path, LinkOpenError& error) {
    error = {};
    error.device = path;
    HANDLE handle = *path ? ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                          nullptr, OPEN_EXISTING, 0, nullptr)
                          : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD reason = *path ? ::GetLastError() : ERROR_FILE_NOT_FOUND;
        error.kind = KindOf(reason);
        error.message = SystemErrorText(reason);
        return NO_SERIAL_PORT;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb)) {
        error.kind = OpenFailure::NotAPort;
        error.message = SystemErrorText(::GetLastError());
        ::CloseHandle(handle);
        return NO_SERIAL_PORT;
    }
    auto* state = new SerialPortState;
    state->handle = handle;
    return reinterpret_cast<SerialHandle>(state);
}

bool SerialConfigure(SerialHandle port, uint32_t baud) {
    SerialPortState& state = *State(port);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (baud == 0 || !::GetCommState(state.handle, &dcb))
        return false;
    // Raw bytes, 8N1; no software flow control (frames carry XON and XOFF bytes); RTS on.
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!::SetCommState(state.handle, &dcb))
        return false;
    state.readTimeoutMs = state.writeTimeoutMs = UINT32_MAX;
    if (!UseTimeouts(state, 5, 500))
        return false;
    ::PurgeComm(state.handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    return true;
}

bool SerialWrite(SerialHandle port, const uint8_t* data, size_t length, uint32_t timeoutMs) {
    SerialPortState& state = *State(port);
    if (!UseTimeouts(state, state.readTimeoutMs, timeoutMs))
        return false;
    DWORD written = 0;
    return ::WriteFile(state.handle, data, static_cast<DWORD>(length), &written, nullptr) &&
           written == length;
}

size_t SerialRead(SerialHandle port, uint8_t* buffer, size_t size, uint32_t timeoutMs) {
    SerialPortState& state = *State(port);
    if (!UseTimeouts(state, timeoutMs, state.writeTimeoutMs))
        return 0;
    DWORD got = 0;
    if (!::ReadFile(state.handle, buffer, static_cast<DWORD>(size), &got, nullptr))
        return 0;
    return got;
}

void SerialClose(SerialHandle port) {
    SerialPortState* state = State(port);
    ::CloseHandle(state->handle);
    delete state;
}

bool SerialPortPresent(const char* path) {
    // The caller holds the port open, without sharing: a second open is refused while the port
    // is there, and finds nothing once it went.
    HANDLE handle = ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return true;
    }
    DWORD reason = ::GetLastError();
    return reason != ERROR_FILE_NOT_FOUND && reason != ERROR_PATH_NOT_FOUND;
}

} // namespace tarvel
