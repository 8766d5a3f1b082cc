// Internal: GStreamer is initialised once, by the first connection made; pipelines are
// stopped without letting a hang inside GStreamer reach the caller.
#pragma once

#include <chrono>

typedef struct _GstElement GstElement;

namespace rtc::detail {

void gst_ready();

// Sets the pipeline to NULL and drops the reference taken over, on a thread of its own;
// waits at most `wait` for it. False when the stop was still under way: it goes on
// alone, counted in closes_left_running() until it ends, and a stop that never returns
// costs that thread and the pipeline, not the caller.
bool stop_pipeline(GstElement* pipeline, std::chrono::milliseconds wait);

// Long enough for a loaded machine under ThreadSanitizer; a normal stop takes milliseconds.
constexpr std::chrono::milliseconds kStopWait{2000};

}  // namespace rtc::detail
