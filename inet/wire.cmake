find_package(nlohmann_json 3.11 REQUIRED)
target_sources(gm_inet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chunks.cpp ${CMAKE_CURRENT_LIST_DIR}/signal_msgs.cpp)
target_link_libraries(gm_inet PUBLIC nlohmann_json::nlohmann_json)
