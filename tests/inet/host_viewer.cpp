// A scripted internet viewer in a process of its own, built on the WebRTC adapter:
// it asks the signalling service for an ID, offers a "frames" channel with its key
// share, checks the host's confirmation and sends its own, and reports what it sees.
//
//   host_viewer SERVER ID PIN [--confirm-anyway] [--tamper-sdp] [--tamper-cb] [--send-junk MIB] [--twins]
//               [--break-dtls]
//
// stdout, one JSON object per line: {"t":"ice"} {"t":"refused","why":..}
// {"t":"proof","ok":b} {"t":"open"} {"t":"frame","seq":n,"w":w,"h":h,"len":n,"us":t}
// {"t":"closed"} (the channel) {"t":"pc","s":n} {"t":"wsclosed"} {"t":"left"} (t: the steady clock in microseconds
// at arrival). It ends on EOF on stdin. --tamper-* change the host's answer on its way
// in, as a relay between the service and the viewer could. --send-junk sends 64 KiB
// binary messages on "frames" from its opening, which no viewer should ever do, for as
// long as it stays open or until MIB MiB have gone (0: no limit). --twins names each
// local candidate also as a host and as a server-reflexive one with the same address and
// port, as a peer on a public address does. --break-dtls plays a guesser that wants its
// wrong guesses uncounted: its offer names another certificate's fingerprint, and on a
// wrong proof it neither confirms nor leaves but keeps its socket and applies the
// answer, so that the host's certificate check ends the connection at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "inet/chunks.h"
#include "inet/net_config.h"
#include "inet/rtc/rtc.h"
#include "inet/signal_msgs.h"
#include "pake/hex.h"
#include "pake/spake2.h"
#include "inet/rtc/rtc_pair.h"

namespace {

// Callbacks can run on library threads while others print, so one lock keeps each JSON object
// whole on its own line.
std::mutex out_mutex;

// Writes the line in one call and flushes it, so a test reading the pipe sees each event at once
// and not when a buffer fills.
void emit(const gm_json& j) {
    std::lock_guard lk(out_mutex);
    std::string line = j.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Scans byte by byte for a start-of-frame marker (FF C0 to FF C2) without following segment
// lengths. After the marker come two length bytes and one precision byte, then height and width,
// high byte first: FF C0 00 11 08 02 D0 05 00 gives h = 720, w = 1280. On false, w and h stay
// untouched.
bool jpeg_size(const uint8_t* j, size_t n, int* w, int* h) {
    if (n < 4 || j[0] != 0xFF || j[1] != 0xD8) return false;
    for (size_t i = 2; i + 9 < n; ++i) {
        if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC1 || j[i + 1] == 0xC2)) {
            *h = (j[i + 5] << 8) | j[i + 6];
            *w = (j[i + 7] << 8) | j[i + 8];
            return true;
        }
    }
    return false;
}

// One hex digit of the certificate fingerprint changed.
void flip_fingerprint(std::string& sdp) {
    const std::string key = "a=fingerprint:sha-256 ";
    const size_t at = sdp.find(key);
    if (at == std::string::npos) return;
    char& c = sdp[at + key.size()];
    c = c == '0' ? '1' : '0';
}

struct Viewer {
    std::string id, pin;
    bool confirm_anyway = false, tamper_sdp = false, tamper_cb = false, twins = false, break_dtls = false;
    long junk_mib = -1;  // -1: none
    // Set in main before open() and not replaced later, so send and leave use it without taking m.
    std::shared_ptr<rtc::WebSocket> ws;

    std::mutex m;  // guards everything below
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    Spake2 spake;
    std::string offer_sdp;
    bool answered = false;
    gm_frame_assembler assembler{};

    Viewer() { gm_frame_assembler_init(&assembler); }
    ~Viewer() { gm_frame_assembler_free(&assembler); }

    void send(const gm_json& msg) {
        std::string text;
        if (gm_sig_write(msg, text)) ws->send(text);
    }

