# The two modal dialogs: their rules join the toolkit-free core; their GtkBuilder files are
# compiled into gm_app_dialogs together with the GTK code that runs them.
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp)
target_link_libraries(gm_app_core PUBLIC gm_inet)

find_program(GM_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
pkg_check_modules(GM_DIALOGS_GTK REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)

set(_gm_dlg_res ${CMAKE_CURRENT_LIST_DIR}/../res/dialogs)
set(_gm_dlg_out ${CMAKE_CURRENT_BINARY_DIR}/dialogs_res)
set(_gm_dlg_deps ${_gm_dlg_res}/dialogs.gresource.xml ${_gm_dlg_res}/pin_dialog.ui
    ${_gm_dlg_res}/connect_dialog.ui)
set(_gm_dlg_args --sourcedir=${_gm_dlg_res} --c-name gm_dialogs --manual-register
    ${_gm_dlg_res}/dialogs.gresource.xml)
add_custom_command(
  OUTPUT ${_gm_dlg_out}/dialogs_resources.c ${_gm_dlg_out}/dialogs_resources.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gm_dlg_out}
  COMMAND ${GM_GLIB_COMPILE_RESOURCES} --generate-source --target=${_gm_dlg_out}/dialogs_resources.c ${_gm_dlg_args}
  COMMAND ${GM_GLIB_COMPILE_RESOURCES} --generate-header --target=${_gm_dlg_out}/dialogs_resources.h ${_gm_dlg_args}
  DEPENDS ${_gm_dlg_deps}
  COMMENT "Compiling the dialog resources"
  VERBATIM)
# Generated code: not ours to hold to the project's warning flags.
set_source_files_properties(${_gm_dlg_out}/dialogs_resources.c PROPERTIES COMPILE_OPTIONS -w)

add_library(gm_app_dialogs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gtk_dialogs.cpp
  ${_gm_dlg_out}/dialogs_resources.c)
target_include_directories(gm_app_dialogs PRIVATE ${_gm_dlg_out})
target_link_libraries(gm_app_dialogs PUBLIC gm_app_core PkgConfig::GM_DIALOGS_GTK)
