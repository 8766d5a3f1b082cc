// Internal: GStreamer is initialised once, by the first connection made.
#pragma once

namespace rtc::detail {
void gst_ready();
}
