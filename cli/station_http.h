#pragma once
// The station's page, served by the station itself (station --http): a read-only view of a
// CStationView over HTTP.
//   /             the page (HTML, its style sheet /station.css and script /station.js)
//   /events       live updates (Server-Sent Events): the whole state first, then at each change
//   /api/state    the state as JSON
//   /metrics      the Prometheus text format
//   /results      the run's results, paged: ?offset=N&limit=M (at most 1000)
// GET and HEAD only; other methods get 405. Only requests that name the server (its address,
// localhost, a --http-host name) are answered; others get 421. A request's head is at most
// HEAD_LIMIT bytes and comes whole within 3 s (else 431, 408); a client can hold at most
// PER_CLIENT connections, one of the server's threads for each, each answer bounded in time;
// live streams are bounded, and so are connections: past the bound the system's listen queue
// holds them. Stop ends every connection at once, whatever its client does. Nothing a client
// does reaches the station's slots, which only ever write into the view.

#include "cli/options.h"
#include "cli/station_view.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tarvel {

class CStationHttp {
public:
    // Threads that serve requests at once, live streams at once, and connections accepted
    // and waiting for a thread beyond those.
    static constexpr int THREADS = 16;
    static constexpr int STREAMS = 8;
    static constexpr int WAITING = 48;
    // Connections one client address may have open at once (a further one gets 503), and the
    // bytes of a request's head, its request line and every header line.
    static constexpr int PER_CLIENT = 24;
    static constexpr size_t HEAD_LIMIT = 8192;

    explicit CStationHttp(const CStationView& view);
    ~CStationHttp(); // stops and joins, as Stop does
    CStationHttp(const CStationHttp&) = delete;
    CStationHttp& operator=(const CStationHttp&) = delete;

    // Binds and starts serving. False with why when the address cannot be listened on.
    bool Start(const HttpListen& listen, std::string& error);
    // The port listened on (the one picked, for port 0).
    int Port() const;
    // Ends every stream (each sends its last state first, within 4 s) and every connection,
    // and joins the server's threads.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tarvel
