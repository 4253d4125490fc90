#include "sim/sim_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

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

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

class CSimServer::CSink final : public CSimDevice::CAnswerSink {
public:
    CSink(CSimServer& server, const sockaddr_in& to) : m_server(server), m_to(to) {}
    void Answer(const uint8_t* frame, size_t length, uint32_t delayMs) override {
        m_server.Queue(m_to, frame, length, delayMs);
    }

private:
    CSimServer& m_server;
    sockaddr_in m_to;
};

CSimServer::CSimServer(const SimDeviceConfig& device, const SimFaults& faults)
    : m_device(device), m_faults(faults), m_random(faults.seed) {}

CSimServer::~CSimServer() {
    Stop();
    UnplugHid();
    if (m_socket >= 0)
        ::close(m_socket);
    if (m_ptyHolder >= 0)
        ::close(m_ptyHolder);
}

bool CSimServer::OpenPty(std::string& path, std::string& error) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0)
            ::close(master);
        return false;
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        error = "cannot name the pseudo-terminal";
        ::close(master);
        return false;
    }
    // Raw on the terminal side until the link sets its own mode; held open so that the master
    // does not see a hang-up between two users of the port.
    m_ptyHolder = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (m_ptyHolder >= 0 && ::tcgetattr(m_ptyHolder, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(m_ptyHolder, TCSANOW, &raw);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    m_socket = master;
    m_serial = true;
    path = name;
    return true;
}

bool CSimServer::OpenHid(const std::string& path, const SimHidIdentity& identity,
                         std::string& error) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof local.sun_path) {
        error = "bad socket path '" + path + "'";
        return false;
    }
    std::memcpy(local.sun_path, path.c_str(), path.size());
    m_socket = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(path.c_str());
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(m_socket, 8) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        return false;
    }
    char head[64];
    std::snprintf(head, sizeof head, "TARVEL-HID %04X %04X\n", identity.vendorId,
                  identity.productId);
    m_hidIdentity = head + identity.serialNumber + "\n" + identity.manufacturer + "\n" +
                    identity.product + "\n";
    m_hidPath = path;
    m_hid = true;
    return true;
}

void CSimServer::UnplugHid() {
    for (int fd : m_hidClients)
        ::close(fd);
    m_hidClients.clear();
    m_outgoing.clear();
    if (m_hid && m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
        ::unlink(m_hidPath.c_str());
    }
}

bool CSimServer::Bind(const std::string& address, uint16_t port, std::string& error) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        error = "bad address '" + address + "'";
        return false;
    }
    if ((ntohl(local.sin_addr.s_addr) >> 24) != 127) {
        error = "the simulator listens on loopback addresses (127.0.0.0/8) only";
        return false;
    }
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_socket < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(m_socket);
        m_socket = -1;
        return false;
    }
    socklen_t length = sizeof local;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
    return true;
}

bool CSimServer::Chance(double p) {
    if (p <= 0)
        return false;
    // 53 random bits as a fraction in [0, 1): the same on every platform for one seed.
    double u = static_cast<double>(m_random() >> 11) * (1.0 / 9007199254740992.0);
    return u < p;
}

// The request code of a datagram that starts a frame: the byte after SOH (and after a DLE).
bool CSimServer::FaultsApplyTo(const uint8_t* datagram, size_t length) const {
    size_t k = 0;
    while (k < length && datagram[k] != SOH)
        ++k;
    if (++k < length && datagram[k] == DLE)
        ++k;
    if (k >= length)
        return m_faults.codes == 0xFFFFFFFF;
    uint8_t code = datagram[k];
    return code < 32 && (m_faults.codes >> code) & 1;
}

void CSimServer::Queue(const sockaddr_in& to, const uint8_t* frame, size_t length,
                       uint32_t delayMs) {
    const size_t first = m_outgoing.size();
    QueueFaulty(to, frame, length, delayMs);
    for (size_t k = first; k < m_outgoing.size(); ++k)
        m_outgoing[k].fd = m_replyFd;
}

void CSimServer::QueueFaulty(const sockaddr_in& to, const uint8_t* frame, size_t length,
                             uint32_t delayMs) {
    if (!m_faultsActive) {
        m_outgoing.push_back({NowMs() + delayMs, to, std::vector<uint8_t>(frame, frame + length)});
        return;
    }
    if (Chance(m_faults.dropAnswer)) {
        ++m_faultCounters.droppedAnswers;
        return;
    }
    std::vector<uint8_t> bytes(frame, frame + length);
    if (Chance(m_faults.corrupt) && length > 2) {
        size_t at = 1 + m_random() % (length - 2);
        bytes[at] ^= static_cast<uint8_t>(1 + m_random() % 255);
        ++m_faultCounters.corrupted;
    }
    uint64_t due = NowMs() + delayMs;
    if (Chance(m_faults.delay)) {
        due += m_faults.delayMs;
        ++m_faultCounters.delayed;
    }
    if (Chance(m_faults.noise)) {
        std::vector<uint8_t> noise(1 + m_random() % 16);
        for (auto& b : noise)
            b = static_cast<uint8_t>(m_random());
        m_outgoing.push_back({due, to, std::move(noise)});
        ++m_faultCounters.noise;
    }
    int copies = 1;
    if (Chance(m_faults.duplicate)) {
        copies = 2;
        ++m_faultCounters.duplicated;
    }
    bool split = Chance(m_faults.split) && bytes.size() > 1;
    if (split)
        ++m_faultCounters.split;
    for (int c = 0; c < copies; ++c) {
        if (split) {
            size_t cut = 1 + m_random() % (bytes.size() - 1);
            m_outgoing.push_back(
                {due, to, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)});
            m_outgoing.push_back({due, to, std::vector<uint8_t>(bytes.begin() + cut, bytes.end())});
        } else {
            m_outgoing.push_back({due, to, bytes});
        }
    }
}

