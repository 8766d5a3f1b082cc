#pragma once
// This PC's cameras for the window core, over the capture module.
#include "app/ui.h"

class gm_cam_capture final : public gm_ui_capture {
 public:
  int enumerate(gm_ui_camera* list, int max) override;
  void watch_devices(gm_window window) override;
  void start(gm_window window, const char* key) override;
  void stop() override;
};
