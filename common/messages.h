#pragma once
// The window's private messages, posted by any thread through common/msg_queue.h and
// handled by the window core on the UI thread. The values are fixed, so that every
// module and every test agrees on them.
#include <cstdint>

constexpr uint32_t GM_WM_BASE = 0x8000;
constexpr uint32_t GM_WM_NEW_FRAME = GM_WM_BASE + 1;
constexpr uint32_t GM_WM_CAMERA_STATUS = GM_WM_BASE + 2;
constexpr uint32_t GM_WM_WATCH_STATUS = GM_WM_BASE + 3;
constexpr uint32_t GM_WM_PEERS_CHANGED = GM_WM_BASE + 4;
constexpr uint32_t GM_WM_ASK_PIN = GM_WM_BASE + 5;
constexpr uint32_t GM_WM_SHARE_STATUS = GM_WM_BASE + 6;
constexpr uint32_t GM_WM_CONNECT_BY_ID = GM_WM_BASE + 7;
// A camera came or went; arg1 says which (common/status.h).
constexpr uint32_t GM_WM_DEVICE_CHANGE = GM_WM_BASE + 32;
