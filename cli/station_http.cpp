#include "cli/station_http.h"

#include "cli/station_page.h"
#include "cli/tcp_socket.h"
#include "core/transport/ipv4.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection gets this long for its first request's head once it is accepted, and for each
// later one once the answer before it went out; a head must come whole within it, whatever its
// pace. An answer gets this long to be taken by the client.
constexpr auto HEAD_WAIT = 3s;
constexpr auto KEEP_ALIVE_WAIT = 2s;
constexpr auto ANSWER_WAIT = 10s;
// Every wait is cut into steps this long, so that a server that stops is seen at once.
constexpr int STEP_MS = 100;
constexpr size_t KEEP_ALIVE_REQUESTS = 100;
constexpr size_t BODY_LIMIT = 1024; // nothing served takes a body
// A live stream sends a change at most this often, and a comment when nothing changed for
// long; a change a client does not take within WRITE_WAIT ends its stream.
constexpr auto STREAM_GAP = 100ms;
constexpr auto STREAM_PING = 15s;
constexpr auto STREAM_STEP = 250ms;
constexpr auto WRITE_WAIT = 3s;
// A server that stops gives its live streams this long to send their last state and end.
constexpr auto STREAMS_END = 4s;
constexpr size_t RESULTS_LIMIT = 1000;

int Ms(Clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool ParseCount(const std::string& text, size_t& value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && !text.empty();
}

bool IsDottedQuad(const std::string& name) {
    uint32_t address = 0;
    uint16_t ignored = 0;
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) &&
           ParseUdpTarget(name + ":1", address, ignored);
}

bool SameName(std::string_view a, std::string_view b) {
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
        if (host.substr(colon + 1) != std::to_string(port))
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

const char* Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

struct Answer {
    int status = 200;
    std::string type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false; // the connection ends with this answer
};

Answer Plain(int status, std::string text, bool close = false) {
    Answer a;
    a.status = status;
    a.body = std::move(text);
    a.close = close;
    return a;
}

// A request's head as read: its request line's parts and the headers the server looks at.
struct Head {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> fields;
    size_t hosts = 0;
    std::string host;
    bool closeAsked = false, keepAliveAsked = false, chunked = false;
    bool lengthGiven = false;
    size_t length = 0;
};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    });
}

bool HasWord(std::string_view value, std::string_view word) {
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        std::string_view part =
            Trim(value.substr(at, comma == value.npos ? value.npos : comma - at));
        if (SameName(part, word))
            return true;
        if (comma == value.npos)
            break;
        at = comma + 1;
    }
    return false;
}

