# The internet host: registration, viewer sessions with the PIN proof, frame push.
target_sources(gm_inet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/host.cpp)
target_link_libraries(gm_inet PUBLIC gm_pake)
