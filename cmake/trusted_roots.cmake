# Embeds the Mozilla root authorities of Debian's ca-certificates into the library, so TLS
# trusts a built-in list rather than the device's store.
set(KESTRIN_ROOTS_DIR /usr/share/ca-certificates/mozilla)
file(GLOB KESTRIN_ROOT_FILES CONFIGURE_DEPENDS ${KESTRIN_ROOTS_DIR}/*.crt)
if(NOT KESTRIN_ROOT_FILES)
  message(FATAL_ERROR "No root certificates under ${KESTRIN_ROOTS_DIR}: install ca-certificates")
endif()
set(KESTRIN_ROOTS_CPP ${CMAKE_BINARY_DIR}/gen/trusted_roots_data.cpp)
add_custom_command(
  OUTPUT ${KESTRIN_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIR=${KESTRIN_ROOTS_DIR} -DOUT=${KESTRIN_ROOTS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${KESTRIN_ROOT_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  COMMENT "Embedding trusted root certificates"
  VERBATIM)
target_sources(kestrin_objects PRIVATE ${KESTRIN_ROOTS_CPP})
