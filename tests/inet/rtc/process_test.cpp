// A peer connection to a peer in another process (the helper program) over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "inet/net_config.h"
#include "inet/rtc/rtc_pair.h"

namespace {

using State = rtc::PeerConnection::State;
using Clock = std::chrono::steady_clock;

// The helper process with our end of the connection; the helper answers.
class RemotePeer {
public:
    RemotePeer() {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        char* argv[] = {const_cast<char*>(GM_RTC_HELPER), nullptr};
        // The helper dies with the test, even when the test itself is killed.
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(argv[0], argv);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");

        pc = std::make_shared<rtc::PeerConnection>();
        pc->onLocalDescription([this](rtc::Description d) {
            send({{"t", "sdp"}, {"type", d.typeString()}, {"sdp", std::string(d)}});
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            send({{"t", "cand"}, {"c", std::string(c)}, {"mid", c.mid()}});
        });
        std::weak_ptr<gmtest::Log> wl = log;
        pc->onStateChange([wl](State s) {
            if (auto l = wl.lock()) l->with([&] { l->states.push_back(s); });
        });
        reader_ = std::thread([this] { read_loop(); });
        dc = pc->createDataChannel("frames");
        gmtest::watch_channel(dc, log);
    }

    ~RemotePeer() {
        kill_peer();
        if (reader_.joinable()) reader_.join();
        if (from_) fclose(from_);
        if (to_ >= 0) close(to_);
        dc.reset();
        pc.reset();
    }

    void send(const nlohmann::json& j) {
        std::string line = j.dump() + "\n";
        std::lock_guard lk(write_mutex_);
        if (to_ >= 0 && write(to_, line.data(), line.size()) < 0) {
            // the helper is gone; nothing to tell it any more
        }
    }

    void kill_peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid() const { return pid_; }
    std::shared_ptr<gmtest::Log> log = std::make_shared<gmtest::Log>();
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;

private:
    void read_loop() {
        char* line = nullptr;
        size_t cap = 0;
        while (from_ && getline(&line, &cap, from_) > 0) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            std::string t = j.value("t", "");
            if (t == "sdp") {
                pc->setRemoteDescription(rtc::Description(j.value("sdp", ""), j.value("type", "")));
            } else if (t == "cand") {
                if (auto c = rtc::Candidate::parse(j.value("c", ""), j.value("mid", ""))) pc->addRemoteCandidate(*c);
            }
        }
        free(line);
    }

    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    std::mutex write_mutex_;
    std::thread reader_;
};

}  // namespace

using gmtest::pattern;

TEST(TwoProcesses, EchoWholeAndInOrderThenRemoteClose) {
    RemotePeer peer;
    ASSERT_GT(peer.pid(), 0);
    ASSERT_TRUE(peer.log->wait([&] { return peer.log->opens == 1; }));
    const std::vector<size_t> sizes = {1, 65536, 1, 65536, 300};
    for (size_t i = 0; i < sizes.size(); ++i) peer.dc->send(pattern(sizes[i], unsigned(i)));
    EXPECT_FALSE(peer.dc->send(pattern(65537, 0)));
    ASSERT_TRUE(peer.log->wait([&] { return peer.log->messages.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(peer.log->messages[i], pattern(sizes[i], unsigned(i))) << i;
    EXPECT_FALSE(gm_inet_is_relayed(peer.pc));

    peer.send({{"t", "closepc"}});
    EXPECT_TRUE(peer.log->wait([&] { return peer.log->closes == 1; }));
}

// With consent checks on, a peer that vanishes without a word is noticed (about 10 s
// here; without them not within 45 s); the time it takes is printed for the record.
TEST(TwoProcesses, KilledPeerIsNoticed) {
    RemotePeer peer;
    ASSERT_GT(peer.pid(), 0);
    ASSERT_TRUE(peer.log->wait([&] { return peer.log->opens == 1; }));
    auto killed = Clock::now();
    peer.kill_peer();
    bool noticed = peer.log->wait(
        [&] {
            return peer.log->saw_state(State::Disconnected) || peer.log->saw_state(State::Failed) ||
                   peer.log->closes > 0;
        },
        std::chrono::seconds(20));
    double secs = std::chrono::duration<double>(Clock::now() - killed).count();
    std::printf("peer loss noticed after %.1f s\n", secs);
    EXPECT_TRUE(noticed);
    EXPECT_LT(secs, 15.0);
}
