pkg_check_modules(GM_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
target_sources(gm_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/camera.cpp ${CMAKE_CURRENT_LIST_DIR}/camera_modes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert.cpp)
target_link_libraries(gm_capture PRIVATE PkgConfig::GM_GST gm_yuv)
