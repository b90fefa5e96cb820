# Message catalogues, built with gencat from sources kept beside their module.
#
#   zt_message_catalog(<file name> SOURCE <message source> [LOCALE <folder>] [ENCODING <charset>])
#       builds ${ZT_RESOURCE_DIR}/locale/<folder>/<file name> (folder default: default/LC_MESSAGES);
#       with ENCODING the UTF-8 source is converted to that character set first, and gencat runs
#       in a locale of that character set (made in the build tree), since it rejects any byte that
#       the locale's character set does not know.
#
# ${ZT_RESOURCE_DIR} is embedded into the library with the project's resources folder
# (reader/source/support), and the working tree's set-up writes it out, so the catalogues land in
# the tree's "locale" folder.

find_program(ZT_GENCAT gencat REQUIRED)
find_program(ZT_ICONV iconv REQUIRED)
find_program(ZT_LOCALEDEF localedef REQUIRED)
set(ZT_RESOURCE_DIR ${PROJECT_BINARY_DIR}/resources)
add_custom_target(message_catalogs ALL)

set(ZT_GENCAT_LOCALES ${PROJECT_BINARY_DIR}/gencat-locales)

# A minimal locale named after the character set, made once per character set.
function(zt_gencat_locale charset files_var)
  set(folder ${ZT_GENCAT_LOCALES}/${charset})
  set(files ${folder}/LC_CTYPE)
  get_property(made GLOBAL PROPERTY ZT_GENCAT_LOCALE_${charset})
  if(NOT made)
    set_property(GLOBAL PROPERTY ZT_GENCAT_LOCALE_${charset} TRUE)
    add_custom_command(OUTPUT ${files}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZT_GENCAT_LOCALES}
      COMMAND ${ZT_LOCALEDEF} -i C -f ${charset} ${folder}
      COMMENT "Making the ${charset} locale for gencat"
      VERBATIM)
    add_custom_target(gencat_locale_${charset} DEPENDS ${files})
  endif()
  set(${files_var} ${files} PARENT_SCOPE)
endfunction()

function(zt_message_catalog name)
  cmake_parse_arguments(ARG "" "SOURCE;LOCALE;ENCODING" "" ${ARGN})
  if(NOT ARG_LOCALE)
    set(ARG_LOCALE default/LC_MESSAGES)
  endif()
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  set(folder ${ZT_RESOURCE_DIR}/locale/${ARG_LOCALE})
  set(output ${folder}/${name})
  set(input ${source})
  set(convert)
  set(gencat ${ZT_GENCAT})
  set(locale_files)
  if(ARG_ENCODING)
    string(MAKE_C_IDENTIFIER "${ARG_LOCALE}_${name}" stem)
    set(input ${CMAKE_CURRENT_BINARY_DIR}/${stem}.msg)
    set(convert COMMAND ${ZT_ICONV} -f UTF-8 -t ${ARG_ENCODING} -o ${input} ${source})
    zt_gencat_locale(${ARG_ENCODING} locale_files)
    set(gencat ${CMAKE_COMMAND} -E env LOCPATH=${ZT_GENCAT_LOCALES} LC_ALL=${ARG_ENCODING} ${ZT_GENCAT})
  endif()
  # gencat merges into an existing catalogue, so a rebuild starts from nothing.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    ${convert}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${output}
    COMMAND ${gencat} ${output} ${input}
    DEPENDS ${source} ${locale_files}
    COMMENT "Building message catalogue ${ARG_LOCALE}/${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "catalog_${ARG_LOCALE}_${name}" target)
  add_custom_target(${target} DEPENDS ${output})
  if(ARG_ENCODING)
    add_dependencies(${target} gencat_locale_${ARG_ENCODING})
  endif()
  add_dependencies(message_catalogs ${target})
endfunction()
