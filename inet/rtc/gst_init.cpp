#include "inet/rtc/gst_init.h"

#include <gst/gst.h>

#include <mutex>
#include <stdexcept>

namespace rtc::detail {

void gst_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = gst_init_check(nullptr, nullptr, nullptr); });
  if (!ok) throw std::runtime_error("GStreamer cannot start");
}

}  // namespace rtc::detail
