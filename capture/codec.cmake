pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_sources(gm_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec.cpp)
target_link_libraries(gm_capture PUBLIC PkgConfig::TURBOJPEG)
