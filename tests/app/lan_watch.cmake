# Watching another copy on the LAN. Run the benchmark with
# tests/app/lan_watch_bench.sh <this binary> [seconds].
if(TARGET gm_app_gtk)
  gm_add_benchmark(lan_watch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lan_watch_bench.cpp
    LIBS gm_app_gtk gm_lan)
endif()
