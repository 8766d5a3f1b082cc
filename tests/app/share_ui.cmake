gm_add_test(window_share_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_ui_test.cpp LIBS gm_app_core)

# The real program sharing its fake camera, read by a client of our own and by Chromium.
if(TARGET glimmora AND TARGET gmfakecam AND TARGET gm_lan)
  add_executable(share_e2e_client ${CMAKE_CURRENT_LIST_DIR}/share_e2e_client.cpp)
  target_include_directories(share_e2e_client PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(share_e2e_client PRIVATE gm_lan gm_capture)
  add_test(NAME window_share_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/share_e2e_test.sh)
  set_tests_properties(window_share_e2e PROPERTIES TIMEOUT 180 LABELS display
    ENVIRONMENT "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>;CLIENT=$<TARGET_FILE:share_e2e_client>")
endif()

# LAN sharing at the camera's pace: encodes, delay, CPU, and one viewer that stops reading.
if(TARGET gm_lan)
  gm_add_benchmark(window_share_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_ui_bench.cpp
                   LIBS gm_lan gm_capture)
  if(TARGET window_share_bench)
    pkg_check_modules(GM_BENCH_TJ REQUIRED IMPORTED_TARGET libturbojpeg)
    target_link_libraries(window_share_bench PRIVATE PkgConfig::GM_BENCH_TJ)
  endif()
endif()
