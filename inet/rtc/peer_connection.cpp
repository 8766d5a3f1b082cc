// Peer connections and data channels over GStreamer's webrtcbin.
//
//   pipeline: webrtcbin (ICE: libnice with consent checks, DTLS, SCTP) and nothing else
//
//   webrtcbin / libnice / sctp threads --post--> TaskQueue --> Dispatcher thread
//                                                              (one per connection:
//                                                               negotiation steps, the
//                                                               fingerprint check, every
//                                                               user callback)
//
// GStreamer threads never hold a strong reference to a core, so no core, and no
// dispatcher, is ever destroyed on them.
#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "inet/rtc/dispatch.h"
#include "inet/rtc/dtls_check.h"
#include "inet/rtc/gst_init.h"
#include "inet/rtc/remote_candidates.h"
#include "inet/rtc/rtc.h"

namespace rtc {
namespace detail {

using State = PeerConnection::State;
using GatheringState = PeerConnection::GatheringState;

constexpr size_t kMaxMessage = 65536;
// Received bytes that may wait on the dispatcher for the owner's message handler; past
// it arriving messages are dropped unread until the owner has caught up.
constexpr size_t kMaxWaiting = 16u << 20;

template <typename T>
std::shared_ptr<T> gobject_share(T* obj) {  // takes over one reference
    return std::shared_ptr<T>(obj, [](T* p) {
        if (p) g_object_unref(p);
    });
}

struct DcCore {
    // fixed after construction
    std::shared_ptr<TaskQueue> q;
    std::weak_ptr<PcCore> pc;
    GstWebRTCDataChannel* ch = nullptr;  // owned reference
    std::string label;
    std::shared_ptr<Callbacks> cbs = std::make_shared<Callbacks>();

    std::mutex m;  // guards handler_ids
    std::vector<gulong> handler_ids;

    // set on the dispatcher thread, read anywhere
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};
    // dispatcher thread only
    bool open_reported = false;
    bool closed_reported = false;

    ~DcCore() {
        disconnect();
        if (ch) g_object_unref(ch);
    }
    void disconnect() {
        std::vector<gulong> ids;
        {
            std::lock_guard lk(m);
            ids.swap(handler_ids);
        }
        for (gulong id : ids) g_signal_handler_disconnect(ch, id);
    }
};

struct PcCore : std::enable_shared_from_this<PcCore> {
    // fixed after construction
    std::shared_ptr<Dispatcher> disp;
    std::shared_ptr<TaskQueue> q;

    mutable std::mutex m;            // guards the fields down to `channels`
    GstElement* pipeline = nullptr;  // owned; null once torn down
    GstElement* webrtc = nullptr;    // inside pipeline
    std::vector<gulong> webrtc_handlers;
    GstWebRTCDTLSTransport* dtls = nullptr;  // owned; watched for the certificate check
    gulong dtls_handler = 0;
    State state = State::New;
    GatheringState gathering = GatheringState::New;
    bool negotiating = false;
    std::vector<std::string> local_mids;
    std::vector<std::string> remote_mids;
    RemoteCandidates remote_candidates;
    std::vector<std::weak_ptr<DcCore>> channels;

    std::mutex cbm;  // guards the handlers
    std::function<void(Description)> on_local_desc;
    std::function<void(Candidate)> on_local_cand;
    std::function<void(State)> on_state;
    std::function<void(GatheringState)> on_gathering;
    std::function<void(std::shared_ptr<DataChannel>)> on_channel;

    DtlsGate gate;

    // dispatcher thread only
    bool local_reported = false;
    std::vector<std::pair<unsigned, std::string>> early_candidates;

    GstElement* ref_webrtc() const {
        std::lock_guard lk(m);
        return webrtc ? GST_ELEMENT(gst_object_ref(webrtc)) : nullptr;
    }

    template <typename F>
    F handler(F PcCore::*member) {
        std::lock_guard lk(cbm);
        return this->*member;
    }

    void report_state(State s) {  // dispatcher thread
        {
            std::lock_guard lk(m);
            if (state == s || state == State::Closed) return;
            if (state == State::Failed && s != State::Closed) return;
            state = s;
        }
        if (auto cb = handler(&PcCore::on_state)) cb(s);
    }

