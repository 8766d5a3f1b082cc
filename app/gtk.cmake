# The GTK layer and the program. Only files named gtk_* include GTK.
pkg_check_modules(GM_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)

add_library(gm_app_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/gtk_window.cpp)
target_link_libraries(gm_app_gtk PUBLIC gm_app_core PkgConfig::GM_GTK)

if(EXISTS ${CMAKE_SOURCE_DIR}/capture/camera.h)
  add_executable(glimmora ${CMAKE_CURRENT_LIST_DIR}/gtk_app.cpp ${CMAKE_CURRENT_LIST_DIR}/cam_capture.cpp)
  target_link_libraries(glimmora PRIVATE gm_app_gtk gm_capture gm_settings)
  install(TARGETS glimmora RUNTIME DESTINATION bin)
endif()
