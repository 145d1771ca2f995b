# Writes NAME.gz beside every file of the page in DIR that compresses (the server sends it to a
# browser that takes gzip): the pictures in the data file shrink about a hundredfold.
file(GLOB files "${DIR}/*.js" "${DIR}/*.wasm" "${DIR}/*.data" "${DIR}/*.html")
foreach(f ${files})
  execute_process(COMMAND gzip -9 -n -k -f ${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${f}")
  endif()
endforeach()