    void teardown();
    void hook_dtls();
    void check_dtls();
    void apply_local(std::shared_ptr<GstWebRTCSessionDescription> desc);
    void local_applied(const std::string& sdp, GstWebRTCSDPType type);
    void emit_candidate(unsigned mline, const std::string& cand);
};

namespace {

struct Link {
    std::shared_ptr<TaskQueue> q;
    std::weak_ptr<PcCore> pc;
    Handoff h;
};

struct DcLink {
    std::shared_ptr<TaskQueue> q;
    std::weak_ptr<DcCore> dc;
    std::weak_ptr<PcCore> pc;
    std::shared_ptr<Intake> intake;
    Handoff h;
};

// n received bytes counted as waiting until the message that holds them is gone.
class Waiting {
public:
    // Null when the owner takes no messages or too much waits already.
    static std::shared_ptr<Waiting> take(const std::shared_ptr<Intake>& in, size_t n) {
        if (in->refused) return nullptr;
        if (in->waiting.fetch_add(n) + n > kMaxWaiting) {
            in->waiting.fetch_sub(n);
            return nullptr;
        }
        return std::shared_ptr<Waiting>(new Waiting(in, n));
    }
    ~Waiting() { in_->waiting.fetch_sub(n_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    Waiting(std::shared_ptr<Intake> in, size_t n) : in_(std::move(in)), n_(n) {}
    std::shared_ptr<Intake> in_;
    size_t n_;
};

template <typename L>
void free_link(gpointer data, GClosure*) {
    delete claimed<L>(data);
}

template <typename L>
void free_plain(gpointer data) {
    delete claimed<L>(data);
}

std::vector<std::string> mids_of(const GstSDPMessage* sdp) {
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.emplace_back(mid ? mid : "");
    }
    return mids;
}

// Takes out of a remote description every candidate that `known` does not admit.
void drop_unadmitted_candidates(GstSDPMessage* sdp, RemoteCandidates& known) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
        // In order, so that the first of two candidates with one transport address stays.
        for (guint a = 0; a < gst_sdp_media_attributes_len(media);) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && std::string_view(attr->key) == "candidate" &&
                !known.admit(attr->value ? attr->value : "")) {
                gst_sdp_media_remove_attribute(media, a);
                continue;
            }
            ++a;
        }
    }
}

State map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return State::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return State::Closed;
    }
    return State::Failed;
}

// libnice only makes this a construct property, and webrtcbin builds its agent itself;
// the agent has no streams yet, so setting it through the class hook is still in time.
void enable_consent_freshness(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return;
    // No UPnP port mapping: it would search the local network for routers (SSDP
    // multicast) for every connection, which the connections never need.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "consent-freshness");
    if (ps && ps->value_type == G_TYPE_BOOLEAN) {
        auto* klass = static_cast<GObjectClass*>(g_type_class_peek(ps->owner_type));
        GValue v = G_VALUE_INIT;
        g_value_init(&v, G_TYPE_BOOLEAN);
        g_value_set_boolean(&v, TRUE);
        if (klass && klass->set_property) klass->set_property(agent, ps->param_id, &v, ps);
        g_value_unset(&v);
    }
    g_object_unref(agent);
}

