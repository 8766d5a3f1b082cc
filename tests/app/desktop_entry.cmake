# The desktop entry against the real program's window.
if(TARGET glimmora)
  add_test(NAME desktop_entry COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/desktop_entry_test.sh)
  set(_gm_entry_env "GLIMMORA=$<TARGET_FILE:glimmora>;ENTRY=${CMAKE_SOURCE_DIR}/res/io.github.glimmora.Glimmora.desktop")
  if(GM_SANITIZE MATCHES address)
    list(APPEND _gm_entry_env "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0")
  endif()
  set_tests_properties(desktop_entry PROPERTIES TIMEOUT 120 LABELS display
    ENVIRONMENT "${_gm_entry_env}")
endif()
