target_sources(gm_capture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/scale.cpp)
