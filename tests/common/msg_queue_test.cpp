#include "common/msg_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "common/messages.h"

namespace {

struct Queue {
    gm_msgq* q = gm_msgq_create();
    ~Queue() { gm_msgq_destroy(q); }
};

// Timeout 0 samples the state at once instead of waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(MsgQueue, KeepsOrderAndRemovesOneIdOnly) {
    Queue w;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gm_post_message(w.q, 10 + i % 2, i, -i), 1);
    EXPECT_EQ(gm_msgq_remove(w.q, 11), 3u);
    gm_msg m{};
    for (int i : {0, 2, 4}) {
        ASSERT_EQ(gm_msgq_take(w.q, &m), 1);
        EXPECT_EQ(m.id, 10u);
        EXPECT_EQ(m.arg1, static_cast<uint64_t>(i));
        EXPECT_EQ(m.arg2, -i);
    }
    EXPECT_EQ(gm_msgq_take(w.q, &m), 0);
}

TEST(MsgQueue, FdReadableExactlyWhileNonEmpty) {
    Queue w;
    int fd = gm_msgq_fd(w.q);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    gm_post_message(w.q, 1, 0, 0);
    gm_post_message(w.q, 2, 0, 0);
    EXPECT_TRUE(readable(fd));
    gm_msg m{};
    gm_msgq_take(w.q, &m);
    EXPECT_TRUE(readable(fd));
    gm_msgq_take(w.q, &m);
    EXPECT_FALSE(readable(fd));
    // Removal that empties the queue must clear readiness just as taking does.
    gm_post_message(w.q, 3, 0, 0);
    gm_msgq_remove(w.q, 3);
    EXPECT_FALSE(readable(fd));
}

TEST(MsgQueue, PostAfterCloseOrToNullIsDropped) {
    Queue w;
    gm_post_message(w.q, 1, 0, 0);
    gm_msgq_close(w.q);
    EXPECT_EQ(gm_msgq_size(w.q), 0u);
    EXPECT_EQ(gm_post_message(w.q, 1, 0, 0), 0);
    EXPECT_EQ(gm_post_message(nullptr, 1, 0, 0), 0);
    EXPECT_FALSE(readable(gm_msgq_fd(w.q)));
}

TEST(MsgQueue, ManyPostersOneDrainer) {
    // Statuses, which are never refused, however far the drainer lags.
    Queue w;
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_EQ(gm_post_message(w.q, GM_WM_WATCH_STATUS, static_cast<uint64_t>(i), t), 1);
        });
    std::vector<int64_t> next(kThreads, 0);
    int taken = 0;
    while (taken < kThreads * kEach) {
        gm_msg m{};
        if (!gm_msgq_take(w.q, &m)) {
            std::this_thread::yield();
            continue;
        }
        // each poster's messages arrive in the order it posted them
        ASSERT_EQ(static_cast<int64_t>(m.arg1), next[static_cast<size_t>(m.arg2)]);
        ++next[static_cast<size_t>(m.arg2)];
        ++taken;
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(gm_msgq_size(w.q), 0u);
}

// A flood of notices stays one message per id and keeps its place in the order; other
// messages stop at the bound, statuses and new frames never do.
TEST(MsgQueue, NoticesMergeOthersStopAtTheBoundStatusesAlwaysGetIn) {
    Queue w;
    EXPECT_EQ(gm_post_message(w.q, GM_WM_PEERS_CHANGED, 1, 0), 1);
    EXPECT_EQ(gm_post_message(w.q, GM_WM_CAMERA_STATUS, 1, 0), 1);
    for (int i = 0; i < 100000; ++i) {
        ASSERT_EQ(gm_post_message(w.q, GM_WM_PEERS_CHANGED, 2, i), 1);
        ASSERT_EQ(gm_post_message(w.q, GM_WM_DEVICE_CHANGE, 0, i), 1);
    }
    EXPECT_EQ(gm_msgq_size(w.q), 3u);
    gm_msg m{};
    ASSERT_EQ(gm_msgq_take(w.q, &m), 1);
    EXPECT_EQ(m.id, GM_WM_PEERS_CHANGED);
    EXPECT_EQ(m.arg1, 2u);  // the newest arguments
    EXPECT_EQ(m.arg2, 99999);
    ASSERT_EQ(gm_msgq_take(w.q, &m), 1);
    EXPECT_EQ(m.id, GM_WM_CAMERA_STATUS);
    // Taken, a notice can be posted again.
    EXPECT_EQ(gm_post_message(w.q, GM_WM_PEERS_CHANGED, 3, 0), 1);
    EXPECT_EQ(gm_msgq_size(w.q), 2u);

    size_t accepted = 0;
    for (size_t i = 0; i < 2 * GM_MSGQ_MAX; ++i) accepted += gm_post_message(w.q, GM_WM_ASK_PIN, i, 0);
    EXPECT_EQ(accepted, GM_MSGQ_MAX - 2);
    EXPECT_EQ(gm_post_message(w.q, GM_WM_CONNECT_BY_ID, 0, 0), 0);
    for (uint32_t id : {GM_WM_CAMERA_STATUS, GM_WM_WATCH_STATUS, GM_WM_SHARE_STATUS, GM_WM_NEW_FRAME})
        EXPECT_EQ(gm_post_message(w.q, id, 5, 0), 1);
    // Notices still get in, one of each id at most.
    EXPECT_EQ(gm_msgq_remove(w.q, GM_WM_DEVICE_CHANGE), 1u);
    EXPECT_EQ(gm_post_message(w.q, GM_WM_DEVICE_CHANGE, 0, 0), 1);
    EXPECT_EQ(gm_post_message(w.q, GM_WM_DEVICE_CHANGE, 0, 0), 1);
    EXPECT_EQ(gm_post_message(w.q, GM_WM_PEERS_CHANGED, 4, 0), 1);
    EXPECT_EQ(gm_msgq_size(w.q), GM_MSGQ_MAX + 4);
    EXPECT_EQ(gm_msgq_remove(w.q, GM_WM_ASK_PIN), GM_MSGQ_MAX - 2);
    EXPECT_EQ(gm_msgq_size(w.q), 6u);
}

}  // namespace
