# The switch's SIP side: text helpers, decoder, transport with the receive dispatch, the checks
# run before it and the resolver of the host names it sends to, the answers and in-dialog
# requests, and the answers kept for the copies of a request.
set(SWITCH_SIP_DECODER_SOURCES
  switch/sip_text.cpp
  switch/sip_line.cpp
  switch/sip_decode.cpp
)
set(SWITCH_SIP_SOURCES
  ${SWITCH_SIP_DECODER_SOURCES}
  switch/sip_transport.cpp
  switch/sip_resolve.cpp
  switch/sip_check.cpp
  switch/sip_response.cpp
  switch/sip_trans.cpp
)
# The fuzz build takes the list above and nothing else from here.
if(FUZZ)
  return()
endif()

target_sources(switch_core PRIVATE ${SWITCH_SIP_SOURCES})
# The resolver's threads.
target_link_libraries(switch_core PUBLIC Threads::Threads)

unit_test(test_sip_decode tests/unit/test_sip_text.cpp tests/unit/test_sip_decode.cpp)
target_link_libraries(test_sip_decode PRIVATE switch_core)
unit_test(test_sip_check tests/unit/test_sip_check.cpp)
target_link_libraries(test_sip_check PRIVATE switch_core)
unit_test(test_sip_response tests/unit/test_sip_response.cpp)
target_link_libraries(test_sip_response PRIVATE switch_core)
unit_test(test_sip_resolve tests/unit/test_sip_resolve.cpp)
target_link_libraries(test_sip_resolve PRIVATE switch_core)
unit_test(test_sip_trans tests/unit/test_sip_trans.cpp)
target_link_libraries(test_sip_trans PRIVATE switch_core)

blackbox_test(sip_answers test_sip_answers.py)
blackbox_test(sip_forms test_sip_forms.py)
blackbox_test(sip_invalid test_sip_invalid.py)
blackbox_test(sip_hops test_sip_hops.py)
blackbox_test(sip_grammar test_sip_grammar.py)

bench_target(bench_sip_decode bench/bench_sip_decode.cpp)
target_link_libraries(bench_sip_decode PRIVATE switch_core)
