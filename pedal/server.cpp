#include "server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <set>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "cc_throttle.hpp"
#include "engine_io.hpp"
#include "intake.hpp"
#include "loader.hpp"
#include "prepared.hpp"
#include "panel_files.hpp"
#include "saver.hpp"
#include "values.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long a refused connection is drained, and how long accepting pauses when the process is
// out of descriptors (accepting again at once would spin on the same error).
constexpr auto DRAIN = 2s;
constexpr auto ACCEPT_PAUSE = 50ms;
constexpr auto METER_PERIOD = 50ms;
// Autosave: this long after the last change, and never later than the cap after the first
// unsaved one, so a pedal swept without pause is still saved.
constexpr auto SAVE_QUIET = 400ms;
constexpr auto SAVE_CAP = 900ms;
constexpr auto FADE_STEP = 5ms;     // the tuner mute's fade moves in steps this far apart
constexpr auto TUNER_PERIOD = 100ms;
// An upload's whole body: 32 MiB at 4 Mbit/s, a slow Wi-Fi link, takes about a minute.
constexpr auto UPLOAD_DEADLINE = 90s;
constexpr int UPLOADS_MAX = 2; // at once: each holds up to 32 MiB on disk and in the checker

// The page may load only its own files and talk only to its own pedal.
const char *PAGE_POLICY = "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                          "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct WsSession;
struct HttpSession;

} // namespace

struct Server {
    // Sessions outlive the loop until the context drops their handlers: what they touch on
    // the way out is declared before the context, so it is still there.
    std::set<WsSession *> clients;
    int connections = 0;               // checked requests under way and WebSockets: the client limit
    std::list<HttpSession *> pending;  // connections not yet checked or being turned away, oldest first
    int pending_cap = PENDING_MAX;
    int reserve_fd = -1;               // given up to take a connection off the queue when none are left
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_pause{io};
    Pedal &pd;
    ServerOptions opt;
    net::steady_timer meters{io}, autosave{io}, fade{io}, tuning{io}, midi_flush{io};
    bool save_armed = false, fading = false, tuner_on = false, midi_armed = false;
    CcThrottle throttle; // only its mailbox and clock: the flush runs on this thread
    std::chrono::steady_clock::time_point fade_last;
    std::chrono::steady_clock::time_point first_unsaved;
    Saver saver;
    // Stage loads, in order; upload checks on a thread of their own, so a large upload being
    // checked never holds up a preset's files.
    Loader loader, checker;
    Prepared prepared;    // the loader's own
    std::string kept;     // the files last handed to prepared_keep, as one text
    int uploads = 0; // uploads being received or checked
    explicit Server(Pedal &p) : pd(p) {}
    ~Server() {
        if (reserve_fd >= 0) close(reserve_fd);
    }
};

