# The internet viewer against the signalling service, a scripted host and coturn.
if(GM_BUILD_TESTS AND TARGET gm_signal_server)
  pkg_check_modules(GM_VIEWER_TEST_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
  gm_add_test(inet_viewer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rtc/asan_options.cpp
    LIBS gm_inet PkgConfig::GM_VIEWER_TEST_SOUP LABELS threaded)
  target_compile_definitions(inet_viewer_test PRIVATE GM_SIGNAL_SERVER="$<TARGET_FILE:gm_signal_server>")
  add_dependencies(inet_viewer_test gm_signal_server)
  set_tests_properties(inet_viewer_test PROPERTIES TIMEOUT 240)
endif()
