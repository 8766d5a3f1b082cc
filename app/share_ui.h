#pragma once
// The window's side of sharing: the rule that lets LAN sharing run only while this PC's
// camera shows a picture, the three share modes, new PINs and internet identities, the
// PIN label, the share button's menu and the internet host's reports. The sharing
// controller is reached through gm_ui_share, so the core stays free of sockets and
// tests run it against a fake.
#include "app/ui_state.h"

// Share modes: not sharing, this network, this network and the internet.
constexpr int GM_SHARE_MODE_OFF = 0;
constexpr int GM_SHARE_MODE_LAN = 1;
constexpr int GM_SHARE_MODE_INET = 2;

// Items of the share menu as the window system returns them; 0 is a cancel.
constexpr int GM_SHARE_ITEM_OFF = 1;
constexpr int GM_SHARE_ITEM_LAN = 2;
constexpr int GM_SHARE_ITEM_INET = 3;
constexpr int GM_SHARE_ITEM_NEW_PIN = 4;

int gm_ui_share_mode(const gm_ui* ui);
// 1 when LAN sharing should run now.
int gm_ui_sharing_should_run(const gm_ui* ui);

// Window creation: the controller, a missing PIN and identity (saved by the next save), the label.
void gm_ui_share_create(gm_ui* ui);
// Window destruction, after every source has stopped.
void gm_ui_share_destroy(gm_ui* ui);

void gm_ui_update_share_label(gm_ui* ui);
void gm_ui_apply_sharing(gm_ui* ui);
void gm_ui_set_share_mode(gm_ui* ui, int mode);
void gm_ui_new_sharing_pin(gm_ui* ui);
// The share button: its menu, then what was chosen.
void gm_ui_share_menu(gm_ui* ui);
// The context menu's "Share over the Internet".
void gm_ui_toggle_internet(gm_ui* ui);
// The internet host's report (GM_WM_SHARE_STATUS): its state and viewer count.
void gm_ui_on_share_status(gm_ui* ui, int state, int viewers);

// The PIN label's text as the bar shows it; returns 1 when the label is shown.
int gm_share_label_text(int share, const char* pin, const char* id, const char* status, char* out, int size);
