gm_add_test(window_layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS gm_app_core)
gm_add_test(window_core_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp LIBS gm_app_core)
