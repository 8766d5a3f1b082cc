# Tests of the WebRTC/WebSocket adapter and of the internet configuration.
if(GM_BUILD_TESTS)
  pkg_check_modules(GM_RTC_TEST_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
  pkg_check_modules(GM_RTC_TEST_GST REQUIRED IMPORTED_TARGET gstreamer-1.0)

  gm_add_test(rtc_net_config_test SOURCES rtc/net_config_test.cpp rtc/asan_options.cpp
    LIBS gm_inet LABELS threaded)
  gm_add_test(rtc_peer_test SOURCES rtc/peer_test.cpp rtc/asan_options.cpp
    LIBS gm_rtc PkgConfig::GM_RTC_TEST_GST LABELS threaded)
  gm_add_test(rtc_websocket_test SOURCES rtc/websocket_test.cpp rtc/asan_options.cpp
    LIBS gm_inet PkgConfig::GM_RTC_TEST_SOUP LABELS threaded)
  gm_add_test(rtc_turn_test SOURCES rtc/turn_test.cpp rtc/asan_options.cpp
    LIBS gm_inet LABELS threaded)

  # The answering peer of the two-process tests.
  add_executable(rtc_peer_helper rtc/peer_helper.cpp rtc/asan_options.cpp)
  target_link_libraries(rtc_peer_helper PRIVATE gm_inet)
  gm_add_test(rtc_process_test SOURCES rtc/process_test.cpp rtc/asan_options.cpp
    LIBS gm_inet LABELS threaded)
  target_compile_definitions(rtc_process_test PRIVATE GM_RTC_HELPER="$<TARGET_FILE:rtc_peer_helper>")
  add_dependencies(rtc_process_test rtc_peer_helper)
endif()

gm_add_benchmark(rtc_channel_bench SOURCES rtc/bench_channel.cpp LIBS gm_inet)
gm_add_fuzzer(fuzz_ice_servers SOURCES rtc/fuzz_ice_servers.cpp LIBS gm_inet)

# GStreamer 1.22's sctpdec can deadlock while a connection is torn down (a pad task
# blocked in its data queue while the pad is deactivated); a hung run ends here
# instead of at the suite's time-out.
if(GM_BUILD_TESTS)
  set_tests_properties(rtc_net_config_test rtc_peer_test rtc_websocket_test rtc_turn_test
    rtc_process_test PROPERTIES TIMEOUT 240)
endif()
