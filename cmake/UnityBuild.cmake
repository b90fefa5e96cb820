# Batches of test files compiled as one translation unit (CMake's unity builds).
#
# Most of what a test file costs to compile is not its own lines but the GoogleTest templates and
# inline functions it instantiates and emits again in every unit. Eight files to a unit cost about a
# quarter of the same files compiled apart, while a two-core build still has units enough to keep
# both cores busy. So file-local names (anonymous namespaces, static functions) stay distinct within a
# test executable, as they would in one file, or the file's code sits in a namespace of its own (below);
# shared helpers go into the executable's test support.
# (The libraries are compiled a file to a unit: their files share local names and mix the CryptoAPI
# and OpenSSL headers, whose macros clash.)
#
# Generated codecs and property tests are left out: they repeat their helper names per module and
# are large units already.
#
#   zt_unity_build(<target>)   called for every test executable

option(ZT_UNITY_BUILD "Compile the files of each test executable in batches" ON)
set(ZT_UNITY_BATCH 8 CACHE STRING "Source files to one translation unit when ZT_UNITY_BUILD is on")
# Executables whose every file instantiates much (the SDK's futures and models over the service fixture) take
# fewer files to a unit, so that no unit of theirs runs alone at the end of a two-core build.
set(ZT_UNITY_BATCH_ql_service_tests 4)
set(ZT_UNITY_BATCH_ql_managers_tests 1)

# Where many files of a test executable keep file-local helpers of the same names (kEncoding, Context,
# fixture ...), each file's code after its includes sits in a namespace named after the file, so that a
# batch can neither reject them nor quietly call another file's overload. The codec tests (asn1data_tests,
# asn1ext_tests, asn1fn_tests, asn1msg_tests) get no prelude: the generated codecs use names that are
# OpenSSL macros (ub_name ...), so their headers must come before OpenSSL's, as each file orders them.
set(ZT_UNITY_WITHOUT_PRELUDE asn1data_tests asn1ext_tests asn1fn_tests asn1msg_tests)

function(zt_unity_build target)
  if(NOT ZT_UNITY_BUILD)
    return()
  endif()
  set(batch ${ZT_UNITY_BATCH})
  if(DEFINED ZT_UNITY_BATCH_${target})
    set(batch ${ZT_UNITY_BATCH_${target}})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # A test file is an included file in its unit, so GCC would warn of every fixture in an anonymous namespace
  # that a test outside it derives from; in a unit of its own that is no fault.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(NOT target IN_LIST ZT_UNITY_WITHOUT_PRELUDE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
                          "#include \"${PROJECT_SOURCE_DIR}/tests/testing/unit_prelude.h\"")
  endif()
  # Sources may still be added to the target in its directory; look at them once it is read whole.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zt_unity_leave_out_generated ${target})")
endfunction()

function(zt_unity_leave_out_generated target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "/generated/")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
