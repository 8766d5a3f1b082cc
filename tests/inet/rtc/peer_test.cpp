// Two peer connections in one process over loopback.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "inet/rtc/close_budget.h"
#include "inet/rtc/gst_init.h"
#include "inet/rtc/rtc_pair.h"

using gmtest::Pair;
using gmtest::pattern;
using State = rtc::PeerConnection::State;

TEST(PeerConnection, FramesChannelCarriesWholeMessagesInOrder) {
    Pair p;
    ASSERT_TRUE(p.wait_open());
    EXPECT_EQ(p.dcb()->label(), "frames");
    EXPECT_TRUE(p.la->saw_state(State::Connected));
    EXPECT_TRUE(p.lb->wait([&] { return p.lb->saw_state(State::Connected); }));

    const std::vector<size_t> sizes = {1, 65536, 7, 65536, 1};
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(p.dca->send(pattern(sizes[i], static_cast<unsigned>(i))));
    ASSERT_TRUE(p.lb->wait([&] { return p.lb->messages.size() == sizes.size(); }));
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(p.lb->messages[i], pattern(sizes[i], static_cast<unsigned>(i))) << "message " << i;

    // And the other way, text included.
    p.dcb()->send(std::string("hello"));
    ASSERT_TRUE(p.la->wait([&] { return p.la->strings.size() == 1; }));
    EXPECT_EQ(p.la->strings[0], "hello");

    EXPECT_FALSE(p.dca->send(pattern(65537, 0)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (p.a->gatheringState() != rtc::PeerConnection::GatheringState::Complete &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(p.a->gatheringState(), rtc::PeerConnection::GatheringState::Complete);
    rtc::Candidate local, remote;
    ASSERT_TRUE(p.a->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.type(), rtc::Candidate::Type::Host);
    EXPECT_EQ(remote.type(), rtc::Candidate::Type::Host);
}

TEST(PeerConnection, BurstRaisesBufferedAmountWhichDrains) {
    Pair p;
    ASSERT_TRUE(p.wait_open());
    const int n = 40;
    // ThreadSanitizer slows the SCTP stack about tenfold, more on a loaded machine.
#if defined(__SANITIZE_THREAD__)
    const auto limit = std::chrono::seconds(120);
#else
    const auto limit = std::chrono::seconds(20);
#endif
    // Made up front: under ThreadSanitizer making one costs longer than the channel
    // takes to drain the one before, and the burst would be no burst.
    std::vector<rtc::binary> burst;
    for (int i = 0; i < n; ++i) burst.push_back(pattern(65536, static_cast<unsigned>(i)));
    size_t peak = 0;
    for (auto& m : burst) {
        p.dca->send(std::move(m));
        peak = std::max(peak, p.dca->bufferedAmount());
    }
    EXPECT_GT(peak, size_t(65536));
    ASSERT_TRUE(p.lb->wait([&] { return p.lb->messages.size() == size_t(n); }, limit));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (p.dca->bufferedAmount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(p.dca->bufferedAmount(), 0u);
    EXPECT_EQ(p.lb->messages.back(), pattern(65536, n - 1));
}

TEST(PeerConnection, CloseReachesTheOtherSide) {
    {
        Pair p;  // the channel alone
        ASSERT_TRUE(p.wait_open());
        p.dca->close();
        EXPECT_TRUE(p.lb->wait([&] { return p.lb->closes == 1; }));
        EXPECT_TRUE(p.la->wait([&] { return p.la->closes == 1; }));
    }
    {
        Pair p;  // the whole connection, from the answering side
        ASSERT_TRUE(p.wait_open());
        p.b->close();
        p.b->close();  // idempotent
        EXPECT_TRUE(p.la->wait([&] { return p.la->closes == 1; }));
        EXPECT_TRUE(p.lb->wait([&] { return p.lb->saw_state(State::Closed); }));
        EXPECT_EQ(p.b->state(), State::Closed);
        EXPECT_EQ(p.b->createDataChannel("x"), nullptr);
        EXPECT_FALSE(p.b->addRemoteCandidate(*rtc::Candidate::parse("candidate:1 1 udp 1 1.1.1.1 1 typ host")));
    }
}

// Either side checks the certificate it meets against the fingerprint it was given.
TEST(PeerConnection, TamperedFingerprintFailsTheConnection) {
    auto flip = [](std::string sdp) {
        size_t at = sdp.find("a=fingerprint:sha-256 ");
        if (at == std::string::npos) return sdp;
        size_t hex = at + 22;
        sdp[hex] = sdp[hex] == 'A' ? 'B' : 'A';
        return sdp;
    };
    for (bool in_offer : {true, false}) {
        Pair p({}, {}, in_offer ? Pair::Edit(flip) : nullptr, in_offer ? nullptr : Pair::Edit(flip));
        auto& victim = in_offer ? p.lb : p.la;  // the side given the wrong fingerprint
        EXPECT_TRUE(victim->wait([&] { return victim->saw_state(State::Failed); })) << in_offer;
        std::lock_guard lk(victim->m);
        EXPECT_FALSE(victim->saw_state(State::Connected)) << in_offer;
        EXPECT_EQ(victim->opens, 0) << in_offer;
        EXPECT_EQ(victim->incoming, nullptr) << in_offer;
    }
}

TEST(PeerConnection, DescriptionsAndCandidatesAreChecked) {
    rtc::PeerConnection pc;
    EXPECT_FALSE(pc.setRemoteDescription(rtc::Description("not sdp", "offer")));
    EXPECT_FALSE(pc.setRemoteDescription(rtc::Description("v=0\r\n", "rollback")));
    // A well-formed description with no fingerprint cannot be verified and is refused.
    EXPECT_FALSE(pc.setRemoteDescription(
        rtc::Description("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n",
                         "offer")));
    rtc::Candidate l, r;
    EXPECT_FALSE(pc.getSelectedCandidatePair(&l, &r));
}

// The owner lets go of everything from inside the connection's own callbacks.
TEST(PeerConnection, LastReferenceDroppedInsideItsOwnCallback) {
    struct Held {
        std::mutex m;
        std::shared_ptr<rtc::PeerConnection> pc;
        std::shared_ptr<rtc::DataChannel> dc;
        std::atomic<bool> dropped{false};
        std::shared_ptr<gmtest::Log> log;
        void drop() {
            std::shared_ptr<rtc::PeerConnection> pc_out;
            std::shared_ptr<rtc::DataChannel> dc_out;
            {
                std::lock_guard lk(m);
                pc_out.swap(pc);
                dc_out.swap(dc);
            }
            dc_out.reset();  // the channel whose callback is running
            pc_out.reset();  // and its connection
            log->with([&] { dropped = true; });
        }
    };
    for (int round = 0; round < 2; ++round) {
        Pair p;
        ASSERT_TRUE(p.wait_open());
        Held held;
        held.log = p.la;
        held.pc = std::move(p.a);
        held.dc = std::move(p.dca);
        if (round == 0) {
            held.dc->onMessage([&held](rtc::message_variant) { held.drop(); });
            p.dcb()->send(std::string("x"));
        } else {
            held.dc->onClosed([&held] { held.drop(); });
            p.dcb()->close();
        }
        EXPECT_TRUE(p.la->wait([&] { return held.dropped.load(); })) << "round " << round;
    }
}

// A connection released before its channels: they end closed and stay safe to use.
TEST(PeerConnection, ConnectionReleasedBeforeItsChannels) {
    {
        Pair p;
        ASSERT_TRUE(p.wait_open());
        p.a.reset();
        EXPECT_TRUE(p.la->wait([&] { return p.la->closes == 1; }));
        EXPECT_TRUE(p.lb->wait([&] { return p.lb->closes == 1; }));
        EXPECT_FALSE(p.dca->isOpen());
        EXPECT_FALSE(p.dca->send(std::string("late")));
        p.dca->close();
    }
    auto pc = std::make_shared<rtc::PeerConnection>();
    auto dc = pc->createDataChannel("frames");  // still connecting
    pc.reset();
    EXPECT_FALSE(dc->isOpen());
    EXPECT_EQ(dc->bufferedAmount(), 0u);
    dc->close();
}

// The owner drops a connection and then its channel while holding a lock that the
// channel's close handler takes. A message handler holds the callback thread until
// the connection is gone, so the close report runs after it, blocked on that lock,
// when the channel's drop lets go of the last reference: that drop must not wait for
// the callback thread.
TEST(PeerConnection, DropsUnderTheHandlersLockNeverWaitForIt) {
    struct Shared : gmtest::Waitable {
        std::mutex lock;  // the owner's lock, also taken by the close handler
        bool in_message = false, gate_open = false, in_close = false, left = false;
        void set(bool& flag) {
            with([&] { flag = true; });
        }
    };
    for (int round = 0; round < 2; ++round) {
        Pair p;
        ASSERT_TRUE(p.wait_open());
        auto sh = std::make_shared<Shared>();
        p.dca->onMessage([sh](rtc::message_variant) {
            sh->set(sh->in_message);
            sh->wait([&] { return sh->gate_open; });
        });
        p.dca->onClosed([sh] {
            sh->set(sh->in_close);
            std::lock_guard owner(sh->lock);
            sh->set(sh->left);
        });
        p.dcb()->send(std::string("hold"));
        ASSERT_TRUE(sh->wait([&] { return sh->in_message; }));
        std::atomic<bool> done{false};
        std::thread owner([&] {
            std::lock_guard lk(sh->lock);
            p.a.reset();
            sh->set(sh->gate_open);
            sh->wait([&] { return sh->in_close; });
            p.dca.reset();
            done = true;
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) {
            // A deadlocked owner cannot be joined; report it and leave at once.
            std::fprintf(stderr, "dropping the channel deadlocked in round %d\n", round);
            std::_Exit(1);
        }
        owner.join();
        EXPECT_TRUE(sh->wait([&] { return sh->left; })) << round;
    }
}

// Stopping a pipeline whose streaming thread is stuck (as GStreamer's sctpdec sometimes
// is while a connection is torn down) returns after the bounded wait; the stop itself
// finishes once the thread comes free. A healthy pipeline stops within the wait.
TEST(PeerConnection, StoppingAStuckPipelineDoesNotHoldTheCaller) {
    rtc::detail::gst_ready();
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false, left = false;
        std::atomic<bool> published{false};
    };
    for (bool stuck : {true, false}) {
        GError* err = nullptr;
        GstElement* p = gst_parse_launch("fakesrc is-live=true name=src ! fakesink name=sink", &err);
        ASSERT_NE(p, nullptr) << (err ? err->message : "");
        Gate gate;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        if (stuck)
            gst_pad_add_probe(
                pad, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo*, gpointer data) {
                    auto* g = static_cast<Gate*>(data);
                    (void)g->published.load(std::memory_order_acquire);
                    std::unique_lock lk(g->m);
                    g->entered = true;
                    g->cv.notify_all();
                    g->cv.wait(lk, [&] { return g->open; });
                    g->left = true;
                    g->cv.notify_all();
                    return GST_PAD_PROBE_REMOVE;
                },
                &gate, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        // The streaming thread comes from GLib's pool, handed its work under locks that
        // ThreadSanitizer cannot see: the probe acquires what was published here.
        gate.published.store(true, std::memory_order_release);
        ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        if (stuck) {
            std::unique_lock lk(gate.m);
            ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate.entered; }));
        }
        gst_object_ref(p);  // ours, to watch the stop finish
        auto open_gate = [&gate] {
            std::lock_guard lk(gate.m);
            gate.open = true;
            gate.cv.notify_all();
        };
        // Frees the thread in any case, so that a stop that waits for it fails the test
        // instead of hanging it.
        std::thread watchdog([&] {
            std::unique_lock lk(gate.m);
            gate.cv.wait_for(lk, std::chrono::seconds(3), [&] { return gate.open; });
            lk.unlock();
            open_gate();
        });
        auto start = std::chrono::steady_clock::now();
        const size_t left_before = rtc::closes_left_running();
        bool finished = rtc::detail::stop_pipeline(p, std::chrono::milliseconds(stuck ? 300 : 10000));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(finished, !stuck);
        // A stop left running is counted until it ends.
        EXPECT_EQ(rtc::closes_left_running(), left_before + (stuck ? 1 : 0));
        if (stuck) {
            EXPECT_LT(took, std::chrono::milliseconds(2500));
        }
        open_gate();
        watchdog.join();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (GST_STATE(p) != GST_STATE_NULL && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(GST_STATE(p), GST_STATE_NULL) << stuck;
        // The stopping thread's own reference goes right after the state change.
        until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (GST_OBJECT_REFCOUNT_VALUE(p) > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(p), 1) << stuck;
        gst_object_unref(p);
        until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rtc::closes_left_running() != left_before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(rtc::closes_left_running(), left_before) << stuck;
        // The gate goes with this round: the probe is done with it once it says it left,
        // which orders its last use before that for ThreadSanitizer too.
        std::unique_lock lk(gate.m);
        EXPECT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !stuck || gate.left; }));
    }
}

