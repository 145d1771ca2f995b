# Copies the generated pictures (*.txr, *.bmp, *.ico) from SRC into DST, if SRC exists.
if(EXISTS "${SRC}")
  file(GLOB art "${SRC}/*.txr" "${SRC}/*.bmp" "${SRC}/*.ico")
  if(art)
    file(COPY ${art} DESTINATION "${DST}")
  endif()
endif()
