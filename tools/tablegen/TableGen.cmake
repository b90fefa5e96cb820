# zt_text_table(<data file> NAMESPACE ns FUNCTION fn HEADER name.h [MACRO name] [EXPECT n] OUT_VAR var)
#   turns a table of numbered texts into a header and a source in the current binary folder;
#   the generated source is appended to <var>, and the header is included as "generated/<name.h>".
function(zt_text_table data)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;HEADER;MACRO;EXPECT;OUT_VAR" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  get_filename_component(stem ${ARG_HEADER} NAME_WE)
  set(header ${dir}/${ARG_HEADER})
  set(source ${dir}/${stem}.cpp)
  set(extra)
  if(ARG_MACRO)
    list(APPEND extra --macro ${ARG_MACRO})
  endif()
  if(ARG_EXPECT)
    list(APPEND extra --expect ${ARG_EXPECT})
  endif()
  set(tool ${PROJECT_SOURCE_DIR}/tools/tablegen/tablegen.py)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${tool} --input ${CMAKE_CURRENT_SOURCE_DIR}/${data}
            --header ${header} --source ${source} --include generated/${ARG_HEADER}
            --namespace ${ARG_NAMESPACE} --function ${ARG_FUNCTION} ${extra}
    DEPENDS ${tool} ${CMAKE_CURRENT_SOURCE_DIR}/${data}
    COMMENT "Generating ${ARG_HEADER} from ${data}"
    VERBATIM)
  set(${ARG_OUT_VAR} ${${ARG_OUT_VAR}} ${header} ${source} PARENT_SCOPE)
endfunction()
