# Lines taking and placing calls: call progress, SIP events, the automatic call. The line
# module and the SIP manager are built by area_board and area_sipua; here are the line's SDP
# rules (which the fuzz build takes alone) and the tests.
set(LINECALLS_SOURCES src/user_sdp.cpp)
# The fuzz build takes the list above and nothing else from here.
if(FUZZ)
  return()
endif()

target_sources(gate_core PRIVATE ${LINECALLS_SOURCES})

# The line module over the real stack on loopback and the simulated board's DSP.
unit_test(test_line_calls tests/unit/test_line_calls.cpp)
target_link_libraries(test_line_calls PRIVATE gate_core)
target_include_directories(test_line_calls PRIVATE api/driver_api tests/libsip Lib_Base/sip)
target_compile_definitions(test_line_calls PRIVATE GATE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The offers a line takes, the channel count after refused calls, operations nothing calls.
unit_test(test_line_events tests/unit/test_line_events.cpp)
target_link_libraries(test_line_events PRIVATE gate_core)
target_include_directories(test_line_events PRIVATE api/driver_api tests/libsip Lib_Base/sip)
target_compile_definitions(test_line_events PRIVATE GATE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Calls as a site's PBX drives them: hold, re-INVITEs, order inside the dialog.
unit_test(test_line_pbx tests/unit/test_line_pbx.cpp)
target_link_libraries(test_line_pbx PRIVATE gate_core)
target_include_directories(test_line_pbx PRIVATE api/driver_api tests/libsip Lib_Base/sip)
target_compile_definitions(test_line_pbx PRIVATE GATE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# The SIP manager's senders no line step uses yet, against a far end on loopback.
unit_test(test_sipman_send tests/unit/test_sipman_send.cpp)
target_link_libraries(test_sipman_send PRIVATE gate_core)
target_include_directories(test_sipman_send PRIVATE tests/libsip)
target_compile_definitions(test_sipman_send PRIVATE GATE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Calls through this project's sipswitch on the simulated board, in three parts side by side:
# the endings, the re-calls and the automatic call, and every other class.
blackbox_test(line_calls test_line_calls.py --without CallEndings,RecallByBye,RecallsAfterFailures,AutomaticCall)
blackbox_test(line_calls_endings test_line_calls.py CallEndings)
blackbox_test(line_calls_recalls test_line_calls.py RecallByBye RecallsAfterFailures AutomaticCall)
if(TEST line_calls_recalls)  # black-box tests are not registered in the board's cross build
  # The automatic call waits out three missed probes of the host (5 s apart) and its return.
  set_tests_properties(line_calls_recalls PROPERTIES TIMEOUT 600)
endif()
blackbox_cost(line_calls 85)
blackbox_cost(line_calls_endings 95)
blackbox_cost(line_calls_recalls 105)

# A line's own calls to a far end the board's switch cannot play, the test being the softswitch.
blackbox_test(line_far_end test_line_far_end.py --without ChallengedRequests)
blackbox_cost(line_far_end 115)
# The far end challenges the line's requests in a call: its INVITE, and its BYE after the line is idle.
blackbox_test(line_far_end_challenged test_line_far_end.py ChallengedRequests)
blackbox_cost(line_far_end_challenged 45)

# A line's calls as a site's PBX drives them: hold and resume, offerless and late re-INVITEs.
blackbox_test(line_pbx test_line_pbx.py --without Requests)
blackbox_test(line_pbx_requests test_line_pbx.py Requests)
blackbox_cost(line_pbx 60)
blackbox_cost(line_pbx_requests 115)

# A line's answers to a strict far end: every m= line of the offer repeated, telephone events at
# the offer's payload type, a phone's keys by INFO taken and other INFO bodies refused.
blackbox_test(line_answers test_line_answers.py)
blackbox_cost(line_answers 115)

# Hundreds of calls ending every way, then every channel free and the memory flat.
blackbox_test(line_soak test_line_soak.py)
blackbox_cost(line_soak 180)
