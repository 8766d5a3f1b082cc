// Test-only: a scripted internet host on the adapter. It registers with the signalling
// service, answers a viewer's offer with the host's side of the PIN proof (or stays
// silent), checks the viewer's confirmation and lets the test push chunks.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inet/chunks.h"
#include "inet/net_config.h"
#include "inet/rtc/rtc.h"
#include "inet/rtc/rtc_pair.h"
#include "inet/signal_msgs.h"
#include "pake/hex.h"
#include "pake/spake2.h"
#include "support/waitable.h"

namespace gmtest {

class ScriptedHost {
public:
    struct Script {
        std::string pin = "123456";
        bool silent = false;  // takes "hi" and answers nothing
        // Each local candidate also named as a host and as a server-reflexive one with the
        // same address and port (gmtest::with_twins): trickled, or all of them written into
        // the answer once gathering is done, with nothing trickled.
        enum class Twins { none, trickled, in_answer } twins = Twins::none;
    };

private:
    // Guarded by its m; waited on through its cv.
    struct State : std::enable_shared_from_this<State>, Waitable {
        std::string id;
        Script script;
        std::shared_ptr<rtc::WebSocket> ws;
        std::shared_ptr<rtc::PeerConnection> pc;
        std::shared_ptr<rtc::DataChannel> chan;
        Spake2 spake;
        std::string offer_sdp;
        gm_json servers = gm_json::array();
        std::string sid;
        // Twins::in_answer: the answer and the candidates, until both are there.
        std::string held_answer;
        std::vector<rtc::Candidate> held_candidates;
        bool gathered = false;
        // The held answer with every held candidate written in, once both are there.
        std::string complete_answer_locked() {
            if (held_answer.empty() || !gathered) return "";
            std::string answer = std::exchange(held_answer, "");
            // The answer's one media section is its last: the candidates go at its end.
            for (const auto& c : held_candidates)
                for (const auto& e : with_twins(c)) answer += std::string(e) + "\r\n";
            return answer;
        }
        bool registered = false;
        bool proved = false;
        int his = 0, offers = 0, confirms = 0;
        int gones = 0;  // viewers the service said have left

        void send(const gm_json& msg) {
            std::shared_ptr<rtc::WebSocket> socket;
            {
                std::lock_guard lk(m);
                socket = ws;
            }
            std::string text;
            if (socket && gm_sig_write(msg, text) && socket->isOpen()) socket->send(text);
        }
        void to_viewer(const gm_json& inner) {
            std::string s;
            {
                std::lock_guard lk(m);
                s = sid;
            }
            send(gm_sig_to(s, inner));
        }
        template <typename F>
        void update(F f) {
            with(f);
        }

        void on_text(const std::string& text) {
            gm_json msg;
            gm_sig type;
            if (!gm_sig_read(text, gm_sig_reader::host, msg, type)) return;
            if (type == gm_sig::ok) update([&] { registered = true; });
            if (type == gm_sig::gone) update([&] { ++gones; });
            if (type != gm_sig::from) return;
            const gm_json* inner = gm_sig_inner(msg);
            gm_sig itype;
            std::string from_sid;
            if (!inner || !gm_sig_str(msg, "sid", from_sid) || !gm_sig_type(*inner, gm_sig_reader::host_inner, itype))
                return;
            switch (itype) {
            case gm_sig::hi:
                update([&] {
                    ++his;
                    sid = from_sid;
                    servers = gm_sig_servers(*inner);
                });
                break;
            case gm_sig::offer: on_offer(*inner); break;
            case gm_sig::confirm: {
                std::string ca;
                gm_sig_str(*inner, "ca", ca);
                bool ok;
                update([&] {
                    ++confirms;
                    ok = gm_spake2_check_mac(spake, gm_hex_decode(ca));
                    proved = ok;
                });
                if (!ok) to_viewer(gm_sig_plain(gm_sig::badpin));
                break;
            }
            case gm_sig::cand: {
                std::string c, mid;
                gm_sig_str(*inner, "c", c);
                gm_sig_str(*inner, "mid", mid);
                std::shared_ptr<rtc::PeerConnection> conn;
                {
                    std::lock_guard lk(m);
                    conn = pc;
                }
                auto cand = rtc::Candidate::parse(c, mid);
                if (conn && cand) conn->addRemoteCandidate(*cand);
                break;
            }
            default: break;
            }
        }

