gm_add_test(window_layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS gm_app_core)
gm_add_test(window_core_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp LIBS gm_app_core)

# The real program under Xvfb and openbox with the fake camera; each case starts its own
# display, window manager and session bus.
if(TARGET glimmora AND TARGET gmfakecam)
  set(_gm_window_env "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>")
  if(GM_SANITIZE MATCHES address)
    # GLib is built without frame pointers, so a leak report from inside GTK or GStreamer
    # carries two frames and escapes the shared suppressions now and then. The window
    # core's own allocations are leak-checked by window_core_tests; here ASan and UBSan
    # still check every access.
    list(APPEND _gm_window_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
  endif()
  foreach(_gm_case first_start on_top zoom_pan single_instance unplug no_camera restore long_name)
    add_test(NAME window_${_gm_case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh ${_gm_case})
    set_tests_properties(window_${_gm_case} PROPERTIES TIMEOUT 120 LABELS display
      ENVIRONMENT "${_gm_window_env}")
  endforeach()
  # The real camera list over the fake camera, with the starts logged.
  add_executable(camera_list_driver ${CMAKE_CURRENT_LIST_DIR}/camera_list_driver.cpp
    ${CMAKE_SOURCE_DIR}/app/cam_capture.cpp)
  target_link_libraries(camera_list_driver PRIVATE gm_app_gtk gm_capture)
  add_test(NAME window_camera_list COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/camera_list_test.sh)
  set_tests_properties(window_camera_list PROPERTIES TIMEOUT 120 LABELS display
    ENVIRONMENT "${_gm_window_env};DRIVER=$<TARGET_FILE:camera_list_driver>")

  # A short run of the loop that ends the program by SIGTERM in many states; run the
  # script by hand for the long one (200 rounds, each exit within 2 s). A hang never
  # ends, so the short run allows a loaded machine twice that, sanitizers more.
  add_test(NAME window_sigterm_loop COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sigterm_loop.sh 15)
  set(_gm_sigterm_env ${_gm_window_env})
  if(GM_SANITIZE)
    list(APPEND _gm_sigterm_env "GM_EXIT_LIMIT_MS=8000")
  else()
    list(APPEND _gm_sigterm_env "GM_EXIT_LIMIT_MS=4000")
  endif()
  set_tests_properties(window_sigterm_loop PROPERTIES TIMEOUT 300 LABELS display
    ENVIRONMENT "${_gm_sigterm_env}")
endif()

# Run with tests/app/window_bench.sh <this binary> <fake camera folder> [seconds].
gm_add_benchmark(window_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp
  ${CMAKE_SOURCE_DIR}/app/cam_capture.cpp LIBS gm_app_gtk gm_capture)
