# The task frame of the asynchronous commands.
target_sources(morvane_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/command_task.cc)