// Reads the head's text (without its blank line): false when it is no HTTP/1.x request.
bool ParseHead(std::string_view text, Head& head) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    size_t first = line.find(' '), second = line.rfind(' ');
    if (first == line.npos || second == first)
        return false;
    head.method = std::string(line.substr(0, first));
    head.target = std::string(line.substr(first + 1, second - first - 1));
    head.version = std::string(line.substr(second + 1));
    if (!IsToken(head.method) || head.target.empty() || head.target.find(' ') != head.target.npos ||
        head.version.rfind("HTTP/", 0) != 0)
        return false;
    while (end != text.npos) {
        size_t next = text.find('\n', end + 1);
        std::string_view field =
            text.substr(end + 1, next == text.npos ? text.npos : next - end - 1);
        end = next;
        if (!field.empty() && field.back() == '\r')
            field.remove_suffix(1);
        if (field.empty())
            continue;
        size_t colon = field.find(':');
        // A folded line (it starts with a blank) or a name with blanks is refused, as the
        // standard asks.
        if (colon == field.npos || !IsToken(field.substr(0, colon)))
            return false;
        std::string_view name = field.substr(0, colon), value = Trim(field.substr(colon + 1));
        if (SameName(name, "Host")) {
            ++head.hosts;
            head.host = std::string(value);
        } else if (SameName(name, "Connection")) {
            head.closeAsked = head.closeAsked || HasWord(value, "close");
            head.keepAliveAsked = head.keepAliveAsked || HasWord(value, "keep-alive");
        } else if (SameName(name, "Transfer-Encoding")) {
            head.chunked = true;
        } else if (SameName(name, "Content-Length")) {
            size_t length = 0;
            if (!ParseCount(std::string(value), length) ||
                (head.lengthGiven && length != head.length))
                return false;
            head.lengthGiven = true;
            head.length = length;
        }
        head.fields.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

// The value of a query parameter of target (the first), and whether it is there.
bool Query(const std::string& target, const std::string& key, std::string& value) {
    size_t mark = target.find('?');
    if (mark == std::string::npos)
        return false;
    std::string_view query = std::string_view(target).substr(mark + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t equals = pair.find('=');
        if (pair.substr(0, equals) == key) {
            value = std::string(equals == pair.npos ? std::string_view() : pair.substr(equals + 1));
            return true;
        }
        if (amp == query.npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// The connections accepted and not yet closed, shut down at once when the server stops.
struct Connection {
    TcpHandle socket = NO_TCP;
    std::string peer;
};

} // namespace

struct CStationHttp::State {
    explicit State(const CStationView& v) : view(v) {}
    const CStationView& view;
    HttpListen listen;
    int port = 0;
    TcpHandle listener = NO_TCP;
    std::thread acceptor;
    std::vector<std::thread> workers;

    std::mutex mutex; // guards what follows
    std::condition_variable changed;
    std::deque<Connection> waiting;     // accepted, for a worker
    std::vector<TcpHandle> open;        // every connection not yet closed
    std::map<std::string, int> perPeer; // open connections by client address
    bool down = false;                  // the server stops: nothing more is served
    std::atomic<bool> stopping{false};  // live streams end (seen without the lock)
    std::atomic<int> streams{0};

    void Accept();
    void Work();
    void Serve(Connection& c);
    void Release(const Connection& c);
    bool Down() {
        std::lock_guard lock(mutex);
        return down;
    }

    // Reads a request's head (its bytes kept in buffer, what follows it after at); 0: read,
    // else the status that refuses it (-1: the connection ends without an answer).
    int ReadHead(const Connection& c, std::string& buffer, size_t& headEnd, bool first);
    bool ReadBody(const Connection& c, std::string& buffer, size_t from, size_t length);
    bool Send(const Connection& c, const std::string& text, Clock::duration wait);
    bool SendAnswer(const Connection& c, const Head& head, Answer a, bool close);
    Answer Route(const Head& head, bool& stream);
    Answer Results(const std::string& target);
    void Stream(const Connection& c);
};

void CStationHttp::State::Accept() {
    for (;;) {
        {
            // Past the bound the system's listen queue holds further connections.
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return down || waiting.size() < size_t(WAITING); });
            if (down)
                return;
        }
        Connection c;
        c.socket = TcpAccept(listener, STEP_MS, c.peer);
        if (c.socket == NO_TCP)
            continue;
        std::unique_lock lock(mutex);
        if (down) {
            TcpClose(c.socket);
            return;
        }
        if (perPeer[c.peer] >= PER_CLIENT) {
            lock.unlock();
            static constexpr char BUSY[] =
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 5\r\n"
                "Content-Type: text/plain\r\nContent-Length: 43\r\n\r\n"
                "too many connections from your address now\n";
            TcpSend(c.socket, BUSY, sizeof BUSY - 1, STEP_MS);
            TcpClose(c.socket);
            continue;
        }
        ++perPeer[c.peer];
        open.push_back(c.socket);
        waiting.push_back(std::move(c));
        changed.notify_all();
    }
}

void CStationHttp::State::Release(const Connection& c) {
    std::lock_guard lock(mutex); // closed under the lock: a stop never shuts a reused socket
    TcpClose(c.socket);
    open.erase(std::find(open.begin(), open.end(), c.socket));
    if (--perPeer[c.peer] == 0)
        perPeer.erase(c.peer);
}

void CStationHttp::State::Work() {
    for (;;) {
        Connection c;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return down || !waiting.empty(); });
            if (waiting.empty())
                return;
            c = std::move(waiting.front());
            waiting.pop_front();
        }
        changed.notify_all();
        if (!Down())
            Serve(c);
        Release(c);
    }
}

