pkg_check_modules(GM_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
# libyuv ships no pkg-config file.
find_path(GM_YUV_INCLUDE libyuv.h REQUIRED)
find_library(GM_YUV_LIB yuv REQUIRED)
target_sources(gm_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/camera.cpp ${CMAKE_CURRENT_LIST_DIR}/camera_modes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/convert.cpp)
target_include_directories(gm_capture PRIVATE ${GM_YUV_INCLUDE})
target_link_libraries(gm_capture PRIVATE PkgConfig::GM_GST)
target_link_libraries(gm_capture PUBLIC ${GM_YUV_LIB})
