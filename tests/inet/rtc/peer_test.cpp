// Two peer connections in one process over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "inet/rtc/rtc_pair.h"

using gmtest::Pair;
using State = rtc::PeerConnection::State;

namespace {

rtc::binary pattern(size_t n, unsigned seed) {
  rtc::binary b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(static_cast<unsigned char>((i * 31 + seed) & 0xff));
  return b;
}

}  // namespace

TEST(PeerConnection, FramesChannelCarriesWholeMessagesInOrder) {
  Pair p;
  ASSERT_TRUE(p.wait_open());
  EXPECT_EQ(p.dcb()->label(), "frames");
  EXPECT_TRUE(p.la->saw_state(State::Connected));
  EXPECT_TRUE(p.lb->wait([&] { return p.lb->saw_state(State::Connected); }));

  const std::vector<size_t> sizes = {1, 65536, 7, 65536, 1};
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_TRUE(p.dca->send(pattern(sizes[i], static_cast<unsigned>(i))));
  ASSERT_TRUE(p.lb->wait([&] { return p.lb->messages.size() == sizes.size(); }));
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(p.lb->messages[i], pattern(sizes[i], static_cast<unsigned>(i))) << "message " << i;

  // And the other way, text included.
  p.dcb()->send(std::string("hello"));
  ASSERT_TRUE(p.la->wait([&] { return p.la->strings.size() == 1; }));
  EXPECT_EQ(p.la->strings[0], "hello");

  EXPECT_THROW(p.dca->send(pattern(65537, 0)), std::invalid_argument);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p.a->gatheringState() != rtc::PeerConnection::GatheringState::Complete &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.a->gatheringState(), rtc::PeerConnection::GatheringState::Complete);
  rtc::Candidate local("candidate:1 1 udp 1 1.1.1.1 1 typ host"), remote = local;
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
  const int wait_ms = 120000;
#else
  const int wait_ms = 20000;
#endif
  size_t peak = 0;
  for (int i = 0; i < n; ++i) {
    p.dca->send(pattern(65536, static_cast<unsigned>(i)));
    peak = std::max(peak, p.dca->bufferedAmount());
  }
  EXPECT_GT(peak, size_t(65536));
  ASSERT_TRUE(p.lb->wait([&] { return p.lb->messages.size() == size_t(n); }, wait_ms));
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
    EXPECT_THROW(p.b->createDataChannel("x"), std::runtime_error);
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
  EXPECT_THROW(pc.setRemoteDescription(rtc::Description("not sdp", "offer")),
               std::invalid_argument);
  EXPECT_THROW(pc.setRemoteDescription(rtc::Description("v=0\r\n", "rollback")),
               std::invalid_argument);
  // A well-formed description with no fingerprint cannot be verified and is refused.
  EXPECT_THROW(pc.setRemoteDescription(rtc::Description(
                   "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                   "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n",
                   "offer")),
               std::invalid_argument);
  rtc::Candidate l("candidate:1 1 udp 1 1.1.1.1 1 typ host"), r = l;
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
    EXPECT_THROW(p.dca->send(std::string("late")), std::runtime_error);
    p.dca->close();
  }
  auto pc = std::make_shared<rtc::PeerConnection>();
  auto dc = pc->createDataChannel("frames");  // still connecting
  pc.reset();
  EXPECT_FALSE(dc->isOpen());
  EXPECT_EQ(dc->bufferedAmount(), 0u);
  dc->close();
}
