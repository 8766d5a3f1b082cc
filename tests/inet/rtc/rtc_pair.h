// Two peer connections wired to each other in one process, and an event log to wait on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "inet/rtc/rtc.h"
#include "support/waitable.h"

namespace gmtest {

// Everything one side saw, in order; waited on with a time limit.
struct Log : Waitable {
    std::vector<rtc::PeerConnection::State> states;
    std::vector<rtc::binary> messages;
    std::vector<std::string> strings;
    std::vector<rtc::Candidate::Type> candidates;  // local ones, as reported
    int opens = 0;
    int closes = 0;
    std::shared_ptr<rtc::DataChannel> incoming;

    bool saw_state(rtc::PeerConnection::State s) {
        for (auto x : states)
            if (x == s) return true;
        return false;
    }
};

inline void watch_channel(const std::shared_ptr<rtc::DataChannel>& dc, const std::shared_ptr<Log>& log) {
    std::weak_ptr<Log> w = log;
    dc->onOpen([w] {
        if (auto l = w.lock()) l->with([&] { ++l->opens; });
    });
    dc->onClosed([w] {
        if (auto l = w.lock()) l->with([&] { ++l->closes; });
    });
    dc->onMessage(
        [w](rtc::binary b) {
            if (auto l = w.lock()) l->with([&] { l->messages.push_back(std::move(b)); });
        },
        [w](std::string s) {
            if (auto l = w.lock()) l->with([&] { l->strings.push_back(std::move(s)); });
        });
}

// c's transport address under another type and priority, as any peer can claim.
inline rtc::Candidate retyped(const rtc::Candidate& c, const std::string& type, const std::string& priority) {
    std::istringstream in(c.candidate().substr(10));
    std::string foundation, component, transport;
    in >> foundation >> component >> transport;
    const std::string port = std::to_string(c.port());
    std::string text = "candidate:" + type + foundation + " " + component + " " + transport + " " + priority + " " +
                       c.address() + " " + port + " typ " + type;
    if (type != "host") text += " raddr " + c.address() + " rport " + port;
    return rtc::Candidate::parse(text, c.mid()).value();
}

// c named first as a host and then as a server-reflexive candidate, as a peer on a
// public address reports itself, and then as it is.
inline std::vector<rtc::Candidate> with_twins(const rtc::Candidate& c) {
    return {retyped(c, "host", "2130706431"), retyped(c, "srflx", "1694498815"), c};
}

// n bytes that differ from message to message (by seed) and along each message.
inline rtc::binary pattern(size_t n, unsigned seed) {
    rtc::binary b(n);
    for (size_t i = 0; i < n; ++i) b[i] = std::byte(static_cast<unsigned char>((i * 31 + seed) & 0xff));
    return b;
}

struct Pair {
    std::shared_ptr<rtc::PeerConnection> a, b;  // a offers, b answers
    std::shared_ptr<rtc::DataChannel> dca;      // a's "frames"
    std::shared_ptr<Log> la = std::make_shared<Log>(), lb = std::make_shared<Log>();
    // Applied to a's offer before b sees it, and to b's answer before a sees it.
    using Edit = std::function<std::string(std::string)>;

    // Gives each description to the other side, edited first when a test tampers with it.
    static std::function<void(rtc::Description)> hand_over(std::weak_ptr<rtc::PeerConnection> to, Edit edit) {
        return [to, edit](rtc::Description d) {
            auto peer = to.lock();
            if (!peer) return;
            std::string sdp = d;
            if (edit) sdp = edit(sdp);
            peer->setRemoteDescription(rtc::Description(sdp, d.typeString()));
        };
    }

    // What one side is given for each of the other's local candidates; by default the
    // candidate itself.
    using CandidateEdit = std::function<std::vector<rtc::Candidate>(const rtc::Candidate&)>;
    static std::function<void(rtc::Candidate)> pass_candidates(std::weak_ptr<rtc::PeerConnection> to,
                                                               std::weak_ptr<Log> log, CandidateEdit edit) {
        return [to, log, edit](rtc::Candidate c) {
            if (auto l = log.lock()) l->with([&] { l->candidates.push_back(c.type()); });
            auto peer = to.lock();
            if (!peer) return;
            for (const auto& e : edit ? edit(c) : std::vector<rtc::Candidate>{c}) peer->addRemoteCandidate(e);
        };
    }

    explicit Pair(rtc::Configuration ca = {}, rtc::Configuration cb = {}, Edit edit_offer = nullptr,
                  Edit edit_answer = nullptr, CandidateEdit edit_b_candidates = nullptr,
                  CandidateEdit edit_a_candidates = nullptr) {
        a = std::make_shared<rtc::PeerConnection>(ca);
        b = std::make_shared<rtc::PeerConnection>(cb);
        std::weak_ptr<rtc::PeerConnection> wa = a, wb = b;
        a->onLocalDescription(hand_over(wb, edit_offer));
        b->onLocalDescription(hand_over(wa, edit_answer));
        a->onLocalCandidate(pass_candidates(wb, la, edit_a_candidates));
        b->onLocalCandidate(pass_candidates(wa, lb, edit_b_candidates));
        auto track = [](const std::shared_ptr<rtc::PeerConnection>& pc, std::weak_ptr<Log> w) {
            pc->onStateChange([w](rtc::PeerConnection::State s) {
                if (auto l = w.lock()) l->with([&] { l->states.push_back(s); });
            });
        };
        track(a, la);
        track(b, lb);
        std::weak_ptr<Log> wlb = lb;
        b->onDataChannel([wlb](std::shared_ptr<rtc::DataChannel> dc) {
            auto l = wlb.lock();
            if (!l) return;
            watch_channel(dc, l);
            l->with([&] { l->incoming = dc; });
        });
        dca = a->createDataChannel("frames");
        watch_channel(dca, la);
    }

    bool wait_open(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return la->wait([&] { return la->opens == 1; }, limit) &&
               lb->wait([&] { return lb->opens == 1 && lb->incoming; }, limit);
    }
    std::shared_ptr<rtc::DataChannel> dcb() {
        std::lock_guard lk(lb->m);
        return lb->incoming;
    }
};

}  // namespace gmtest
