gm_add_test(window_layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp LIBS gm_app_core)
