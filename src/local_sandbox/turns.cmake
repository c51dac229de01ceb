# Turns: the turn record and its tests, the session token and request
# bodies, the gateway's reply, the delivery and the command body.
target_sources(morvane_local_sandbox PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delivery.cc
  ${CMAKE_CURRENT_LIST_DIR}/reply.cc
  ${CMAKE_CURRENT_LIST_DIR}/session.cc
  ${CMAKE_CURRENT_LIST_DIR}/turn.cc
  ${CMAKE_CURRENT_LIST_DIR}/turn_command.cc
)
target_link_libraries(morvane_local_sandbox PUBLIC morvane_command_args morvane_crypto)
