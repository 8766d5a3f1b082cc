# The window's side of sharing; the sharing controller itself joins only in the program.
target_sources(gm_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/share_ui.cpp)
if(TARGET glimmora)
  target_link_libraries(glimmora PRIVATE gm_lan)
endif()
