#pragma once
// Private window messages. Values keep the WM_APP offsets so that every module
// and every test agrees on them.
#include <cstdint>

constexpr uint32_t GM_WM_APP = 0x8000;
constexpr uint32_t GM_WM_NEW_FRAME = GM_WM_APP + 1;
constexpr uint32_t GM_WM_CAMERA_STATUS = GM_WM_APP + 2;
constexpr uint32_t GM_WM_WATCH_STATUS = GM_WM_APP + 3;
constexpr uint32_t GM_WM_PEERS_CHANGED = GM_WM_APP + 4;
constexpr uint32_t GM_WM_ASK_PIN = GM_WM_APP + 5;
constexpr uint32_t GM_WM_SHARE_STATUS = GM_WM_APP + 6;
constexpr uint32_t GM_WM_CONNECT_BY_ID = GM_WM_APP + 7;
// Device arrival or removal, the counterpart of WM_DEVICECHANGE.
constexpr uint32_t GM_WM_DEVICE_CHANGE = GM_WM_APP + 32;
