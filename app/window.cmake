# The toolkit-free window core; the GTK layer and the program are added below it.
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/layout.cpp)
