# Stages the run directory: the executable plus the twelve pictures and the icon.
set(art_dir ${TAVRO_ART_FILES})
add_dependencies(stage TavroAltimeter)
if(TARGET gauge_art_files)
  add_dependencies(stage gauge_art_files)
endif()
add_custom_command(TARGET stage POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVRO_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:TavroAltimeter> ${TAVRO_STAGE_DIR}/
  COMMAND ${CMAKE_COMMAND} -DSRC=${art_dir} -DDST=${TAVRO_STAGE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/copy_art.cmake
  VERBATIM)
