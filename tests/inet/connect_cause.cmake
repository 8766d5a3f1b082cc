# The cause of a failed connection to the signalling service, said once on stderr.
if(GM_BUILD_TESTS AND TARGET gm_signal_server)
  gm_add_test(rtc_connect_cause_test SOURCES rtc/connect_cause_test.cpp rtc/asan_options.cpp
    LIBS gm_inet PkgConfig::GM_RTC_TEST_SOUP LABELS threaded)
  target_compile_definitions(rtc_connect_cause_test PRIVATE
    GM_SIGNAL_SERVER="$<TARGET_FILE:gm_signal_server>")
  add_dependencies(rtc_connect_cause_test gm_signal_server)
  set_tests_properties(rtc_connect_cause_test PROPERTIES TIMEOUT 240)
endif()
