#pragma once
// Watch status codes shared by the LAN client, the internet viewer and the window.
// 1 comes at most once, before the first picture; the first of 2 to 6 is final and
// nothing follows it; nothing at all is reported once a stop has begun.
constexpr unsigned GM_WATCH_STREAMING = 1;
constexpr unsigned GM_WATCH_BAD_PIN = 2;
constexpr unsigned GM_WATCH_LOCKED = 3;
constexpr unsigned GM_WATCH_BUSY = 4;
constexpr unsigned GM_WATCH_ENDED = 5;
constexpr unsigned GM_WATCH_NOT_SHARING = 6;
