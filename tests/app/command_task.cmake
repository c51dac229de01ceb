morvane_unit_test(command_task_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_task_test.cc
  LIBS morvane_app_commands)
morvane_unit_test(command_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_table_test.cc
  LIBS morvane_app_commands)
