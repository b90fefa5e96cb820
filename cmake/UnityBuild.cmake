# Batches of test files compiled as one translation unit (CMake's unity builds).
#
# Most of what a test file costs to compile is not its own lines but the GoogleTest templates and
# inline functions it instantiates and emits again in every unit. Eight files to a unit cost about a
# quarter of the same files compiled apart, while a two-core build still has units enough to keep
# both cores busy. So file-local names (anonymous namespaces, static functions) stay distinct within a
# test executable, as they would in one file; shared helpers go into the executable's test support.
# (The libraries are compiled a file to a unit: their files share local names and mix the CryptoAPI
# and OpenSSL headers, whose macros clash.)
#
# Generated codecs and property tests are left out: they repeat their helper names per module and
# are large units already.
#
#   zt_unity_build(<target>)   called for every test executable

option(ZT_UNITY_BUILD "Compile the files of each test executable in batches" ON)
set(ZT_UNITY_BATCH 8 CACHE STRING "Source files to one translation unit when ZT_UNITY_BUILD is on")

# Test executables compiled a file to a unit all the same: asn1ext_tests and asn1msg_tests, whose checks
# include both codec families, with the same type names by design; asn1data_tests and asn1fn_tests, whose
# generated names (ub_name ...) are OpenSSL macros and whose files overload helpers of the same names
# (fixture, repeat ...), so that a batch would quietly call another file's; capi_tests, cms_tests,
# ql_device_tests and ql_service_tests, whose files each keep file-local helpers of the same names
# (kEncoding, Openssl, Context, bytes, parsed ...) until those move into their executables' test support.
set(ZT_UNITY_LEFT_OUT asn1ext_tests asn1msg_tests asn1data_tests asn1fn_tests capi_tests cms_tests ql_device_tests
                      ql_service_tests)

function(zt_unity_build target)
  if(NOT ZT_UNITY_BUILD OR target IN_LIST ZT_UNITY_LEFT_OUT)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZT_UNITY_BATCH})
  # A test file is an included file in its unit, so GCC would warn of every fixture in an anonymous namespace
  # that a test outside it derives from; in a unit of its own that is no fault.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
                        "#include \"${PROJECT_SOURCE_DIR}/tests/testing/unit_prelude.h\"")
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
