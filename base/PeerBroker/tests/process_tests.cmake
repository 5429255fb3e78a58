# PeerBroker's tests with far devices of their own: the switch and the
# recorder, each a DCP device in a network namespace on the base's bridge,
# and the daemon as a process among them.
if(NOT ZEL_TESTS)
  return()
endif()

add_library(peerbroker_peers STATIC EXCLUDE_FROM_ALL tests/peer_devices.cpp)
target_include_directories(peerbroker_peers PUBLIC tests)
target_link_libraries(peerbroker_peers PUBLIC dcpexec_base dcp_dmp_engine dcp_dpp_engine dcp_rkbdep_engine zeltest)

zel_add_gtest(peerbroker_peers_test
  SOURCES tests/peer_devices_test.cpp
  LIBS peerbroker_peers ISOLATED TIMEOUT 120)

zel_add_gtest(peerbroker_daemon_test
  SOURCES tests/peerbroker_daemon_test.cpp tests/base_bench.cpp
  LIBS peerbroker_peers basecommon zellib ISOLATED TIMEOUT 180)
add_dependencies(peerbroker_daemon_test PeerBroker)
target_compile_definitions(peerbroker_daemon_test PRIVATE PEERBROKER_PATH="$<TARGET_FILE:PeerBroker>")
