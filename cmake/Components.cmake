# Helpers that every subsystem's CMakeLists.txt uses, so that each one only lists its sources.
#
#   zt_component(<target> SOURCES ... [PUBLIC_INCLUDE dirs] [DEPENDS targets] [DELIVERABLE zentaro|quillon])
#       a static, position-independent library linked whole into its deliverable
#   zt_test(<executable> SOURCES ... DEPENDS targets)
#       one GoogleTest executable, its cases registered with CTest
#   zt_bench(<executable> SOURCES ... DEPENDS targets)
#       one Google Benchmark executable, built only with the `benchmarks` target (the tests neither run nor need it)
#   zt_example(<executable> SOURCES ... DEPENDS targets)

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/UnityBuild.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TestBuildCost.cmake)

function(zt_component target)
  cmake_parse_arguments(ARG "" "DELIVERABLE" "SOURCES;PUBLIC_INCLUDE;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT ARG_DELIVERABLE)
    set(ARG_DELIVERABLE zentaro)
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${ZT_WARNINGS})
  zt_component_pch(${target} ${ARG_DELIVERABLE})
  if(ARG_PUBLIC_INCLUDE)
    target_include_directories(${target} PUBLIC ${ARG_PUBLIC_INCLUDE})
  endif()
  if(ARG_DEPENDS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  endif()
  if(ARG_PRIVATE_DEPENDS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZT_PARTS_${ARG_DELIVERABLE} ${target})
endfunction()

# The PC/SC socket of the tests: none is there, so a test sees no smart-card reader of the machine's (a test that
# needs readers starts a private pcscd). Every test executable sets it for itself (tests/testing/without_readers.cpp);
# the tests that run programs of another kind give it to them through CTest.
set(ZT_NO_PCSC_SERVICE "${PROJECT_BINARY_DIR}/no-pcsc-service/pcscd.comm")

# SHARED_FIXTURE_SUITES names suites whose tests share fixtures a process makes once (hierarchies signed by the
# peer tools, servers, keys): each runs as one test in one process, as making them again for every test cost far
# more than the tests themselves. The other tests run one to a process.
function(zt_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;SHARED_FIXTURE_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZT_WARNINGS})
  zt_test_build_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} zt_without_readers GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ZT_TEST_VECTORS="${PROJECT_SOURCE_DIR}/tests/vectors")
  set(environment "ZT_TEST_BUILD_DIR=${PROJECT_BINARY_DIR}")
  set(whole_suites "")
  foreach(suite IN LISTS ARG_SHARED_FIXTURE_SUITES)
    add_test(NAME "${suite}.*" COMMAND ${name} "--gtest_filter=${suite}.*")
    # A suite renamed away would otherwise pass by running nothing.
    set_tests_properties("${suite}.*" PROPERTIES ENVIRONMENT "${environment}"
                         FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
    list(APPEND whole_suites "${suite}.*")
  endforeach()
  set(discovery_filter "")
  if(whole_suites)
    list(JOIN whole_suites ":" joined)
    set(discovery_filter TEST_FILTER "-${joined}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${discovery_filter}
                       PROPERTIES ENVIRONMENT "${environment}")
endfunction()

function(zt_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(benchmarks ${name})
endfunction()

function(zt_example name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples)
  add_dependencies(examples ${name})
endfunction()

# Links every component registered for a deliverable whole into its shared library. MEMBERS_OF names
# public headers of another deliverable whose classes have members defined in this one: those members are
# exported from here, and a host that uses them without this library fails to link.
function(zt_deliverable name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;MEMBERS_OF" ${ARGN})
  get_property(parts GLOBAL PROPERTY ZT_PARTS_${name})
  set(stub ${PROJECT_BINARY_DIR}/${name}_library.cpp)
  file(WRITE ${stub} "// The ${name} shared library is made of its components only.\n")
  add_library(${name} SHARED ${stub})
  # Every part goes in whole. The parts are then named again as plain libraries for their usage
  # requirements; when one part depends on another, that second mention adds nothing, where a
  # second whole-archive mention would define every symbol twice.
  set(archives)
  foreach(part IN LISTS parts)
    list(APPEND archives "$<TARGET_FILE:${part}>")
  endforeach()
  if(parts)
    target_link_libraries(${name} PRIVATE "-Wl,--whole-archive" ${archives} "-Wl,--no-whole-archive" ${parts})
  endif()
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  zt_exports(${name} "${parts}" "${ARG_MEMBERS_OF}")
endfunction()

# The documented interface of a deliverable is what its headers mark with ZT_EXPORT: the headers in the
# source tree's include folders of its parts and of the interface libraries they use (not those of
# another deliverable's parts). A linker version script made from them keeps every other symbol local,
# and a test compares the library's exported symbols with them.
function(zt_exports name parts members_of)
  set(pending ${parts})
  set(seen)
  set(headers ${members_of})
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(type ${target} TYPE)
    if(NOT target IN_LIST parts AND NOT type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS dirs)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" in_binary)
      if(in_source AND NOT in_binary)
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.h)
        list(FILTER found EXCLUDE REGEX "/tests/")
        list(APPEND headers ${found})
      endif()
    endforeach()
    get_target_property(used ${target} INTERFACE_LINK_LIBRARIES)
    if(used)
      list(APPEND pending ${used})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES headers)
  list(SORT headers)
  list(JOIN headers "\n" text)
  set(list ${PROJECT_BINARY_DIR}/${name}_interface_headers.txt)
  file(CONFIGURE OUTPUT ${list} CONTENT "${text}\n")
  set(tool ${PROJECT_SOURCE_DIR}/tools/exports/exports.py)
  set(map ${PROJECT_BINARY_DIR}/${name}.map)
  add_custom_command(
    OUTPUT ${map}
    COMMAND Python3::Interpreter ${tool} script ${map} @${list}
    DEPENDS ${tool} ${list} ${headers}
    COMMENT "Listing the exported interface of ${name}"
    VERBATIM)
  add_custom_target(${name}_exports DEPENDS ${map})
  add_dependencies(${name} ${name}_exports)
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  add_test(NAME exported_symbols_${name} COMMAND Python3::Interpreter ${tool} check $<TARGET_FILE:${name}> @${list})
endfunction()
