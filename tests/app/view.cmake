gm_add_test(view_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp LIBS gm_app_core)
