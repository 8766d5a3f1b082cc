# The internet host: against a scripted service in the test, and end to end with the
# signalling service, coturn and scripted viewers in processes of their own.
if(GM_BUILD_TESTS)
  pkg_check_modules(GM_HOST_TEST_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
  gm_add_test(inet_host_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtc/asan_options.cpp
    LIBS gm_inet PkgConfig::GM_HOST_TEST_SOUP LABELS threaded)
  set_tests_properties(inet_host_tests PROPERTIES TIMEOUT 240)

  add_executable(host_viewer ${CMAKE_CURRENT_LIST_DIR}/host_viewer.cpp ${CMAKE_CURRENT_LIST_DIR}/rtc/asan_options.cpp)
  target_link_libraries(host_viewer PRIVATE gm_inet)
  target_include_directories(host_viewer PRIVATE ${CMAKE_SOURCE_DIR})
endif()

if(GM_BUILD_TESTS AND TARGET gm_signal_server)
  gm_add_test(inet_host_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtc/asan_options.cpp
    LIBS gm_inet gm_capture PkgConfig::GM_HOST_TEST_SOUP LABELS threaded)
  set_tests_properties(inet_host_e2e_tests PROPERTIES TIMEOUT 300)
  set(_gm_host_e2e inet_host_e2e_tests)
  if(TARGET gm_lan)
    gm_add_test(inet_host_share_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_share_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/rtc/asan_options.cpp
      LIBS gm_lan gm_inet PkgConfig::GM_HOST_TEST_SOUP LABELS threaded)
    set_tests_properties(inet_host_share_tests PROPERTIES TIMEOUT 240)
    list(APPEND _gm_host_e2e inet_host_share_tests)
  endif()
  gm_add_test(inet_host_leak_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_leak_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtc/asan_options.cpp
    LIBS gm_inet gm_capture PkgConfig::GM_HOST_TEST_SOUP LABELS threaded)
  set_tests_properties(inet_host_leak_tests PROPERTIES TIMEOUT 240)
  list(APPEND _gm_host_e2e inet_host_leak_tests)
  foreach(t IN LISTS _gm_host_e2e)
    target_compile_definitions(${t} PRIVATE
      GM_SIGNAL_SERVER="$<TARGET_FILE:gm_signal_server>" GM_HOST_VIEWER="$<TARGET_FILE:host_viewer>")
    add_dependencies(${t} gm_signal_server host_viewer)
  endforeach()
endif()

# The program itself sharing over the internet: label, share menu, SIGTERM while watched.
if(GM_BUILD_TESTS AND TARGET glimmora AND TARGET gmfakecam AND TARGET gm_signal_server)
  add_test(NAME inet_host_window COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/host_window_test.sh)
  set_tests_properties(inet_host_window PROPERTIES TIMEOUT 240 LABELS display
    ENVIRONMENT "GLIMMORA=$<TARGET_FILE:glimmora>;FAKECAM_DIR=$<TARGET_FILE_DIR:gmfakecam>;SIGNAL_SERVER=$<TARGET_FILE:gm_signal_server>;VIEWER=$<TARGET_FILE:host_viewer>")
endif()

# Frames per second, delivery delay and the encoder's CPU per picture (not a test).
if(GM_BUILD_BENCHMARKS AND TARGET gm_signal_server)
  pkg_check_modules(GM_HOST_BENCH_SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
  gm_add_benchmark(inet_host_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_bench.cpp
    LIBS gm_inet gm_capture PkgConfig::GM_HOST_BENCH_SOUP)
  target_compile_definitions(inet_host_bench PRIVATE
    GM_SIGNAL_SERVER="$<TARGET_FILE:gm_signal_server>" GM_HOST_VIEWER="$<TARGET_FILE:host_viewer>")
  add_dependencies(inet_host_bench gm_signal_server host_viewer)
endif()
