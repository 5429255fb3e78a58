# dcp_base_set(<Class> LINKS <libs>...)
# One base message set in the calling directory: the library dcp_<class>
# (<Class>.cpp, include/), its element and table tests, its fuzzer, and the
# typed engine dcp_<class>_engine (<Class>Engine.cpp) with its test against
# the scripted ECP hub on 127.0.0.1:60010. The element and engine checks are
# shared with the camera sets' tests (RKDep/tests, RKDep/fuzz).
function(dcp_base_set class)
  cmake_parse_arguments(SET "" "" "LINKS" ${ARGN})
  string(TOLOWER ${class} lower)
  set(lib dcp_${lower})
  set(tests ${CMAKE_CURRENT_SOURCE_DIR}/../tests)
  set(set_tests ${CMAKE_CURRENT_SOURCE_DIR}/../RKDep/tests)

  add_library(${lib} STATIC ${class}.cpp)
  target_include_directories(${lib} PUBLIC include)
  target_link_libraries(${lib} PUBLIC ${SET_LINKS} dcpdecl)

  zel_add_gtest(${lib}_test
    SOURCES tests/${lower}_elements_test.cpp tests/${lower}_tables_test.cpp
    LIBS ${lib})
  if(TARGET ${lib}_test)
    target_include_directories(${lib}_test PRIVATE ${set_tests})
  endif()

  zel_add_fuzzer(fuzz_${lower}_elements SOURCES fuzz/fuzz_${lower}_elements.cpp LIBS ${lib})
  if(TARGET fuzz_${lower}_elements)
    target_include_directories(fuzz_${lower}_elements PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../RKDep/fuzz)
  endif()

  add_library(${lib}_engine STATIC ${class}Engine.cpp)
  target_link_libraries(${lib}_engine PUBLIC ${lib} dcp)

  zel_add_gtest(${lib}_engine_test
    SOURCES tests/${lower}_engine_test.cpp ${tests}/ecp_hub_peer.cpp
    LIBS ${lib}_engine ISOLATED)
  if(TARGET ${lib}_engine_test)
    target_include_directories(${lib}_engine_test PRIVATE ${tests} ${set_tests})
  endif()
endfunction()
