# Strangers against both programs. The switch: requests in other people's calls, spoofed
# addresses, the service program's registration, redirect and MESSAGE loops, MGCP endpoints and
# the service links. The gateway: requests for dialogs it does not have are answered without
# holding the stack's table, and slow HTTP clients cannot hold the broadcast server.
if(FUZZ)
  return()
endif()

blackbox_test(switch_strangers test_switch_strangers.py)
blackbox_cost(switch_strangers 110)

unit_test(test_libsip_strangers tests/libsip/test_libsip_strangers.cpp)
target_include_directories(test_libsip_strangers PRIVATE tests/libsip Lib_Base/sip)
target_link_libraries(test_libsip_strangers PRIVATE libsip libmisc)

# A minute of strangers' requests while both lines register with a short lifetime.
blackbox_test(gate_strangers test_gate_strangers.py)
blackbox_cost(gate_strangers 110)
# Strangers' requests inside a line's call.
blackbox_test(line_strangers test_line_strangers.py)
blackbox_cost(line_strangers 40)
# Long requests of a stranger, then the softswitch's calls at once and 40 s later; a carrier's
# route set and long dialog identifiers end to end.
blackbox_test(line_long_messages test_line_long_messages.py)
blackbox_cost(line_long_messages 70)
# Twenty seconds of mutated requests from two strangers while both lines refresh. Its senders and
# the gateway take two cores at full speed, which is the flood's point: beside other scripts it
# would starve them and be starved, and what its lines' refreshes show would be the neighbours'
# doing, so it runs alone.
blackbox_test(line_flood test_line_flood.py)
if(TEST line_flood)   # the board's cross build registers no black-box script
  set_tests_properties(line_flood PROPERTIES RUN_SERIAL TRUE)
endif()
# Sixty slow HTTP clients against the broadcast server.
blackbox_test(http_slow_clients test_http_slow_clients.py)
blackbox_test(switch_sizes test_switch_sizes.py)
blackbox_test(switch_unsendable test_switch_unsendable.py)
