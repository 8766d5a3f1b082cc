gm_add_test(ids_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ids_test.cpp LIBS gm_inet)
