#include "common/msg_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "common/messages.h"

struct gm_msgq {
    std::mutex lock;
    // guarded by lock
    std::deque<gm_msg> items;
    bool closed = false;
    // readable exactly while items is non-empty; written and read under lock
    int fd = -1;
};

namespace {

bool is_notice(uint32_t id) { return id == GM_WM_PEERS_CHANGED || id == GM_WM_DEVICE_CHANGE; }
bool never_dropped(uint32_t id) {
    return id == GM_WM_CAMERA_STATUS || id == GM_WM_WATCH_STATUS || id == GM_WM_SHARE_STATUS || id == GM_WM_NEW_FRAME;
}

void signal_fd(int fd) {
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}
void clear_fd(int fd) {
    uint64_t v = 0;
    while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

}  // namespace

gm_msgq* gm_msgq_create() {
    auto* q = new gm_msgq;
    q->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return q;
}

// Takes no lock, so other threads must be done with the queue first.
void gm_msgq_destroy(gm_msgq* q) {
    if (!q) return;
    if (q->fd >= 0) close(q->fd);
    delete q;
}

int gm_post_message(gm_msgq* q, uint32_t id, uint64_t arg1, int64_t arg2) {
    if (!q) return 0;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->closed) return 0;
    if (is_notice(id)) {
        // The queue is short unless statuses pile up, which their senders never let happen.
        for (gm_msg& m : q->items) {
            if (m.id == id) {
                m.arg1 = arg1;
                m.arg2 = arg2;
                return 1;
            }
        }
    } else if (!never_dropped(id) && q->items.size() >= GM_MSGQ_MAX) {
        return 0;
    }
    q->items.push_back(gm_msg{id, arg1, arg2});
    if (q->items.size() == 1 && q->fd >= 0) signal_fd(q->fd);
    return 1;
}

int gm_msgq_take(gm_msgq* q, gm_msg* out) {
    if (!q) return 0;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->items.empty()) return 0;
    *out = q->items.front();
    q->items.pop_front();
    if (q->items.empty() && q->fd >= 0) clear_fd(q->fd);
    return 1;
}

size_t gm_msgq_remove(gm_msgq* q, uint32_t id) {
    if (!q) return 0;
    std::lock_guard<std::mutex> g(q->lock);
    size_t before = q->items.size();
    std::erase_if(q->items, [id](const gm_msg& m) { return m.id == id; });
    // With nothing queued beforehand the counter is already 0, and a read would only fail with
    // EAGAIN.
    if (before && q->items.empty() && q->fd >= 0) clear_fd(q->fd);
    return before - q->items.size();
}

size_t gm_msgq_size(gm_msgq* q) {
    if (!q) return 0;
    std::lock_guard<std::mutex> g(q->lock);
    return q->items.size();
}

void gm_msgq_close(gm_msgq* q) {
    if (!q) return;
    std::lock_guard<std::mutex> g(q->lock);
    // From here posts return 0 and, with the items dropped, so do takes.
    q->closed = true;
    if (!q->items.empty() && q->fd >= 0) clear_fd(q->fd);
    q->items.clear();
}

int gm_msgq_fd(gm_msgq* q) { return q ? q->fd : -1; }
