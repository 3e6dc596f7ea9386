# vireth_sdkgen(<out_var> SCHEMA <file> [CHUNKS <n>])
#
# Runs tools/sdkgen on a service schema at build time. The generated header
# <schema-name>.h and the sources <schema-name>_<i>.cc land in the current
# binary directory (so the header is included by its source-relative path,
# e.g. "cloudsdk/core/core.h"); nothing generated is committed. <out_var>
# receives the list of generated files, to be added to the folder's own
# library or test. CHUNKS splits the descriptor tables over that many
# sources so that large services compile in parallel.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VIRETH_SDKGEN_TOOL "${CMAKE_CURRENT_LIST_DIR}/../tools/sdkgen/sdkgen.py" CACHE INTERNAL "")

function(vireth_sdkgen out_var)
  cmake_parse_arguments(ARG "" "SCHEMA;CHUNKS" "" ${ARGN})
  if(NOT ARG_SCHEMA)
    message(FATAL_ERROR "vireth_sdkgen: SCHEMA is required")
  endif()
  if(NOT ARG_CHUNKS)
    set(ARG_CHUNKS 1)
  endif()
  get_filename_component(schema "${ARG_SCHEMA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(base "${schema}" NAME_WE)
  file(RELATIVE_PATH include_dir "${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
  set(outputs "${CMAKE_CURRENT_BINARY_DIR}/${base}.h")
  math(EXPR last "${ARG_CHUNKS} - 1")
  foreach(i RANGE ${last})
    list(APPEND outputs "${CMAKE_CURRENT_BINARY_DIR}/${base}_${i}.cc")
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${Python3_EXECUTABLE}" "${VIRETH_SDKGEN_TOOL}"
            --schema "${schema}" --out-dir "${CMAKE_CURRENT_BINARY_DIR}"
            --include-dir "${include_dir}" --chunks ${ARG_CHUNKS}
    DEPENDS "${schema}" "${VIRETH_SDKGEN_TOOL}"
    COMMENT "sdkgen ${ARG_SCHEMA}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
