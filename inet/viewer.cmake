# The internet viewer: watching another copy's camera by its ID and PIN.
target_sources(gm_inet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/viewer.cpp)
target_link_libraries(gm_inet PUBLIC gm_pake)
