// The simulated device as a USB HID device on a local seqpacket socket, for the stand-in hidapi
// library of the tests: answers go back on the connection the request came on.

#include "sim/sim_port.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvel {

namespace {

constexpr size_t HID_REPORT_SIZE = 64;

// Owns the listener, the connections and the socket file. A request's peer is named by its
// connection's descriptor, which Send looks up again before it answers.
class CHidPort final : public CSimPort {
public:
    CHidPort(int listener, std::string path, std::string identity)
        : m_listener(listener), m_path(std::move(path)), m_identity(std::move(identity)) {}
    ~CHidPort() override {
        for (int fd : m_clients)
            ::close(fd);
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }

    // New connections get the identity; each report from a connection is a request.
    void Receive(int timeoutMs, CSimRequestHandler& handler) override {
        // A snapshot for this call: slot 0 is the listener, the rest are clients. Clients can
        // therefore be added to or erased from m_clients below without shifting the slots, and a
        // new client is first polled on the next call.
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
        for (int fd : m_clients)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
            return;
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // The identity goes out before the client joins m_clients, so no answer can come ahead
            // of it.
            if (client >= 0) {
                ::send(client, m_identity.data(), m_identity.size(), MSG_NOSIGNAL);
                m_clients.push_back(client);
            }
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            // Hang-ups and errors also go on to recv, which is where a dead connection is found
            // and removed. Left in the list, it would make every later poll return at once.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // A seqpacket socket keeps message borders, so one recv yields one request.
            ssize_t got = ::recv(fds[k].fd, m_report, sizeof m_report, 0);
            if (got <= 0) {
                // Zero means the other end closed. EAGAIN and EINTR are passing conditions and
                // keep the connection; other errors end it.
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(fds[k].fd);
                    m_clients.erase(std::find(m_clients.begin(), m_clients.end(), fds[k].fd));
                }
                continue;
            }
            SimPeer from;
            from.connection = fds[k].fd;
            handler.Request(from, m_report, static_cast<size_t>(got));
        }
    }

    // An answer as input reports of 64 bytes, the last one zero-filled.
    void Send(const SimPeer& to, const std::vector<uint8_t>& bytes) override {
        if (std::find(m_clients.begin(), m_clients.end(), to.connection) == m_clients.end())
            return; // the connection is gone
        // An answer of 100 bytes leaves as two reports: 64 bytes, then 36 bytes and 28 zeros. An
        // empty answer sends nothing.
        for (size_t at = 0; at < bytes.size(); at += HID_REPORT_SIZE) {
            uint8_t report[HID_REPORT_SIZE] = {};
            std::memcpy(report, bytes.data() + at, std::min(HID_REPORT_SIZE, bytes.size() - at));
            ::send(to.connection, report, sizeof report, MSG_NOSIGNAL);
        }
    }

private:
    int m_listener;
    std::string m_path;
    std::string m_identity;     // the first message of every connection
    std::vector<int> m_clients; // connections to the device
    uint8_t m_report[2048];
};

} // namespace

std::unique_ptr<CSimPort> OpenHidPort(const std::string& path, const SimHidIdentity& identity,
                                      std::string& error) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // The size must stay below the array's, so that the zeroed structure still ends the path with
    // a NUL after the copy.
    if (path.empty() || path.size() >= sizeof local.sun_path) {
        error = "bad socket path '" + path + "'";
        return nullptr;
    }
    std::memcpy(local.sun_path, path.c_str(), path.size());
    // A socket file left by an earlier run would make bind fail with "address in use", so the path
    // is unlinked before binding.
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(path.c_str());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(s, 8) != 0) {
        // The error text is built before close, which could change errno.
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (s >= 0)
            ::close(s);
        return nullptr;
    }
    char head[64];
    std::snprintf(head, sizeof head, "TARVEL-HID %04X %04X\n", identity.vendorId,
                  identity.productId);
    // The identity is four lines: ids, serial number, manufacturer and product. Ids are padded to
    // four digits, so 0x12 is written as 0012.
    return std::make_unique<CHidPort>(s, path,
                                      std::string(head) + identity.serialNumber + "\n" +
                                          identity.manufacturer + "\n" + identity.product + "\n");
}

} // namespace tarvel
