#pragma once
// The sharing controller: starts and stops the LAN HTTP server, the
// announcement and the internet host together, and runs the encoder thread that
// turns camera frames into JPEGs for them. One module state; every call but
// gm_share_frame_ready runs on the UI thread.
#include <cstdint>

#include "common/msg_queue.h"
#include "discovery/peers.h"

// 1 when the mDNS object exists (the window does not look at it).
int gm_share_init(gm_window window);
// camera or pin null or empty stops sharing. 1 done, 0 when the server cannot start.
int gm_share_start(const char* camera, const char* pin);
// id null or empty turns internet sharing off; a change of any value restarts the host.
void gm_inet_share_config(const char* server_url, const char* id, const char* secret);
void gm_share_stop();
// After every picture source has stopped.
void gm_share_shutdown();
// Capture thread, after each frame; never waits.
void gm_share_frame_ready();
void gm_share_counts(int* lan, int* inet_direct, int* inet_relay);
void gm_share_new_pin(char out[7]);
void gm_inet_new_identity(char id[10], char secret[65]);
// The LAN cameras discovery has resolved, this computer's own share left out; 0
// without the mDNS object.
int gm_share_list_peers(gm_mdns_peer* out, int max);
// The LAN server's port while sharing, else 0.
int gm_share_port();
