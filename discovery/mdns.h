#pragma once
// The mDNS responder and browser: makes the local share visible on the LAN under
// "_glimmora._tcp.local." and finds the shares of other copies. One object lives
// while the main window does; all network work runs on its own thread.
#include "discovery/peers.h"

struct gm_mdns;
using gm_mdns_change_fn = void (*)(void* arg);

// Makes the object and starts its thread; null when either cannot be had. on_change is
// called on the mDNS thread, without the lock, whenever the list of usable cameras changed.
gm_mdns* gm_mdns_start(gm_mdns_change_fn on_change, void* arg);
// The service to announce. Null texts count as empty; an empty instance or port 0
// withdraws it. Taken over by the thread within one pass (about 200 ms).
void gm_mdns_set_service(gm_mdns* m, const char* instance, const char* camera, int port);
// Copies up to max resolved cameras in table order, leaving out this computer's own
// share; returns how many.
int gm_mdns_list(gm_mdns* m, gm_mdns_peer* out, int max);
// Null does nothing. Waits for the thread (which says goodbye first) and frees the object.
void gm_mdns_stop(gm_mdns* m);
