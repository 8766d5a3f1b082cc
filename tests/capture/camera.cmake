pkg_check_modules(GM_FAKECAM_GST REQUIRED IMPORTED_TARGET gstreamer-1.0)

# The fake camera plugin. It is loaded by GStreamer's plugin scanner, an
# uninstrumented helper program, so it is built without sanitizers.
add_library(gmfakecam MODULE ${CMAKE_CURRENT_LIST_DIR}/fakecam/gmfakecam.c)
target_link_libraries(gmfakecam PRIVATE PkgConfig::GM_FAKECAM_GST)
set(GM_FAKECAM_DIR ${CMAKE_CURRENT_BINARY_DIR}/fakecam-plugin)
set_target_properties(gmfakecam PROPERTIES
  PREFIX "lib" OUTPUT_NAME gstgmfakecam LIBRARY_OUTPUT_DIRECTORY ${GM_FAKECAM_DIR}
  COMPILE_OPTIONS "-Wall;-Wextra;-Werror;-Wno-unused-parameter;-Wno-missing-field-initializers" LINK_OPTIONS "")

gm_add_test(camera_modes_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_modes_test.cpp LIBS gm_capture)

gm_add_test(camera_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_test.cpp
  LIBS gm_capture PkgConfig::GM_FAKECAM_GST LABELS threaded)
if(TARGET camera_tests)
  add_dependencies(camera_tests gmfakecam)
  target_compile_definitions(camera_tests PRIVATE
    GM_FAKECAM_DIR="${GM_FAKECAM_DIR}" GM_GST_REGISTRY="${CMAKE_CURRENT_BINARY_DIR}/gst-registry.bin")
endif()

gm_add_benchmark(camera_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_bench.cpp
  LIBS gm_capture PkgConfig::GM_FAKECAM_GST)
if(TARGET camera_bench)
  add_dependencies(camera_bench gmfakecam)
  target_compile_definitions(camera_bench PRIVATE
    GM_FAKECAM_DIR="${GM_FAKECAM_DIR}" GM_GST_REGISTRY="${CMAKE_CURRENT_BINARY_DIR}/gst-registry.bin")
endif()

pkg_check_modules(GM_CONVERT_TEST_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-video-1.0)
gm_add_test(convert_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_test.cpp
  LIBS gm_capture PkgConfig::GM_CONVERT_TEST_GST)