std::string host_for_uri(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string escaped(const std::string& s) {
    char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
    std::string out(e);
    g_free(e);
    return out;
}

// webrtcbin's signal handlers run on GStreamer threads: they only post.

void on_ice_candidate(GstElement*, guint mline, gchar* cand, gpointer data) {
    auto* l = claimed<Link>(data);
    l->q->post([w = l->pc, mline, c = std::string(cand ? cand : "")] {
        if (auto pc = w.lock()) pc->emit_candidate(mline, c);
    });
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
    auto* l = claimed<Link>(data);
    GstWebRTCPeerConnectionState s;
    g_object_get(obj, "connection-state", &s, nullptr);
    State st = map_state(s);
    l->q->post([w = l->pc, st] {
        auto pc = w.lock();
        if (!pc) return;
        pc->hook_dtls();
        pc->gate.run([pc, st] { pc->report_state(st); }, st == State::Connected);
    });
}

void on_gathering_state(GObject* obj, GParamSpec*, gpointer data) {
    auto* l = claimed<Link>(data);
    GstWebRTCICEGatheringState s;
    g_object_get(obj, "ice-gathering-state", &s, nullptr);
    GatheringState gs = s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? GatheringState::Complete
                        : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? GatheringState::InProgress
                                                                        : GatheringState::New;
    l->q->post([w = l->pc, gs] {
        auto pc = w.lock();
        if (!pc) return;
        {
            std::lock_guard lk(pc->m);
            if (pc->gathering == gs) return;
            pc->gathering = gs;
        }
        if (auto cb = pc->handler(&PcCore::on_gathering)) cb(gs);
    });
}

void on_dtls_state(GObject*, GParamSpec*, gpointer data) {
    auto* l = claimed<Link>(data);
    l->q->post([w = l->pc] {
        if (auto pc = w.lock()) pc->check_dtls();
    });
}

// The data channels' signal handlers, the same way.

void post_dc(DcLink* l, std::function<void(const std::shared_ptr<DcCore>&)> f, bool gated) {
    l->q->post([wd = l->dc, wp = l->pc, f = std::move(f), gated] {
        auto dc = wd.lock();
        if (!dc) return;
        auto run = [dc, f] { f(dc); };
        if (auto pc = wp.lock())
            pc->gate.run(run, gated);
        else
            run();
    });
}

void dc_report_open(const std::shared_ptr<DcCore>& dc) {
    if (dc->open_reported || dc->closed_reported) return;
    dc->open_reported = true;
    dc->open = true;
    dc->cbs->fireOpen();
}

void dc_report_closed(const std::shared_ptr<DcCore>& dc) {
    dc->open = false;
    dc->closed = true;
    if (dc->closed_reported) return;
    dc->closed_reported = true;
    dc->cbs->fireClosed();
}

void on_dc_open(GstWebRTCDataChannel*, gpointer data) { post_dc(claimed<DcLink>(data), dc_report_open, true); }

void on_dc_close(GstWebRTCDataChannel*, gpointer data) { post_dc(claimed<DcLink>(data), dc_report_closed, true); }

void on_dc_error(GstWebRTCDataChannel*, GError* err, gpointer data) {
    std::string text = err && err->message ? err->message : "data channel error";
    post_dc(
        claimed<DcLink>(data), [text](const std::shared_ptr<DcCore>& dc) { dc->cbs->fireError(text); }, true);
}

void on_dc_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* l = claimed<DcLink>(data);
    gsize n = 0;
    const auto* p = bytes ? static_cast<const std::byte*>(g_bytes_get_data(bytes, &n)) : nullptr;
    auto held = Waiting::take(l->intake, n);
    if (!held) return;
    auto msg = std::make_shared<binary>(p, p + n);
    post_dc(
        l,
        [msg, held](const std::shared_ptr<DcCore>& dc) {
            if (dc->open_reported && !dc->closed_reported) dc->cbs->fireMessage(std::move(*msg));
        },
        true);
}

void on_dc_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    auto* l = claimed<DcLink>(data);
    auto held = Waiting::take(l->intake, str ? std::strlen(str) : 0);
    if (!held) return;
    auto msg = std::make_shared<std::string>(str ? str : "");
    post_dc(
        l,
        [msg, held](const std::shared_ptr<DcCore>& dc) {
            if (dc->open_reported && !dc->closed_reported) dc->cbs->fireMessage(std::move(*msg));
        },
        true);
}

