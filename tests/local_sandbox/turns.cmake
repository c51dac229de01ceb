# Turns: the reader, the tests of values, the token and bodies, the reply,
# and the delivery against the fake gateway.
morvane_unit_test(local_sandbox_turn_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/turn_test.cc
  LIBS morvane_local_sandbox)
morvane_unit_test(local_sandbox_reply_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_test.cc
  LIBS morvane_local_sandbox)
morvane_unit_test(local_sandbox_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cc
  LIBS morvane_local_sandbox)
morvane_unit_test(local_sandbox_delivery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cc
  LIBS morvane_local_sandbox)
target_compile_definitions(local_sandbox_delivery_test PRIVATE ${_sandbox_test_defs})
morvane_unit_test(local_sandbox_turn_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/turn_command_test.cc
  LIBS morvane_local_sandbox morvane_app_commands)
target_compile_definitions(local_sandbox_turn_command_test PRIVATE ${_sandbox_test_defs})
