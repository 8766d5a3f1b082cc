gm_add_test(inet_wire_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunks_test.cpp ${CMAKE_CURRENT_LIST_DIR}/signal_msgs_test.cpp
  LIBS gm_inet)
gm_add_fuzzer(fuzz_frame_assembler SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame_assembler.cpp LIBS gm_inet)
gm_add_fuzzer(fuzz_signal_msgs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_signal_msgs.cpp LIBS gm_inet)
gm_add_benchmark(bench_frame_chunks SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunks_bench.cpp LIBS gm_inet)
