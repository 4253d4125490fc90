#pragma once
// The simulated device's outbox: its answers wait here until they are due, and seeded,
// reproducible faults befall them on the way (dropped, duplicated, corrupted, delayed, split,
// preceded by noise), and befall the requests they answer (dropped). One outbox serves every
// kind of port.
//
// Thread safety: one thread (the server's) uses an outbox.

#include "sim/sim_port.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tarvel {

struct SimFaults {
    uint64_t seed = 1;
    double dropRequest = 0; // the request is ignored
    double dropAnswer = 0;  // the answer is not sent
    double duplicate = 0;   // the answer is sent twice
    double corrupt = 0;     // one byte of the answer is changed
    double delay = 0;       // the answer is held delayMs
    uint32_t delayMs = 0;
    double split = 0;            // the answer goes out in two datagrams
    double noise = 0;            // a datagram of random bytes goes out before the answer
    uint32_t codes = 0xFFFFFFFF; // bit n set: faults apply to requests with code n
};

struct SimFaultCounters {
    uint32_t droppedRequests = 0;
    uint32_t droppedAnswers = 0;
    uint32_t duplicated = 0;
    uint32_t corrupted = 0;
    uint32_t delayed = 0;
    uint32_t split = 0;
    uint32_t noise = 0;
};

// Milliseconds of the steady clock.
uint64_t SimNowMs();

class CSimOutbox {
public:
    explicit CSimOutbox(const SimFaults& faults) : m_faults(faults), m_random(faults.seed) {}

    // A request arrived: false when a fault drops it. The faults apply to it, and to its
    // answers, when its code is among the faults' codes.
    bool Admit(const uint8_t* request, size_t length);
    // An answer to the request admitted last, for to, due delayMs from now (and later, or
    // never, as the faults draw).
    void Queue(const SimPeer& to, const uint8_t* frame, size_t length, uint32_t delayMs);
    // How long a wait may last before the next answer is due, at most capMs.
    int WaitMs(int capMs) const;
    // Sends every answer that is due through port, in the order queued.
    void Flush(uint64_t nowMs, CSimPort* port);
    // Forgets every answer not sent yet.
    void Clear() { m_outgoing.clear(); }

    const SimFaultCounters& Counters() const { return m_counters; }

private:
    struct Outgoing {
        uint64_t dueMs;
        SimPeer to;
        std::vector<uint8_t> bytes;
    };

    bool Chance(double p);
    bool FaultsApplyTo(const uint8_t* request, size_t length) const;

    SimFaults m_faults;
    SimFaultCounters m_counters;
    std::mt19937_64 m_random;
    std::vector<Outgoing> m_outgoing;
    bool m_faultsActive = true; // for the request being answered
};

} // namespace tarvel
