# The checks a received datagram passes before dispatch, on what the decoder made of it and on
# the datagram itself.
fuzz_target(fuzz_sip_check tests/fuzz/fuzz_sip_check.cpp)
target_link_libraries(fuzz_sip_check PRIVATE fuzz_switch)
