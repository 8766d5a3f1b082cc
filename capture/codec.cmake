pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The encoder feeds libjpeg strip by strip; TurboJPEG only takes whole pictures.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
target_sources(gm_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec.cpp)
target_link_libraries(gm_capture PUBLIC PkgConfig::TURBOJPEG PkgConfig::LIBJPEG PRIVATE gm_yuv)
