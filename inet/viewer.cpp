#include "inet/viewer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/status.h"
#include "inet/chunks.h"
#include "inet/ids.h"
#include "inet/net_config.h"
#include "inet/rtc/close_budget.h"
#include "inet/rtc/rtc.h"
#include "inet/signal_msgs.h"
#include "pake/hex.h"
#include "pake/spake2.h"

namespace {

// The watchdog looks at the clock this often, so that a replaced clock that jumps
// ahead is noticed without anybody waking the wait.
constexpr int kWatchdogSliceMs = 100;
// How long a stop waits for the library to close the connection; past it the closing
// goes on by itself (GStreamer's SCTP teardown can block for good), counted and said
// on stderr.
constexpr int kCloseWaitMs = 1000;

class Viewer {
public:
    Viewer(std::string server_, std::string id_, std::string pin_, gm_view_frame_fn frame_fn,
           gm_view_status_fn status_fn, void* user_)
        : server(std::move(server_)),
          id(std::move(id_)),
          pin(std::move(pin_)),
          on_frame(frame_fn),
          on_status(status_fn),
          user(user_) {
        gm_frame_assembler_init(&assembler);
    }
    ~Viewer() { gm_frame_assembler_free(&assembler); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool start();
    void stop();
    void report(unsigned code);
    void handle_signal(const gm_json& msg, gm_sig type);

    std::weak_ptr<Viewer> weak_this;
    std::mutex m_conn;
    std::mutex m_state;
    // Fixed before any handler exists.
    const std::string server;
    const std::string id;
    const std::string pin;
    // Guarded by m_conn.
    std::string remote_name;
    std::string offer_sdp;
    const gm_view_frame_fn on_frame;
    const gm_view_status_fn on_status;
    void* const user;
    // Guarded by m_state.
    bool stopping = false;
    bool ended = false;
    bool streaming = false;
    // Written once, at the first whole frame; read without a lock.
    std::atomic<bool> via_relay{false};
    // Guarded by m_conn.
    std::shared_ptr<rtc::WebSocket> ws;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    std::unique_ptr<Spake2> spake;
    bool answered = false;
    std::vector<rtc::Candidate> pending;
    // Guarded by m_state.
    gm_frame_assembler assembler;
    std::thread watchdog;
    std::condition_variable cv;  // waited on with m_conn
    bool done = false;           // m_conn; set by stop only

private:
    void run_watchdog();
    void report_unless_streaming(unsigned code);
    void on_ice(const gm_json& msg);
    void on_answer(const gm_json& msg);
    void on_cand(const gm_json& msg);
    // False when the connection or its channel cannot be made.
    bool make_offer(const gm_json& servers);
    void on_local_description(const rtc::Description& d);
    void on_local_candidate(const rtc::Candidate& c);
    void on_chunk(const rtc::binary& chunk);
    std::shared_ptr<rtc::WebSocket> socket() {
        std::lock_guard lk(m_conn);
        return ws;
    }
};

void Viewer::report(unsigned code) {
    std::lock_guard lk(m_state);
    if (stopping || ended) return;
    ended = true;
    on_status(user, code);
}

// The check and the report under one hold, so that a first frame arriving in between
// cannot be followed by an "ended" that is no longer true.
void Viewer::report_unless_streaming(unsigned code) {
    std::lock_guard lk(m_state);
    if (stopping || ended || streaming) return;
    ended = true;
    on_status(user, code);
}

bool Viewer::start() {
    const std::string url = gm_inet_ws_url(server) + "/v1/view?id=" + id;
    auto socket = gm_inet_new_socket(url);
    if (!socket) return false;
    {
        std::lock_guard lk(m_conn);
        ws = socket;
    }
    std::weak_ptr<Viewer> w = weak_this;
    socket->onClosed([w] {
        if (auto v = w.lock()) v->report_unless_streaming(GM_WATCH_ENDED);
    });
    socket->onError([w](std::string) {
        if (auto v = w.lock()) v->report_unless_streaming(GM_WATCH_ENDED);
    });
    socket->onMessage([](rtc::binary) {},
                      [w](const std::string& text) {
                          auto v = w.lock();
                          if (!v) return;
                          gm_json msg;
                          gm_sig type;
                          if (gm_sig_read(text, gm_sig_reader::viewer, msg, type)) v->handle_signal(msg, type);
                      });
    watchdog = std::thread([w] {
        if (auto v = w.lock()) v->run_watchdog();
    });
    if (!socket->open(url)) report(GM_WATCH_ENDED);
    return true;
}

void Viewer::run_watchdog() {
    std::unique_lock lk(m_conn);
    const uint64_t deadline = gm_now_ms() + static_cast<uint64_t>(GM_VIEW_WATCHDOG_MS);
    while (!done) {
        const uint64_t now = gm_now_ms();
        if (now >= deadline) break;
        const uint64_t left = std::min<uint64_t>(deadline - now, kWatchdogSliceMs);
        cv.wait_for(lk, std::chrono::milliseconds(left));
    }
    if (done) return;
    lk.unlock();
    report_unless_streaming(GM_WATCH_ENDED);
}

void Viewer::handle_signal(const gm_json& msg, gm_sig type) {
    switch (type) {
    case gm_sig::ice: on_ice(msg); break;
    case gm_sig::answer: on_answer(msg); break;
    case gm_sig::cand: on_cand(msg); break;
    case gm_sig::badpin: report(GM_WATCH_BAD_PIN); break;
    case gm_sig::busy: report(GM_WATCH_BUSY); break;
    case gm_sig::offline: report(GM_WATCH_NOT_SHARING); break;
    case gm_sig::locked:
    case gm_sig::slow: report(GM_WATCH_LOCKED); break;
    case gm_sig::bad: report(GM_WATCH_ENDED); break;
    default: break;
    }
}

void Viewer::on_ice(const gm_json& msg) {
    std::string name;
    if (!gm_sig_str(msg, "name", name)) return;
    {
        std::lock_guard lk(m_conn);
        // One negotiation per viewer; none once a stop has taken the objects out.
        if (pc || done) return;
        remote_name = std::move(name);
    }
    if (!make_offer(gm_sig_servers_any(msg))) report(GM_WATCH_ENDED);
}

bool Viewer::make_offer(const gm_json& servers) {
    auto self = weak_this.lock();
    if (!self) return true;
    std::weak_ptr<Viewer> w = self;
    auto conn = gm_inet_new_peer(servers);
    if (!conn) return false;
    conn->onLocalDescription([w](rtc::Description d) {
        if (auto v = w.lock()) v->on_local_description(d);
    });
    conn->onLocalCandidate([w](rtc::Candidate c) {
        if (auto v = w.lock()) v->on_local_candidate(c);
    });
    conn->onStateChange([w](rtc::PeerConnection::State s) {
        using S = rtc::PeerConnection::State;
        if (s != S::Disconnected && s != S::Failed && s != S::Closed) return;
        if (auto v = w.lock()) v->report(GM_WATCH_ENDED);
    });
    auto chan = conn->createDataChannel("frames");
    if (!chan) return false;
    chan->onMessage(
        [w](rtc::binary b) {
            if (auto v = w.lock()) v->on_chunk(b);
        },
        [](std::string) {});
    chan->onClosed([w] {
        if (auto v = w.lock()) v->report(GM_WATCH_ENDED);
    });
    bool stored = false;
    {
        std::lock_guard lk(m_conn);
        if (!done) {
            pc = conn;
            dc = chan;
            stored = true;
        }
    }
    if (!stored) {
        // A stop came while the connection was being made: it is ours to close.
        chan->close();
        conn->close();
    }
    return true;
}

void Viewer::on_local_description(const rtc::Description& d) {
    if (d.type() != rtc::Description::Type::Offer) return;
    const std::string sdp = d;
    std::vector<uint8_t> share;
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lk(m_conn);
        if (!offer_sdp.empty()) return;  // one offer per viewer
        offer_sdp = sdp;
        auto ctx = std::make_unique<Spake2>();
        gm_spake2_start(*ctx, 'A', "viewer", id, gm_spake2_derive_w(pin), {});
        share = ctx->share;
        spake = std::move(ctx);
        socket = ws;
    }
    // An empty share still goes out: the host then answers "bad".
    gm_inet_send_json(socket, gm_sig_offer(sdp, gm_hex_encode(share.data(), share.size())));
}

void Viewer::on_local_candidate(const rtc::Candidate& c) {
    gm_inet_send_json(socket(), gm_sig_cand(std::string(c), c.mid()));
}

void Viewer::on_answer(const gm_json& msg) {
    std::string answer_sdp;
    if (!gm_sig_str(msg, "sdp", answer_sdp)) return;
    std::vector<uint8_t> ca;
    std::shared_ptr<rtc::PeerConnection> conn;
    std::shared_ptr<rtc::WebSocket> socket;
    std::vector<rtc::Candidate> taken;
    {
        std::unique_lock lk(m_conn);
        if (!spake || offer_sdp.empty() || answered) return;
        const std::string context = gm_inet_confirm_context(offer_sdp.data(), offer_sdp.size(), answer_sdp);
        std::string pb;
        if (!gm_sig_str(msg, "pb", pb)) return;
        bool ok = gm_spake2_finish(*spake, gm_hex_decode(pb), context);
        if (ok) {
            std::string cb;
            if (!gm_sig_str(msg, "cb", cb)) return;
            ok = gm_spake2_check_mac(*spake, gm_hex_decode(cb));
        }
        if (!ok) {
            lk.unlock();
            report(GM_WATCH_BAD_PIN);
            return;
        }
        ca = gm_spake2_confirm_mac(*spake);
        answered = true;
        conn = pc;
        socket = ws;
        taken.swap(pending);
    }
    if (ca.empty()) {
        report(GM_WATCH_BAD_PIN);
        return;
    }
    bool applied = conn && conn->setRemoteDescription(rtc::Description(answer_sdp, "answer"));
    for (size_t i = 0; applied && i < taken.size(); ++i) applied = conn->addRemoteCandidate(taken[i]);
    if (!applied) {
        report(GM_WATCH_ENDED);
        return;
    }
    gm_inet_send_json(socket, gm_sig_confirm(gm_hex_encode(ca.data(), ca.size())));
}

void Viewer::on_cand(const gm_json& msg) {
    std::string text, mid;
    if (!gm_sig_str(msg, "c", text) || !gm_sig_str(msg, "mid", mid)) return;
    std::optional<rtc::Candidate> cand = rtc::Candidate::parse(text, mid);
    if (!cand) return;
    std::shared_ptr<rtc::PeerConnection> conn;
    {
        std::lock_guard lk(m_conn);
        if (!answered) {
            if (pending.size() < GM_VIEW_PENDING_MAX) pending.push_back(std::move(*cand));
            return;
        }
        conn = pc;
    }
    if (conn) conn->addRemoteCandidate(*cand);
}

void Viewer::on_chunk(const rtc::binary& chunk) {
    std::lock_guard lk(m_state);
    if (stopping || ended) return;
    const uint8_t* frame = nullptr;
    size_t size = 0;
    if (!gm_frame_assembler_push(&assembler, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), &frame,
                                 &size))
        return;
    on_frame(user, frame, size);
    if (streaming) return;
    streaming = true;
    std::shared_ptr<rtc::PeerConnection> conn;
    {
        std::lock_guard lc(m_conn);
        conn = pc;
    }
    if (conn) via_relay.store(gm_inet_is_relayed(conn));
    on_status(user, GM_WATCH_STREAMING);
}

