// GLib and GStreamer are built without frame pointers, so the fast unwinder stops at
// their first frame and a leak report cannot tell GLib's deliberate one-time
// allocations from ours; the slow unwinder sees the whole stack.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }
