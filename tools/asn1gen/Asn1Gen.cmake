# Runs the ASN.1 generator at build time. Generated files land in the binary tree, never in git.
#
#   zt_asn1_generate(MODULE <file.asn> [IMPORTS <other.asn> ...] SOURCES <var> [PROPERTY <var>])
#       <var> receives the generated codec source; PROPERTY the generated round-trip test source.
#       The header <stem>.h and <stem>_codecs.inc (ASN1_CODEC(Name) for each type) lie in
#       ${CMAKE_CURRENT_BINARY_DIR}/generated. Each module's annotations
#       are read from the .annot file beside it.

set(ZT_ASN1GEN ${CMAKE_CURRENT_LIST_DIR}/asn1gen.py)
file(GLOB ZT_ASN1GEN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/codegen/*.py)

function(zt_asn1_generate)
  cmake_parse_arguments(ARG "" "MODULE;SOURCES;PROPERTY" "IMPORTS" ${ARGN})
  get_filename_component(stem ${ARG_MODULE} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(inputs ${ARG_MODULE} ${ARG_IMPORTS})
  set(depends ${inputs})
  foreach(asn IN LISTS inputs)
    get_filename_component(dir ${asn} DIRECTORY)
    get_filename_component(name ${asn} NAME_WE)
    if(EXISTS ${dir}/${name}.annot)
      list(APPEND depends ${dir}/${name}.annot)
    endif()
  endforeach()
  set(outputs ${out}/${stem}.h ${out}/${stem}.cpp ${out}/${stem}_codecs.inc ${out}/${stem}_property.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${ZT_ASN1GEN} --out ${out} --property ${inputs}
    DEPENDS ${depends} ${ZT_ASN1GEN} ${ZT_ASN1GEN_SOURCES}
    COMMENT "Generating ASN.1 codecs of ${stem}"
    VERBATIM)
  set(${ARG_SOURCES} ${out}/${stem}.cpp PARENT_SCOPE)
  if(ARG_PROPERTY)
    set(${ARG_PROPERTY} ${out}/${stem}_property.cpp PARENT_SCOPE)
  endif()
endfunction()
