#include "inet/rtc/dispatch.h"

namespace rtc::detail {

bool TaskQueue::post(std::function<void()> task) {
    {
        std::lock_guard lk(m_);
        if (!stopped_) {
            tasks_.push_back(std::move(task));
            cv_.notify_one();
            return true;
        }
    }
    return false;  // task is destroyed here, outside the lock
}

void TaskQueue::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(m_);
        stopped_ = true;
        dropped.swap(tasks_);
        cv_.notify_all();
    }
}

Dispatcher::Dispatcher() : q_(std::make_shared<TaskQueue>()) {}

std::shared_ptr<Dispatcher> Dispatcher::make() {
    std::shared_ptr<Dispatcher> d(new Dispatcher());
    d->thread_ = std::thread(run, d->q_, std::weak_ptr<Dispatcher>(d));
    return d;
}

void Dispatcher::run(std::shared_ptr<TaskQueue> q, std::weak_ptr<Dispatcher> self) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(q->m_);
            q->cv_.wait(lk, [&] { return q->stopped_ || !q->tasks_.empty(); });
            if (q->stopped_) return;
            task = std::move(q->tasks_.front());
            q->tasks_.pop_front();
        }
        // Held while the task runs and while its captures go. Failing to get it means the
        // last owner is in the destructor, joining this thread: the task is dropped.
        std::shared_ptr<Dispatcher> keep = self.lock();
        if (!keep) return;
        // A throwing user handler must not end the thread that serves every later event.
        try {
            task();
        } catch (...) {
        }
        task = nullptr;
        keep.reset();  // may be the last reference: the destructor then detaches us
    }
}

Dispatcher::~Dispatcher() {
    q_->stop();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

void Callbacks::clear() {
    intake->refused = true;
    std::function<void()> o, c;
    std::function<void(std::string)> e, s;
    std::function<void(message_variant)> msg;
    std::function<void(binary)> b;
    {
        std::lock_guard lk(m);
        o.swap(open);
        c.swap(closed);
        e.swap(error);
        msg.swap(message);
        b.swap(binaryMessage);
        s.swap(stringMessage);
    }
    // The handlers' captures are released here, without the lock.
}

void Callbacks::fireOpen() {
    std::function<void()> f;
    {
        std::lock_guard lk(m);
        f = open;
    }
    if (f) f();
}

void Callbacks::fireClosed() {
    std::function<void()> f;
    {
        std::lock_guard lk(m);
        f = closed;
    }
    if (f) f();
}

void Callbacks::fireError(const std::string& text) {
    std::function<void(std::string)> f;
    {
        std::lock_guard lk(m);
        f = error;
    }
    if (f) f(text);
}

void Callbacks::fireMessage(message_variant msg) {
    std::function<void(message_variant)> all;
    std::function<void(binary)> b;
    std::function<void(std::string)> s;
    {
        std::lock_guard lk(m);
        all = message;
        b = binaryMessage;
        s = stringMessage;
    }
    if (all) {
        all(std::move(msg));
    } else if (auto* bin = std::get_if<binary>(&msg)) {
        if (b) b(std::move(*bin));
    } else if (s) {
        s(std::move(std::get<std::string>(msg)));
    }
}

}  // namespace rtc::detail