namespace {

void broadcast(Server &s, const std::shared_ptr<const std::string> &msg, bool meters);

// Has the loader keep every file the set list's presets name (and the state's own) ready, when
// that list changed.
void keep_ready(Server &s) {
    std::set<std::string> keep[2];
    const Pedal &pd = s.pd;
    for (const std::string &n : book_setlist(pd.book))
        if (const SoundPreset *pr = book_find(pd.book, n)) {
            if (!pr->amp.empty()) keep[FILE_AMP].insert(pr->amp);
            if (!pr->cab.empty()) keep[FILE_CAB].insert(pr->cab);
        }
    if (!pd.state.amp.empty()) keep[FILE_AMP].insert(pd.state.amp);
    if (!pd.state.cab.empty()) keep[FILE_CAB].insert(pd.state.cab);
    std::string text;
    for (auto &set : keep) {
        for (const std::string &n : set) text += n + "\n";
        text += "\t";
    }
    if (text == s.kept || !pd.load_file) return;
    s.kept = text;
    Eng *g = pd.g;
    const std::string dir = pd.store.dir;
    loader_put(s.loader, [&s, g, dir, a = keep[0], c = keep[1]] {
        const std::set<std::string> both[2] = {a, c};
        prepared_keep(s.prepared, g, dir, both);
    });
}

Reply apply(Server &s, const Request &q, WsSession *sender);

std::string typed(const char *type, json body) {
    json o = {{"type", type}};
    if (body.is_object())
        for (auto &[k, v] : body.items()) o[k] = v;
    return o.dump();
}

void save_now(Server &s) {
    s.pd.unsaved = false;
    s.save_armed = false;
    saver_put(s.saver, store_state_path(s.pd.store), state_text(s.pd.state));
}

void arm_autosave(Server &s) {
    auto now = std::chrono::steady_clock::now();
    if (!s.save_armed) s.first_unsaved = now;
    s.save_armed = true;
    auto at = std::min(now + SAVE_QUIET, s.first_unsaved + SAVE_CAP);
    s.autosave.expires_at(at);
    s.autosave.async_wait([&s](beast::error_code ec) {
        if (!ec && s.pd.unsaved) save_now(s);
    });
}

// ---- WebSocket -----------------------------------------------------------------------------

struct WsSession : std::enable_shared_from_this<WsSession> {
    Server &srv;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool joined = false, closing = false;

    WsSession(Server &s, tcp::socket &&sock) : srv(s), ws(std::move(sock)) { srv.connections++; }
    ~WsSession() {
        srv.connections--;
        srv.clients.erase(this);
        srv.pd.clients = (int)srv.clients.size();
    }

    void run(http::request<http::string_body> req) {
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(PEDAL_MAX_BODY);
        ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    void on_accept(beast::error_code ec) {
        if (ec) return;
        joined = true;
        srv.clients.insert(this);
        srv.pd.clients = (int)srv.clients.size();
        send(std::make_shared<const std::string>(typed("params", {{"params", pedal_param_table()}})), false);
        send(std::make_shared<const std::string>(typed("state", state_json(srv.pd.state))), false);
        read();
    }

    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec);

    // Meters are dropped for a client that has not taken what it was sent; anything else
    // queues, up to a limit past which the client is let go.
    void send(std::shared_ptr<const std::string> msg, bool meters) {
        if (closing || (meters && !queue.empty())) return;
        if (queue.size() >= PEDAL_MAX_QUEUE) {
            closing = true;
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(ws).close();
            return;
        }
        queue.push_back(std::move(msg));
        if (queue.size() == 1) write();
    }

    void write() {
        ws.text(true);
        ws.async_write(net::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->closing = true;
                self->queue.clear();
                return;
            }
            self->queue.pop_front();
            if (!self->queue.empty()) self->write();
        });
    }
};

void reply_ws(WsSession &c, const Request &q, const Reply &r) {
    json body = r.body;
    if (!q.id.is_null()) body["id"] = q.id;
    if (r.status != 200) {
        c.send(std::make_shared<const std::string>(typed("error", body)), false);
        return;
    }
    const char *type = nullptr;
    switch (q.kind) {
    case REQ_PARAMS: type = "params"; break;
    case REQ_STATUS: type = "status"; break;
    case REQ_SCOPE: type = "scope"; break;
    case REQ_PRESETS: type = "presets"; break;
    case REQ_TUNER_READ: type = "tuner"; break;
    case REQ_MIDI:
    case REQ_MIDI_LEARN:
    case REQ_MIDI_DELETE: type = "midi"; break;
    case REQ_STATE: type = "state"; break;
    case REQ_FILES: type = "files"; break;
    default:
        // a change: the broadcast told everyone; a change that changed nothing still answers
        if (!r.state_changed && !r.presets_changed && !r.files_changed)
            type = "state", body = state_json(c.srv.pd.state);
        if (!q.id.is_null() && type) body["id"] = q.id;
    }
    if (type) c.send(std::make_shared<const std::string>(typed(type, body)), false);
}

