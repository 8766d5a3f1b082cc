#pragma once
// Local cameras: the camera list, plug and unplug notices, and one capture
// thread at a time that writes every frame into the frame store.
#include <cstdint>

#include "capture/camera_modes.h"
#include "common/msg_queue.h"
#include "common/status.h"

// One local camera as listed. `id` is its source key: the device's stable
// bus path, else its device path, else its display name.
struct gm_cam_device {
    char id[512];
    char name[256];
};

// Error codes, arg2 of GM_WM_CAMERA_STATUS beside the status codes of common/status.h:
// 0 with GM_CAM_STARTED, else one of these or another code of the same 32-bit form
// (a system error e is 0x80070000 | e). The window shows them as "failed (0x%08lX)",
// so each keeps its value.
constexpr int64_t GM_CAM_ERR_ACCESS_DENIED = static_cast<int32_t>(0x80070005u);
constexpr int64_t GM_CAM_ERR_IN_USE = static_cast<int32_t>(0x80070020u);
constexpr int64_t GM_CAM_ERR_DEVICE_LOST = static_cast<int32_t>(0xC00D3EA2u);

// 1 when GStreamer and every element capture needs are there; 0 makes the
// program say "Camera support (GStreamer) is not available on this PC."
int gm_cam_init();
void gm_cam_shutdown();

int gm_cam_enumerate(gm_cam_device* list, int max);
// Posts GM_WM_DEVICE_CHANGE to the window whenever a camera comes or goes.
void gm_cam_watch_devices(gm_window window);

// Stops a running capture, resets the frame store and starts capturing the
// camera with this key. Statuses go to `window` as GM_WM_CAMERA_STATUS.
void gm_cam_start(gm_window window, const char* key);
// Returns once the thread has ended; no status of it reaches the window afterwards.
void gm_cam_stop();

// Called on the capture thread after each published frame (the sharing
// controller's frame-ready notice); null for none.
using gm_cam_frame_ready_fn = void (*)();
void gm_cam_set_frame_ready(gm_cam_frame_ready_fn fn);

// Expands caps text into the candidate modes the mode rule looks at, in
// offer order; returns how many were written.
int gm_cam_caps_to_modes(const char* caps, gm_cam_mode* out, int max);

// Measurement hook: CLOCK_MONOTONIC nanoseconds at which the capture thread
// took its latest sample from the pipeline.
int64_t gm_cam_last_sample_ns();
