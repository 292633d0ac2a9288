# Helpers shared by every folder's CMakeLists.

# Warnings for our own targets (never for third-party headers, which are SYSTEM includes).
# GCC (12 at least) takes a coroutine frame that asio allocates with its own aligned operator new
# and frees with the matching delete for a mismatched pair once both are inlined into the caller
# (a frame of ours, a test's or an example's); it is one allocator, so that warning is off for
# every target here, not file by file.
function(quotarch_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                                           -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(QUOTARCH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The test units' own code is optimised less than the library it tests (whose units keep the
# build type's flags): the tests compile in about a sixth less time and run as fast, since their
# time goes to the library and the stand-ins. Empty: the build type's flags.
set(QUOTARCH_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation flag of the GoogleTest units")

# A GoogleTest binary from a list of sources; cases are registered with ctest one by one.
# Tests that start a test peer get the interpreter and the source root through
# QUOTARCH_TEST_PYTHON and QUOTARCH_SOURCE_DIR. Their time limit is ctest's default, which the
# Makefile gives as a bound of the machine's speed (`--timeout`, scaled as the tests' own bounds).
function(quotarch_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUOTARCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUOTARCH_TEST_PYTHON="${QUOTARCH_TEST_PYTHON}")
  quotarch_warnings(${name})
  target_compile_options(${name} PRIVATE
    $<$<CONFIG:RelWithDebInfo,Release>:${QUOTARCH_TEST_OPTIMIZE}>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# Precompiled headers: what nearly every unit of a target includes is parsed once per target,
# not once per unit. Only stable headers go in (a change to one rebuilds the whole target).
# ccache keeps working through the sloppiness settings that the top-level CMakeLists.txt gives it.
option(QUOTARCH_PCH "Precompile the headers that most units include" ON)
set(QUOTARCH_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <exception> <functional>
  <limits> <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error>
  <thread> <type_traits> <utility> <variant> <vector>)
set(QUOTARCH_PCH_ASIO
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/post.hpp>
  <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>)
set(QUOTARCH_PCH_CORE
  [["vexa/error/expected.h"]] [["error/error.h"]] [["observability/log.h"]] [["runtime/task.h"]])
set(QUOTARCH_PCH_TEST <gtest/gtest.h> <nlohmann/json.hpp>)

# `target` precompiles the given headers (see above) for its units.
# GCC 12 reports some std::string concatenations as out-of-bounds copies inside <string> once
# that header comes from a precompiled header (as a system header it stays quiet without one);
# the compiler is wrong there, so that warning is off in these targets on GCC 12.
function(quotarch_precompile target)
  if(QUOTARCH_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds)
    endif()
  endif()
endfunction()

# Batched compile units: CMake compiles `target`'s hand-written sources BATCH to a unit (sixteen
# unless given), so the headers, and the templates that every one of them instantiates, are
# compiled once per batch instead of once per file (two batches of eight take about a third more
# time than one of sixteen). Generated sources (already sized to units of their own) and the files
# named in SKIP are compiled alone; call this once every source of `target` is added. Off with
# -DQUOTARCH_UNITY=OFF, e.g. while editing one file of a large target over and over.
# GCC reports types of one file's anonymous namespace used in another's coroutine frames as
# having no linkage (-Wsubobject-linkage) once both are in one unit; that is by design here.
option(QUOTARCH_UNITY "Compile the library's and the module's sources in batches" ON)
function(quotarch_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "SKIP" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 16)
  endif()
  if(QUOTARCH_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    get_target_property(sources ${target} SOURCES)
    set(alone ${ARG_SKIP})
    foreach(source IN LISTS sources)
      if(source MATCHES "^${CMAKE_BINARY_DIR}/")
        list(APPEND alone ${source})
      endif()
    endforeach()
    if(alone)
      set_source_files_properties(${alone} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# The files that `generator` (one of core/endpoints/generate*.py) writes from the endpoint table
# into `out_dir`, as it names them (generated code is split into as many compile units as the
# table needs). The build is configured again when the table or a generator changes.
function(quotarch_generator_outputs var generator out_dir)
  set(endpoints_dir ${PROJECT_SOURCE_DIR}/core/endpoints)
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${generator} --list ${endpoints_dir}/endpoints.toml ${out_dir}
    OUTPUT_VARIABLE outputs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${generator} --list failed: ${err}")
  endif()
  string(REPLACE "\n" ";" outputs "${outputs}")
  file(GLOB generators ${endpoints_dir}/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${endpoints_dir}/endpoints.toml ${generators})
  set(${var} ${outputs} PARENT_SCOPE)
endfunction()
