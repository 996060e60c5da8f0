# Calls through the switch: the SIP legs, the INVITE builders with their session descriptions,
# the routing of a new call and the relay of its progress between the two parties.
set(SWITCH_CALLS_SOURCES
  switch/sip_invite.cpp
  switch/sip_legs.cpp
  switch/sip_service.cpp
  switch/sip_legs_index.cpp
  switch/sip_client.cpp
  switch/call_route.cpp
  switch/call_relay.cpp
)
# The fuzz build takes the list above and nothing else from here.
if(FUZZ)
  return()
endif()

target_sources(switch_core PRIVATE ${SWITCH_CALLS_SOURCES})

unit_test(test_sip_invite tests/unit/test_sip_invite.cpp)
target_link_libraries(test_sip_invite PRIVATE switch_core)
unit_test(test_sip_legs tests/unit/test_sip_legs.cpp)
target_link_libraries(test_sip_legs PRIVATE switch_core)
unit_test(test_call_route tests/unit/test_call_route.cpp)
target_link_libraries(test_call_route PRIVATE switch_core)
unit_test(test_services tests/unit/test_services.cpp)
target_link_libraries(test_services PRIVATE switch_core)

blackbox_test(calls test_calls.py)
blackbox_cost(calls 170)
blackbox_test(call_timers test_call_timers.py)
blackbox_cost(call_timers 60)
blackbox_test(call_tables test_call_tables.py)
blackbox_test(call_requests test_call_requests.py)
blackbox_cost(call_requests 45)
blackbox_test(call_loss test_call_loss.py)
blackbox_cost(call_loss 45)
blackbox_test(call_unacked test_call_unacked.py)
blackbox_cost(call_unacked 45)
blackbox_test(call_loss_each_way test_call_loss_each_way.py)
blackbox_cost(call_loss_each_way 35)
blackbox_test(services test_services.py)
blackbox_cost(services 150)
blackbox_test(switch_addresses test_switch_addresses.py)
blackbox_test(switch_nat test_switch_nat.py)
blackbox_test(switch_forged_via test_switch_forged_via.py)
blackbox_test(switch_proxy test_switch_proxy.py)
blackbox_test(switch_names test_switch_names.py)
blackbox_test(switch_edge_proxy test_switch_edge_proxy.py)
blackbox_cost(switch_edge_proxy 145)
# Every stream of an offer reaches the callee, and the answers map back stream by stream.
blackbox_test(switch_streams test_switch_streams.py)
# A change of a stream other than the audio reaches the other party as a change of the audio does.
blackbox_test(switch_stream_changes test_switch_stream_changes.py)
# Real phones (linphone-cli): three daemons and many calls, the longest of the switch's scripts.
blackbox_test(phones test_phones.py)
blackbox_cost(phones 165)
