gm_add_test(window_layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS gm_app_core)
gm_add_test(window_core_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp LIBS gm_app_core)

# The real program under Xvfb and openbox with the fake camera; each case starts its own
# display, window manager and session bus.
if(TARGET glimmora AND TARGET gmfakecam)
  foreach(_gm_case first_start on_top zoom_pan single_instance unplug no_camera restore)
    add_test(NAME window_${_gm_case} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_test.sh ${_gm_case})
    set_tests_properties(window_${_gm_case} PROPERTIES TIMEOUT 120 LABELS display
      ENVIRONMENT "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>")
  endforeach()
endif()
