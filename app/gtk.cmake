# The GTK layer and the program. Only files named gtk_* include GTK.
pkg_check_modules(GM_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
find_program(GM_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# The window icon is compiled in, so the program shows it wherever it runs from.
set(_gm_res ${CMAKE_SOURCE_DIR}/res)
set(_gm_icon_c ${CMAKE_CURRENT_BINARY_DIR}/gm_icon_resource.c)
add_custom_command(OUTPUT ${_gm_icon_c}
  COMMAND ${GM_GLIB_COMPILE_RESOURCES} --target=${_gm_icon_c} --sourcedir=${_gm_res}
          --generate-source --manual-register --c-name gm_icon ${_gm_res}/icon.gresource.xml
  DEPENDS ${_gm_res}/icon.gresource.xml ${_gm_res}/glimmora.svg
  COMMENT "Compiling the window icon")
set_source_files_properties(${_gm_icon_c} PROPERTIES COMPILE_OPTIONS "-w")

add_library(gm_app_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/gtk_window.cpp ${_gm_icon_c})
target_link_libraries(gm_app_gtk PUBLIC gm_app_core PkgConfig::GM_GTK)
# libyuv shrinks the picture for painting.
target_link_libraries(gm_app_gtk PRIVATE gm_yuv)

if(EXISTS ${CMAKE_SOURCE_DIR}/capture/camera.h)
  add_executable(glimmora ${CMAKE_CURRENT_LIST_DIR}/gtk_app.cpp ${CMAKE_CURRENT_LIST_DIR}/cam_capture.cpp)
  target_link_libraries(glimmora PRIVATE gm_app_gtk gm_capture gm_settings)
  target_link_libraries(gm_app_gtk PUBLIC gm_app_dialogs)  # remote sources: the two dialogs
  install(TARGETS glimmora RUNTIME DESTINATION bin)
endif()
