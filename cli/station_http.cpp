#include "cli/station_http.h"

#include "cli/station_page.h"
#include "core/transport/ipv4.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvel {

namespace {

using namespace std::chrono_literals;

// A client gets this long for each read and write, and for its next request on a kept
// connection; then the connection is closed.
constexpr time_t READ_SECONDS = 3;
constexpr time_t WRITE_SECONDS = 3;
constexpr time_t KEEP_ALIVE_SECONDS = 2;
constexpr size_t KEEP_ALIVE_REQUESTS = 100;
constexpr size_t BODY_LIMIT = 1024; // nothing served takes a body
// A live stream sends a change at most this often, and a comment when nothing changed for long.
constexpr auto STREAM_GAP = 100ms;
constexpr auto STREAM_PING = 15s;
constexpr auto STREAM_STEP = 250ms;
// A server that stops gives its live streams this long to send their last state and end.
constexpr auto STREAMS_END = 4s;
constexpr size_t RESULTS_LIMIT = 1000;

// Where the accept loop and the server's threads meet: connections accepted and waiting for a
// thread, at most WAITING of them; past that the accept loop waits, and further connections
// stay in the system's listen queue.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false; // the server stops: the accept loop no longer waits
};

class CBoundedPool final : public httplib::TaskQueue {
public:
    CBoundedPool(Gate& gate, int threads) : m_gate(gate) {
        for (int k = 0; k < threads; ++k)
            m_threads.emplace_back([this] { Work(); });
    }
    ~CBoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(m_gate.mutex);
        m_gate.changed.wait(lock, [&] {
            return m_gate.stopping || m_gate.jobs.size() < size_t(CStationHttp::WAITING);
        });
        m_gate.jobs.push_back(std::move(job));
        m_gate.changed.notify_all();
    }

    // Every job queued still runs (once the server stopped it closes its connection at once),
    // then the threads end.
    void shutdown() override {
        {
            std::lock_guard lock(m_gate.mutex);
            if (m_down)
                return;
            m_down = true;
        }
        m_gate.changed.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_gate.mutex);
                m_gate.changed.wait(lock, [&] { return m_down || !m_gate.jobs.empty(); });
                if (m_gate.jobs.empty())
                    return;
                job = std::move(m_gate.jobs.front());
                m_gate.jobs.pop_front();
            }
            m_gate.changed.notify_all();
            job();
        }
    }

    Gate& m_gate;
    bool m_down = false; // under the gate's mutex
    std::vector<std::thread> m_threads;
};

bool ParseCount(const std::string& text, size_t& value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && !text.empty();
}

void SetCommonHeaders(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

bool IsDottedQuad(const std::string& name) {
    uint32_t address = 0;
    uint16_t ignored = 0;
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) &&
           ParseUdpTarget(name + ":1", address, ignored);
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a request's Host names this server: the address listened on (any address of this
// computer for 0.0.0.0), localhost on a loopback address, or a name given with --http-host; with
// the port listened on (or none, for port 80). A page of another site that a browser reaches by
// a name of its own (DNS rebinding) is not answered.
bool HostAllowed(const std::string& host, const HttpListen& listen, int port) {
    std::string name = host;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const std::string portText = host.substr(colon + 1);
        if (portText != std::to_string(port))
            return false;
        name = host.substr(0, colon);
    } else if (port != 80) {
        return false;
    }
    if (!name.empty() && name.back() == '.')
        name.pop_back(); // "localhost." names localhost
    if (name == listen.address || (listen.address == "0.0.0.0" && IsDottedQuad(name)))
        return true;
    if (SameName(name, "localhost") &&
        (listen.address.rfind("127.", 0) == 0 || listen.address == "0.0.0.0"))
        return true;
    return std::any_of(listen.hostNames.begin(), listen.hostNames.end(),
                       [&](const std::string& given) { return SameName(given, name); });
}

} // namespace

struct CStationHttp::State {
    explicit State(const CStationView& v) : view(v) {}
    const CStationView& view;
    httplib::Server server;
    Gate gate;
    std::thread listener;
    std::atomic<bool> listened{false}; // the listener's loop returned
    std::atomic<bool> stopping{false};
    std::atomic<int> streams{0};
    HttpListen listen;
    int port = 0;

    void Route(const httplib::Request& req, httplib::Response& res);
    void Stream(httplib::Response& res);
    void Results(const httplib::Request& req, httplib::Response& res);
};

void CStationHttp::State::Route(const httplib::Request& req, httplib::Response& res) {
    SetCommonHeaders(res);
    if (!req.has_header("Host") || !HostAllowed(req.get_header_value("Host"), listen, port)) {
        res.status = req.has_header("Host") ? 421 : 400;
        res.set_header("Connection", "close");
        const std::string where =
            listen.address == "0.0.0.0" ? std::string("this computer's addresses") : listen.address;
        res.set_content("this station's page answers requests to " + where + " on port " +
                            std::to_string(port) +
                            " and to the names given with --http-host "
                            "only\n",
                        "text/plain");
        return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_header("Connection", "close");
        res.set_content("this page is read-only: GET and HEAD only\n", "text/plain");
        return;
    }
    const std::string& path = req.path;
    if (path == "/" || path == "/index.html") {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'self'; style-src 'self'; "
                       "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'");
        res.set_content(STATION_PAGE_HTML, "text/html; charset=utf-8");
    } else if (path == "/station.css") {
        res.set_content(STATION_PAGE_CSS, "text/css; charset=utf-8");
    } else if (path == "/station.js") {
        res.set_content(STATION_PAGE_JS, "text/javascript; charset=utf-8");
    } else if (path == "/api/state") {
        res.set_content(view.StateJson(), "application/json");
    } else if (path == "/metrics") {
        res.set_content(view.MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
    } else if (path == "/results") {
        Results(req, res);
    } else if (path == "/events") {
        Stream(res);
    } else {
        res.status = 404;
        res.set_content("not found: this station serves /, /events, /api/state, /metrics and "
                        "/results\n",
                        "text/plain");
    }
}