std::shared_ptr<DcCore> wrap_channel(const std::shared_ptr<TaskQueue>& q, const std::weak_ptr<PcCore>& pc,
                                     GstWebRTCDataChannel* ch /* reference taken over */) {
    auto dc = std::make_shared<DcCore>();
    dc->q = q;
    dc->pc = pc;
    dc->ch = ch;
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    dc->label = label ? label : "";
    g_free(label);
    auto connect = [&](const char* sig, GCallback cb) {
        auto* l = published(new DcLink{q, dc, pc, dc->cbs->intake, {}});
        gulong id = g_signal_connect_data(ch, sig, cb, l, free_link<DcLink>, GConnectFlags(0));
        std::lock_guard lk(dc->m);
        dc->handler_ids.push_back(id);
    };
    connect("on-open", G_CALLBACK(on_dc_open));
    connect("on-close", G_CALLBACK(on_dc_close));
    connect("on-error", G_CALLBACK(on_dc_error));
    connect("on-message-data", G_CALLBACK(on_dc_data));
    connect("on-message-string", G_CALLBACK(on_dc_string));
    return dc;
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto* l = claimed<Link>(data);
    // Hooked here, on the emitting thread, so that no early message is missed; the
    // wrapper that owns the dispatcher is made on the dispatcher thread.
    auto dc = wrap_channel(l->q, l->pc, GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)));
    l->q->post([w = l->pc, dc] {
        auto pc = w.lock();
        if (!pc) return;
        pc->hook_dtls();
        pc->gate.run(
            [pc, dc] {
                {
                    std::lock_guard lk(pc->m);
                    if (pc->state == State::Closed) return;
                    pc->channels.push_back(dc);
                }
                auto wrapper = std::make_shared<DataChannel>(dc, pc->disp);
                if (auto cb = pc->handler(&PcCore::on_channel)) cb(wrapper);
            },
            true);
    });
    // It may have opened before the handlers were connected; reported after the channel
    // itself, a second open report is ignored.
    GstWebRTCDataChannelState rs;
    g_object_get(ch, "ready-state", &rs, nullptr);
    if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        DcLink link{l->q, dc, l->pc, dc->cbs->intake, {}};
        post_dc(&link, dc_report_open, true);
    }
}

struct DescLink {
    std::shared_ptr<TaskQueue> q;
    std::weak_ptr<PcCore> pc;
    std::string sdp;
    GstWebRTCSDPType type;
    Handoff h;
};

void post_failure(const std::shared_ptr<TaskQueue>& q, const std::weak_ptr<PcCore>& w) {
    q->post([w] {
        if (auto pc = w.lock()) pc->report_state(State::Failed);
    });
}

void on_description_created(GstPromise* promise, gpointer data) {
    Claim<Link> l(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply && !gst_structure_has_field(reply, "error")) {
        const char* field = gst_structure_has_field(reply, "offer") ? "offer" : "answer";
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
    if (!desc) {
        post_failure(l->q, l->pc);
        return;
    }
    auto shared = std::shared_ptr<GstWebRTCSessionDescription>(
        desc, [](GstWebRTCSessionDescription* d) { gst_webrtc_session_description_free(d); });
    l->q->post([w = l->pc, shared] {
        if (auto pc = w.lock()) pc->apply_local(shared);
    });
}

void on_local_set(GstPromise* promise, gpointer data) {
    Claim<DescLink> l(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
        post_failure(l->q, l->pc);
        return;
    }
    l->q->post([w = l->pc, sdp = l->sdp, type = l->type] {
        if (auto pc = w.lock()) pc->local_applied(sdp, type);
    });
}

// A sync handler that drops a message owns it: each one left unreffed would hold its
// source, and so the whole webrtcbin with its ICE agent, sockets and threads, for good.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* msg, gpointer) {
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void start_description(GstElement* webrtc, const char* action, const std::shared_ptr<PcCore>& pc) {
    auto* l = published(new Link{pc->q, pc, {}});
    GstPromise* promise = gst_promise_new_with_change_func(on_description_created, l, free_plain<Link>);
    g_signal_emit_by_name(webrtc, action, nullptr, promise);
    gst_promise_unref(promise);
}

}  // namespace

void PcCore::apply_local(std::shared_ptr<GstWebRTCSessionDescription> desc) {
    GstElement* w = ref_webrtc();
    if (!w) return;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    auto* l = published(new DescLink{q, weak_from_this(), text ? text : "", desc->type, {}});
    g_free(text);
    {
        std::lock_guard lk(m);
        local_mids = mids_of(desc->sdp);
    }
    GstPromise* promise = gst_promise_new_with_change_func(on_local_set, l, free_plain<DescLink>);
    g_signal_emit_by_name(w, "set-local-description", desc.get(), promise);
    gst_promise_unref(promise);
    gst_object_unref(w);
}

