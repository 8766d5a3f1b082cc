gm_add_test(window_remote_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_ui_test.cpp LIBS gm_app_core)
