# XML DOM parser and writer (ezxml.h) with its handle wrapper (xmldoc.h).
# A static, position-independent library: programs link it directly, shared
# libraries may take it in.
add_library(zelxml STATIC
  ${CMAKE_CURRENT_LIST_DIR}/xml/ezxml_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml/ezxml_dtd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml/ezxml_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml/ezxml_tags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml/ezxml_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml/xmldoc.cpp)
target_include_directories(zelxml PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
set_target_properties(zelxml PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The wrapper functions that libraries loaded by a program bind by name from
# that program (the upgrade package library takes these four).
set(ZEL_XML_EXPORTED_NAMES xml_parse_string xml_get_child xml_get_attr xml_free
    CACHE INTERNAL "XML wrapper names exported by programs that load libzelupg")

# zel_export_xml(<target> [NAMES <name>...])
# Links <target> (an executable) with zelxml, pulls the named functions into
# it even when the program itself never calls them, and exports them in its
# dynamic symbol table so that a library it loads resolves them there. NAMES
# defaults to the four names above.
function(zel_export_xml target)
  cmake_parse_arguments(X "" "" "NAMES" ${ARGN})
  if(NOT X_NAMES)
    set(X_NAMES ${ZEL_XML_EXPORTED_NAMES})
  endif()
  target_link_libraries(${target} PRIVATE zelxml)
  foreach(n IN LISTS X_NAMES)
    target_link_options(${target} PRIVATE
      "LINKER:--undefined=${n}" "LINKER:--export-dynamic-symbol=${n}")
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/tests/xml/tests.cmake OPTIONAL)
