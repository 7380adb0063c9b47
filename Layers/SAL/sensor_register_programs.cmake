# kv_sensor_register_programs(<target> <header> [TEST_DATA] <program.csv>...)
#
# Turns register-program CSV files into one header <header> (a path ending
# in .gen.h; a relative one is placed under the build tree's "generated"
# folder, which kv_sal puts on its users' include path) with
# tools/gen_sensor_register_programs.py, and makes <target> depend on it.
# The header's program list is named after its file name. A CSV whose
# counts are off stops the build with the generator's message, and so does
# a program given only in part that the project's README does not name
# (TEST_DATA: fixtures of tests, not checked against the README).
function(kv_sensor_register_programs target header)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TEST_DATA" "" "")
  set(readme_check --readme "${PROJECT_SOURCE_DIR}/README.md")
  set(readme_file "${PROJECT_SOURCE_DIR}/README.md")
  if(arg_TEST_DATA)
    set(readme_check)
    set(readme_file)
  endif()
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kv_sensor_register_programs(${target}): no program files")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(IS_ABSOLUTE "${header}")
    set(output "${header}")
  else()
    set(output "${CMAKE_BINARY_DIR}/generated/${header}")
  endif()
  set(programs)
  foreach(program IN LISTS arg_UNPARSED_ARGUMENTS)
    get_filename_component(program "${program}" ABSOLUTE)
    list(APPEND programs "${program}")
  endforeach()
  set(generator "${PROJECT_SOURCE_DIR}/tools/gen_sensor_register_programs.py")
  get_filename_component(output_dir "${output}" DIRECTORY)
  get_filename_component(output_name "${output}" NAME)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND "${Python3_EXECUTABLE}" "${generator}" ${readme_check} ${programs} "${output}"
    DEPENDS ${programs} "${generator}" ${readme_file}
    COMMENT "Generating the sensor register programs ${output_name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
