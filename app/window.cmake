# The toolkit-free window core; the GTK layer and the program follow in gtk.cmake.
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/layout.cpp ${CMAKE_CURRENT_LIST_DIR}/ui.cpp)
target_link_libraries(gm_app_core PUBLIC gm_settings gm_capture PRIVATE gm_inet)
