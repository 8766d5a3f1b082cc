pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The encoder feeds libjpeg strip by strip; TurboJPEG only takes whole pictures.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
find_path(GM_YUV_INCLUDE libyuv.h REQUIRED)
find_library(GM_YUV_LIB yuv REQUIRED)
target_sources(gm_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec.cpp)
target_include_directories(gm_capture PRIVATE ${GM_YUV_INCLUDE})
target_link_libraries(gm_capture PUBLIC PkgConfig::TURBOJPEG PkgConfig::LIBJPEG ${GM_YUV_LIB})
