# PeerBroker's tests with far devices of their own: the switch and the
# recorder, each a DCP device in a network namespace on the base's bridge.
add_library(peerbroker_peers STATIC EXCLUDE_FROM_ALL tests/peer_devices.cpp)
target_include_directories(peerbroker_peers PUBLIC tests)
target_link_libraries(peerbroker_peers PUBLIC dcpexec_base dcp_dmp_engine dcp_dpp_engine dcp_rkbdep_engine zeltest)

zel_add_gtest(peerbroker_peers_test
  SOURCES tests/peer_devices_test.cpp
  LIBS peerbroker_peers ISOLATED TIMEOUT 120)
