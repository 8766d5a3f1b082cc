target_sources(gm_inet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ids.cpp)
