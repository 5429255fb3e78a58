# Tests of the audio, thumbnail and live-view tasks (src/av_tasks.cpp, part
# of mediacore_core): in process, with fixed segment and queue names.
zel_add_gtest(mediacore_av_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/av_tasks_test.cpp
  LIBS mediacore_core fakeproc_client ISOLATED)
