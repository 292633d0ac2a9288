# Every dependency is installed (Debian packages or PyPI), never vendored.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED CONFIG)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(quotarch_asio INTERFACE)
target_include_directories(quotarch_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Each thread keeps up to 16 freed coroutine frames (and as many handlers) for reuse, not asio's
# 2: a call nests a dozen coroutines, and with 2 most of its frames went back to malloc each
# time. Every target that sees asio gets this one value (it sizes asio's per-thread state).
target_compile_definitions(quotarch_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(quotarch_asio INTERFACE Threads::Threads)

if(QUOTARCH_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUOTARCH_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# The interpreter the Python tests and the test peers run with.
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
set(QUOTARCH_TEST_PYTHON "${Python_EXECUTABLE}" CACHE STRING "Interpreter for test peers")
