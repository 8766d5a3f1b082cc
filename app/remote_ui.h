#pragma once
// The window's remote sources: LAN cameras and recent internet cameras in the camera
// list, "Connect by ID...", opening them, turning their watch statuses into video
// states and retries, the PIN and Connect-by-ID dialogs. UI thread only.
#include <cstddef>

#include "common/msg_queue.h"
#include "common/status.h"
#include "settings/settings.h"

struct gm_ui;
struct gm_source_entry;

constexpr int GM_UI_PEERS_MAX = 16;

// One LAN camera as discovery lists it.
struct gm_ui_peer {
  char name[64];  // instance name, the camera's display name
  char key[72];   // "net:" + name
  char host[256];
  char addr[64];  // dotted IPv4 text
  int port;
  int pin_required;
};

// What the window needs of discovery and of the two viewers; tests script it.
class gm_ui_remote {
 public:
  virtual ~gm_ui_remote() = default;
  // The LAN camera table: up to max resolved cameras.
  virtual int list_peers(gm_ui_peer* out, int max) = 0;
  // A start that fails posts GM_WM_WATCH_STATUS 5 to window.
  virtual void lan_watch_start(gm_window window, const char* addr, int port, const char* pin) = 0;
  // Returns once no callback runs; statuses it queued are gone.
  virtual void lan_watch_stop() = 0;
  virtual void inet_watch_start(gm_window window, const char* server, const char* id,
                                const char* pin) = 0;
  virtual void inet_watch_stop() = 0;
  virtual int inet_watch_relayed() = 0;
  virtual void inet_watch_peer_name(char* out, size_t size) = 0;
};

// Appends the LAN and internet entries to the camera list after this PC's cameras
// (entries and labels from index `first`), then "Connect by ID..." to labels only.
// Returns the number of entries; labels hold one more.
int gm_ui_list_remote_sources(gm_ui* ui, gm_source_entry* entries, const char** labels, int first);
// The user picked entry i of the list past this PC's cameras (i counts from the first
// LAN camera). Returns 1 when the pick was handled.
int gm_ui_remote_chosen(gm_ui* ui, int i);
// The key of remote entry i (counted as above) into out; 0 when there is none.
int gm_ui_remote_key(const gm_ui* ui, int i, char* out, size_t size);

void gm_ui_open_lan_camera(gm_ui* ui, const gm_ui_peer* peer);
void gm_ui_open_internet_camera(gm_ui* ui, int k);
// A remote camera refused the PIN: state "needs a PIN" and the dialog with "Wrong PIN. ".
void gm_ui_need_pin(gm_ui* ui);

void gm_ui_on_watch_status(gm_ui* ui, unsigned code);
void gm_ui_on_ask_pin(gm_ui* ui, int wrong_pin);
void gm_ui_on_connect_by_id(gm_ui* ui);