        void on_offer(const gm_json& inner) {
            std::string sdp, pa;
            gm_sig_str(inner, "sdp", sdp);
            gm_sig_str(inner, "pa", pa);
            gm_json ice;
            bool answering = false;
            update([&] {
                ++offers;
                if (script.silent || pc) return;
                answering = true;
                offer_sdp = sdp;
                gm_spake2_start(spake, 'B', "viewer", id, gm_spake2_derive_w(script.pin), {});
                ice = servers;
            });
            if (!answering) return;
            auto conn = gm_inet_new_peer(ice);
            if (!conn) return;
            std::weak_ptr<State> w = shared_from_this();
            std::vector<uint8_t> peer_share = gm_hex_decode(pa);
            const auto twins = script.twins;
            auto answer_with = [w, peer_share](std::string answer) {
                auto s = w.lock();
                if (!s) return;
                std::string pb, cb;
                {
                    std::lock_guard lk(s->m);
                    gm_spake2_finish(s->spake, peer_share,
                                     gm_inet_confirm_context(s->offer_sdp.data(), s->offer_sdp.size(), answer));
                    pb = gm_hex_encode(s->spake.share.data(), s->spake.share.size());
                    auto mac = gm_spake2_confirm_mac(s->spake);
                    cb = gm_hex_encode(mac.data(), mac.size());
                }
                s->to_viewer(gm_sig_answer(answer, pb, cb));
            };
            conn->onLocalDescription([w, twins, answer_with](rtc::Description d) {
                auto s = w.lock();
                if (!s || d.type() != rtc::Description::Type::Answer) return;
                if (twins != Script::Twins::in_answer) {
                    answer_with(std::string(d));
                    return;
                }
                std::string answer;
                {
                    std::lock_guard lk(s->m);
                    s->held_answer = std::string(d);
                    answer = s->complete_answer_locked();
                }
                if (!answer.empty()) answer_with(answer);
            });
            conn->onLocalCandidate([w, twins](rtc::Candidate c) {
                auto s = w.lock();
                if (!s) return;
                if (twins == Script::Twins::in_answer) {
                    std::lock_guard lk(s->m);
                    s->held_candidates.push_back(c);
                    return;
                }
                for (const auto& e : twins == Script::Twins::trickled ? with_twins(c) : std::vector<rtc::Candidate>{c})
                    s->to_viewer(gm_sig_cand(std::string(e), e.mid()));
            });
            conn->onGatheringStateChange([w, twins, answer_with](rtc::PeerConnection::GatheringState g) {
                auto s = w.lock();
                if (!s || twins != Script::Twins::in_answer || g != rtc::PeerConnection::GatheringState::Complete)
                    return;
                std::string answer;
                {
                    std::lock_guard lk(s->m);
                    s->gathered = true;
                    answer = s->complete_answer_locked();
                }
                if (!answer.empty()) answer_with(answer);
            });
            conn->onDataChannel([w](std::shared_ptr<rtc::DataChannel> dc) {
                auto s = w.lock();
                if (!s) return;
                std::weak_ptr<State> w2 = s;
                dc->onOpen([w2] {
                    if (auto s2 = w2.lock()) s2->update([] {});
                });
                s->update([&] { s->chan = dc; });
            });
            {
                std::lock_guard lk(m);
                pc = conn;
            }
            conn->setRemoteDescription(rtc::Description(sdp, "offer"));
        }
    };

    template <typename F>
    auto get(F f) {
        std::lock_guard lk(state_->m);
        return f(*state_);
    }

    std::shared_ptr<State> state_;

public:
    ScriptedHost(int port, std::string id, std::string name, Script script) : state_(std::make_shared<State>()) {
        state_->id = std::move(id);
        state_->script = std::move(script);
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/share?id=" + state_->id;
        state_->ws = std::make_shared<rtc::WebSocket>(gm_inet_ws_config(url));
        std::weak_ptr<State> w = state_;
        state_->ws->onOpen([w, name] {
            if (auto s = w.lock()) s->send(gm_sig_auth(std::string(64, 'a'), name));
        });
        state_->ws->onMessage([](rtc::binary) {},
                              [w](std::string text) {
                                  if (auto s = w.lock()) s->on_text(text);
                              });
        state_->ws->open(url);
    }
    ~ScriptedHost() { close(); }

    // Ends the socket and the connection; the viewer's side sees both go.
    void close() {
        std::shared_ptr<rtc::PeerConnection> pc;
        std::shared_ptr<rtc::WebSocket> ws;
        {
            std::lock_guard lk(state_->m);
            pc = std::move(state_->pc);
            state_->chan.reset();
            ws = std::move(state_->ws);
        }
        if (pc) pc->close();
        if (ws) ws->close();
    }
    void close_peer() {
        std::shared_ptr<rtc::PeerConnection> pc;
        {
            std::lock_guard lk(state_->m);
            pc = state_->pc;
        }
        if (pc) pc->close();
    }

    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return state_->wait([&] { return pred(*state_); }, limit);
    }
    bool wait_registered() {
        return wait([](const State& s) { return s.registered; });
    }
    bool wait_hi() {
        return wait([](const State& s) { return s.his > 0; });
    }
    // The viewer proved the PIN and the "frames" channel is open.
    bool wait_streamable() {
        return wait([](const State& s) { return s.proved && s.chan && s.chan->isOpen(); }, std::chrono::seconds(20));
    }
    int offers() {
        return get([](const State& s) { return s.offers; });
    }
    int confirms() {
        return get([](const State& s) { return s.confirms; });
    }
    // The service told the host that the viewer left: whatever the viewer sent before
    // it closed its socket has arrived.
    bool wait_gone() {
        return wait([](const State& s) { return s.gones > 0; });
    }

    // One inner message to the viewer that said "hi" last.
    void send_to(const gm_json& inner) {
        std::string sid = get([](const State& s) { return s.sid; });
        state_->send(gm_sig_to(sid, inner));
    }
    void send_frame(const std::vector<uint8_t>& frame, uint32_t seq) {
        gm_frame_cut<rtc::binary>(frame.data(), frame.size(), seq, [&](rtc::binary&& m) { send_chunk(std::move(m)); });
    }
    // One chunk message as it stands: header (seq, offset, total) and payload bytes.
    void send_raw(uint32_t seq, uint32_t offset, uint32_t total, size_t payload, uint8_t fill) {
        rtc::binary m(GM_CHUNK_HEADER_BYTES + payload, std::byte(fill));
        gm_frame_chunk_header(reinterpret_cast<uint8_t*>(m.data()), seq, offset, total);
        send_chunk(std::move(m));
    }
    void send_chunk(rtc::binary m) {
        auto chan = get([](const State& s) { return s.chan; });
        // The viewer may have closed its end already: the send is then refused.
        if (chan) chan->send(std::move(m));
    }
};

}  // namespace gmtest
