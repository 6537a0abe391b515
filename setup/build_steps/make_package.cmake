# Packs the application folder APP_DIR into the ZIP archive OUTPUT, every entry under the
# folder's own name ("VantroAccelerator/"). Run by the build with cmake -P.
get_filename_component(parent "${APP_DIR}" DIRECTORY)
get_filename_component(name "${APP_DIR}" NAME)
file(REMOVE "${OUTPUT}.partial")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUTPUT}.partial" --format=zip "${name}"
  WORKING_DIRECTORY "${parent}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot pack ${APP_DIR}")
endif()
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
