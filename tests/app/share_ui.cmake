gm_add_test(window_share_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_ui_test.cpp LIBS gm_app_core)
