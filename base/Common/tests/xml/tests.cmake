# Tests of the XML DOM parser (included from base/Common/xml.cmake).
set(ZEL_XML_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zel_add_gtest(zelxml_test
  SOURCES ${ZEL_XML_TEST_DIR}/ezxml_parse_test.cpp
          ${ZEL_XML_TEST_DIR}/ezxml_build_test.cpp
          ${ZEL_XML_TEST_DIR}/xmldoc_test.cpp
  LIBS zelxml)
