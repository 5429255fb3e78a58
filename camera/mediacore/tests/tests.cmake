# mediacore's tests: the daemon as a process among fake outside processes,
# the task control and the audio, thumbnail and live-view tasks in process.
# All use fixed queue and segment names.
# The pipelines run in real time at 30 frames a second: each case reserves
# four of ctest's slots so that a full parallel run leaves it the CPU.
zel_add_gtest(mediacore_daemon_test SOURCES ${MC_DIR}/tests/daemon_test.cpp
  LIBS fakeproc_client camshared ISOLATED PROCESSORS 4)
if(TARGET mediacore_daemon_test)
  target_compile_definitions(mediacore_daemon_test PRIVATE MEDIACORE_PATH="$<TARGET_FILE:mediacore>")
  add_dependencies(mediacore_daemon_test mediacore)
endif()
zel_add_gtest(mediacore_tasks_test SOURCES ${MC_DIR}/tests/tasks_test.cpp
  LIBS mediacore_core ISOLATED)
zel_add_gtest(mediacore_video_test SOURCES ${MC_DIR}/tests/video_test.cpp
  LIBS mediacore_core ISOLATED TIMEOUT 120 PROCESSORS 4)
zel_add_gtest(mediacore_av_test SOURCES ${MC_DIR}/tests/av_tasks_test.cpp
  LIBS mediacore_core fakeproc_client ISOLATED)
zel_add_gtest(mediacore_mux_test SOURCES ${MC_DIR}/tests/mux_test.cpp ${MC_DIR}/tests/mux_feed.cpp
  LIBS mediacore_core zelsys ISOLATED PROCESSORS 4)
if(TARGET mediacore_mux_test)
  target_compile_definitions(mediacore_mux_test PRIVATE MEDIASUB_FONT_DIR="${MC_DIR}/subtitles/fonts")
endif()
zel_add_gtest(mediacore_recording_test SOURCES ${MC_DIR}/tests/recording_test.cpp
  LIBS zelsys ISOLATED TIMEOUT 400 PROCESSORS 4)
if(TARGET mediacore_recording_test)
  target_compile_definitions(mediacore_recording_test PRIVATE RECORD_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/record.sh"
    BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(mediacore_recording_test mediacore fakeproc)
endif()
if(TARGET mediacore_video_test)
  target_compile_definitions(mediacore_video_test PRIVATE MEDIASUB_FONT_DIR="${MC_DIR}/subtitles/fonts")
endif()
