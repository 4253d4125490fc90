// The simulated device on a pseudo-terminal: answers go to whoever holds its other end.

#include "sim/sim_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvel {

namespace {

// Writes all of a block to a non-blocking descriptor, waiting at most a second for room.
void WriteAll(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    for (int tries = 0; done < length && tries < 1000; ++tries) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1);
    }
}

class CPtyPort final : public CSimPort {
public:
    CPtyPort(int master, int holder) : m_master(master), m_holder(holder) {}
    ~CPtyPort() override {
        ::close(m_master);
        if (m_holder >= 0)
            ::close(m_holder);
    }

    void Receive(int timeoutMs, CSimRequestHandler& handler) override {
        pollfd pfd{m_master, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0 || !(pfd.revents & POLLIN))
            return;
        ssize_t got = ::read(m_master, m_bytes, sizeof m_bytes);
        if (got > 0)
            handler.Request(SimPeer{}, m_bytes, static_cast<size_t>(got));
    }

    void Send(const SimPeer&, const std::vector<uint8_t>& bytes) override {
        WriteAll(m_master, bytes.data(), bytes.size());
    }

private:
    int m_master;
    int m_holder; // our own open of the terminal side, so the master never hangs up
    uint8_t m_bytes[2048];
};

} // namespace

std::unique_ptr<CSimPort> OpenPtyPort(std::string& path, std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0)
            ::close(master);
        return nullptr;
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal";
        ::close(master);
        return nullptr;
    }
    // Raw on the terminal side until the link sets its own mode; held open so that the master
    // does not see a hang-up between two users of the port.
    int holder = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (holder >= 0 && ::tcgetattr(holder, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(holder, TCSANOW, &raw);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    path = name;
    return std::make_unique<CPtyPort>(master, holder);
}

} // namespace tarvel
