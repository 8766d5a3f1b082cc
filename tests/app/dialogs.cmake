gm_add_test(dialogs_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp LIBS gm_app_core)

# Opens one dialog on its own for the display test below.
if(GM_BUILD_TESTS)
  add_executable(gm_dialog_driver ${CMAKE_CURRENT_LIST_DIR}/dialog_driver.cpp)
  target_link_libraries(gm_dialog_driver PRIVATE gm_app_dialogs)
  add_test(NAME dialogs_ui
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/dialogs_ui_test.sh $<TARGET_FILE:gm_dialog_driver>)
  set_tests_properties(dialogs_ui PROPERTIES LABELS display TIMEOUT 120)
endif()
