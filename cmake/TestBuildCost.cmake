# How the test executables are compiled. Tests are most of the build: every test file parses the
# GoogleTest and standard headers (over 100k lines) and the generated property tests expand a round-trip
# template per type, while the library files are small. So, for the test executables only:
#   - the GoogleTest, GoogleMock and common standard headers are precompiled once, in a small host
#     target, and every test executable reuses that header (option ZT_TEST_PCH; PrecompiledHeaders.cmake);
#   - in the optimised build with debug information (the default preset), test code is compiled without
#     optimisation and with line tables only (-O0 -g1): backtraces and debuggers still show functions,
#     files and lines, and the library code that the tests call keeps the preset's -O2. The optimiser
#     is what costs most in test files (the long functions of assertion and template calls), and it buys
#     them little run time: the work is in the libraries. (-O1 costs about twice as much and brings
#     GCC 12's false -Warray-bounds reports on string concatenation in tests.)
#   - test executables link with lld when the compiler can use it (ZT_TEST_LINKER).
#   - the files of each test executable are compiled in batches (UnityBuild.cmake).
# The sanitize preset (Debug) keeps its own flags; there only the precompiled header applies.
#
#   zt_test_build_settings(<executable>)   called by zt_test() for each test executable
#   zt_test_support(<target>...)           test support (stand-in modules, peers, test servers, helper
#                                          libraries): the test files' -O0 -g1 and linker, no precompiled header

option(ZT_TEST_PCH "Precompile the GoogleTest and standard headers once for all test executables" ON)
set(ZT_TEST_LINKER "lld" CACHE STRING "Linker for the test executables (-fuse-ld=<value>; empty: the default)")

set(ZT_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
set(ZT_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <array> <cstdint> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map> <memory>
    <random> <sstream> <stdexcept> <string> <thread> <vector>)

include(CheckLinkerFlag)
set(ZT_TEST_LINK_OPTIONS)
if(ZT_TEST_LINKER)
  check_linker_flag(CXX "-fuse-ld=${ZT_TEST_LINKER}" ZT_TEST_LINKER_WORKS)
  if(ZT_TEST_LINKER_WORKS)
    set(ZT_TEST_LINK_OPTIONS "-fuse-ld=${ZT_TEST_LINKER}")
  endif()
endif()

# The host of the shared precompiled header: compiled as every test file is, so that GCC accepts its
# header for them (the options that shape code generation must be the same).
if(ZT_TEST_PCH)
  zt_pch_host(zt_test_pch EXECUTABLE HEADERS ${ZT_TEST_PCH_HEADERS})
  target_compile_options(zt_test_pch PRIVATE ${ZT_TEST_COMPILE_OPTIONS})
  target_link_libraries(zt_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_link_options(zt_test_pch PRIVATE ${ZT_TEST_LINK_OPTIONS})
  target_compile_definitions(zt_test_pch PRIVATE ZT_TEST_VECTORS="${PROJECT_SOURCE_DIR}/tests/vectors")
endif()

function(zt_test_build_settings target)
  target_compile_options(${target} PRIVATE ${ZT_TEST_COMPILE_OPTIONS})
  zt_unity_build(${target})
  target_link_options(${target} PRIVATE ${ZT_TEST_LINK_OPTIONS})
  if(ZT_TEST_PCH)
    zt_pch_reuse(${target} zt_test_pch)
  endif()
endfunction()

function(zt_test_support)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${ZT_TEST_COMPILE_OPTIONS})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE ${ZT_TEST_LINK_OPTIONS})
    endif()
  endforeach()
endfunction()
