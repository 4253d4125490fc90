#pragma once
// The station's page, served by the station itself (station --http): a read-only view of a
// CStationView over HTTP.
//   /             the page (HTML, its style sheet /station.css and script /station.js)
//   /events       live updates (Server-Sent Events): the whole state first, then at each change
//   /api/state    the state as JSON
//   /metrics      the Prometheus text format
//   /results      the run's results, paged: ?offset=N&limit=M (at most 1000)
// GET and HEAD only; other methods get 405. A client can hold at most one of the server's
// threads, for at most the read and write timeouts at a time; live streams are bounded, and
// so are connections: past the bound the system's listen queue holds them. Nothing a client
// does reaches the station's slots, which only ever write into the view.

#include "cli/options.h"
#include "cli/station_view.h"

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

    explicit CStationHttp(const CStationView& view);
    ~CStationHttp(); // stops and joins, as Stop does
    CStationHttp(const CStationHttp&) = delete;
    CStationHttp& operator=(const CStationHttp&) = delete;

    // Binds and starts serving. False with why when the address cannot be listened on.
    bool Start(const HttpListen& listen, std::string& error);
    // The port listened on (the one picked, for port 0).
    int Port() const;
    // Ends every stream and connection and joins the server's threads: bounded by the read
    // and write timeouts.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tarvel
