# What `cmake --install` puts into a prefix: the two shared libraries with their SONAME, the public headers
# under include/zentaro/ (the C interface with the Windows-style types it needs) and include/quillon/, a
# pkg-config file and a CMake package for each, and each one's screen library as the component `screens` of its
# package (only a project that asks for it needs Qt and C++).
# The test install_tree installs into a temporary prefix and builds programs against it there.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers that declare what the engine exports, with the headers they include, as
#   <folder below include/zentaro/> <source folder> <header names without .h>...
# so that a user's program (C or C++) finds a declaration for every function of the library's export map
# (the test installed_declarations holds the two together). Headers that declare nothing exported serve the
# project's own tests and stay in the source tree.
set(ZT_PUBLIC_HEADER_FOLDERS
  "winapi platform/winapi/include/winapi alg_id cert_chain cms_recipients crypt crypt_stores errors export gost_oids sspi types"
  "atl platform/atl/include/atl atlenc atlexcept bstr"
  "capi shared/include/capi cspi param_kinds"
  "ui shared/include/ui message_window"
  "zovivira CSP/zovivira/include/zovivira capi container_certificates"
  "chain CSP/zovivira/ChainBase/include/chain chain policy retrieval"
  "cms CSP/zovivira/cms/include/cms gost_keys messages pfx simple_messages"
  "ssp CSP/SSP/include/ssp context_transfer gost_ike ssp"
  "gost CSP/src/gost/include/gost ccontext foreign gost_functions gr3411_94 gr3413 keymaterial keyprep masking meshing
   modes pubkey_material streebog transforms"
  "math CSP/src/math/include/math curve division hexstr modp montgomery mpint"
  "provider CSP/src/provider/include/provider callctx compare config csp keypair params provider rwlock"
  "random CSP/src/random/include/random bio prsg rndm screen seedfiles"
  "bridge ios/include/bridge key_interface"
  "dialogs ios/dialogs/include/dialogs pin_dialog window_context"
  "reader reader/source/fat12/include/reader fat12"
  "pcsc reader/source/pcsc/include/pcsc pcsc_reader"
  "simple reader/source/simple/include/simple simple_cards"
  "rutoken reader/source/rutoken/include/rutoken rutoken_media"
  "fkc reader/source/fkc/include/fkc fkc_cards"
  "ic_fkc reader/source/ic_fkc/include/ic_fkc ic_fkc_cards"
  "support reader/source/support/include/support altreg backoff codepage filecopy lasterror lckrec memory message
   modules paths rdr rdrlist registry registry_hive resource sandbox strerror supporttime supsys supsys_ids syslog
   threadkey trace ubimutex users"
  # The host environment that a program hands the SDK before its first call, and the secret holder it uses.
  "host platform/host/include/host HostEnvironment"
  "secmem platform/secmem/include/secmem secmem")

# The folders of the pkg-config files and of a package's CMake files (pc_dir, package_dir), and the way from each
# back to the prefix (PC_PREFIX, PACKAGE_PREFIX): both files find the prefix from where they lie, so that the tree
# may be installed anywhere.
macro(zt_install_prefixes package)
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  file(RELATIVE_PATH PC_PREFIX /prefix/${pc_dir} /prefix)
  file(RELATIVE_PATH PACKAGE_PREFIX /prefix/${package_dir} /prefix)
  string(REGEX REPLACE "/$" "" PC_PREFIX "${PC_PREFIX}")
  string(REGEX REPLACE "/$" "" PACKAGE_PREFIX "${PACKAGE_PREFIX}")
endmacro()

# Installs a library's shared object, its pkg-config file and its CMake package <Package>::<library>.
#   zt_install_library(<library> PACKAGE <Package> DESCRIPTION <text> [INCLUDE <folder below include/ that its users name>]
#                      [FEATURES <compile features of its users>] [REQUIRES <library> <Package>])
function(zt_install_library name)
  cmake_parse_arguments(ARG "" "PACKAGE;DESCRIPTION;INCLUDE;FEATURES" "REQUIRES" ${ARGN})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

  zt_install_prefixes(${ARG_PACKAGE})
  set(LIBRARY ${name})
  set(PACKAGE ${ARG_PACKAGE})
  set(DESCRIPTION "${ARG_DESCRIPTION}")
  set(INCLUDE_SUFFIX "")
  if(ARG_INCLUDE)
    set(INCLUDE_SUFFIX "/${ARG_INCLUDE}")
  endif()
  set(PC_REQUIRES "")
  set(PACKAGE_REQUIRES "")
  set(PACKAGE_LINKS "")
  set(PACKAGE_FEATURES "${ARG_FEATURES}")
  if(ARG_REQUIRES)
    list(GET ARG_REQUIRES 0 required_library)
    list(GET ARG_REQUIRES 1 required_package)
    set(PC_REQUIRES "Requires: ${required_library} = ${PROJECT_VERSION}")
    set(PACKAGE_REQUIRES "include(\"\${CMAKE_CURRENT_LIST_DIR}/../${required_package}/${required_package}Config.cmake\")")
    set(PACKAGE_LINKS "${required_package}::${required_library}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/install/${name}.pc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
                 ${PROJECT_BINARY_DIR}/install/${ARG_PACKAGE}Config.cmake @ONLY)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/${ARG_PACKAGE}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/install/${name}.pc DESTINATION ${pc_dir})
  install(FILES ${PROJECT_BINARY_DIR}/install/${ARG_PACKAGE}Config.cmake
                ${PROJECT_BINARY_DIR}/install/${ARG_PACKAGE}ConfigVersion.cmake
          DESTINATION ${package_dir})
