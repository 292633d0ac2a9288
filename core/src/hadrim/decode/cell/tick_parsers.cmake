# The tick parsers, a few records to a unit: each row of QUOTARCH_HADRIM_TICK_PARSERS in
# decode_generated.h defines that record's two parsers from tick_rules.h, in a unit of the build
# tree that holds QUOTARCH_TICK_PARSERS_PER_UNIT rows in table order. One unit holding them all
# took minutes and gigabytes to compile; one unit per record compiled the headers and the shared
# cell readers once per record (three to a unit take a tenth less time, about 1.1 GB at most).
set(QUOTARCH_TICK_PARSERS_PER_UNIT 3)
set(_tick_parsers_list ${CMAKE_CURRENT_LIST_DIR}/decode_generated.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_tick_parsers_list})
file(READ ${_tick_parsers_list} _tick_parsers_text)
string(REGEX MATCHALL "X\\(parse_[a-z_]+, [A-Za-z]+\\)" _tick_parser_rows "${_tick_parsers_text}")
set(_tick_parsers_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/hadrim/decode/tick_parsers)
set(QUOTARCH_TICK_PARSER_SOURCES)
set(_tick_parser_count 0)
set(_unit_rows "")
list(LENGTH _tick_parser_rows _tick_parser_total)
foreach(_row IN LISTS _tick_parser_rows)
  string(REGEX MATCH "X\\((parse_[a-z_]+), ([A-Za-z]+)\\)" _ "${_row}")
  string(APPEND _unit_rows "QUOTARCH_DEFINE_TICK_PARSERS(${CMAKE_MATCH_1}, ${CMAKE_MATCH_2})\n")
  math(EXPR _tick_parser_count "${_tick_parser_count} + 1")
  math(EXPR _in_unit "${_tick_parser_count} % ${QUOTARCH_TICK_PARSERS_PER_UNIT}")
  if(_in_unit EQUAL 0 OR _tick_parser_count EQUAL _tick_parser_total)
    math(EXPR _unit_index "(${_tick_parser_count} - 1) / ${QUOTARCH_TICK_PARSERS_PER_UNIT}")
    set(_unit ${_tick_parsers_dir}/tick_parsers_${_unit_index}.cpp)
    set(_text "// Written by tick_parsers.cmake: the parsers of a few tick records.\n#include \"hadrim/decode/cell/tick_rules.h\"\n\n${_unit_rows}")
    # Rewritten only when it changes, so a reconfigure does not rebuild every parser.
    file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}")
    list(APPEND QUOTARCH_TICK_PARSER_SOURCES ${_unit})
    set(_unit_rows "")
  endif()
endforeach()
if(_tick_parser_count EQUAL 0)
  message(FATAL_ERROR "no tick parsers found in ${_tick_parsers_list}")
endif()
