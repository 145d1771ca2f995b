# tavro_layer(NAME [BELOW]): the static library tavro_NAME of the layer in folder NAME, linking
# the layer tavro_BELOW under it. A layer's include path holds a single link, named after its
# folder, to that folder (<build>/layers/NAME/NAME); a target therefore finds "render/frame.h"
# only when it links the render layer, directly or through a layer above it, and an include of a
# layer above, or beside, is "No such file or directory". The sources add themselves with
# target_sources, as each folder's own CMakeLists.txt knows them.
function(tavro_layer name)
  set(view ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${name} ${view}/${name} SYMBOLIC)
  add_library(tavro_${name} STATIC)
  target_include_directories(tavro_${name} PUBLIC ${view})
  set(below ${ARGN})
  list(TRANSFORM below PREPEND tavro_)
  target_link_libraries(tavro_${name} PUBLIC tavro_warnings ${below})
endfunction()
