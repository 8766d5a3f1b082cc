# The two modal dialogs: their rules join the toolkit-free core; their GtkBuilder files are
# compiled into gm_app_dialogs together with the GTK code that runs them.
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp)
target_link_libraries(gm_app_core PUBLIC gm_inet)
