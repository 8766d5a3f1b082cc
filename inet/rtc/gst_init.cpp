#include "inet/rtc/gst_init.h"

#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "inet/rtc/close_budget.h"

namespace rtc::detail {

void gst_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = gst_init_check(nullptr, nullptr, nullptr); });
    if (!ok) throw std::runtime_error("GStreamer cannot start");
}

bool stop_pipeline(GstElement* pipeline, std::chrono::milliseconds wait) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;  // counted among the closes left running
    };
    auto done = std::make_shared<Done>();
    // GStreamer 1.22's sctpdec can block a pad deactivation for good; the stop must
    // not take the caller (an owner stopping the host or a viewer) with it.
    auto stop = [pipeline, done] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        std::lock_guard lk(done->m);
        done->done = true;
        if (done->abandoned) close_finished();
        done->cv.notify_all();
    };
    try {
        std::thread(stop).detach();
    } catch (const std::system_error&) {
        stop();  // no thread to be had: stop here, as before
    }
    std::unique_lock lk(done->m);
    if (done->cv.wait_for(lk, wait, [&] { return done->done; })) return true;
    done->abandoned = true;
    close_left_running();
    return false;
}

}  // namespace rtc::detail