void WsSession::on_read(beast::error_code ec) {
    if (ec) return; // closed, timed out, or too big (the stream answered 1009)
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    Parsed p = ws.got_text() ? parse_ws(text) : Parsed{false, 400, "expected a text message", {}};
    if (!p.ok) {
        json body = {{"error", p.error}};
        if (!p.req.id.is_null()) body["id"] = p.req.id;
        send(std::make_shared<const std::string>(typed("error", body)), false);
    } else {
        auto self = shared_from_this();
        Reply r = apply(srv, p.req, this);
        reply_ws(*this, p.req, r);
    }
    read();
}

void broadcast(Server &s, const std::shared_ptr<const std::string> &msg, bool meters) {
    std::vector<std::shared_ptr<WsSession>> all;
    for (WsSession *c : s.clients) all.push_back(c->shared_from_this());
    for (auto &c : all) c->send(msg, meters);
}

// A change told to every client; the one that asked gets it with its message's id, so the
// change answers the request without a second copy.
void tell_change(Server &s, const char *type, const json &body, WsSession *sender, const json &id) {
    auto plain = std::make_shared<const std::string>(typed(type, body));
    if (!sender || id.is_null()) return broadcast(s, plain, false);
    json own_body = body;
    own_body["id"] = id;
    auto own = std::make_shared<const std::string>(typed(type, own_body));
    std::vector<std::shared_ptr<WsSession>> all;
    for (WsSession *c : s.clients) all.push_back(c->shared_from_this());
    for (auto &c : all) c->send(c.get() == sender ? own : plain, false);
}

// ---- HTTP ----------------------------------------------------------------------------------

// Lets the oldest unchecked connection go, making room for a newer one.
void let_oldest_go(Server &s);

struct HttpSession : std::enable_shared_from_this<HttpSession> {
    Server &srv;
    beast::tcp_stream stream;
    beast::flat_buffer buffer{READ_BUFFER_LIMIT};
    std::optional<http::request_parser<http::string_body>> parser;
    std::list<HttpSession *>::iterator place; // in srv.pending, while pooled
    bool pooled = false, counted = false, served = false;
    bool set_cookie = false; // the token came in the page's address: answer with the cookie
    char drain_buf[4096];

    HttpSession(Server &s, tcp::socket &&sock) : srv(s), stream(std::move(sock)) {}
    ~HttpSession() {
        leave_pool();
        uncount();
        up_release();
        if (!up_tmp.empty()) unlink(up_tmp.c_str());
    }

    void join_pool() {
        if (pooled) return;
        if ((int)srv.pending.size() >= srv.pending_cap) let_oldest_go(srv);
        place = srv.pending.insert(srv.pending.end(), this);
        pooled = true;
    }
    void leave_pool() {
        if (pooled) srv.pending.erase(place);
        pooled = false;
    }
    void uncount() {
        if (counted) srv.connections--;
        counted = false;
    }

