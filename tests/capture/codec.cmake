gm_add_test(jpeg_codec_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec_test.cpp
  LIBS gm_capture LABELS threaded)
gm_add_fuzzer(fuzz_jpeg_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jpeg_decode.cpp LIBS gm_capture)
gm_add_benchmark(jpeg_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec_bench.cpp LIBS gm_capture)
