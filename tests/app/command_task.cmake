# The task frame is compiled in directly: the app library links GTK.
morvane_unit_test(command_task_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_task_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/../../src/app/command_task.cc
          ${CMAKE_CURRENT_LIST_DIR}/../../src/app/replies.cc
  LIBS morvane_platform_core morvane_config morvane_base
  LABELS threads)
