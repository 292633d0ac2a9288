# The tick parsers, one unit per record: each row of QUOTARCH_HADRIM_TICK_PARSERS in
# decode_generated.h becomes a unit of the build tree that defines that record's two parsers
# from tick_rules.h. One unit holding them all took minutes and gigabytes to compile.
set(_tick_parsers_list ${CMAKE_CURRENT_LIST_DIR}/decode_generated.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tick_parsers_list})
file(READ ${_tick_parsers_list} _tick_parsers_text)
string(REGEX MATCHALL "X\\(parse_[a-z_]+, [A-Za-z]+\\)" _tick_parser_rows "${_tick_parsers_text}")
set(_tick_parsers_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/hadrim/decode/tick_parsers)
set(QUOTARCH_TICK_PARSER_SOURCES)
foreach(_row IN LISTS _tick_parser_rows)
  string(REGEX MATCH "X\\((parse_[a-z_]+), ([A-Za-z]+)\\)" _ "${_row}")
  set(_unit ${_tick_parsers_dir}/${CMAKE_MATCH_1}.cpp)
  set(_text "// Written by tick_parsers.cmake: the parsers of one tick record.\n#include \"hadrim/decode/cell/tick_rules.h\"\n\nQUOTARCH_DEFINE_TICK_PARSERS(${CMAKE_MATCH_1}, ${CMAKE_MATCH_2})\n")
  # Rewritten only when it changes, so a reconfigure does not rebuild every parser.
  file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}")
  list(APPEND QUOTARCH_TICK_PARSER_SOURCES ${_unit})
endforeach()
list(LENGTH QUOTARCH_TICK_PARSER_SOURCES _tick_parser_count)
if(_tick_parser_count EQUAL 0)
  message(FATAL_ERROR "no tick parsers found in ${_tick_parsers_list}")
endif()
