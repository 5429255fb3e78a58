# mediahw: sensor head, LEDs and FPGA, periodic checks, pre-event ring and
# the telemetry date format. Static; link it into mediacore and fill
# MediaHwState::ops at start-up (see include/mediahw/state.h).
set(MEDIAHW_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(mediahw STATIC
  ${MEDIAHW_DIR}/sensor.cpp
  ${MEDIAHW_DIR}/checks.cpp
  ${MEDIAHW_DIR}/preevt.cpp)
target_include_directories(mediahw PUBLIC ${MEDIAHW_DIR}/include)
target_link_libraries(mediahw PUBLIC camshared camcore zelsys)

zel_add_gtest(mediahw_sensor_test
  SOURCES ${MEDIAHW_DIR}/tests/sensor_test.cpp ${MEDIAHW_DIR}/tests/hw_fixture.cpp
  LIBS mediahw)
zel_add_gtest(mediahw_link_test
  SOURCES ${MEDIAHW_DIR}/tests/link_test.cpp ${MEDIAHW_DIR}/tests/hw_fixture.cpp ${MEDIAHW_DIR}/tests/peers.cpp
  LIBS mediahw fakeproc_client ISOLATED)
zel_add_gtest(mediahw_checks_test
  SOURCES ${MEDIAHW_DIR}/tests/checks_test.cpp ${MEDIAHW_DIR}/tests/hw_fixture.cpp ${MEDIAHW_DIR}/tests/peers.cpp
  LIBS mediahw fakeproc_client ISOLATED)
zel_add_gtest(mediahw_preevt_test
  SOURCES ${MEDIAHW_DIR}/tests/preevt_test.cpp ${MEDIAHW_DIR}/tests/hw_fixture.cpp
  LIBS mediahw ISOLATED)