// Messages wait for a busy owner up to 16 MiB, and what comes past that is dropped
// unread; the channel carries on once the owner has caught up. Once the owner has set
// its handler to none, what arrives is dropped unread, even if it sets one again before
// that would have been handed over.
TEST(PeerConnection, WhatWaitsForABusyOwnerIsBounded) {
    Pair p;
    ASSERT_TRUE(p.wait_open());
    struct Owner {
        std::mutex m;
        std::condition_variable cv;
        bool busy = true;
        size_t got = 0;
        std::vector<uint32_t> numbers;  // of the binary messages, as they came
        std::vector<std::string> texts;
        bool wait(const std::function<bool()>& pred) {
            std::unique_lock lk(m);
            return cv.wait_for(lk, std::chrono::seconds(20), pred);
        }
        void set_busy(bool b) {
            std::lock_guard lk(m);
            busy = b;
            cv.notify_all();
        }
    };
    auto o = std::make_shared<Owner>();
    auto take = [&] {
        p.dcb()->onMessage(
            [o](rtc::binary b) {
                std::unique_lock lk(o->m);
                ++o->got;
                uint32_t n = 0;
                std::memcpy(&n, b.data(), std::min(b.size(), sizeof n));
                o->numbers.push_back(n);
                o->cv.notify_all();
                o->cv.wait(lk, [&] { return !o->busy; });
            },
            [o](std::string s) {
                std::lock_guard lk(o->m);
                o->texts.push_back(std::move(s));
                o->cv.notify_all();
            });
    };
    auto delivered = [&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (p.dca->bufferedAmount() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The last ones in flight; ThreadSanitizer slows the receiving side a lot.
#if defined(__SANITIZE_THREAD__)
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
#else
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
#endif
        return p.dca->bufferedAmount() == 0;
    };
    take();
    // 40 MiB while the owner is held up by the first message.
    constexpr size_t kSent = 640;
    for (uint32_t i = 0; i < kSent;) {
        rtc::binary m(65536);
        std::memcpy(m.data(), &i, sizeof i);
        if (p.dca->bufferedAmount() < (4u << 20) && p.dca->send(std::move(m)))
            ++i;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(delivered());
    o->set_busy(false);
    p.dca->send(std::string("caught up"));
    ASSERT_TRUE(o->wait([&] { return o->texts.size() == 1; }));
    {
        // What waited is the run of numbers from 0 before the first one dropped; messages
        // that came in after the owner was free may follow the gap.
        std::lock_guard lk(o->m);
        size_t waited = 0;
        while (waited < o->numbers.size() && o->numbers[waited] == waited) ++waited;
        EXPECT_LT(o->got, kSent) << "nothing was dropped";
        EXPECT_GT(waited, 200u);
        EXPECT_LE(waited, 1 + (16u << 20) / 65536) << "more waited than the bound";
        EXPECT_EQ(o->texts[0], "caught up");
        o->got = 0;
    }

    o->set_busy(true);
    p.dca->send(pattern(10, 1));
    ASSERT_TRUE(o->wait([&] { return o->got == 1; }));
    p.dcb()->onMessage(std::function<void(rtc::binary)>(), std::function<void(std::string)>());
    p.dca->send(std::string("unread"));
    ASSERT_TRUE(delivered());
    take();
    o->set_busy(false);
    p.dca->send(std::string("read"));
    ASSERT_TRUE(o->wait([&] { return !o->texts.empty() && o->texts.back() == "read"; }));
    std::lock_guard lk(o->m);
    EXPECT_EQ(o->texts, (std::vector<std::string>{"caught up", "read"}));
}
