#include "app/cam_capture.h"

#include <cstring>

#include "capture/camera.h"

static_assert(sizeof(gm_cam_device::id) == sizeof(gm_ui_camera::id) &&
                  sizeof(gm_cam_device::name) == sizeof(gm_ui_camera::name),
              "camera texts keep their sizes");

int gm_cam_capture::enumerate(gm_ui_camera* list, int max) {
  gm_cam_device devices[GM_UI_CAMERAS_MAX];
  if (max > GM_UI_CAMERAS_MAX) max = GM_UI_CAMERAS_MAX;
  const int n = gm_cam_enumerate(devices, max);
  for (int i = 0; i < n; ++i) {
    std::memcpy(list[i].id, devices[i].id, sizeof list[i].id);
    std::memcpy(list[i].name, devices[i].name, sizeof list[i].name);
  }
  // A negative count from the module never enters the loop above and is reported as no cameras, so
  // the caller gets 0 up to the clamped max.
  return n < 0 ? 0 : n;
}

void gm_cam_capture::watch_devices(gm_window window) { gm_cam_watch_devices(window); }
void gm_cam_capture::start(gm_window window, const char* key) { gm_cam_start(window, key); }
void gm_cam_capture::stop() { gm_cam_stop(); }
