#include "inet/host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "inet/chunks.h"
#include "inet/ids.h"
#include "inet/net_config.h"
#include "inet/rtc/close_budget.h"
#include "inet/rtc/rtc.h"
#include "inet/signal_msgs.h"
#include "pake/hex.h"
#include "pake/spake2.h"

namespace {

constexpr int kTickMs = 500;
// The tick while a test's pass hook is set.
constexpr int kHookedTickMs = 10;
constexpr int64_t kBackoffFirstMs = 2000;
constexpr int64_t kBackoffMaxMs = 30000;
constexpr int64_t kPingGapMs = 19999;  // a ping at the first tick 20 s or more after the last
constexpr int64_t kPongLimitMs = 50000;
constexpr int64_t kUnofferedMs = 30000;
constexpr int64_t kUnprovedMs = 15000;
constexpr int64_t kFailWindowMs = 600000;
constexpr int kAuthenticatedMax = 2;
// How long a stop or a worker pass waits for the library to close what it was given.
// A close still running then is left to finish on its own thread (GStreamer's SCTP
// teardown can block for good), so neither stopping nor quitting ever hangs on it;
// it is counted and said on stderr.
constexpr int kCloseBudgetMs = 400;

int64_t now_ms() { return static_cast<int64_t>(gm_now_ms()); }

std::atomic<gm_inet_host_pass_fn> g_pass_hook{nullptr};  // see gm_inet_share_set_pass_hook

// Library objects waiting to be closed outside the host's lock. Destroying one only
// releases (socket, channel, connection, by member order), it closes nothing itself.
struct PendingClose {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    std::shared_ptr<rtc::WebSocket> ws;
};

void close_one(PendingClose& e) {
    if (e.dc) {
        e.dc->close();
        // Give the closing a moment to reach the viewer, who then sees the channel
        // end at once instead of waiting for its connection checks to run out.
        for (int i = 0; e.pc && i < 10 && !e.dc->isClosed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (e.pc) e.pc->close();
    if (e.ws) e.ws->close();
    // The last reference of a connection may be ours: releasing it here keeps its
    // teardown on this thread too.
    e.ws.reset();
    e.dc.reset();
    e.pc.reset();
}

// Closes every entry, each on a thread of its own, within the budget or until
// give_up() says so; what is still running then is left behind, counted and said.
void close_all(std::vector<PendingClose> entries, const std::function<bool()>& give_up) {
    std::vector<std::function<void()>> jobs;
    jobs.reserve(entries.size());
    for (auto& e : entries) jobs.push_back([e = std::make_shared<PendingClose>(std::move(e))] { close_one(*e); });
    rtc::close_within(std::move(jobs), std::chrono::milliseconds(kCloseBudgetMs), "internet host", give_up);
}

// One viewer, from its "hi" until it is removed. The stage only moves forward:
//
//   "hi"               -> announced
//   offer taken in     -> offered        (offer_ms)
//   answer sent        -> answered
//   "confirm" matches  -> authenticated  (a viewer once its channel is open)
//
// An offer refused with "busy" leaves the session announced, to offer again; one
// refused with "bad", or whose key exchange cannot start, leaves it offered without a
// connection until the sweep. A share that does not finish the key exchange or a
// confirmation that does not match removes it at once.
struct Session {
    enum class Stage { announced, offered, answered, authenticated };

    std::string sid;
    gm_json servers = gm_json::array();
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    std::unique_ptr<Spake2> spake;
    std::string offer_sdp;
    std::vector<uint8_t> pa;
    int64_t created_ms = 0;
    int64_t offer_ms = 0;  // when the offer was taken in
    Stage stage = Stage::announced;
    // Handlers carry it with the sid, so that an event of a removed session never acts
    // on a later session that the service gave the same sid.
    uint64_t generation = 0;

    // Its viewer offered and has not proved the PIN: ending now is a failed attempt.
    bool proving() const { return stage == Stage::offered || stage == Stage::answered; }
    // A viewer that counts and is sent pictures.
    bool watching() const { return stage == Stage::authenticated && dc && dc->isOpen(); }
};
using Stage = Session::Stage;

class Sharer : public std::enable_shared_from_this<Sharer> {
public:
    // Not recursive, and on_status is called with it held: a callback that calls back into this
    // host would deadlock.
    std::mutex mutex;
    std::string server;
    std::string id;
    std::string secret;
    std::string pin;
    std::string name;
    gm_share_status_fn on_status = nullptr;
    void* user = nullptr;
    bool stopping = false;
    bool registered = false;
    // Set when the service says the id is taken and not cleared again; connect and the worker then
    // stop retrying.
    bool taken = false;
    std::shared_ptr<rtc::WebSocket> ws;
    int64_t next_retry_ms = 0;
    int64_t backoff_ms = kBackoffFirstMs;
    int64_t last_ping_ms = 0;
    int64_t last_pong_ms = 0;
    unsigned state = GM_SHARE_CONNECTING;
    unsigned reported_state = 0;
    // -1 matches no real count, so the first report goes out even with no viewers.
    int32_t reported_viewers = -1;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::vector<PendingClose> to_close;
    gm_fail_window fails{};
    uint32_t frame_seq = 0;
    std::thread worker;
    std::condition_variable cv;
    uint64_t next_generation = 0;
    // Mirrors stopping for the close waits, which run without the lock.
    std::atomic<bool> stop_seen{false};

    ~Sharer() {
        // Joined by stop, or by a failed start; a detached one would outlive us.
        if (worker.joinable()) worker.detach();
    }

    void connect();
    void on_socket_lost(const std::shared_ptr<rtc::WebSocket>& socket);
    void on_message(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& text);
    void drop_sessions_locked();
    unsigned count_viewers_locked() const;
    void report_locked();
    void note_bad_pin();
    void send_to(const std::string& sid, const gm_json& message);
    void from_viewer_locked(const std::string& sid, const gm_json& msg, std::function<void()>& deferred);
    void offer_locked(const std::shared_ptr<Session>& session, const gm_json& msg, std::function<void()>& deferred);
    void remove_session_locked(const std::string& sid);
    std::shared_ptr<Session> find_locked(const std::string& sid, uint64_t generation) const;
    void run_worker();
    // Ends all activity, joins the worker and closes every library object.
    void stop();

    // Library handlers of one session.
    void on_answer(const std::string& sid, uint64_t gen, const std::string& sdp);
    void on_local_candidate(const std::string& sid, const std::string& c, const std::string& mid);
    void on_channel(const std::string& sid, uint64_t gen, const std::shared_ptr<rtc::DataChannel>& dc);
    void on_pc_state(const std::string& sid, uint64_t gen, rtc::PeerConnection::State s);
    void on_viewer_sent(const std::string& sid, uint64_t gen, const std::shared_ptr<rtc::DataChannel>& dc);
};

// Both sid and generation have to agree: if a sid was removed at generation 3 and came again as 4,
// a late event for 3 gets null.
std::shared_ptr<Session> Sharer::find_locked(const std::string& sid, uint64_t generation) const {
    auto it = sessions.find(sid);
    if (it == sessions.end() || it->second->generation != generation) return nullptr;
    return it->second;
}

unsigned Sharer::count_viewers_locked() const {
    unsigned n = 0;
    for (const auto& [sid, s] : sessions)
        if (s->watching()) ++n;
    return n;
}

// Calls on_status only on a change of state or count, and not after stopping is set, so once stop
// has taken the mutex the user pointer is no longer passed on.
void Sharer::report_locked() {
    if (stopping || !on_status) return;
    const auto viewers = static_cast<int32_t>(count_viewers_locked());
    if (state == reported_state && viewers == reported_viewers) return;
    reported_state = state;
    reported_viewers = viewers;
    on_status(user, state, viewers);
}

void Sharer::drop_sessions_locked() {
    for (auto& [sid, s] : sessions) {
        to_close.push_back({std::move(s->pc), std::move(s->dc), nullptr});
        s->pc.reset();
        s->dc.reset();
    }
    sessions.clear();
    if (stopping || !on_status) return;
    if (state != reported_state || reported_viewers != 0) {
        reported_state = state;
        reported_viewers = 0;
        on_status(user, state, 0);
    }
}

void Sharer::note_bad_pin() {
    if (gm_fail_window_hit(&fails, now_ms()) && registered) gm_inet_send_json(ws, gm_sig_lock(GM_SIG_LOCK_MINUTES));
}

void Sharer::send_to(const std::string& sid, const gm_json& message) {
    if (registered) gm_inet_send_json(ws, gm_sig_to(sid, message));
}

void Sharer::remove_session_locked(const std::string& sid) {
    auto it = sessions.find(sid);
    if (it == sessions.end()) return;
    Session& s = *it->second;
    to_close.push_back({std::move(s.pc), std::move(s.dc), nullptr});
    s.pc.reset();
    s.dc.reset();
    sessions.erase(it);
    report_locked();
}

// True for a URL whose host is under the reserved ".invalid" domain, which never
// resolves: the attempt fails at once and asks no name server.
bool host_is_invalid(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of(":/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::string suffix = ".invalid";
    return host == "invalid" ||
           (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

void Sharer::connect() {
    auto self = shared_from_this();
    std::shared_ptr<rtc::WebSocket> socket;
    std::string url, auth;
    {
        std::lock_guard lk(mutex);
        if (stopping || ws || taken) return;
        url = gm_inet_ws_url(server) + "/v1/share?id=" + id;
        gm_sig_write(gm_sig_auth(secret, name), auth);
        socket = gm_inet_new_socket(url);
        if (!socket) {
            // Nothing to open: retried on the back-off like a lost socket.
            next_retry_ms = now_ms() + backoff_ms;
            backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
            if (!taken) state = GM_SHARE_OFFLINE;
            report_locked();
            return;
        }
        ws = socket;
    }
    std::weak_ptr<Sharer> wh = self;
    std::weak_ptr<rtc::WebSocket> wsock = socket;
    socket->onOpen([wsock, auth] {
        if (auto s = wsock.lock()) s->send(auth);
    });
    auto lost = [wh, wsock] {
        if (auto h = wh.lock()) h->on_socket_lost(wsock.lock());
    };
    socket->onClosed(lost);
    socket->onError([lost](std::string) { lost(); });
    socket->onMessage([wh, wsock](rtc::message_variant m) {
        auto h = wh.lock();
        if (!h) return;
        if (auto* text = std::get_if<std::string>(&m)) h->on_message(wsock.lock(), *text);
    });
    if (host_is_invalid(url) || !socket->open(url)) on_socket_lost(socket);
}

// Gives up the current socket, sets the time of the next try and drops all sessions, whose viewers
// can no longer be signalled. A null or older socket changes nothing, so the back-off doubles once
// per lost socket.
void Sharer::on_socket_lost(const std::shared_ptr<rtc::WebSocket>& socket) {
    std::lock_guard lk(mutex);
    if (!socket || socket != ws) return;
    to_close.push_back({nullptr, nullptr, std::move(ws)});
    ws.reset();
    registered = false;
    // A taken id stays reported as taken even after its socket closes.
    if (!taken) state = GM_SHARE_OFFLINE;
    next_retry_ms = now_ms() + backoff_ms;
    backoff_ms = std::min(backoff_ms * 2, kBackoffMaxMs);
    drop_sessions_locked();
}

void Sharer::on_message(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& text) {
    gm_json msg;
    gm_sig type;
    if (!gm_sig_read(text, gm_sig_reader::host, msg, type)) return;
    std::function<void()> deferred;
    {
        std::lock_guard lk(mutex);
        // A socket already given up may still deliver; only the current one speaks.
        if (stopping || !socket || socket != ws) return;
        switch (type) {
        case gm_sig::ok:
            registered = true;
            backoff_ms = kBackoffFirstMs;
            state = GM_SHARE_ONLINE;
            last_ping_ms = last_pong_ms = now_ms();
            report_locked();
            break;
        case gm_sig::taken:
            taken = true;
            state = GM_SHARE_TAKEN;
            report_locked();
            break;
        case gm_sig::pong: last_pong_ms = now_ms(); break;
        case gm_sig::from: {
            std::string sid;
            if (!gm_sig_str(msg, "sid", sid)) break;
            if (const gm_json* inner = gm_sig_inner(msg)) from_viewer_locked(sid, *inner, deferred);
            break;
        }
        case gm_sig::gone: {
            std::string sid;
            if (!gm_sig_str(msg, "sid", sid)) break;
            auto it = sessions.find(sid);
            if (it == sessions.end()) break;
            if (it->second->proving()) note_bad_pin();
            remove_session_locked(sid);
            break;
        }
        default: break;
        }
    }
    if (deferred) deferred();
}

// Each inner message acts only on a session in the stage it belongs to; "hi" alone
// makes one.
void Sharer::from_viewer_locked(const std::string& sid, const gm_json& msg, std::function<void()>& deferred) {
    gm_sig type;
    if (!gm_sig_type(msg, gm_sig_reader::host_inner, type)) return;
    auto it = sessions.find(sid);
    std::shared_ptr<Session> session = it == sessions.end() ? nullptr : it->second;
    switch (type) {
    case gm_sig::hi: {
        if (session || sid.empty() || sid.size() > GM_SIG_SID_MAX || sessions.size() >= GM_SIG_SESSIONS_MAX) return;
        auto s = std::make_shared<Session>();
        s->sid = sid;
        s->created_ms = now_ms();
        s->servers = gm_sig_servers(msg);
        s->generation = ++next_generation;
        sessions.emplace(sid, std::move(s));
        return;
    }
    case gm_sig::offer:
        if (!session || session->stage != Stage::announced) return;
        offer_locked(session, msg, deferred);
        return;
    case gm_sig::confirm: {
        if (!session || session->stage != Stage::answered) return;
        std::string ca;
        if (!gm_sig_str(msg, "ca", ca)) return;
        if (gm_spake2_check_mac(*session->spake, gm_hex_decode(ca))) {
            session->stage = Stage::authenticated;
            report_locked();
        } else {
            send_to(sid, gm_sig_plain(gm_sig::badpin));
            note_bad_pin();
            remove_session_locked(sid);
        }
        return;
    }
    case gm_sig::cand: {
        if (!session || !session->pc) return;
        std::string c, mid;
        if (!gm_sig_str(msg, "c", c) || !gm_sig_str(msg, "mid", mid)) return;
        // A candidate the library cannot read or add is lost without effect.
        deferred = [pc = session->pc, c, mid] {
            if (auto cand = rtc::Candidate::parse(c, mid)) pc->addRemoteCandidate(*cand);
        };
        return;
    }
    default: return;
    }
}

void Sharer::offer_locked(const std::shared_ptr<Session>& session, const gm_json& msg,
                          std::function<void()>& deferred) {
    const std::string sid = session->sid;
    int authenticated = 0;
    for (const auto& [k, s] : sessions)
        if (s->stage == Stage::authenticated) ++authenticated;
    if (authenticated >= kAuthenticatedMax) {
        send_to(sid, gm_sig_plain(gm_sig::busy));
        return;
    }
    std::string pa_hex, sdp;
    if (!gm_sig_str(msg, "pa", pa_hex)) return;
    std::vector<uint8_t> pa = gm_hex_decode(pa_hex);
    if (!gm_sig_str(msg, "sdp", sdp)) return;
    session->offer_ms = now_ms();
    session->stage = Stage::offered;
    int64_t v = 0;
    if (!gm_sig_int(msg, "v", v)) return;
    if (v != GM_SIG_VERSION || pa.size() != 65 || sdp.empty() || sdp.size() > GM_SIG_SDP_MAX) {
        send_to(sid, gm_sig_plain(gm_sig::bad));
        return;
    }
    session->offer_sdp = sdp;
    session->pa = std::move(pa);
    auto spake = std::make_unique<Spake2>();
    gm_spake2_start(*spake, 'B', "viewer", id, gm_spake2_derive_w(pin), {});
    const bool started = !spake->share.empty();
    session->spake = std::move(spake);
    if (!started) return;

    auto pc = gm_inet_new_peer(session->servers);
    if (!pc) {
        // The session waits for the sweep, which counts a failed attempt.
        send_to(sid, gm_sig_plain(gm_sig::bad));
        return;
    }
    std::weak_ptr<Sharer> wh = weak_from_this();
    const uint64_t gen = session->generation;
    pc->onLocalDescription([wh, sid, gen](rtc::Description d) {
        if (auto h = wh.lock()) h->on_answer(sid, gen, std::string(d));
    });
    pc->onLocalCandidate([wh, sid](rtc::Candidate c) {
        if (auto h = wh.lock()) h->on_local_candidate(sid, std::string(c), c.mid());
    });
    pc->onDataChannel([wh, sid, gen](std::shared_ptr<rtc::DataChannel> dc) {
        if (auto h = wh.lock()) h->on_channel(sid, gen, dc);
    });
    pc->onStateChange([wh, sid, gen](rtc::PeerConnection::State st) {
        if (auto h = wh.lock()) h->on_pc_state(sid, gen, st);
    });
    session->pc = pc;
    // A refused offer brings no answer; the sweep then counts a failed attempt.
    deferred = [pc, sdp] { pc->setRemoteDescription(rtc::Description(sdp, "offer")); };
}

void Sharer::on_answer(const std::string& sid, uint64_t gen, const std::string& sdp) {
    std::lock_guard lk(mutex);
    auto s = find_locked(sid, gen);
    if (!s || s->stage != Stage::offered || !s->spake) return;
    const std::string context = gm_inet_confirm_context(s->offer_sdp.data(), s->offer_sdp.size(), sdp);
    if (gm_spake2_finish(*s->spake, s->pa, context)) {
        s->stage = Stage::answered;
        const std::vector<uint8_t> cb = gm_spake2_confirm_mac(*s->spake);
        send_to(sid, gm_sig_answer(sdp, gm_hex_encode(s->spake->share.data(), s->spake->share.size()),
                                   gm_hex_encode(cb.data(), cb.size())));
    } else {
        send_to(sid, gm_sig_plain(gm_sig::bad));
        note_bad_pin();
        remove_session_locked(sid);
    }
}

void Sharer::on_local_candidate(const std::string& sid, const std::string& c, const std::string& mid) {
    std::lock_guard lk(mutex);
    send_to(sid, gm_sig_cand(c, mid));
}

void Sharer::on_channel(const std::string& sid, uint64_t gen, const std::shared_ptr<rtc::DataChannel>& dc) {
    std::weak_ptr<Sharer> wh = weak_from_this();
    dc->onOpen([wh] {
        auto h = wh.lock();
        if (!h) return;
        std::lock_guard lk(h->mutex);
        h->report_locked();
    });
    // A viewer never sends on "frames": one that does ends its session.
    std::weak_ptr<rtc::DataChannel> wdc = dc;
    auto sent = [wh, wdc, sid, gen] {
        auto h = wh.lock();
        auto d = wdc.lock();
        if (h && d) h->on_viewer_sent(sid, gen, d);
    };
    dc->onMessage([sent](rtc::binary) { sent(); }, [sent](std::string) { sent(); });
    std::lock_guard lk(mutex);
    auto s = find_locked(sid, gen);
    if (!s || s->dc)
        to_close.push_back({nullptr, dc, nullptr});
    else
        s->dc = dc;
}

void Sharer::on_viewer_sent(const std::string& sid, uint64_t gen, const std::shared_ptr<rtc::DataChannel>& dc) {
    // Nothing more is read from it: the adapter then drops what arrives unread until
    // the worker has closed the channel.
    dc->onMessage(std::function<void(rtc::binary)>(), std::function<void(std::string)>());
    std::lock_guard lk(mutex);
    auto s = find_locked(sid, gen);
    if (!s || s->dc != dc) return;
    // Before its proof, leaving this way is a failed attempt, as leaving by "gone" is.
    if (s->proving()) note_bad_pin();
    remove_session_locked(sid);
}

void Sharer::on_pc_state(const std::string& sid, uint64_t gen, rtc::PeerConnection::State st) {
    using S = rtc::PeerConnection::State;
    if (st != S::Disconnected && st != S::Failed && st != S::Closed) return;
    std::lock_guard lk(mutex);
    auto s = find_locked(sid, gen);
    if (!s) return;
    // A viewer that read the host's confirmation and let its connection drop, keeping
    // its socket, has tried the PIN as much as one that left.
    if (s->proving()) note_bad_pin();
    remove_session_locked(sid);
}

void Sharer::run_worker() {
    std::unique_lock lk(mutex);
    if (stopping) return;
    for (;;) {
        cv.wait_for(lk, std::chrono::milliseconds(g_pass_hook.load() ? kHookedTickMs : kTickMs));
        if (stopping) return;
        const int64_t now = now_ms();
        const bool reconnect_due = !ws && !taken && now >= next_retry_ms;
        std::shared_ptr<rtc::WebSocket> dead;
        if (registered) {
            if (now - last_ping_ms > kPingGapMs) {
                gm_inet_send_json(ws, gm_sig_plain(gm_sig::ping));
                last_ping_ms = now;
            }
            if (registered && now - last_pong_ms > kPongLimitMs) dead = ws;
        }
        std::vector<std::string> marked;
        for (const auto& [sid, s] : sessions) {
            if (s->proving() && now - s->offer_ms > kUnprovedMs) {
                note_bad_pin();
                marked.push_back(sid);
            } else if (s->stage == Stage::announced && now - s->created_ms > kUnofferedMs) {
                marked.push_back(sid);
            }
        }
        for (const auto& sid : marked) remove_session_locked(sid);
        std::vector<PendingClose> closing = std::move(to_close);
        to_close.clear();
        lk.unlock();
        close_all(std::move(closing), [this] { return stop_seen.load(); });
        if (dead) on_socket_lost(dead);
        if (reconnect_due) connect();
        if (auto hook = g_pass_hook.load()) hook(static_cast<uint64_t>(now));
        lk.lock();
        if (stopping) return;
    }
}

void Sharer::stop() {
    {
        std::lock_guard lk(mutex);
        stopping = true;
        stop_seen = true;
        for (auto& [sid, s] : sessions) {
            to_close.push_back({std::move(s->pc), std::move(s->dc), nullptr});
            s->pc.reset();
            s->dc.reset();
        }
        sessions.clear();
        if (ws) {
            to_close.push_back({nullptr, nullptr, std::move(ws)});
            ws.reset();
        }
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
    std::vector<PendingClose> closing;
    {
        std::lock_guard lk(mutex);
        closing = std::move(to_close);
        to_close.clear();
    }
    close_all(std::move(closing), nullptr);
}

}  // namespace

// The handle holds one shared reference; library callbacks hold weak ones.
struct gm_inet_sharer {
    std::shared_ptr<Sharer> sharer;
};

namespace {

std::shared_ptr<Sharer> sharer_of(gm_inet_sharer* h) { return h ? h->sharer : nullptr; }

}  // namespace

// Keeps the last five failure times and returns 1 when they span at most 600000 ms, then starts
// empty. With failures at 0, 200, 400, 500 and 700 s the fifth returns 0; one at 750 s shifts out
// the 0, spans 550 s and returns 1.
int gm_fail_window_hit(gm_fail_window* w, int64_t now) {
    if (w->count >= 5) {
        std::move(w->times_ms + 1, w->times_ms + 5, w->times_ms);
        w->times_ms[4] = now;
        w->count = 5;
    } else {
        w->times_ms[w->count++] = now;
        if (w->count < 5) return 0;
    }
    if (now - w->times_ms[0] > kFailWindowMs) return 0;
    *w = gm_fail_window{};
    return 1;
}

void gm_inet_share_set_pass_hook(gm_inet_host_pass_fn fn) { g_pass_hook.store(fn); }

gm_inet_sharer* gm_inet_share_start(const char* server, const char* id_text, const char* secret, const char* pin,
                                    const char* name, gm_share_status_fn on_status, void* user) {
    char id[10];
    if (!id_text || !gm_inet_parse_id(id_text, id) || !secret || !gm_inet_secret_valid(secret) || !pin) return nullptr;
    std::shared_ptr<Sharer> h;
    try {
        h = std::make_shared<Sharer>();
        h->server = server && *server ? server : GM_INET_DEFAULT_SERVER;
        h->id = id;
        h->secret = secret;
        h->pin = pin;
        h->name = name ? name : "";
        h->on_status = on_status;
        h->user = user;
        h->worker = std::thread([h] { h->run_worker(); });
        h->connect();
        return new gm_inet_sharer{h};
    } catch (...) {
        // No memory or no thread: nothing of the host is left running.
        if (h) h->stop();
        return nullptr;
    }
}

void gm_inet_share_stop(gm_inet_sharer* handle) {
    if (!handle) return;
    std::shared_ptr<Sharer> h = std::move(handle->sharer);
    delete handle;
    h->stop();
}

void gm_inet_share_set_name(gm_inet_sharer* handle, const char* name) {
    auto h = sharer_of(handle);
    if (!h) return;
    std::lock_guard lk(h->mutex);
    h->name = name ? name : "";
    if (h->registered) gm_inet_send_json(h->ws, gm_sig_name_msg(h->name));
}

void gm_inet_share_set_pin(gm_inet_sharer* handle, const char* pin) {
    auto h = sharer_of(handle);
    if (!h || !pin) return;
    std::lock_guard lk(h->mutex);
    h->pin = pin;
    h->fails = gm_fail_window{};
    h->drop_sessions_locked();
}

void gm_inet_share_push_frame(gm_inet_sharer* handle, const uint8_t* data, size_t len) {
    auto h = sharer_of(handle);
    if (!h || !data || len == 0 || len > GM_FRAME_MAX_BYTES) return;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    uint32_t seq;
    {
        std::lock_guard lk(h->mutex);
        if (h->sessions.empty()) {
            ++h->frame_seq;
            return;
        }
        for (const auto& [sid, s] : h->sessions)
            if (s->watching()) channels.push_back(s->dc);
        seq = ++h->frame_seq;
    }
    for (const auto& dc : channels) {
        if (dc->bufferedAmount() > GM_SEND_BACKLOG_MAX) continue;
        // A refused chunk ends the frame for this channel; the next one is still served.
        bool sending = true;
        gm_frame_cut<rtc::binary>(data, len, seq, [&](rtc::binary&& m) {
            if (sending) sending = dc->send(std::move(m));
        });
    }
}

int gm_inet_share_viewer_count(gm_inet_sharer* handle) {
    auto h = sharer_of(handle);
    if (!h) return 0;
    std::lock_guard lk(h->mutex);
    return static_cast<int>(h->count_viewers_locked());
}

void gm_inet_share_counts(gm_inet_sharer* handle, int* direct, int* relay) {
    *direct = 0;
    *relay = 0;
    auto h = sharer_of(handle);
    if (!h) return;
    std::vector<std::shared_ptr<rtc::PeerConnection>> pcs;
    {
        std::lock_guard lk(h->mutex);
        for (const auto& [sid, s] : h->sessions)
            if (s->watching() && s->pc) pcs.push_back(s->pc);
    }
    for (const auto& pc : pcs) {
        if (gm_inet_is_relayed(pc))
            ++*relay;
        else
            ++*direct;
    }
}
