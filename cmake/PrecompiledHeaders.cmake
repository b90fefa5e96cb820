# Precompiled headers shared by many targets. Most of what a file of this project costs to parse is the
# standard library (about 20k of its 25k lines in a library file) and, in tests, GoogleTest; so those
# headers are precompiled once, in a small host target, and every target of the same kind reuses that
# header. GCC accepts a precompiled header only with the options that shape code generation it was made
# with (-fPIC against -fPIE, -O levels), hence one host per kind of target: the test executables
# (TestBuildCost.cmake) and the libraries' components (below).
#
#   zt_pch_host(<host> EXECUTABLE|STATIC HEADERS ...)   makes the host; the caller adds what else its
#                                                       users' options have (levels, libraries)
#   zt_pch_reuse(<target> <host>)                      the target's C++ files use the host's header
#   zt_component_pch(<component> <deliverable>)        the components' choice (below)

option(ZT_LIBRARY_PCH "Precompile the common standard headers once for the C++-heavy library components" ON)

# What the libraries include most (counted over their sources), and nothing heavy that few of them use
# (<regex>, <filesystem>, the streams): every file of a component loads the whole header, which costs about
# what parsing <string> alone does. So only the components whose files include much of the standard library
# use it: the SDK's (all of them, with the further headers they share) and the engine's listed below. In the
# engine's C-style components (provider, support, gost, curves, the ASN.1 runtime and function codecs), where
# a file includes a header or two, it made the build slower (timed file by file with and without).
set(ZT_LIBRARY_PCH_HEADERS
    <algorithm> <array> <atomic> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <map>
    <memory> <mutex> <new> <optional> <span> <stdexcept> <string> <string_view> <type_traits> <utility>
    <vector>)
set(ZT_SDK_PCH_HEADERS ${ZT_LIBRARY_PCH_HEADERS} <chrono> <compare> <exception> <set> <thread> <tuple> <variant>)
set(ZT_LIBRARY_PCH_COMPONENTS zt_asn1data zt_bridge zt_carrier zt_chain zt_cms zt_pki zt_ssp)
# GCC 12 reports its false -Warray-bounds on some string concatenations when the standard headers come from a
# precompiled header, and not when they are parsed: in the CryptoAPI layer and the SDK's device layer. Those
# components parse them (they would gain too); a component that starts to warn so goes here.
set(ZT_LIBRARY_PCH_EXCLUDED zt_capi ql_device)

# ccache refuses compilations that use a precompiled header unless told that its checks may be loose, and
# clang stamps the header with the time it was made unless told not to.
set(ZT_PCH_LAUNCHER)
set(ZT_PCH_HOST_OPTIONS)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(ZT_PCH_LAUNCHER ${CMAKE_COMMAND} -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
                      ${CMAKE_CXX_COMPILER_LAUNCHER})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(ZT_PCH_HOST_OPTIONS "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

function(zt_pch_host host kind)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(source ${PROJECT_BINARY_DIR}/${host}.cpp)
  if(kind STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT ${source}
         CONTENT "// Hosts the precompiled header shared by other targets.\nint main() { return 0; }\n")
    add_executable(${host} ${source})
  else()
    file(CONFIGURE OUTPUT ${source}
         CONTENT "// Hosts the precompiled header shared by other targets.\nnamespace {}\n")
    add_library(${host} STATIC ${source})
    set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_compile_options(${host} PRIVATE ${ZT_WARNINGS} ${ZT_PCH_HOST_OPTIONS})
  # C++ only: a component's C files are compiled as they were.
  list(TRANSFORM ARG_HEADERS REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${host} PRIVATE ${ARG_HEADERS})
  if(ZT_PCH_LAUNCHER)
    set_target_properties(${host} PROPERTIES CXX_COMPILER_LAUNCHER "${ZT_PCH_LAUNCHER}")
  endif()
endfunction()

function(zt_pch_reuse target host)
  target_precompile_headers(${target} REUSE_FROM ${host})
  if(ZT_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${ZT_PCH_LAUNCHER}")
  endif()
endfunction()

# The components' hosts: position-independent static libraries compiled as every component is.
if(ZT_LIBRARY_PCH)
  zt_pch_host(zt_library_pch STATIC HEADERS ${ZT_LIBRARY_PCH_HEADERS})
  zt_pch_host(ql_library_pch STATIC HEADERS ${ZT_SDK_PCH_HEADERS})
endif()

# The header a component of a deliverable reuses, if any.
function(zt_component_pch target deliverable)
  if(NOT ZT_LIBRARY_PCH OR target IN_LIST ZT_LIBRARY_PCH_EXCLUDED)
    return()
  endif()
  if(deliverable STREQUAL "quillon")
    zt_pch_reuse(${target} ql_library_pch)
  elseif(target IN_LIST ZT_LIBRARY_PCH_COMPONENTS)
    zt_pch_reuse(${target} zt_library_pch)
  endif()
endfunction()
