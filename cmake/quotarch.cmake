# Helpers shared by every folder's CMakeLists.

# Warnings for our own targets (never for third-party headers, which are SYSTEM includes).
function(quotarch_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                                           -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(QUOTARCH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A GoogleTest binary from a list of sources; cases are registered with ctest one by one.
# Tests that start a test peer get the interpreter and the source root through
# QUOTARCH_TEST_PYTHON and QUOTARCH_SOURCE_DIR.
function(quotarch_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUOTARCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUOTARCH_TEST_PYTHON="${QUOTARCH_TEST_PYTHON}")
  quotarch_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
