# Tests of the WebRTC/WebSocket adapter and the internet configuration.
gm_add_test(rtc_peer_test SOURCES rtc/peer_test.cpp LIBS gm_rtc LABELS threaded)
target_include_directories(rtc_peer_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