    // The header comes first, alone: nothing of a body is read before the checks.
    void read_header() {
        uncount();
        join_pool();
        parser.emplace();
        parser->header_limit(HEADER_LIMIT);
        // no limit yet: the size is checked once the sender is known (an empty optional here
        // reads as a limit of zero in this Beast)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(served ? KEEP_ALIVE_IDLE : HEADER_DEADLINE);
        http::async_read_header(stream, buffer, *parser,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    // Whether ec says the bytes were not HTTP (to be answered), rather than the connection ending.
    static bool malformed(beast::error_code ec) {
        return ec.category() == beast::error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message;
    }

    void on_header(beast::error_code ec) {
        leave_pool();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return refuse(431, "the request headers are too large");
        if (ec) {
            if (malformed(ec)) return refuse(400, "malformed request: " + ec.message());
            return; // closed, timed out, or let go for a newer connection
        }
        const auto &req = parser->get();
        if (std::string why = intake_header_problem(req); !why.empty()) return refuse(400, "malformed request: " + why);
        std::string target(req.target());
        size_t q = target.find('?');
        std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
        Credentials c;
        if (auto it = req.find(http::field::host); it != req.end()) c.host = std::string(it->value()), c.has_host = true;
        if (auto it = req.find(http::field::origin); it != req.end())
            c.origin = std::string(it->value()), c.has_origin = true;
        if (auto it = req.find(http::field::cookie); it != req.end()) c.cookie = std::string(it->value());
        if (auto it = req.find(http::field::authorization); it != req.end()) c.authorization = std::string(it->value());
        c.query_token = query_value(query, "token");
        c.opens_page = req.method() == http::verb::get && path == "/";
        Verdict v = access_check(srv.opt.access, c);
        if (v.status != 200) return refuse(v.status, v.why);
        set_cookie = v.set_cookie;
        if (path == "/api/files/upload") return on_upload_header(query);
        if (auto n = parser->content_length(); n && *n > PEDAL_MAX_BODY)
            return refuse(413, "the request body is over 64 KiB");
        if (srv.connections >= PEDAL_MAX_CLIENTS) return refuse(503, "too many clients");
        counted = true;
        srv.connections++;
        if (parser->is_done()) return handle();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(stream, *go_on, [self = shared_from_this(), go_on](beast::error_code e, size_t) {
                if (!e) self->read_body();
            });
            return;
        }
        read_body();
    }

    // ---- uploads: the one route with a larger body, streamed to a temporary file ----
    std::optional<http::request_parser<http::file_body>> upload;
    FileKind up_kind = FILE_AMP;
    std::string up_name, up_tmp;
    bool up_overwrite = false, up_counted = false;

    void up_release() {
        if (up_counted) srv.uploads--;
        up_counted = false;
    }

    void on_upload_header(const std::string &query) {
        const auto &req = parser->get();
        if (req.method() != http::verb::post) return refuse(405, "method " + std::string(req.method_string()) +
                                                                     " not allowed on /api/files/upload");
        std::string why;
        if (!upload_query(query, &up_kind, &up_name, &up_overwrite, &why)) return refuse(400, why);
        const size_t limit = FILE_LIMIT[up_kind];
        const std::string limit_text = std::string("a ") + file_kind_noun(up_kind) + " is at most " +
                                       std::to_string(limit >> 20) + " MiB";
        if (auto n = parser->content_length(); n && *n > limit) return refuse(413, limit_text);
        if (!up_overwrite && access((files_dir(srv.pd.store.dir, up_kind) + "/" + up_name).c_str(), F_OK) == 0)
            return refuse(409, "\"" + up_name + "\" exists already (ask to overwrite it)");
        if (srv.connections >= PEDAL_MAX_CLIENTS) return refuse(503, "too many clients");
        if (srv.uploads >= UPLOADS_MAX) return refuse(503, "another upload is under way: try again when it is done");
        counted = true;
        srv.connections++;
        up_counted = true;
        srv.uploads++;
        if (parser->is_done()) return read_upload();
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(stream, *go_on, [self = shared_from_this(), go_on](beast::error_code e, size_t) {
                if (!e) self->read_upload();
                else self->up_release();
            });
            return;
        }
        read_upload();
    }

    void up_refuse(int status, const std::string &why) {
        if (!up_tmp.empty()) unlink(up_tmp.c_str());
        up_tmp.clear();
        up_release();
        refuse(status, why);
    }