void CStationHttp::State::Results(const httplib::Request& req, httplib::Response& res) {
    size_t offset = 0, limit = 100;
    if ((req.has_param("offset") && !ParseCount(req.get_param_value("offset"), offset)) ||
        (req.has_param("limit") && !ParseCount(req.get_param_value("limit"), limit))) {
        res.status = 400;
        res.set_content("offset and limit are whole numbers\n", "text/plain");
        return;
    }
    limit = std::min(limit, RESULTS_LIMIT);
    ResultsPage page = view.Results(offset, limit);
    if (!page.error.empty()) {
        res.status = 500;
        res.set_content(nlohmann::json{{"error", page.error}}.dump(
                            -1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
        return;
    }
    // The records are JSON objects already: joined as they are.
    std::string body = "{\"total\":" + std::to_string(page.total) +
                       ",\"first\":" + std::to_string(page.first) +
                       ",\"offset\":" + std::to_string(offset) +
                       ",\"limit\":" + std::to_string(limit) + ",\"results\":[";
    for (size_t k = 0; k < page.lines.size(); ++k) {
        if (k)
            body += ',';
        body += page.lines[k];
    }
    body += "]}";
    res.set_content(body, "application/json");
}

void CStationHttp::State::Stream(httplib::Response& res) {
    if (streams.fetch_add(1) >= STREAMS) {
        streams.fetch_sub(1);
        res.status = 503;
        res.set_header("Retry-After", "5");
        res.set_content("too many live pages open at once\n", "text/plain");
        return;
    }
    struct Cursor {
        bool first = true;
        uint64_t version = 0;
        std::chrono::steady_clock::time_point sent{};
    };
    auto cursor = std::make_shared<Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](size_t, httplib::DataSink& sink) {
            std::string text;
            if (cursor->first) {
                cursor->first = false;
                text = "retry: 2000\n\n";
            } else {
                // Waits in short steps, so that a server that stops is seen at once.
                uint64_t seen = cursor->version;
                bool changed = false;
                const auto ping = std::chrono::steady_clock::now() + STREAM_PING;
                while (!changed && !stopping.load() && !view.Closed() &&
                       std::chrono::steady_clock::now() < ping)
                    changed = view.WaitForChange(seen, STREAM_STEP);
                if (!changed && !stopping.load() && !view.Closed()) {
                    static constexpr char PING[] = ": ping\n\n";
                    return sink.write(PING, sizeof PING - 1);
                }
                // Ended (the run, or the server) with the last state sent.
                if (view.Version() == cursor->version) {
                    sink.done();
                    return true;
                }
                // Changes close together go out as one.
                const auto due = cursor->sent + STREAM_GAP;
                const auto now = std::chrono::steady_clock::now();
                if (now < due && !view.Closed())
                    std::this_thread::sleep_for(due - now);
            }
            cursor->version = view.Version();
            text += "event: state\ndata: " + view.StateJson() + "\n\n";
            cursor->sent = std::chrono::steady_clock::now();
            return sink.write(text.data(), text.size());
        },
        [this](bool) { streams.fetch_sub(1); });
}

CStationHttp::CStationHttp(const CStationView& view) : m_state(std::make_unique<State>(view)) {}

CStationHttp::~CStationHttp() {
    Stop();
}

bool CStationHttp::Start(const HttpListen& listen, std::string& error) {
    State& s = *m_state;
    s.listen = listen;
    s.server.new_task_queue = [&s] { return new CBoundedPool(s.gate, THREADS); };
    s.server.set_read_timeout(READ_SECONDS, 0);
    s.server.set_write_timeout(WRITE_SECONDS, 0);
    s.server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    s.server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    s.server.set_payload_max_length(BODY_LIMIT);
    s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        s.Route(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    const std::string where = listen.address + ":" + std::to_string(listen.port);
    if (listen.port == 0) {
        s.port = s.server.bind_to_any_port(listen.address);
        if (s.port <= 0) {
            error = "--http " + where + ": cannot listen there (not an address of this computer)";
            return false;
        }
    } else {
        if (!s.server.bind_to_port(listen.address, listen.port)) {
            error = "--http " + where +
                    ": cannot listen there (the port is in use, or the address is not one of "
                    "this computer's)";
            return false;
        }
        s.port = listen.port;
    }
    s.listener = std::thread([&s] {
        s.server.listen_after_bind();
        s.listened.store(true);
    });
    return true;
}

int CStationHttp::Port() const {
    return m_state->port;
}

void CStationHttp::Stop() {
    State& s = *m_state;
    if (!s.listener.joinable())
        return;
    s.stopping.store(true);
    // The streams first: once the server stops, the library no longer asks them for more.
    const auto end = std::chrono::steady_clock::now() + STREAMS_END;
    while (s.streams.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lock(s.gate.mutex);
        s.gate.stopping = true;
    }
    s.gate.changed.notify_all();
    // The listener may not have reached its loop yet: stop only ends a running one.
    while (!s.server.is_running() && !s.listened.load())
        std::this_thread::sleep_for(1ms);
    s.server.stop();
    s.listener.join();
}

} // namespace tarvel