    void on_ice(const gm_json& msg) {
        emit({{"t", "ice"}});
        auto p = gm_inet_new_peer(gm_sig_servers_any(msg));
        if (!p) {
            emit({{"t", "error"}, {"what", "no peer connection"}});
            return;
        }
        p->onLocalDescription([this](rtc::Description d) {
            std::lock_guard lk(m);
            if (!offer_sdp.empty()) return;
            offer_sdp = std::string(d);
            if (break_dtls) flip_fingerprint(offer_sdp);
            gm_spake2_start(spake, 'A', "viewer", id, gm_spake2_derive_w(pin), {});
            send(gm_sig_offer(offer_sdp, gm_hex_encode(spake.share.data(), spake.share.size())));
        });
        p->onLocalCandidate([this](rtc::Candidate c) {
            for (const auto& e : twins ? gmtest::with_twins(c) : std::vector<rtc::Candidate>{c})
                send(gm_sig_cand(std::string(e), e.mid()));
        });
        p->onStateChange([](rtc::PeerConnection::State s) { emit({{"t", "pc"}, {"s", static_cast<int>(s)}}); });
        auto d = p->createDataChannel("frames");
        if (!d) {
            emit({{"t", "error"}, {"what", "no data channel"}});
            return;
        }
        std::weak_ptr<rtc::DataChannel> wd = d;
        const long mib = junk_mib;
        d->onOpen([wd, mib] {
            emit({{"t", "open"}});
            if (mib < 0) return;
            // The process ends with _Exit, which takes this thread with it.
            std::thread([wd, mib] {
                const rtc::binary chunk(65536, std::byte{0x5a});
                for (long sent = 0; mib == 0 || sent < mib * 16;) {
                    auto c = wd.lock();
                    if (!c || c->isClosed()) return;
                    if (c->bufferedAmount() < (1u << 20) && c->send(chunk)) {
                        ++sent;
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }).detach();
        });
        d->onClosed([] { emit({{"t", "closed"}}); });
        d->onMessage(
            [this](rtc::binary b) {
                std::lock_guard lk(m);
                const uint8_t* frame = nullptr;
                size_t size = 0;
                if (gm_frame_assembler_push(&assembler, reinterpret_cast<const uint8_t*>(b.data()), b.size(), &frame,
                                            &size)) {
                    int w = 0, h = 0;
                    jpeg_size(frame, size, &w, &h);
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count();
                    emit({{"t", "frame"}, {"seq", assembler.seq}, {"w", w}, {"h", h}, {"len", size}, {"us", us}});
                }
            },
            [](std::string) {});
        std::lock_guard lk(m);
        pc = p;
        dc = d;
    }

    void on_answer(const gm_json& msg) {
        std::string sdp, pb, cb;
        gm_sig_str(msg, "sdp", sdp);
        gm_sig_str(msg, "pb", pb);
        gm_sig_str(msg, "cb", cb);
        if (tamper_sdp) sdp += "a=x-relay:1\r\n";
        if (tamper_cb) cb[0] = cb[0] == '0' ? '1' : '0';
        std::shared_ptr<rtc::PeerConnection> p;
        bool ok = false;
        std::string ca;
        {
            std::lock_guard lk(m);
            if (answered) return;
            answered = true;
            const std::string context = gm_inet_confirm_context(offer_sdp.data(), offer_sdp.size(), sdp);
            ok = gm_spake2_finish(spake, gm_hex_decode(pb), context) && gm_spake2_check_mac(spake, gm_hex_decode(cb));
            std::vector<uint8_t> mac = gm_spake2_confirm_mac(spake);
            ca = mac.empty() ? std::string(64, '0') : gm_hex_encode(mac.data(), mac.size());
            p = pc;
        }
        emit({{"t", "proof"}, {"ok", ok}});
        if (!ok && break_dtls) {
            p->setRemoteDescription(rtc::Description(sdp, "answer"));
            return;
        }
        if (!ok && !confirm_anyway) {
            emit({{"t", "left"}});
            leave();
            return;
        }
        send(gm_sig_confirm(ca));
        if (!ok) return;
        p->setRemoteDescription(rtc::Description(sdp, "answer"));
    }

    void on_cand(const gm_json& msg) {
        std::string c, mid;
        gm_sig_str(msg, "c", c);
        gm_sig_str(msg, "mid", mid);
        std::shared_ptr<rtc::PeerConnection> p;
        {
            std::lock_guard lk(m);
            p = pc;
        }
        auto cand = rtc::Candidate::parse(c, mid);
        if (p && cand) p->addRemoteCandidate(*cand);
    }

    void on_text(const std::string& text) {
        gm_json msg;
        gm_sig type;
        if (!gm_sig_read(text, gm_sig_reader::viewer, msg, type)) return;
        switch (type) {
        case gm_sig::ice: on_ice(msg); break;
        case gm_sig::answer: on_answer(msg); break;
        case gm_sig::cand: on_cand(msg); break;
        default: emit({{"t", "refused"}, {"why", gm_sig_name(type)}}); break;
        }
    }

    void leave() {
        std::shared_ptr<rtc::PeerConnection> p;
        {
            std::lock_guard lk(m);
            p = pc;
        }
        if (p) p->close();
        ws->close();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: host_viewer SERVER ID PIN [options]\n");
        return 2;
    }
    auto v = std::make_shared<Viewer>();
    v->id = argv[2];
    v->pin = argv[3];
    for (int i = 4; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--confirm-anyway")) v->confirm_anyway = true;
        if (!std::strcmp(argv[i], "--tamper-sdp")) v->tamper_sdp = true;
        if (!std::strcmp(argv[i], "--tamper-cb")) v->tamper_cb = true;
        if (!std::strcmp(argv[i], "--twins")) v->twins = true;
        if (!std::strcmp(argv[i], "--break-dtls")) v->break_dtls = true;
        if (!std::strcmp(argv[i], "--send-junk") && i + 1 < argc) v->junk_mib = std::atol(argv[++i]);
    }
    const std::string url = gm_inet_ws_url(argv[1]) + "/v1/view?id=" + v->id;
    v->ws = std::make_shared<rtc::WebSocket>(gm_inet_ws_config(url));
    Viewer* raw = v.get();
    v->ws->onMessage([raw](rtc::message_variant m) {
        if (auto* s = std::get_if<std::string>(&m)) raw->on_text(*s);
    });
    v->ws->onClosed([] { emit({{"t", "wsclosed"}}); });
    v->ws->onError([](std::string e) { emit({{"t", "wserror"}, {"what", e}}); });
    v->ws->open(url);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // Quit without tidying: the tests end viewers the way a closed program would.
    std::fflush(stdout);
    std::_Exit(0);
}