void Viewer::stop() {
    {
        // Waits for a callback that is running; every later one finds stopping set.
        std::lock_guard lk(m_state);
        stopping = true;
    }
    std::shared_ptr<rtc::WebSocket> socket;
    std::shared_ptr<rtc::PeerConnection> conn;
    std::shared_ptr<rtc::DataChannel> chan;
    {
        std::lock_guard lk(m_conn);
        done = true;
        socket = std::move(ws);
        conn = std::move(pc);
        chan = std::move(dc);
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();

    // Closed on a thread of its own and waited for a while: in the normal case all is
    // released when stop returns, and a library that blocks cannot hold the caller.
    std::vector<std::function<void()>> jobs;
    jobs.push_back([socket = std::move(socket), conn = std::move(conn), chan = std::move(chan)]() mutable {
        if (chan) chan->close();
        if (conn) conn->close();
        if (socket) socket->close();
        chan.reset();
        conn.reset();
        socket.reset();
    });
    rtc::close_within(std::move(jobs), std::chrono::milliseconds(kCloseWaitMs), "internet viewer");
}

}  // namespace

struct gm_inet_view {
    std::shared_ptr<Viewer> viewer;
};

gm_inet_view* gm_inet_view_start(const char* server, const char* id_text, const char* pin, gm_view_frame_fn on_frame,
                                 gm_view_status_fn on_status, void* user) {
    char id[10];
    if (!id_text || !gm_inet_parse_id(id_text, id) || !pin || !on_frame || !on_status) return nullptr;
    std::unique_ptr<gm_inet_view> handle;
    std::shared_ptr<Viewer> v;
    try {
        handle = std::make_unique<gm_inet_view>();
        v = std::make_shared<Viewer>(server && *server ? server : GM_INET_DEFAULT_SERVER, id, pin, on_frame, on_status,
                                     user);
        v->weak_this = v;
        if (!v->start()) {
            v->stop();
            return nullptr;
        }
    } catch (...) {
        // No memory or no thread: whatever was made is ended before the object goes.
        if (v) v->stop();
        return nullptr;
    }
    handle->viewer = std::move(v);
    return handle.release();
}

void gm_inet_view_stop(gm_inet_view* view) {
    if (!view) return;
    std::unique_ptr<gm_inet_view> handle(view);
    handle->viewer->stop();
}

int gm_inet_view_is_relay(gm_inet_view* view) { return view && view->viewer->via_relay.load() ? 1 : 0; }

void gm_inet_view_get_name(gm_inet_view* view, char* buf, size_t n) {
    if (!buf || n == 0) return;
    buf[0] = '\0';
    if (!view) return;
    std::lock_guard lk(view->viewer->m_conn);
    std::snprintf(buf, n, "%s", view->viewer->remote_name.c_str());
}