// Sends every datagram that is due, in the order queued.
void CSimServer::Flush(uint64_t nowMs) {
    size_t kept = 0;
    for (size_t k = 0; k < m_outgoing.size(); ++k) {
        Outgoing& out = m_outgoing[k];
        if (out.dueMs <= nowMs) {
            if (m_hid)
                SendReports(out.fd, out.bytes);
            else if (m_serial)
                WriteAll(m_socket, out.bytes.data(), out.bytes.size());
            else
                ::sendto(m_socket, out.bytes.data(), out.bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&out.to), sizeof out.to);
        } else {
            if (kept != k)
                m_outgoing[kept] = std::move(out);
            ++kept;
        }
    }
    m_outgoing.resize(kept);
}

// An answer as input reports of 64 bytes, the last one zero-filled.
void CSimServer::SendReports(int fd, const std::vector<uint8_t>& bytes) {
    if (std::find(m_hidClients.begin(), m_hidClients.end(), fd) == m_hidClients.end())
        return; // the connection is gone
    for (size_t at = 0; at < bytes.size(); at += 64) {
        uint8_t report[64] = {};
        std::memcpy(report, bytes.data() + at, std::min<size_t>(64, bytes.size() - at));
        ::send(fd, report, sizeof report, MSG_NOSIGNAL);
    }
}

// One turn of the HID device: new connections get the identity; each report from a
// connection goes to the device, whose answers go back on that connection.
void CSimServer::ServeHid(int timeoutMs) {
    std::vector<pollfd> fds{{m_socket, POLLIN, 0}};
    for (int fd : m_hidClients)
        fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return;
    if (fds[0].revents & POLLIN) {
        int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
            ::send(client, m_hidIdentity.data(), m_hidIdentity.size(), MSG_NOSIGNAL);
            m_hidClients.push_back(client);
        }
    }
    for (size_t k = 1; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        uint8_t report[2048];
        ssize_t got = ::recv(fds[k].fd, report, sizeof report, 0);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(fds[k].fd);
                m_hidClients.erase(std::find(m_hidClients.begin(), m_hidClients.end(), fds[k].fd));
            }
            continue;
        }
        ++m_datagrams;
        if (m_recordReceived)
            m_received.emplace_back(report, report + got);
        m_faultsActive = FaultsApplyTo(report, static_cast<size_t>(got));
        if (m_faultsActive && Chance(m_faults.dropRequest)) {
            ++m_faultCounters.droppedRequests;
            continue;
        }
        m_replyFd = fds[k].fd;
        CSink sink(*this, {});
        m_device.Receive(report, static_cast<size_t>(got), sink);
        m_replyFd = -1;
    }
}

void CSimServer::Serve(const std::atomic<bool>& stop) {
    uint8_t datagram[2048];
    while (!stop.load()) {
        if (m_hid) {
            uint64_t now = NowMs();
            int timeout = 20;
            for (const auto& out : m_outgoing)
                timeout = static_cast<int>(
                    std::min<uint64_t>(timeout, out.dueMs > now ? out.dueMs - now : 0));
            ServeHid(timeout);
            Flush(NowMs());
            continue;
        }
        uint64_t now = NowMs();
        int timeout = 20;
        for (const auto& out : m_outgoing)
            timeout = static_cast<int>(
                std::min<uint64_t>(timeout, out.dueMs > now ? out.dueMs - now : 0));
        pollfd pfd{m_socket, POLLIN, 0};
        int ready = ::poll(&pfd, 1, timeout);
        if (ready > 0 && (pfd.revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = m_serial ? ::read(m_socket, datagram, sizeof datagram)
                                   : ::recvfrom(m_socket, datagram, sizeof datagram, 0,
                                                reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got > 0) {
                ++m_datagrams;
                if (m_recordReceived)
                    m_received.emplace_back(datagram, datagram + got);
                if (!m_serial) {
                    std::lock_guard lock(m_clientMutex);
                    m_lastClient = from;
                }
                m_faultsActive = FaultsApplyTo(datagram, static_cast<size_t>(got));
                if (m_faultsActive && Chance(m_faults.dropRequest)) {
                    ++m_faultCounters.droppedRequests;
                } else {
                    CSink sink(*this, from);
                    m_device.Receive(datagram, static_cast<size_t>(got), sink);
                }
            }
        }
        Flush(NowMs());
    }
}

sockaddr_in CSimServer::LastClient() const {
    std::lock_guard lock(m_clientMutex);
    return m_lastClient;
}

void CSimServer::Start() {
    m_stop.store(false);
    m_thread = std::thread([this] { Serve(m_stop); });
}

void CSimServer::Stop() {
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace tarvel