void PcCore::local_applied(const std::string& sdp, GstWebRTCSDPType type) {
    hook_dtls();
    local_reported = true;
    if (auto cb = handler(&PcCore::on_local_desc))
        cb(Description(sdp, type == GST_WEBRTC_SDP_TYPE_OFFER ? Description::Type::Offer : Description::Type::Answer));
    auto early = std::move(early_candidates);
    early_candidates.clear();
    for (auto& [mline, c] : early) emit_candidate(mline, c);
}

void PcCore::emit_candidate(unsigned mline, const std::string& cand) {
    if (!local_reported) {
        early_candidates.emplace_back(mline, cand);
        return;
    }
    if (cand.empty()) return;  // end-of-candidates marker
    std::string mid;
    {
        std::lock_guard lk(m);
        if (state == State::Closed) return;
        if (mline < local_mids.size()) mid = local_mids[mline];
    }
    // A candidate form we do not know is of no use to the peer either.
    auto c = Candidate::parse(cand, mid);
    if (!c) return;
    if (auto cb = handler(&PcCore::on_local_cand)) cb(std::move(*c));
}

void PcCore::hook_dtls() {
    GstElement* w = nullptr;
    {
        std::lock_guard lk(m);
        if (dtls || !webrtc) return;
        w = GST_ELEMENT(gst_object_ref(webrtc));
    }
    GObject* sctp = nullptr;
    g_object_get(w, "sctp-transport", &sctp, nullptr);
    gst_object_unref(w);
    if (!sctp) return;
    GstWebRTCDTLSTransport* t = nullptr;
    g_object_get(sctp, "transport", &t, nullptr);
    g_object_unref(sctp);
    if (!t) return;
    auto* l = published(new Link{q, weak_from_this(), {}});
    gulong id =
        g_signal_connect_data(t, "notify::state", G_CALLBACK(on_dtls_state), l, free_link<Link>, GConnectFlags(0));
    {
        std::lock_guard lk(m);
        if (!dtls && webrtc) {
            dtls = t;
            dtls_handler = id;
            t = nullptr;
        }
    }
    if (t) {  // torn down meanwhile
        g_signal_handler_disconnect(t, id);
        gst_object_unref(t);
        return;
    }
    check_dtls();  // it may have connected before the handler was in place
}

void PcCore::check_dtls() {
    if (gate.decided()) return;
    GstWebRTCDTLSTransport* t = nullptr;
    {
        std::lock_guard lk(m);
        if (!dtls) return;
        t = GST_WEBRTC_DTLS_TRANSPORT(gst_object_ref(dtls));
    }
    std::optional<std::string> pem = connected_certificate(t);
    gst_object_unref(t);
    if (!pem || gate.judge(*pem)) return;
    // The peer is not the one the remote description named: nothing of it reaches the
    // owner, and the transport is dropped.
    teardown();
    report_state(State::Failed);
}

void PcCore::teardown() {
    GstElement* p = nullptr;
    GstElement* w = nullptr;
    GstWebRTCDTLSTransport* d = nullptr;
    gulong dh = 0;
    std::vector<gulong> handlers;
    {
        std::lock_guard lk(m);
        p = std::exchange(pipeline, nullptr);
        w = std::exchange(webrtc, nullptr);
        d = std::exchange(dtls, nullptr);
        dh = std::exchange(dtls_handler, 0);
        handlers.swap(webrtc_handlers);
    }
    if (!p) return;
    if (d) {
        g_signal_handler_disconnect(d, dh);
        gst_object_unref(d);
    }
    for (gulong id : handlers) g_signal_handler_disconnect(w, id);
    stop_pipeline(p, kStopWait);
}

}  // namespace detail

using detail::DcCore;
using detail::PcCore;

