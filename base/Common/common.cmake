# basecommon: the base's message vocabulary, state machine template and
# utility functions, linked into every base program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(basecommon STATIC
  src/KavroBaseIpc.cpp
  src/UtilityFunctions.cpp
  src/FilesystemUtils.cpp)
target_include_directories(basecommon PUBLIC include)
target_link_libraries(basecommon PUBLIC zellib Threads::Threads PRIVATE PkgConfig::LIBSYSTEMD)

zel_add_gtest(basecommon_test
  SOURCES tests/kavro_base_ipc_test.cpp tests/utility_functions_test.cpp tests/filesystem_utils_test.cpp
  LIBS basecommon zellib_testlog)
zel_add_gtest(basecommon_queue_test
  SOURCES tests/state_machine_test.cpp tests/send_all_test.cpp tests/lookup_host_test.cpp
  LIBS basecommon zellib_testlog ISOLATED)
