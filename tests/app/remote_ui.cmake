# Threaded: the LAN glue runs the real client.
gm_add_test(window_remote_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_ui_test.cpp LIBS gm_app_core LABELS threaded)

# Both dialogs from the real program on a display of its own.
if(TARGET glimmora)
  add_test(NAME remote_dialogs_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/remote_dialogs_e2e.sh)
  set_tests_properties(remote_dialogs_e2e PROPERTIES TIMEOUT 120 LABELS display
    ENVIRONMENT "GLIMMORA=$<TARGET_FILE:glimmora>")
endif()