PeerConnection::PeerConnection(Configuration config) : core_(std::make_shared<PcCore>()) {
    detail::gst_ready();
    core_->disp = detail::Dispatcher::make();
    core_->q = core_->disp->queue();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (pipeline) gst_object_unref(pipeline);
        if (webrtc) gst_object_unref(webrtc);
        throw std::runtime_error("webrtcbin is not available");
    }
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (config.iceTransportPolicy == TransportPolicy::Relay)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    detail::enable_consent_freshness(webrtc);
    bool have_stun = false;
    for (const IceServer& s : config.iceServers) {
        std::string hp = detail::host_for_uri(s.hostname) + ":" + std::to_string(s.port);
        if (s.type == IceServer::Type::Stun) {
            if (have_stun) continue;  // webrtcbin takes one STUN server
            have_stun = true;
            g_object_set(webrtc, "stun-server", ("stun://" + hp).c_str(), nullptr);
        } else {
            std::string uri = (s.relayType == IceServer::RelayType::TurnTls ? "turns://" : "turn://") +
                              detail::escaped(s.username) + ":" + detail::escaped(s.password) + "@" + hp;
            if (s.relayType == IceServer::RelayType::TurnTcp) uri += "?transport=tcp";
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
        }
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, detail::drop_bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    auto connect = [&](const char* sig, GCallback cb) {
        auto* l = detail::published(new detail::Link{core_->q, core_, {}});
        core_->webrtc_handlers.push_back(
            g_signal_connect_data(webrtc, sig, cb, l, detail::free_link<detail::Link>, GConnectFlags(0)));
    };
    connect("on-ice-candidate", G_CALLBACK(detail::on_ice_candidate));
    connect("notify::connection-state", G_CALLBACK(detail::on_connection_state));
    connect("notify::ice-gathering-state", G_CALLBACK(detail::on_gathering_state));
    connect("on-data-channel", G_CALLBACK(detail::on_data_channel));
    {
        std::lock_guard lk(core_->m);
        core_->pipeline = pipeline;
        core_->webrtc = webrtc;
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        core_->teardown();
        throw std::runtime_error("webrtcbin does not start");
    }
}

PeerConnection::~PeerConnection() {
    {
        std::lock_guard lk(core_->cbm);
        core_->on_local_desc = nullptr;
        core_->on_local_cand = nullptr;
        core_->on_state = nullptr;
        core_->on_gathering = nullptr;
        core_->on_channel = nullptr;
    }
    close();
}

void PeerConnection::close() {
    std::vector<std::shared_ptr<DcCore>> chans;
    {
        std::lock_guard lk(core_->m);
        if (core_->state == State::Closed) return;
        core_->state = State::Closed;
        for (auto& w : core_->channels)
            if (auto dc = w.lock()) chans.push_back(dc);
        core_->channels.clear();
    }
    // Close the channels first and give their closing a moment to reach the peer, which
    // then sees them close instead of waiting for its consent checks to run out.
    bool waiting = false;
    for (auto& dc : chans) {
        GstWebRTCDataChannelState rs;
        g_object_get(dc->ch, "ready-state", &rs, nullptr);
        if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
            gst_webrtc_data_channel_close(dc->ch);
            waiting = true;
        }
    }
    for (int i = 0; waiting && i < 30; ++i) {
        g_usleep(10000);
        waiting = false;
        for (auto& dc : chans) {
            GstWebRTCDataChannelState rs;
            g_object_get(dc->ch, "ready-state", &rs, nullptr);
            if (rs != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) waiting = true;
        }
    }
    core_->teardown();
    for (auto& dc : chans) {
        detail::DcLink l{core_->q, dc, {}, dc->cbs->intake, {}};
        detail::post_dc(&l, detail::dc_report_closed, false);
    }
    core_->q->post([w = std::weak_ptr<PcCore>(core_)] {
        auto pc = w.lock();
        if (!pc) return;
        // Events still waiting for the certificate check never run now; they hold the
        // core, so keeping them would keep the connection alive for good.
        pc->gate.drop_held();
        if (auto cb = pc->handler(&PcCore::on_state)) cb(State::Closed);
    });
}

