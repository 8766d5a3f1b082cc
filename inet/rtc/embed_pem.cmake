# cmake -DINPUT=bundle.crt -DOUTPUT=out.cpp -DSYMBOL=name -P embed_pem.cmake
# Keeps only the certificate blocks of a PEM bundle (no comments, no blank lines, LF
# line ends) and writes them as one C++ character array.
file(STRINGS "${INPUT}" lines)
set(inside FALSE)
set(pem "")
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
    math(EXPR count "${count} + 1")
  endif()
  if(inside)
    string(APPEND pem "${line}\n")
  endif()
  if(line STREQUAL "-----END CERTIFICATE-----")
    set(inside FALSE)
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${INPUT}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT} (${count} certificates); not to be edited.\n"
  "extern const char ${SYMBOL}[];\n"
  "const char ${SYMBOL}[] = R\"gmpem(${pem})gmpem\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
