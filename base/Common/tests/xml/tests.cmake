# Tests of the XML DOM parser (included from base/Common/xml.cmake).
set(ZEL_XML_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
zel_add_gtest(zelxml_test
  SOURCES ${ZEL_XML_TEST_DIR}/ezxml_parse_test.cpp
          ${ZEL_XML_TEST_DIR}/ezxml_build_test.cpp
          ${ZEL_XML_TEST_DIR}/xmldoc_test.cpp
  LIBS zelxml)

# A library that binds the wrapper names from its host, and a host linked
# with zel_export_xml that loads it.
if(ZEL_TESTS)
  add_library(zelxml_plugin MODULE ${ZEL_XML_TEST_DIR}/xml_plugin.c)
  target_include_directories(zelxml_plugin PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../include)
  zel_add_gtest(zelxml_export_test SOURCES ${ZEL_XML_TEST_DIR}/xml_export_test.cpp LIBS dl)
  zel_export_xml(zelxml_export_test)
  add_dependencies(zelxml_export_test zelxml_plugin)
  target_compile_definitions(zelxml_export_test PRIVATE ZEL_XML_PLUGIN="$<TARGET_FILE:zelxml_plugin>")
endif()

# Differential test against libxml2 and xmllint.
if(ZEL_TESTS)
  find_package(LibXml2 REQUIRED)
  zel_add_gtest(zelxml_differential_test
    SOURCES ${ZEL_XML_TEST_DIR}/xml_differential_test.cpp
    LIBS zelxml zelsys LibXml2::LibXml2)
endif()