PeerConnection::State PeerConnection::state() const {
    std::lock_guard lk(core_->m);
    return core_->state;
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
    std::lock_guard lk(core_->m);
    return core_->gathering;
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label) {
    GstElement* w = core_->ref_webrtc();
    if (!w) return nullptr;
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(w, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) {
        gst_object_unref(w);
        return nullptr;
    }
    auto dc = detail::wrap_channel(core_->q, core_, ch);
    auto wrapper = std::make_shared<DataChannel>(dc, core_->disp);
    bool offer = false;
    {
        std::lock_guard lk(core_->m);
        core_->channels.push_back(dc);
        if (!core_->negotiating) core_->negotiating = offer = true;
    }
    if (offer) detail::start_description(w, "create-offer", core_);
    gst_object_unref(w);
    return wrapper;
}

bool PeerConnection::setRemoteDescription(const Description& description) {
    GstWebRTCSDPType type;
    switch (description.type()) {
    case Description::Type::Offer: type = GST_WEBRTC_SDP_TYPE_OFFER; break;
    case Description::Type::Answer: type = GST_WEBRTC_SDP_TYPE_ANSWER; break;
    default: return false;
    }
    std::string text = description;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) {
        if (sdp) gst_sdp_message_free(sdp);
        return false;
    }
    // Without a fingerprint the peer's certificate cannot be checked.
    std::string algo, hex;
    if (gst_sdp_message_medias_len(sdp) == 0 || !detail::sdp_fingerprint(sdp, &algo, &hex)) {
        gst_sdp_message_free(sdp);
        return false;
    }
    GstElement* w = core_->ref_webrtc();
    if (!w) {
        gst_sdp_message_free(sdp);
        return false;
    }
    {
        std::lock_guard lk(core_->m);
        core_->remote_mids = detail::mids_of(sdp);
        core_->negotiating = true;
        detail::drop_unadmitted_candidates(sdp, core_->remote_candidates);
    }
    core_->gate.expect(std::move(algo), std::move(hex));
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);

    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
    };
    struct Holder {
        std::shared_ptr<Waiter> w;
        detail::Handoff h;
    };
    auto waiter = std::make_shared<Waiter>();
    auto* holder = detail::published(new Holder{waiter, {}});
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            detail::Claim<Holder> held(data);
            auto& wt = held->w;
            const GstStructure* reply = gst_promise_get_reply(p);
            std::lock_guard lk(wt->m);
            wt->ok = !(reply && gst_structure_has_field(reply, "error"));
            wt->done = true;
            wt->cv.notify_all();
        },
        holder, [](gpointer data) { delete detail::claimed<Holder>(data); });
    g_signal_emit_by_name(w, "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    bool ok;
    {
        std::unique_lock lk(waiter->m);
        waiter->cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiter->done; });
        ok = waiter->done && waiter->ok;
    }
    if (ok && type == GST_WEBRTC_SDP_TYPE_OFFER) detail::start_description(w, "create-answer", core_);
    gst_object_unref(w);
    if (!ok) return false;
    core_->q->post([wk = std::weak_ptr<PcCore>(core_)] {
        if (auto pc = wk.lock()) pc->hook_dtls();
    });
    return true;
}

bool PeerConnection::addRemoteCandidate(const Candidate& candidate) {
    GstElement* w = core_->ref_webrtc();
    if (!w) return false;
    unsigned mline = 0;
    {
        std::lock_guard lk(core_->m);
        // One that is already known, of no use, or past the agent's limit is dropped.
        if (!core_->remote_candidates.admit(candidate.candidate())) {
            gst_object_unref(w);
            return true;
        }
        auto& mids = core_->remote_mids;
        auto it = std::find(mids.begin(), mids.end(), candidate.mid());
        if (it != mids.end()) mline = static_cast<unsigned>(it - mids.begin());
    }
    g_signal_emit_by_name(w, "add-ice-candidate", mline, candidate.candidate().c_str());
    gst_object_unref(w);
    return true;
}

bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    GstElement* w = nullptr;
    GstWebRTCDTLSTransport* d = nullptr;
    {
        std::lock_guard lk(core_->m);
        if (!core_->webrtc || !core_->dtls) return false;
        w = GST_ELEMENT(gst_object_ref(core_->webrtc));
        d = GST_WEBRTC_DTLS_TRANSPORT(gst_object_ref(core_->dtls));
    }
    GstWebRTCICETransport* it = nullptr;
    GstWebRTCICE* ice = nullptr;
    g_object_get(d, "transport", &it, nullptr);
    g_object_get(w, "ice-agent", &ice, nullptr);
    gst_object_unref(d);
    gst_object_unref(w);
    bool ok = false;
    GstWebRTCICECandidateStats* ls = nullptr;
    GstWebRTCICECandidateStats* rs = nullptr;
    if (it && ice && g_type_is_a(G_OBJECT_TYPE(it), g_type_from_name("GstWebRTCNiceTransport"))) {
        auto* nt = reinterpret_cast<GstWebRTCNiceTransport*>(it);
        if (nt->stream) ok = gst_webrtc_ice_get_selected_pair(ice, GST_WEBRTC_ICE_STREAM(nt->stream), &ls, &rs);
    }
    if (it) gst_object_unref(it);
    if (ice) gst_object_unref(ice);
    auto make = [](const GstWebRTCICECandidateStats* s) {
        std::string text = "candidate:1 1 " + std::string(s->proto ? s->proto : "udp") + " " + std::to_string(s->prio) +
                           " " + (s->ipaddr ? s->ipaddr : "0.0.0.0") + " " + std::to_string(s->port ? s->port : 9) +
                           " typ " + (s->type ? s->type : "host");
        return Candidate::parse(text, "0");
    };
    if (ok && ls && rs) {
        auto l = make(ls);
        auto r = make(rs);
        ok = l && r;
        if (ok && local) *local = *l;
        if (ok && remote) *remote = *r;
    } else {
        ok = false;
    }
    if (ls) gst_webrtc_ice_candidate_stats_free(ls);
    if (rs) gst_webrtc_ice_candidate_stats_free(rs);
    return ok;
}

void PeerConnection::onLocalDescription(std::function<void(Description)> cb) {
    std::lock_guard lk(core_->cbm);
    core_->on_local_desc = std::move(cb);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> cb) {
    std::lock_guard lk(core_->cbm);
    core_->on_local_cand = std::move(cb);
}

void PeerConnection::onStateChange(std::function<void(State)> cb) {
    std::lock_guard lk(core_->cbm);
    core_->on_state = std::move(cb);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> cb) {
    std::lock_guard lk(core_->cbm);
    core_->on_gathering = std::move(cb);
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
    std::lock_guard lk(core_->cbm);
    core_->on_channel = std::move(cb);
}

DataChannel::DataChannel(std::shared_ptr<DcCore> core, std::shared_ptr<detail::Dispatcher> disp)
    : core_(std::move(core)), disp_(std::move(disp)) {
    callbacks_ = core_->cbs;
}

DataChannel::~DataChannel() {
    callbacks_->clear();
    close();
}

std::string DataChannel::label() const { return core_->label; }

bool DataChannel::send(message_variant data) {
    if (!core_->open) return false;
    GError* err = nullptr;
    gboolean ok;
    if (auto* b = std::get_if<binary>(&data)) {
        if (b->size() > detail::kMaxMessage) return false;
        GBytes* bytes = g_bytes_new(b->data(), b->size());
        ok = gst_webrtc_data_channel_send_data_full(core_->ch, bytes, &err);
        g_bytes_unref(bytes);
    } else {
        const auto& s = std::get<std::string>(data);
        if (s.size() > detail::kMaxMessage) return false;
        ok = gst_webrtc_data_channel_send_string_full(core_->ch, s.c_str(), &err);
    }
    g_clear_error(&err);
    return ok;
}

void DataChannel::close() {
    GstWebRTCDataChannelState rs;
    g_object_get(core_->ch, "ready-state", &rs, nullptr);
    if (rs == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING || rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        gst_webrtc_data_channel_close(core_->ch);
}

bool DataChannel::isOpen() const { return core_->open; }

bool DataChannel::isClosed() const { return core_->closed; }

size_t DataChannel::bufferedAmount() const {
    guint64 n = 0;
    g_object_get(core_->ch, "buffered-amount", &n, nullptr);
    return static_cast<size_t>(n);
}

}  // namespace rtc
