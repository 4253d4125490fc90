/*
 * Stands between the device and its port: requests are admitted or dropped, and answers are queued
 * with a due time until a flush sends them. Admit must run before the Queue calls of its request,
 * since it settles whether faults touch those answers. The draws share one seeded generator, so
 * adding or reordering one changes the faults that follow for the same seed.
 */
#include "sim/sim_outbox.h"

#include "core/protocol/frame_codec.h"

#include <algorithm>
#include <chrono>

namespace tarvel {

uint64_t SimNowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool CSimOutbox::Chance(double p) {
    // A fault that is off draws no number, so it leaves the sequence for the others unchanged.
    if (p <= 0)
        return false;
    // 53 random bits as a fraction in [0, 1): the same on every platform for one seed.
    double u = static_cast<double>(m_random() >> 11) * (1.0 / 9007199254740992.0);
    return u < p;
}

// The request code of a datagram that starts a frame: the byte after SOH (and after a DLE).
bool CSimOutbox::FaultsApplyTo(const uint8_t* request, size_t length) const {
    size_t k = 0;
    while (k < length && request[k] != SOH)
        ++k;
    if (++k < length && request[k] == DLE)
        ++k;
    // Without a code to look up, faults apply when the mask has every bit set.
    if (k >= length)
        return m_faults.codes == 0xFFFFFFFF;
    uint8_t code = request[k];
    // A mask of 0x4 picks code 2 alone; codes of 32 and up have no bit and are spared.
    return code < 32 && (m_faults.codes >> code) & 1;
}

bool CSimOutbox::Admit(const uint8_t* request, size_t length) {
    m_faultsActive = FaultsApplyTo(request, length);
    if (m_faultsActive && Chance(m_faults.dropRequest)) {
        ++m_counters.droppedRequests;
        return false;
    }
    return true;
}

void CSimOutbox::Queue(const SimPeer& to, const uint8_t* frame, size_t length, uint32_t delayMs) {
    if (!m_faultsActive) {
        m_outgoing.push_back(
            {SimNowMs() + delayMs, to, std::vector<uint8_t>(frame, frame + length)});
        return;
    }
    if (Chance(m_faults.dropAnswer)) {
        ++m_counters.droppedAnswers;
        return;
    }
    std::vector<uint8_t> bytes(frame, frame + length);
    if (Chance(m_faults.corrupt) && length > 2) {
        // The position runs from 1 to length - 2, which spares the first and last bytes. XOR with
        // 1 to 255 always changes the byte.
        size_t at = 1 + m_random() % (length - 2);
        bytes[at] ^= static_cast<uint8_t>(1 + m_random() % 255);
        ++m_counters.corrupted;
    }
    uint64_t due = SimNowMs() + delayMs;
    if (Chance(m_faults.delay)) {
        due += m_faults.delayMs;
        ++m_counters.delayed;
    }
    if (Chance(m_faults.noise)) {
        std::vector<uint8_t> noise(1 + m_random() % 16);
        for (auto& b : noise)
            b = static_cast<uint8_t>(m_random());
        // Same due time as the answer but queued ahead of it, so Flush sends the noise first.
        m_outgoing.push_back({due, to, std::move(noise)});
        ++m_counters.noise;
    }
    int copies = 1;
    if (Chance(m_faults.duplicate)) {
        copies = 2;
        ++m_counters.duplicated;
    }
    bool split = Chance(m_faults.split) && bytes.size() > 1;
    if (split)
        ++m_counters.split;
    for (int c = 0; c < copies; ++c) {
        if (split) {
            // A cut from 1 to size - 1 leaves neither part empty; each copy draws its own.
            size_t cut = 1 + m_random() % (bytes.size() - 1);
            m_outgoing.push_back(
                {due, to, std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut)});
            m_outgoing.push_back({due, to, std::vector<uint8_t>(bytes.begin() + cut, bytes.end())});
        } else {
            m_outgoing.push_back({due, to, bytes});
        }
    }
}

int CSimOutbox::WaitMs(int capMs) const {
    uint64_t now = SimNowMs();
    int wait = capMs;
    // An overdue answer gives 0, where the unsigned subtraction would wrap to a huge wait.
    for (const Outgoing& out : m_outgoing)
        wait = static_cast<int>(std::min<uint64_t>(wait, out.dueMs > now ? out.dueMs - now : 0));
    return wait;
}

void CSimOutbox::Flush(uint64_t nowMs, CSimPort* port) {
    size_t kept = 0;
    // Answers not yet due move down over the finished ones and keep their order: if the first and
    // third of four are due, the second and fourth end up at 0 and 1. With a null port, due
    // answers are discarded unsent.
    for (size_t k = 0; k < m_outgoing.size(); ++k) {
        Outgoing& out = m_outgoing[k];
        if (out.dueMs <= nowMs) {
            if (port)
                port->Send(out.to, out.bytes);
        } else {
            if (kept != k)
                m_outgoing[kept] = std::move(out);
            ++kept;
        }
    }
    m_outgoing.resize(kept);
}

} // namespace tarvel