    void read_upload() {
        upload.emplace(std::move(*parser));
        parser.reset();
        up_tmp = file_temp_path(srv.pd.store.dir, up_kind);
        beast::error_code ec;
        upload->get().body().open(up_tmp.c_str(), beast::file_mode::write_new, ec);
        if (ec) {
            up_tmp.clear();
            return up_refuse(500, "cannot write the file: " + ec.message());
        }
        upload->body_limit(FILE_LIMIT[up_kind]);
        stream.expires_after(UPLOAD_DEADLINE);
        http::async_read(stream, buffer, *upload, [self = shared_from_this()](beast::error_code e, size_t) {
            self->upload->get().body().close();
            if (e == http::error::body_limit)
                return self->up_refuse(413, std::string("a ") + file_kind_noun(self->up_kind) + " is at most " +
                                                std::to_string(FILE_LIMIT[self->up_kind] >> 20) + " MiB");
            if (e) {
                if (malformed(e)) return self->up_refuse(400, "malformed request: " + e.message());
                if (!self->up_tmp.empty()) unlink(self->up_tmp.c_str());
                self->up_tmp.clear();
                return self->up_release();
            }
            self->check_upload();
        });
    }

    // The library's own loader checks the file, off this thread; only then is it put in place.
    void check_upload() {
        stream.expires_never();
        const std::string dir = srv.pd.store.dir;
        loader_put(srv.checker, [self = shared_from_this(), dir, k = up_kind, name = up_name, tmp = up_tmp,
                                 overwrite = up_overwrite] {
            std::string why;
            FileEntry e;
            bool ok = file_check(k, tmp, &why);
            if (!ok) unlink(tmp.c_str());
            int status = ok ? 200 : 422;
            if (ok && !file_install(dir, k, tmp, name, overwrite, &why)) ok = false, status = 409;
            if (ok && !file_entry(dir, k, name, &e, &why)) ok = false, status = 500;
            net::post(self->srv.io, [self, ok, status, why, e] { self->upload_done(ok, status, why, e); });
        });
    }

    void upload_done(bool ok, int status, const std::string &why, const FileEntry &e) {
        up_tmp.clear();
        up_release();
        const bool close = !upload->get().keep_alive();
        const unsigned version = upload->get().version();
        if (!ok) {
            auto res = json_response(status, {{"error", why}}, version);
            return send(std::move(res), close);
        }
        Pedal &pd = srv.pd;
        index_put(pd.files, up_kind, e);
        // a file replaced under the stage that plays it plays anew
        StageFile &st = pd.stage[up_kind];
        if (st.asked == up_name) {
            st.asked.clear();
            pedal_follow_files(pd);
        }
        tell_change(srv, "files", files_json(pd.files, pd.store.dir), nullptr, nullptr);
        auto res = json_response(200, entry_json(up_kind, e), version);
        if (set_cookie) res.set(http::field::set_cookie, token_cookie(srv.opt.access.token));
        send(std::move(res), close);
    }

