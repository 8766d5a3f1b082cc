# The window's remote sources, their dialogs and the viewer glue (toolkit-free).
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/remote_ui.cpp)
target_link_libraries(gm_app_core PRIVATE gm_lan)  # the LAN Motion-JPEG client and the LAN camera list