int CStationHttp::State::ReadHead(const Connection& c, std::string& buffer, size_t& headEnd,
                                  bool first) {
    // Waits for the head's first byte (a kept connection's next request may not come), then
    // for the whole head, within HEAD_WAIT of the first request's start or of that byte.
    auto due = Clock::now() + (first ? HEAD_WAIT : KEEP_ALIVE_WAIT);
    bool begun = !buffer.empty();
    if (begun && !first)
        due = Clock::now() + HEAD_WAIT;
    char piece[4096];
    for (;;) {
        size_t mark = buffer.find("\r\n\r\n");
        size_t shortMark = buffer.find("\n\n");
        if (mark != buffer.npos || shortMark != buffer.npos) {
            size_t at = std::min(mark == buffer.npos ? buffer.npos : mark + 4,
                                 shortMark == buffer.npos ? buffer.npos : shortMark + 2);
            if (at > HEAD_LIMIT)
                return 431;
            headEnd = at;
            return 0;
        }
        if (buffer.size() >= HEAD_LIMIT)
            return 431;
        if (Down())
            return -1;
        const int left = Ms(due - Clock::now());
        if (left <= 0)
            return begun ? 408 : -1;
        long got =
            TcpReceive(c.socket, piece, std::min(sizeof piece, HEAD_LIMIT + 4 - buffer.size()),
                       std::min(left, STEP_MS));
        if (got == TCP_NOTHING_YET)
            continue;
        if (got <= 0)
            return -1;
        if (!begun && !first)
            due = Clock::now() + HEAD_WAIT;
        begun = true;
        buffer.append(piece, static_cast<size_t>(got));
    }
}

bool CStationHttp::State::ReadBody(const Connection& c, std::string& buffer, size_t from,
                                   size_t length) {
    const auto due = Clock::now() + HEAD_WAIT;
    char piece[1024];
    while (buffer.size() < from + length) {
        const int left = Ms(due - Clock::now());
        if (left <= 0 || Down())
            return false;
        long got =
            TcpReceive(c.socket, piece, std::min(sizeof piece, from + length - buffer.size()),
                       std::min(left, STEP_MS));
        if (got == TCP_NOTHING_YET)
            continue;
        if (got <= 0)
            return false;
        buffer.append(piece, static_cast<size_t>(got));
    }
    return true;
}

bool CStationHttp::State::Send(const Connection& c, const std::string& text, Clock::duration wait) {
    const auto due = Clock::now() + wait;
    size_t sent = 0;
    while (sent < text.size()) {
        const int left = Ms(due - Clock::now());
        if (left <= 0 || Down())
            return false;
        long put =
            TcpSend(c.socket, text.data() + sent, text.size() - sent, std::min(left, STEP_MS));
        if (put < 0)
            return false;
        sent += static_cast<size_t>(put);
    }
    return true;
}

bool CStationHttp::State::SendAnswer(const Connection& c, const Head& head, Answer a, bool close) {
    std::string text = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
    text += "Content-Type: " + a.type + "\r\n";
    text += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    text += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\n";
    for (const auto& [name, value] : a.headers)
        text += name + ": " + value + "\r\n";
    text += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (head.method != "HEAD")
        text += a.body;
    return Send(c, text, ANSWER_WAIT);
}