    void read_body() {
        parser->body_limit(PEDAL_MAX_BODY);
        stream.expires_after(BODY_DEADLINE);
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::body_limit) return self->refuse(413, "the request body is over 64 KiB");
            if (ec) {
                if (malformed(ec)) self->refuse(400, "malformed request: " + ec.message());
                return;
            }
            self->handle();
        });
    }

    template <class Body>
    void send(http::response<Body> res, bool close) {
        auto sp = std::make_shared<http::response<Body>>(std::move(res));
        sp->keep_alive(!close);
        sp->prepare_payload();
        http::async_write(stream, *sp, [self = shared_from_this(), sp, close](beast::error_code ec, size_t) {
            if (ec) return;
            self->served = true;
            if (close) self->drain();
            else self->read_header();
        });
    }

    // After a refusal: stop sending, and read what the client still sends for a moment before
    // closing, so it sees the answer instead of a reset connection. A turned-away connection
    // waits in the pool, so it can be let go for a newer one.
    void drain() {
        uncount();
        join_pool();
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(DRAIN);
        drain_more();
    }
    void drain_more() {
        stream.async_read_some(net::buffer(drain_buf), [self = shared_from_this()](beast::error_code e, size_t) {
            if (!e) self->drain_more();
        });
    }

    http::response<http::string_body> json_response(int status, const json &body, unsigned version) {
        http::response<http::string_body> res{static_cast<http::status>(status), version};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = body.dump();
        return res;
    }

    http::response<http::string_body> page_response(const PanelFile &f, const http::request<http::string_body> &req) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        if (req.method() != http::verb::get) {
            res = json_response(405, {{"error", "the page takes GET"}}, req.version());
        } else if (set_cookie) {
            // The token leaves the address bar (and the history) as soon as the cookie is set.
            res.result(http::status::see_other);
            res.set(http::field::location, "/");
            res.set(http::field::set_cookie, token_cookie(srv.opt.access.token));
            res.set(http::field::cache_control, "no-store");
        } else {
            res.set(http::field::content_type, f.type);
            res.set(http::field::cache_control, "no-cache");
            res.set("Content-Security-Policy", PAGE_POLICY);
            res.set("X-Content-Type-Options", "nosniff");
            res.set("Referrer-Policy", "no-referrer");
            res.body().assign(reinterpret_cast<const char *>(f.data), f.size);
        }
        res.prepare_payload();
        return res;
    }

    void refuse(int status, const std::string &why) {
        uncount();
        join_pool();
        send(json_response(status, {{"error", why}}, 11), true);
    }

    void handle() {
        http::request<http::string_body> req = parser->release();
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (websocket::is_upgrade(req)) {
            if (path != "/ws") return send(json_response(404, {{"error", "no WebSocket at " + path}}, req.version()), true);
            auto ws = std::make_shared<WsSession>(srv, stream.release_socket());
            ws->run(std::move(req));
            return;
        }
        const bool close = !req.keep_alive();
        if (const PanelFile *f = panel_file(path)) return send(page_response(*f, req), close);
        Parsed p = parse_http(std::string(req.method_string()), path, req.body());
        if (!p.ok) return send(json_response(p.status, {{"error", p.error}}, req.version()), close);
        Reply r = server_apply(srv, p.req);
        auto res = json_response(r.status, r.body, req.version());
        if (set_cookie) res.set(http::field::set_cookie, token_cookie(srv.opt.access.token));
        send(std::move(res), close);
    }
};

void let_oldest_go(Server &s) {
    HttpSession *oldest = s.pending.front();
    s.pending.pop_front();
    oldest->pooled = false;
    beast::error_code ignored;
    oldest->stream.socket().close(ignored); // its read ends now, and the session with it
}

void accept(Server &s);

