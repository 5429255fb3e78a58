# zel_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [ISOLATED] [TSAN] [TIMEOUT <s>]
#               [PROCESSORS <n>] [NO_TSAN])
#
# Builds a GoogleTest program and registers each of its cases with CTest.
# ISOLATED runs every case through zelisolate (testing/isolate.cpp): its own IPC, network,
# mount and PID namespaces, msg_max 64, lo up with a default route, private
# tmpfs on /tmp and /dev/shm, and a fresh ZEL_ROOT.
# TSAN (or set(ZEL_TSAN_TESTS ON) at the top of a directory, for all of its
# tests) labels the cases "tsan": threaded code's tests, which CI's
# ThreadSanitizer pass builds (target tsan_tests) and runs (ctest -L tsan).
# NO_TSAN keeps a program out of that pass (timing that cannot hold under the
# sanitizer's slowdown yet).
# ZEL_TEST_COMPILE_OPTIONS (a cache list) is added to the test programs' own
# sources only (the sanitizer builds compile them unoptimised: the code under
# test keeps its flags).
# PROCESSORS reserves that many of ctest's -j slots for each case: real-time
# pipelines that must keep their frame rate while other tests run.
set(ZEL_ISOLATE ${CMAKE_BINARY_DIR}/testing/zelisolate)

# The test programs share one precompiled header of GoogleTest, GoogleMock and
# the standard headers they pull in, made by zel_test_pch with the test
# sources' own options: those headers are most of a test source's compile.
option(ZEL_TEST_PCH "Test programs share a precompiled GoogleTest header" ON)
function(zel_use_test_pch name)
  if(NOT ZEL_TEST_PCH)
    return()
  endif()
  if(NOT TARGET zel_test_pch)
    set(src ${CMAKE_BINARY_DIR}/zel_test_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "int main() { return 0; }\n")
    endif()
    add_executable(zel_test_pch EXCLUDE_FROM_ALL ${src})
    target_link_libraries(zel_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    zel_test_compile_options(zel_test_pch)
    target_precompile_headers(zel_test_pch PRIVATE
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${name} REUSE_FROM zel_test_pch)
endfunction()

function(zel_test_compile_options name)
  if(ZEL_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${ZEL_TEST_COMPILE_OPTIONS})
  endif()
  if(ZEL_FUZZ)
    # a test's own code feeds no fuzzer: no coverage instrumentation
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

function(zel_add_gtest name)
  if(NOT ZEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ISOLATED;TSAN;NO_TSAN" "TIMEOUT;PROCESSORS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} zeltest GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  zel_test_compile_options(${name})
  zel_use_test_pch(${name})
  set(labels "")
  if(T_ISOLATED)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ZEL_ISOLATE})
    add_dependencies(${name} zelisolate)
    list(APPEND labels isolated)
  endif()
  if((T_TSAN OR ZEL_TSAN_TESTS) AND NOT T_NO_TSAN)
    list(APPEND labels tsan)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  if(labels)
    # one label naming both ("isolated,tsan"): a list does not survive test
    # discovery, and ctest -L takes a regular expression
    string(REPLACE ";" "," labels "${labels}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zel_add_benchmark(<name> SOURCES <src>... [LIBS <lib>...] [ISOLATED])
# A Google Benchmark program, built only with ZEL_BENCH (target "benchmarks").
# ISOLATED: it needs testing/isolate (fixed queue or segment names, a raised
# msg_max). Each program is listed in <build>/benchmarks.txt as
# "<name> <path from the build dir> <0|1 isolated>" for scripts/bench.sh.
if(ZEL_BENCH)
  file(WRITE ${CMAKE_BINARY_DIR}/benchmarks.txt "")
endif()
function(zel_add_benchmark name)
  if(NOT ZEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "ISOLATED" "" "SOURCES;LIBS" ${ARGN})
  file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/${name})
  if(B_ISOLATED)
    file(APPEND ${CMAKE_BINARY_DIR}/benchmarks.txt "${name} ${where} 1\n")
    set(isolated ON)
  else()
    file(APPEND ${CMAKE_BINARY_DIR}/benchmarks.txt "${name} ${where} 0\n")
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
  if(isolated)
    add_dependencies(${name} zelisolate)
  endif()
endfunction()

# zel_add_fuzzer(<name> SOURCES <src>... [LIBS <lib>...])
# A libFuzzer target, built only with ZEL_FUZZ and clang (target "fuzzers").
# scripts/fuzz.sh runs every program named fuzz_* for a short fixed time.
function(zel_add_fuzzer name)
  if(NOT ZEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
