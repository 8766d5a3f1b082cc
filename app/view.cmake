target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/view.cpp)