// Out of descriptors. With unchecked connections waiting, the pool is too big for what is left:
// let the oldest go and shrink the pool so that one descriptor stays free for the state's
// writes, and accept again at once (each retry freed a descriptor, so this cannot spin).
// With none, take the next connection off the queue through the reserve descriptor and close
// it, so its client hears a close instead of hanging, and pause before accepting again.
void short_of_descriptors(Server &s) {
    if (!s.pending.empty()) {
        let_oldest_go(s);
        s.pending_cap = std::max(1, (int)s.pending.size() - 1);
        while ((int)s.pending.size() > s.pending_cap) let_oldest_go(s);
        return accept(s);
    }
    if (s.reserve_fd >= 0) {
        close(s.reserve_fd);
        beast::error_code ignored;
        tcp::socket turned_away = s.acceptor.accept(ignored);
        turned_away.close(ignored);
        s.reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    s.accept_pause.expires_after(ACCEPT_PAUSE);
    s.accept_pause.async_wait([&s](beast::error_code ec) {
        if (!ec) accept(s);
    });
}

void accept(Server &s) {
    s.acceptor.async_accept([&s](beast::error_code ec, tcp::socket sock) {
        if (ec == net::error::operation_aborted) return;
        if (ec == net::error::no_descriptors || ec == beast::error_code(ENFILE, boost::system::system_category()) ||
            ec == net::error::no_buffer_space || ec == net::error::no_memory)
            return short_of_descriptors(s);
        if (!ec) {
            sock.set_option(tcp::no_delay(true), ec);
            std::make_shared<HttpSession>(s, std::move(sock))->read_header();
        }
        accept(s);
    });
}

void meter_tick(Server &s) {
    s.meters.expires_after(METER_PERIOD);
    s.meters.async_wait([&s](beast::error_code ec) {
        if (ec) return;
        // the loader's jobs hold the old engine: a rate change waits for them, a rare pause
        pedal_follow_jack(s.pd, [&s] { loader_drain(s.loader); });
        engine_cap_level(s.pd.g, s.pd.levels);
        if (!s.clients.empty())
            broadcast(s, std::make_shared<const std::string>(typed("meters", engine_meters(s.pd.g, s.pd.levels))), true);
        meter_tick(s);
    });
}

double mono_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fade_tick(Server &s) {
    s.fade.expires_after(FADE_STEP);
    s.fade.async_wait([&s](beast::error_code ec) {
        if (ec) return;
        auto now = std::chrono::steady_clock::now();
        double dt = std::chrono::duration<double>(now - s.fade_last).count();
        s.fade_last = now;
        if (pedal_mute_step(s.pd, dt)) fade_tick(s);
        else s.fading = false;
    });
}

void tuner_tick(Server &s) {
    s.tuning.expires_after(TUNER_PERIOD);
    s.tuning.async_wait([&s](beast::error_code ec) {
        if (ec) return;
        if (!s.pd.state.tuner) {
            s.tuner_on = false;
            return;
        }
        json r = pedal_tuner_json(s.pd);
        json body = r.is_null() ? json{{"note", nullptr}} : r;
        broadcast(s, std::make_shared<const std::string>(typed("tuner", body)), true);
        tuner_tick(s);
    });
}

// Takes what the MIDI controls left in the mailbox, or waits until the throttle allows it.
void flush_midi(Server &s) {
    if (s.midi_armed) return;
    float values[P_ALL_COUNT];
    double now = mono_s(), next = now;
    uint64_t mask = throttle_take(s.throttle, now, values, &next);
    if (mask) {
        Request q;
        q.kind = REQ_SET;
        for (int i = 0; i < P_ALL_COUNT; i++)
            if (mask >> i & 1) q.values.emplace_back(i, values[i]);
        server_apply(s, q);
    } else if (s.throttle.box.pending.load() != 0) {
        s.midi_armed = true;
        s.midi_flush.expires_after(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(0.0, next - now))));
        s.midi_flush.async_wait([&s](beast::error_code ec) {
            s.midi_armed = false;
            if (!ec) flush_midi(s);
        });
    }
}

} // namespace

void server_midi(Server &s, const MidiEvent &ev) {
    std::vector<std::pair<int, float>> values;
    std::vector<Request> requests;
    bool learned = false;
    pedal_midi_event(s.pd, ev, &values, &requests, &learned);
    if (learned) {
        std::string why;
        if (!store_save_midi(s.pd.store, s.pd.midi, &why))
            std::fprintf(stderr, "orv-pedal: could not save the MIDI bindings: %s\n", why.c_str());
        broadcast(s, std::make_shared<const std::string>(typed("midi", midi_json(s.pd.midi))), false);
    }
    for (auto [slot, v] : values) mailbox_put(s.throttle.box, slot, v);
    if (!values.empty()) flush_midi(s);
    for (const Request &q : requests) server_apply(s, q);
}

namespace {

Reply apply(Server &s, const Request &q, WsSession *sender) {
    Reply r = pedal_handle(s.pd, q);
    Pedal &pd = s.pd;
    if (!s.fading && (state_muting(pd.state) ? pd.mute_gain > 0 : pd.mute_gain < 1)) {
        s.fading = true;
        s.fade_last = std::chrono::steady_clock::now();
        fade_tick(s);
    }
    if (pd.state.tuner && !s.tuner_on && pd.tuner) {
        s.tuner_on = true;
        tuner_tick(s);
    }
    if (r.state_changed) tell_change(s, "state", state_json(s.pd.state), sender, q.id);
    if (r.presets_changed) tell_change(s, "presets", presets_json(s.pd.book), sender, q.id);
    if (r.files_changed) tell_change(s, "files", r.body, sender, q.id);
    if (r.presets_changed || r.state_changed || r.files_changed) keep_ready(s);
    if (s.pd.unsaved) arm_autosave(s);
    return r;
}

} // namespace