void CStationHttp::State::Serve(Connection& c) {
    std::string buffer;
    for (size_t served = 0; served < KEEP_ALIVE_REQUESTS; ++served) {
        size_t headEnd = 0;
        Head head;
        int refused = ReadHead(c, buffer, headEnd, served == 0);
        if (refused < 0)
            return;
        if (refused > 0) {
            SendAnswer(c, head,
                       Plain(refused, refused == 431 ? "a request's head is at most 8 KiB\n"
                                                     : "the request's head did not come in time\n"),
                       true);
            return;
        }
        if (!ParseHead(std::string_view(buffer).substr(0, headEnd), head)) {
            SendAnswer(c, head, Plain(400, "not an HTTP request\n"), true);
            return;
        }
        if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") {
            SendAnswer(c, head, Plain(505, "HTTP/1.1 only\n"), true);
            return;
        }
        if (head.chunked) {
            SendAnswer(c, head, Plain(501, "nothing served takes a body\n"), true);
            return;
        }
        if (head.length > BODY_LIMIT) {
            SendAnswer(c, head, Plain(413, "nothing served takes a body\n"), true);
            return;
        }
        // A small body is read past, so that the answer is not cut by the connection's end.
        if (head.length > 0 && !ReadBody(c, buffer, headEnd, head.length))
            return;
        buffer.erase(0, headEnd + head.length);
        const bool close =
            head.closeAsked || head.version == "HTTP/1.0" || served + 1 == KEEP_ALIVE_REQUESTS;
        if (head.hosts != 1 || !HostAllowed(head.host, listen, port)) {
            const std::string where = listen.address == "0.0.0.0"
                                          ? std::string("this computer's addresses")
                                          : listen.address;
            SendAnswer(c, head,
                       Plain(head.hosts == 1 ? 421 : 400,
                             "this station's page answers requests to " + where + " on port " +
                                 std::to_string(port) +
                                 " and to the names given with --http-host only\n"),
                       true);
            return;
        }
        bool stream = false;
        Answer a = Route(head, stream);
        if (stream) {
            Stream(c);
            return;
        }
        if (!SendAnswer(c, head, a, close || a.close) || close || a.close)
            return;
    }
}

