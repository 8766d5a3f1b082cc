# Peer-connection and signalling-socket configuration, with the CA bundle embedded from
# Debian's ca-certificates at build time.
find_package(nlohmann_json 3 REQUIRED)
set(GM_CA_BUNDLE_FILE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "PEM bundle whose root certificates the signalling client trusts")
set(_gm_ca_cpp ${CMAKE_CURRENT_BINARY_DIR}/ca_bundle_data.cpp)
add_custom_command(OUTPUT ${_gm_ca_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${GM_CA_BUNDLE_FILE} -DOUTPUT=${_gm_ca_cpp}
          -DSYMBOL=gm_ca_bundle_data -P ${CMAKE_CURRENT_SOURCE_DIR}/rtc/embed_pem.cmake
  DEPENDS ${GM_CA_BUNDLE_FILE} ${CMAKE_CURRENT_SOURCE_DIR}/rtc/embed_pem.cmake
  COMMENT "Embedding the CA bundle")
set_source_files_properties(${_gm_ca_cpp} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
target_sources(gm_inet PRIVATE net_config.cpp ${_gm_ca_cpp})
target_link_libraries(gm_inet PUBLIC gm_rtc nlohmann_json::nlohmann_json)