Reply server_apply(Server &s, const Request &q) { return apply(s, q, nullptr); }

void server_post(Server &s, std::function<void()> fn) { net::post(s.io, std::move(fn)); }

void server_stop(Server &s) {
    net::post(s.io, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.io.stop();
    });
}

std::shared_ptr<Server> server_create(Pedal &pd, ServerOptions opt, int *port_out, std::string *why) {
    auto s = std::make_shared<Server>(pd);
    s->opt = std::move(opt);
    beast::error_code ec;
    auto addr = net::ip::make_address(s->opt.host, ec);
    if (ec) {
        *why = "not an IP address: " + s->opt.host;
        return nullptr;
    }
    tcp::endpoint ep(addr, (unsigned short)s->opt.port);
    s->acceptor.open(ep.protocol(), ec);
    if (!ec) s->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s->acceptor.bind(ep, ec);
    if (!ec) s->acceptor.listen(net::socket_base::max_listen_connections, ec);
    // sync accepts only ever take a connection already queued (short_of_descriptors)
    if (!ec) s->acceptor.non_blocking(true, ec);
    if (ec) {
        *why = "cannot listen on " + s->opt.host + ":" + std::to_string(s->opt.port) + ": " + ec.message();
        return nullptr;
    }
    *port_out = s->acceptor.local_endpoint().port();
    s->opt.access.port = *port_out;
    s->opt.access.listen_host = s->opt.host;
    rlimit files{};
    long soft = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20) ? (long)files.rlim_cur : 1L << 20;
    s->pending_cap = intake_pending_cap(soft, PEDAL_MAX_CLIENTS);
    s->reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return s;
}

void server_run(Server &s) {
    s.saver.report = [&s](const std::string &why) { net::post(s.io, [&s, why] { s.pd.save_problem = why; }); };
    saver_start(s.saver);
    loader_start(s.loader);
    loader_start(s.checker);
    files_clean(s.pd.store.dir);
    s.pd.load_file = [&s](FileKind k, const std::string &name) {
        Eng *g = s.pd.g;
        loader_put(s.loader, [&s, g, k, name] {
            std::string sha, why;
            bool ok = false;
            if (name.empty()) why.clear();
            else if (!file_name_ok(k, name, &why)) why = "not a file name";
            else ok = prepared_play(s.prepared, g, s.pd.store.dir, k, name, &sha, &why);
            // a file that cannot play leaves the stage empty, the rest of the sound as it is
            if (!ok && k == FILE_AMP) eng_load_amp(g, nullptr, 0, nullptr, 0);
            if (!ok && k == FILE_CAB) eng_load_cab(g, nullptr, 0, 0, 0, nullptr, 0);
            net::post(s.io, [&s, k, name, ok, sha, why] {
                pedal_file_loaded(s.pd, k, name, ok, sha, why);
                broadcast(s, std::make_shared<const std::string>(typed("stages", stages_json(s.pd))), false);
            });
        });
    };
    pedal_follow_files(s.pd);
    keep_ready(s);
    net::signal_set signals(s.io, SIGINT, SIGTERM);
    signals.async_wait([&s](beast::error_code, int) {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.io.stop();
    });
    accept(s);
    meter_tick(s);
    s.io.run();
    s.pd.load_file = nullptr;
    loader_stop(s.checker);
    loader_stop(s.loader);
    prepared_free(s.prepared);
    saver_put(s.saver, store_state_path(s.pd.store), state_text(s.pd.state));
    saver_stop(s.saver);
}
