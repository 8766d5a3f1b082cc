gm_add_test(scale_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_test.cpp LIBS gm_capture)
gm_add_benchmark(scale_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp LIBS gm_capture)