endfunction()

# Installs a screen library over Qt 6 Widgets as the imported target <Package>::<target> of the component
# <component> of a package that zt_install_library made for <library> (its config loads <Package>-<component>.cmake
# for a project that names the component), with a pkg-config file of its own and the header folder <headers> under
# include/.
#   zt_install_component(<screen library> PACKAGE <Package> COMPONENT <component> TARGET <imported name>
#                        REQUIRES <library> HEADERS <source folder> FEATURES <compile features of its users>
#                        DESCRIPTION <text>)
function(zt_install_component name)
  cmake_parse_arguments(ARG "" "PACKAGE;COMPONENT;TARGET;REQUIRES;HEADERS;FEATURES;DESCRIPTION" "" ${ARGN})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  zt_install_prefixes(${ARG_PACKAGE})
  set(LIBRARY ${name})
  set(PACKAGE ${ARG_PACKAGE})
  set(COMPONENT ${ARG_COMPONENT})
  set(TARGET_NAME ${ARG_TARGET})
  set(DESCRIPTION "${ARG_DESCRIPTION}")
  set(INCLUDE_SUFFIX "")
  set(PC_REQUIRES "Requires: ${ARG_REQUIRES} = ${PROJECT_VERSION}, Qt6Widgets")
  set(PACKAGE_LINKS "${ARG_PACKAGE}::${ARG_REQUIRES};Qt6::Widgets")
  set(PACKAGE_FEATURES "${ARG_FEATURES}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/install/${name}.pc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageComponent.cmake.in
                 ${PROJECT_BINARY_DIR}/install/${ARG_PACKAGE}-${ARG_COMPONENT}.cmake @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/${name}.pc DESTINATION ${pc_dir})
  install(FILES ${PROJECT_BINARY_DIR}/install/${ARG_PACKAGE}-${ARG_COMPONENT}.cmake DESTINATION ${package_dir})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

zt_install_library(zentaro PACKAGE Zentaro INCLUDE zentaro
  DESCRIPTION "GOST cryptographic engine with a CryptoAPI-compatible C interface")
zt_install_library(quillon PACKAGE Quillon FEATURES cxx_std_20 REQUIRES zentaro Zentaro
  DESCRIPTION "Client SDK of the Vessa remote signing service")

# The screen libraries: the SDK's belongs to the Quillon package, its headers under include/quillon/ui/; the
# engine's to the Zentaro package, its headers under include/zentaro-screens/.
zt_install_component(quillon-ui PACKAGE Quillon COMPONENT screens TARGET quillon_ui REQUIRES quillon
  HEADERS sdk/ui/include/quillon FEATURES cxx_std_20
  DESCRIPTION "Screens and appearance of the Vessa client SDK, on Qt 6 Widgets")
zt_install_component(zentaro-screens PACKAGE Zentaro COMPONENT screens TARGET zentaro_screens REQUIRES zentaro
  HEADERS ios/screens/include/zentaro-screens FEATURES cxx_std_17
  DESCRIPTION "Screens of the Zentaro engine (alerts, PIN prompts, list choice), on Qt 6 Widgets")

foreach(entry IN LISTS ZT_PUBLIC_HEADER_FOLDERS)
  string(REGEX REPLACE "[ \n]+" ";" entry "${entry}")
  list(POP_FRONT entry folder source)
  list(TRANSFORM entry REPLACE "(.+)" "${PROJECT_SOURCE_DIR}/${source}/\\1.h")
  install(FILES ${entry} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zentaro/${folder})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sdk/Public/include/quillon DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/sdk/Public/generated/VessaErrorCases.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon/generated)

add_test(NAME install_tree COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/run.sh ${PROJECT_BINARY_DIR})
# The engine and the SDK's core stay free of Qt: their dynamic sections name no Qt library.
add_test(NAME core_libraries_without_qt COMMAND bash -c
  "out=$(objdump -p \"$1\" \"$2\") && grep -q NEEDED <<< \"$out\" && ! grep -E 'NEEDED +libQt' <<< \"$out\""
  core_libraries_without_qt
  $<TARGET_FILE:zentaro> $<TARGET_FILE:quillon>)
add_test(NAME installed_declarations COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/declarations.sh ${PROJECT_BINARY_DIR})
# The user's programs are built by the build's own compilers, with its sanitizer runtime when it has one.
string(JOIN " " install_tree_flags ${ZT_SANITIZER_FLAGS})
set_tests_properties(install_tree installed_declarations PROPERTIES ENVIRONMENT
  "CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER};ZT_SANITIZER_FLAGS=${install_tree_flags}")

