gm_add_test(jpeg_codec_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec_test.cpp
  LIBS gm_capture LABELS threaded)
# The encoder's files are compared with TurboJPEG's from libyuv's planes.
target_link_libraries(jpeg_codec_tests PRIVATE gm_yuv)
gm_add_fuzzer(fuzz_jpeg_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jpeg_decode.cpp LIBS gm_capture)
gm_add_benchmark(jpeg_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_codec_bench.cpp LIBS gm_capture)
