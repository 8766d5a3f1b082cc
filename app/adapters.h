#pragma once
// The program's own side of what the window core reaches outside itself: this PC's
// cameras over the capture module, the LAN cameras and the two viewers over the
// sharing controller's camera table, the LAN client and the internet viewer, and the
// sharing controller itself. gtk_app.cpp hands them to the core; tests hand it fakes.
// UI thread only, except the viewer callbacks.
#include <cstddef>
#include <cstdint>

#include "app/remote_ui.h"
#include "app/share_ui.h"
#include "app/ui.h"

class gm_cam_capture final : public gm_ui_capture {
 public:
  int enumerate(gm_ui_camera* list, int max) override;
  void watch_devices(gm_window window) override;
  void start(gm_window window, const char* key) override;
  void stop() override;
};

// Stateless: the viewers it drives are the module-wide glue below.
class gm_remote_glue final : public gm_ui_remote {
 public:
  int list_peers(gm_ui_peer* out, int max) override;
  void lan_watch_start(gm_window window, const char* addr, int port, const char* pin) override;
  void lan_watch_stop() override;
  void inet_watch_start(gm_window window, const char* server, const char* id,
                        const char* pin) override;
  void inet_watch_stop() override;
  int inet_watch_relayed() override;
  void inet_watch_peer_name(char* out, size_t size) override;
};

class gm_lan_share final : public gm_ui_share {
 public:
  int init(gm_window window) override;
  int start(const char* camera, const char* pin) override;
  void inet_config(const char* server, const char* id, const char* secret) override;
  void shutdown() override;
  void counts(int* lan, int* inet_direct, int* inet_relay) override;
  void new_pin(char out[7]) override;
  void new_identity(char id[10], char secret[65]) override;
};

// Viewer glue: at most one LAN client and one internet viewer. Each start stops the
// older viewer of its kind, empties the frame store and starts the viewer; a start
// that fails posts GM_WM_WATCH_STATUS 5 to the window. A stop returns once no callback
// runs and none will, and drops the window's queued watch statuses.
void gm_lan_watch_start(gm_window window, const char* addr, int port, const char* pin);
void gm_lan_watch_stop();
void gm_inet_watch_start(gm_window window, const char* server, const char* id, const char* pin);
void gm_inet_watch_stop();
int gm_inet_watch_relayed();
void gm_inet_watch_peer_name(char* out, size_t size);
// Viewer callbacks, on the viewers' threads with their lock held.
void gm_on_lan_watch_status(void* user, unsigned code);
void gm_on_lan_watch_jpeg(void* user, const void* data, size_t length);
void gm_on_inet_watch_status(void* user, unsigned code);
void gm_on_inet_watch_jpeg(void* user, const uint8_t* data, size_t length);
