# Generation of the parameter model: the member list of
# KvApiToGentlParamModel, the get table, the set table and the transport
# format candidate lists, from the project data in
# API/kvFAPI/camera_model (and the pixel-format table of API/kvProc/buffers
# for the candidates), by tools/gen_param_model.py, tools/gen_set_table.py
# and tools/gen_format_candidates.py, into
# <build>/generated/API/kvFAPI/camera_model.
#
# kv_param_model_generate(<target>) makes <target> wait for the generated
# headers and see them ("API/kvFAPI/camera_model/<file>.gen.h"). It may be
# called for several targets and from several folders; the generation rule
# is made once.
function(kv_param_model_generate target)
  get_property(rule_made GLOBAL PROPERTY KV_PARAM_MODEL_RULE_MADE)
  if(NOT rule_made)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(data_dir "${PROJECT_SOURCE_DIR}/API/kvFAPI/camera_model")
    set(out_dir "${CMAKE_BINARY_DIR}/generated/API/kvFAPI/camera_model")
    set(generator "${PROJECT_SOURCE_DIR}/tools/gen_param_model.py")
    set(model_table "${data_dir}/kvfapi_param_model.csv")
    set(get_table "${data_dir}/kvfapi_get_table.csv")
    set(members_header "${out_dir}/KvApiToGentlParamModel_members.gen.h")
    set(getters_header "${out_dir}/kvfapi_Handlers_Getters.gen.h")
    add_custom_command(
      OUTPUT "${members_header}" "${getters_header}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
      COMMAND "${Python3_EXECUTABLE}" "${generator}" "${model_table}" "${get_table}"
              "${members_header}" "${getters_header}"
      DEPENDS "${model_table}" "${get_table}" "${generator}"
      COMMENT "Generating the parameter model and its get table"
      VERBATIM)
    set(set_generator "${PROJECT_SOURCE_DIR}/tools/gen_set_table.py")
    set(set_table "${data_dir}/kvfapi_set_table.csv")
    set(setters_header "${out_dir}/kvfapi_Handlers_Setters.gen.h")
    add_custom_command(
      OUTPUT "${setters_header}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
      COMMAND "${Python3_EXECUTABLE}" "${set_generator}" "${model_table}" "${set_table}"
              "${setters_header}"
      DEPENDS "${model_table}" "${set_table}" "${set_generator}" "${generator}"
      COMMENT "Generating the parameter set table"
      VERBATIM)
    set(candidates_generator "${PROJECT_SOURCE_DIR}/tools/gen_format_candidates.py")
    set(candidates_table "${data_dir}/kvfapi_format_candidates.csv")
    set(pixel_formats "${PROJECT_SOURCE_DIR}/API/kvProc/buffers/pixel_formats.csv")
    set(candidates_header "${out_dir}/kvfapi_format_candidates.gen.h")
    add_custom_command(
      OUTPUT "${candidates_header}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out_dir}"
      COMMAND "${Python3_EXECUTABLE}" "${candidates_generator}" "${candidates_table}"
              "${pixel_formats}" "${candidates_header}"
      DEPENDS "${candidates_table}" "${pixel_formats}" "${candidates_generator}"
      COMMENT "Generating the transport format candidate lists"
      VERBATIM)
    add_custom_target(kv_param_model_generated
                      DEPENDS "${members_header}" "${getters_header}" "${setters_header}"
                              "${candidates_header}")
    set_property(GLOBAL PROPERTY KV_PARAM_MODEL_RULE_MADE TRUE)
  endif()
  add_dependencies(${target} kv_param_model_generated)
  target_include_directories(${target} PUBLIC "${CMAKE_BINARY_DIR}/generated")
endfunction()
