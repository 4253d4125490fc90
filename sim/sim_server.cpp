/*
 * Runs a simulated device behind one port. The serving loop waits on the port, which hands a
 * request back to the server as its handler; the request passes the outbox's fault filter and then
 * the device, whose answers are queued in the outbox and sent by a later flush in the same loop.
 * Open the port before Start, because the loop uses the port pointer without a lock.
 */
#include "sim/sim_server.h"

#include <chrono>

namespace tarvel {

// The device's answers to one request, into the outbox for the peer that asked.
class CSimServer::CSink final : public CSimDevice::CAnswerSink {
public:
    CSink(CSimOutbox& outbox, const SimPeer& to) : m_outbox(outbox), m_to(to) {}
    void Answer(const uint8_t* frame, size_t length, uint32_t delayMs) override {
        m_outbox.Queue(m_to, frame, length, delayMs);
    }

private:
    CSimOutbox& m_outbox;
    SimPeer m_to;
};

CSimServer::CSimServer(const SimDeviceConfig& device, const SimFaults& faults)
    : m_device(device), m_outbox(faults) {}

CSimServer::~CSimServer() {
    Stop();
}

bool CSimServer::Bind(const std::string& address, uint16_t port, std::string& error) {
    m_link = OpenUdpPort(address, port, m_port, error);
    m_hid = false;
    return m_link != nullptr;
}

bool CSimServer::OpenPty(std::string& path, std::string& error) {
    m_link = OpenPtyPort(path, error);
    m_hid = false;
    return m_link != nullptr;
}

bool CSimServer::OpenHid(const std::string& path, const SimHidIdentity& identity,
                         std::string& error) {
    m_link = OpenHidPort(path, identity, error);
    m_hid = m_link != nullptr;
    return m_hid;
}

void CSimServer::UnplugHid() {
    m_outbox.Clear();
    if (m_hid)
        m_link.reset();
    m_hid = false;
}

void CSimServer::Request(const SimPeer& from, const uint8_t* data, size_t length) {
    ++m_datagrams;
    if (m_recordReceived)
        m_received.emplace_back(data, data + length);
    if (from.udp.sin_family == AF_INET) {
        std::lock_guard lock(m_clientMutex);
        m_lastClient = from.udp;
    }
    // A dropped request has by now been counted, recorded and noted as the last client, so those
    // tell what arrived, not what the device saw.
    if (!m_outbox.Admit(data, length))
        return;
    CSink sink(m_outbox, from);
    m_device.Receive(data, length, sink);
}

void CSimServer::Serve(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        int wait = m_outbox.WaitMs(SIM_WAIT_MS);
        if (m_link)
            m_link->Receive(wait, *this);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        // Flushed after a wait that timed out as well, so a delayed answer goes out without a new
        // request having to arrive.
        m_outbox.Flush(SimNowMs(), m_link.get());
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
