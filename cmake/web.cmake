# The gauge in a browser: the same program built to WebAssembly with emscripten, on the web
# platform backend (platform/web). Its pictures come from a Linux build (TAVRO_ART_DIR) and go
# into the page's data file; the page, the program and its data are staged into web/ of the
# build folder, each beside a gzip copy that the server sends to browsers that take it.
if(NOT TAVRO_ART_DIR)
  message(FATAL_ERROR "the browser build takes its pictures from a Linux build: set TAVRO_ART_DIR")
endif()

# Exceptions are part of the program's error handling; ASYNCIFY lets its blocking waits yield
# to the browser, and must see every call that can reach one (indirect calls included).
add_compile_options(-fexceptions)
add_link_options(-fexceptions -sUSE_GLFW=3 -sLEGACY_GL_EMULATION=1 -sASYNCIFY=1
    -sASYNCIFY_STACK_SIZE=65536 -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=67108864
    -sEXIT_RUNTIME=0 -sENVIRONMENT=web -lwebsocket.js)

function(tavro_web_page)
  set(page ${CMAKE_BINARY_DIR}/web)
  set(data ${CMAKE_BINARY_DIR}/web-data)
  # The data file holds the twelve pictures, the icon and the page's first configuration file.
  file(GLOB art CONFIGURE_DEPENDS ${TAVRO_ART_DIR}/*.txr ${TAVRO_ART_DIR}/*.bmp ${TAVRO_ART_DIR}/*.ico)
  add_custom_command(OUTPUT ${data}/.staged
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${data}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${data}
    COMMAND ${CMAKE_COMMAND} -E copy ${art} ${data}/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/platform/web/VELQOAlti.INI ${data}/
    COMMAND ${CMAKE_COMMAND} -E touch ${data}/.staged
    DEPENDS ${art} ${CMAKE_SOURCE_DIR}/platform/web/VELQOAlti.INI VERBATIM)
  add_custom_target(tavro_web_data DEPENDS ${data}/.staged)
  add_dependencies(TavroAltimeter tavro_web_data)
  set_target_properties(TavroAltimeter PROPERTIES SUFFIX ".js"
    RUNTIME_OUTPUT_DIRECTORY ${page})
  target_link_options(TavroAltimeter PRIVATE "SHELL:--preload-file ${data}@/"
    "SHELL:--exclude-file ${data}/.staged")
  set_property(TARGET TavroAltimeter APPEND PROPERTY LINK_DEPENDS ${data}/.staged)
  add_custom_target(web_page ALL
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/platform/web/index.html
            ${CMAKE_SOURCE_DIR}/platform/web/gauge.js ${CMAKE_SOURCE_DIR}/platform/web/manifest.json
            ${TAVRO_ART_DIR}/icon-64.png ${TAVRO_ART_DIR}/icon-128.png ${TAVRO_ART_DIR}/icon-256.png
            ${page}/
    COMMAND ${CMAKE_COMMAND} -DDIR=${page} -P ${CMAKE_SOURCE_DIR}/cmake/gzip_web.cmake
    VERBATIM)
  add_dependencies(web_page TavroAltimeter)
endfunction()
