# The window's remote sources, their dialogs and the viewer glue (toolkit-free).
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/remote_ui.cpp)
# The LAN camera list comes from the sharing controller's discovery.
target_link_libraries(gm_app_core PUBLIC gm_lan)
