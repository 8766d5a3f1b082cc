// Internal: the serial callback threads of the adapter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "inet/rtc/rtc.h"

namespace rtc::detail {

// Data handed to GLib for a callback on another thread. GLib's own locking is not seen
// by ThreadSanitizer; this release/acquire pair shows it the hand-off.
struct Handoff {
    std::atomic<bool> flag{false};
    void publish() { flag.store(true, std::memory_order_release); }
    void claim() const { (void)flag.load(std::memory_order_acquire); }
};

template <typename L>
L* published(L* l) {
    l->h.publish();
    return l;
}

template <typename L>
L* claimed(void* data) {
    auto* l = static_cast<L*>(data);
    l->h.claim();
    return l;
}

// Claims the data for one callback and publishes it again when the callback is done
// with it: for data that a destroy notify may free on yet another thread (a promise's).
template <typename L>
class Claim {
public:
    explicit Claim(void* data) : l_(claimed<L>(data)) {}
    ~Claim() { l_->h.publish(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    L* operator->() const { return l_; }

private:
    L* l_;
};

// The queue half, shared with GStreamer and libsoup threads that only post to it:
// they never own the thread, so none of them can end up joining it.
class TaskQueue {
public:
    // False when the queue has stopped; the task is then dropped on the caller's thread.
    bool post(std::function<void()> task);
    void stop();

private:
    friend class Dispatcher;
    std::mutex m_;  // guards the fields below
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
};

// One thread running posted tasks in order. Owned only by the cores of one connection
// or socket. A running task holds the dispatcher, so an owner that lets go while a
// callback runs (even one blocked on a lock that owner holds) never joins the thread:
// the last reference then goes on the thread itself, which detaches and ends once
// that task returns.
class Dispatcher {
public:
    static std::shared_ptr<Dispatcher> make();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    const std::shared_ptr<TaskQueue>& queue() const { return q_; }
    bool post(std::function<void()> task) { return q_->post(std::move(task)); }

private:
    Dispatcher();
    static void run(std::shared_ptr<TaskQueue> q, std::weak_ptr<Dispatcher> self);

    std::shared_ptr<TaskQueue> q_;
    std::thread thread_;
};

// What a receiving GStreamer thread may know of a data channel without holding it
// (that thread never holds a core): whether the owner still takes messages, and how
// many bytes wait on the dispatcher for it.
struct Intake {
    std::atomic<bool> refused{false};  // a message handler was set to none, or cleared
    std::atomic<size_t> waiting{0};
};

// Handlers set by the owner, read by the dispatcher thread. Each call copies the handler
// out under the lock and runs it without the lock.
struct Callbacks {
    const std::shared_ptr<Intake> intake = std::make_shared<Intake>();
    std::mutex m;
    std::function<void()> open;
    std::function<void()> closed;
    std::function<void(std::string)> error;
    std::function<void(message_variant)> message;
    std::function<void(binary)> binaryMessage;
    std::function<void(std::string)> stringMessage;

    void clear();
    void fireOpen();
    void fireClosed();
    void fireError(const std::string& text);
    void fireMessage(message_variant msg);
};

}  // namespace rtc::detail
