/*
 * Drives a serial port as a raw byte link on termios. Open turns a port index or a set device path
 * into a descriptor, locks and configures it, and stores it in m_port only after the settings took
 * hold; Write, Read and Close take a negative m_port as closed. The descriptor is non-blocking, so
 * both transfers alternate between a system call and poll until a single deadline for the whole
 * call has passed.
 */
#include "transport/serial_link.h"

#include "platform/message_box.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* TEXT_CANNOT_OPEN = "Not able to open com port!";
constexpr const char* TEXT_CANNOT_SET = "Error in setting the COM port!";

// Rates without a case of their own, 115200 among them, give B115200. Open has already turned away
// a rate of 0.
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

// Rounds down, so a last fraction of a millisecond counts as expired. The result is never
// negative, which poll would take as a wait without end.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

CSerialLink::CSerialLink() : m_baudRates{9600, 19200, 38400, 57600, 115200} {
    std::memset(m_portNames, 0, sizeof m_portNames);
    for (int k = 0; k < SERIAL_PORT_COUNT; ++k)
        std::snprintf(m_portNames[k], SERIAL_NAME_SIZE, "/dev/ttyS%d", k);
}

// An index out of range gives an empty name, which Open reports as ENOENT without calling open.
const char* CSerialLink::PortName(int32_t portIndex) const {
    return portIndex >= 0 && portIndex < SERIAL_PORT_COUNT ? m_portNames[portIndex] : "";
}

// 0 marks an index out of range; Open then stops with the settings message.
uint32_t CSerialLink::BaudRate(int32_t baudIndex) const {
    return baudIndex >= 0 && baudIndex < SERIAL_BAUD_COUNT ? m_baudRates[baudIndex] : 0;
}

// A port already open is closed first, so a failed call leaves the link closed. A non-empty
// m_devicePath wins over portIndex.
void CSerialLink::Open(int32_t portIndex, int32_t baudIndex) {
    Close();
    const char* path = m_devicePath.empty() ? PortName(portIndex) : m_devicePath.c_str();
    m_openError = 0;
    // O_NONBLOCK keeps open from waiting for a carrier and lets read and write return at once,
    // which the deadline loops rely on. O_NOCTTY keeps the port from becoming the controlling
    // terminal.
    int fd = *path ? ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0)
        m_openError = *path ? errno : ENOENT;
    // Exclusive: no second open of the tty, and no second holder of its lock (root passes the
    // first check, not the second).
    if (fd >= 0 && !isatty(fd))
        m_openError = ENOTTY;
    else if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0))
        m_openError = EBUSY;
    // A descriptor that failed a check is given up here, so the test below covers both ways of
    // failing.
    if (fd >= 0 && m_openError != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        ShowMessageBox(TEXT_CANNOT_OPEN, nullptr, BOX_OK);
        return;
    }
    termios settings{};
    uint32_t baud = BaudRate(baudIndex);
    bool set = baud != 0 && ::tcgetattr(fd, &settings) == 0;
    if (set) {
        // Raw bytes, 8N1; hardware flow control and the modem lines stay as the port had them.
        // Software flow control goes: a terminal's default XON/XOFF would swallow the frame
        // bytes 0x11 and 0x13 and stop output on a stray 0x13.
        settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK |
                              IXON | IXOFF | IXANY);
        settings.c_oflag &= ~OPOST;
        settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
        settings.c_cflag |= CS8 | CREAD | CLOCAL;
        // With both at 0 a read returns at once with whatever is there, so the waiting is left to
        // poll.
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        set = ::cfsetispeed(&settings, SpeedOf(baud)) == 0 &&
              ::cfsetospeed(&settings, SpeedOf(baud)) == 0 &&
              ::tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    if (!set) {
        ShowMessageBox(TEXT_CANNOT_SET, nullptr, BOX_OK);
        ::close(fd);
        return;
    }
    int rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &rts); // RTS on; a port without modem lines ignores it
    ::tcflush(fd, TCIOFLUSH);    // nothing left over from an earlier user of the port
    m_port = fd;
}

void CSerialLink::Close() {
    if (m_port < 0)
        return;
    ::ioctl(m_port, TIOCNXCL); // the exclusive mode would outlive us while others hold the tty
    ::close(m_port);
    m_port = -1;
}

// Returns 1 once the driver has accepted every byte, and 0 otherwise, even when part of the data
// has already gone out.
long CSerialLink::Write(const uint8_t* data, uint16_t length) {
    if (m_port < 0)
        return 0;
    // The time allowed grows with length, because a longer frame takes longer to drain; it covers
    // the whole call, not each wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(SERIAL_WRITE_TIMEOUT_MS +
                                                             SERIAL_WRITE_MS_PER_BYTE * length);
    size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(m_port, data + written, length - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return 0;
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            return 0;
        pollfd pfd{m_port, POLLOUT, 0};
        ::poll(&pfd, 1, left);
    }
    return 1;
}

// Returns as soon as size bytes are in, or else with what came before the deadline, an error or a
// hang-up, so callers must expect a short count.
uint16_t CSerialLink::Read(uint8_t* buffer, uint16_t size) {
    m_bytesRead = 0;
    if (m_port < 0 || size == 0)
        return 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(SERIAL_READ_TIMEOUT_MS);
    while (m_bytesRead < size) {
        ssize_t n = ::read(m_port, buffer + m_bytesRead, size - m_bytesRead);
        if (n > 0) {
            m_bytesRead += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        pollfd pfd{m_port, POLLIN, 0};
        if (::poll(&pfd, 1, left) <= 0)
            break;
        // Input still queued after a hang-up is read first; the loop ends once the hang-up or
        // error comes without POLLIN.
        if (pfd.revents & (POLLHUP | POLLERR) && !(pfd.revents & POLLIN))
            break;
    }
    return static_cast<uint16_t>(m_bytesRead);
}

} // namespace tarvel
