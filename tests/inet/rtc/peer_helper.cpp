// The answering peer in a process of its own, for the two-process tests.
//
// stdin and stdout carry one JSON object per line:
//   {"t":"sdp","type":..,"sdp":..}  {"t":"cand","c":..,"mid":..}  (both ways)
//   {"t":"closepc"} (in): close the connection       {"t":"state","s":n} (out)
// Every binary message on the incoming channel is sent back unchanged.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "inet/net_config.h"

namespace {

std::mutex out_mutex;

void emit(const nlohmann::json& j) {
    std::lock_guard lk(out_mutex);
    std::string line = j.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json servers = nlohmann::json::array();
    if (argc > 1) servers = nlohmann::json::parse(argv[1], nullptr, false);
    auto pc = std::make_shared<rtc::PeerConnection>(gm_inet_rtc_config(servers).value_or(rtc::Configuration{}));
    std::mutex m;
    std::shared_ptr<rtc::DataChannel> channel;

    pc->onLocalDescription([](rtc::Description d) {
        emit({{"t", "sdp"}, {"type", d.typeString()}, {"sdp", std::string(d)}});
    });
    pc->onLocalCandidate([](rtc::Candidate c) { emit({{"t", "cand"}, {"c", std::string(c)}, {"mid", c.mid()}}); });
    pc->onStateChange([](rtc::PeerConnection::State s) { emit({{"t", "state"}, {"s", int(s)}}); });
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        std::weak_ptr<rtc::DataChannel> w = dc;
        dc->onMessage(
            [w](rtc::binary b) {
                if (auto d = w.lock()) d->send(std::move(b));
            },
            [](std::string) {});
        std::lock_guard lk(m);
        channel = dc;
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        std::string t = j.value("t", "");
        bool ok = true;
        if (t == "sdp") {
            ok = pc->setRemoteDescription(rtc::Description(j.value("sdp", ""), j.value("type", "")));
        } else if (t == "cand") {
            auto c = rtc::Candidate::parse(j.value("c", ""), j.value("mid", ""));
            ok = c && pc->addRemoteCandidate(*c);
        } else if (t == "closepc") {
            pc->close();
        }
        if (!ok) std::fprintf(stderr, "peer helper: %s refused\n", t.c_str());
    }
    {
        std::lock_guard lk(m);
        channel.reset();
    }
    pc.reset();
    return 0;
}
