#pragma once
// Status codes that worker threads post to the window and that the window, the
// sources and the sharing code must agree on.
#include <cstdint>

// Watch statuses of the LAN client and the internet viewer. 1 comes at most once,
// before the first picture; the first of 2 to 6 is final and nothing follows it;
// nothing at all is reported once a stop has begun.
constexpr unsigned GM_WATCH_STREAMING = 1;
constexpr unsigned GM_WATCH_BAD_PIN = 2;
constexpr unsigned GM_WATCH_LOCKED = 3;
constexpr unsigned GM_WATCH_BUSY = 4;
constexpr unsigned GM_WATCH_ENDED = 5;
constexpr unsigned GM_WATCH_NOT_SHARING = 6;

// Camera statuses: arg1 of GM_WM_CAMERA_STATUS.
constexpr int GM_CAM_STARTED = 1;
constexpr int GM_CAM_ACCESS_DENIED = 2;
constexpr int GM_CAM_IN_USE = 3;
constexpr int GM_CAM_FAILED = 4;
constexpr int GM_CAM_LOST = 5;

// Kinds of camera arrival and removal: arg1 of GM_WM_DEVICE_CHANGE.
constexpr uint64_t GM_CAM_DEVICE_ARRIVAL = 0x8000;
constexpr uint64_t GM_CAM_DEVICE_REMOVED = 0x8004;

// Internet host states: arg1 of GM_WM_SHARE_STATUS.
constexpr unsigned GM_SHARE_CONNECTING = 1;
constexpr unsigned GM_SHARE_ONLINE = 2;
constexpr unsigned GM_SHARE_OFFLINE = 3;
constexpr unsigned GM_SHARE_TAKEN = 4;
