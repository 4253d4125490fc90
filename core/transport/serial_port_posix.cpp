// The serial port on POSIX termios.

#include "core/transport/serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;

speed_t SpeedOf(uint32_t baud) {
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    default:
        return B115200;
    }
}

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

OpenFailure KindOf(int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: // a legacy serial node with no UART behind it
        return OpenFailure::NotFound;
    case EACCES:
    case EPERM:
        return OpenFailure::NoPermission;
    case EBUSY:
        return OpenFailure::InUse;
    case ENOTTY:
        return OpenFailure::NotAPort;
    default:
        return OpenFailure::Other;
    }
}

int Fd(SerialHandle port) {
    return static_cast<int>(port);
}

} // namespace

void SerialPortName(int index, char* out, size_t size) {
    std::snprintf(out, size, "/dev/ttyS%d", index);
}

SerialHandle SerialOpen(const char* path, LinkOpenError& error) {
    error = {};
    error.device = path;
    int reason = 0;
    int fd = *path ? ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0)
        reason = *path ? errno : ENOENT;
    // Exclusive: no second open of the tty, and no second holder of its lock (root passes the
    // first check, not the second).
    if (fd >= 0 && !isatty(fd))
        reason = ENOTTY;
    else if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0))
        reason = EBUSY;
    if (reason == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    error.kind = KindOf(reason);
    error.message = std::strerror(reason);
    return NO_SERIAL_PORT;
}

bool SerialConfigure(SerialHandle port, uint32_t baud) {
    int fd = Fd(port);
    termios settings{};
    if (baud == 0 || ::tcgetattr(fd, &settings) != 0)
        return false;
    // Raw bytes, 8N1; hardware flow control and the modem lines stay as the port had them.
    // Software flow control goes: a terminal's default XON/XOFF would swallow the frame bytes
    // 0x11 and 0x13 and stop output on a stray 0x13.
    settings.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, SpeedOf(baud)) != 0 ||
        ::cfsetospeed(&settings, SpeedOf(baud)) != 0 || ::tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;
    int rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &rts); // RTS on; a port without modem lines ignores it
    ::tcflush(fd, TCIOFLUSH);    // nothing left over from an earlier user of the port
    return true;
}

bool SerialWrite(SerialHandle port, const uint8_t* data, size_t length, uint32_t timeoutMs) {
    int fd = Fd(port);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(fd, data + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            return false;
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, left);
    }
    return true;
}

size_t SerialRead(SerialHandle port, uint8_t* buffer, size_t size, uint32_t timeoutMs) {
    int fd = Fd(port);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, left) <= 0)
            break;
        if (pfd.revents & (POLLHUP | POLLERR) && !(pfd.revents & POLLIN))
            break;
    }
    return got;
}

void SerialClose(SerialHandle port) {
    ::ioctl(Fd(port), TIOCNXCL); // the exclusive mode would outlive us while others hold the tty
    ::close(Fd(port));
}

bool SerialPortPresent(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

} // namespace tarvel
