gm_add_test(dialogs_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp LIBS gm_app_core)
