# Generates the table of the HTML standard's named character references (tools/web/html_text.cpp
# decodes them) into the build tree from Python 3's html.entities.html5. The table is never
# committed. Sets TAVRIN_HTML_ENTITIES_SRC. Included by the top CMakeLists.txt.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAVRIN_HTML_ENTITIES_SRC ${CMAKE_BINARY_DIR}/generated/html_entities.cpp)
add_custom_command(
  OUTPUT ${TAVRIN_HTML_ENTITIES_SRC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/html_entities.py ${TAVRIN_HTML_ENTITIES_SRC}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/html_entities.py
  COMMENT "Generating the HTML named character reference table"
  VERBATIM)
