# The lines through a stock SIP proxy: the route set of each dialog, the CSeq that only rises and
# the in-dialog requests one at a time (the stack's own tests), and the lines against Kamailio
# with a real phone registered there.
if(FUZZ)
  return()
endif()

unit_test(test_libsip_routes tests/libsip/test_libsip_routes.cpp)
target_include_directories(test_libsip_routes PRIVATE tests/libsip)
target_link_libraries(test_libsip_routes PRIVATE libsip libmisc)

# Kamailio (the kamailio package) as the lines' host switch, linphone phones registered there.
blackbox_test(line_proxy test_line_proxy.py)
blackbox_cost(line_proxy 120)