Answer CStationHttp::State::Route(const Head& head, bool& stream) {
    if (head.method != "GET" && head.method != "HEAD") {
        Answer a = Plain(405, "this page is read-only: GET and HEAD only\n", true);
        a.headers.push_back({"Allow", "GET, HEAD"});
        return a;
    }
    const std::string path = head.target.substr(0, head.target.find('?'));
    Answer a;
    if (path == "/" || path == "/index.html") {
        a.headers.push_back({"Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; "
                             "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                             "form-action 'none'; frame-ancestors 'none'"});
        a.type = "text/html; charset=utf-8";
        a.body = STATION_PAGE_HTML;
    } else if (path == "/station.css") {
        a.type = "text/css; charset=utf-8";
        a.body = STATION_PAGE_CSS;
    } else if (path == "/station.js") {
        a.type = "text/javascript; charset=utf-8";
        a.body = STATION_PAGE_JS;
    } else if (path == "/api/state") {
        a.type = "application/json";
        a.body = view.StateJson();
    } else if (path == "/metrics") {
        a.type = "text/plain; version=0.0.4; charset=utf-8";
        a.body = view.MetricsText();
    } else if (path == "/results") {
        a = Results(head.target);
    } else if (path == "/events" && head.method == "GET") {
        stream = true;
    } else if (path == "/events") {
        a.type = "text/event-stream";
    } else {
        a = Plain(404, "not found: this station serves /, /events, /api/state, /metrics and "
                       "/results\n");
    }
    return a;
}

Answer CStationHttp::State::Results(const std::string& target) {
    size_t offset = 0, limit = 100;
    std::string text;
    if ((Query(target, "offset", text) && !ParseCount(text, offset)) ||
        (Query(target, "limit", text) && !ParseCount(text, limit)))
        return Plain(400, "offset and limit are whole numbers\n");
    limit = std::min(limit, RESULTS_LIMIT);
    ResultsPage page = view.Results(offset, limit);
    Answer a;
    a.type = "application/json";
    if (!page.error.empty()) {
        a.status = 500;
        a.body = nlohmann::json{{"error", page.error}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        return a;
    }
    // The records are JSON objects already: joined as they are.
    a.body = "{\"total\":" + std::to_string(page.total) +
             ",\"first\":" + std::to_string(page.first) + ",\"offset\":" + std::to_string(offset) +
             ",\"limit\":" + std::to_string(limit) + ",\"results\":[";
    for (size_t k = 0; k < page.lines.size(); ++k) {
        if (k)
            a.body += ',';
        a.body += page.lines[k];
    }
    a.body += "]}";
    return a;
}

// A live stream: the whole state first, then at each change (changes close together as one),
// a comment when nothing changed for long, and the last state when the run or the server ends.
// The connection ends with it.
void CStationHttp::State::Stream(const Connection& c) {
    if (streams.fetch_add(1) >= STREAMS) {
        streams.fetch_sub(1);
        Head head;
        head.method = "GET";
        Answer a = Plain(503, "too many live pages open at once\n", true);
        a.headers.push_back({"Retry-After", "5"});
        SendAnswer(c, head, a, true);
        return;
    }
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                       "Referrer-Policy: no-referrer\r\nX-Accel-Buffering: no\r\n"
                       "Connection: close\r\n\r\nretry: 2000\n\n";
    uint64_t version = view.Version();
    text += "event: state\ndata: " + view.StateJson() + "\n\n";
    auto sent = Clock::now();
    bool open = Send(c, text, WRITE_WAIT);
    while (open) {
        // Waits in short steps, so that a server that stops is seen at once.
        uint64_t seen = version;
        bool changed = false;
        const auto ping = Clock::now() + STREAM_PING;
        while (!changed && !stopping.load() && !view.Closed() && Clock::now() < ping)
            changed = view.WaitForChange(seen, STREAM_STEP);
        if (!changed && !stopping.load() && !view.Closed()) {
            open = Send(c, ": ping\n\n", WRITE_WAIT);
            continue;
        }
        if (view.Version() == version)
            break; // ended (the run, or the server) with the last state sent
        const auto due = sent + STREAM_GAP;
        if (Clock::now() < due && !view.Closed() && !stopping.load())
            std::this_thread::sleep_for(due - Clock::now());
        version = view.Version();
        sent = Clock::now();
        open = Send(c, "event: state\ndata: " + view.StateJson() + "\n\n", WRITE_WAIT);
    }
    streams.fetch_sub(1);
}

CStationHttp::CStationHttp(const CStationView& view) : m_state(std::make_unique<State>(view)) {}

CStationHttp::~CStationHttp() {
    Stop();
}

bool CStationHttp::Start(const HttpListen& listen, std::string& error) {
    State& s = *m_state;
    s.listen = listen;
    const std::string where = listen.address + ":" + std::to_string(listen.port);
    std::string why;
    s.listener = TcpListen(listen.address, listen.port, s.port, why);
    if (s.listener == NO_TCP) {
        error = "--http " + where +
                (listen.port == 0 ? ": cannot listen there (not an address of this computer)"
                                  : ": cannot listen there (the port is in use, or the address "
                                    "is not one of this computer's)");
        return false;
    }
    for (int k = 0; k < THREADS; ++k)
        s.workers.emplace_back([&s] { s.Work(); });
    s.acceptor = std::thread([&s] { s.Accept(); });
    return true;
}

int CStationHttp::Port() const {
    return m_state->port;
}

void CStationHttp::Stop() {
    State& s = *m_state;
    if (!s.acceptor.joinable())
        return;
    s.stopping.store(true);
    // The live streams first: each sends the last state and ends.
    const auto end = Clock::now() + STREAMS_END;
    while (s.streams.load() > 0 && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    {
        // Then every connection ends at once, whatever its client is doing.
        std::lock_guard lock(s.mutex);
        s.down = true;
        for (TcpHandle socket : s.open)
            TcpShutdown(socket);
    }
    s.changed.notify_all();
    s.acceptor.join();
    for (std::thread& worker : s.workers)
        worker.join();
    s.workers.clear();
    // Connections accepted and never served are closed by the workers on their way out.
    TcpClose(s.listener);
    s.listener = NO_TCP;
}

} // namespace tarvel
