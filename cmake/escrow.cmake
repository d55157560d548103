# The escrow copy of the paper key built into the library: an age file locked to the owner's YubiKey and that
# YubiKey's serial number, given as
#   -DKESTRIN_ESCROW_FILE=<escrow.age> -DKESTRIN_ESCROW_SERIAL=<serial>
# and embedded as the trusted roots are. They are never committed; without them the build carries no escrow copy.
set(KESTRIN_ESCROW_FILE "" CACHE FILEPATH "The escrow copy of the paper key (an age v1 file locked to the YubiKey)")
set(KESTRIN_ESCROW_SERIAL "" CACHE STRING "The serial number of the YubiKey the escrow copy is locked to")
include(${CMAKE_SOURCE_DIR}/cmake/check_escrow.cmake)
kestrin_escrow_refusal("${KESTRIN_ESCROW_FILE}" "${KESTRIN_ESCROW_SERIAL}" refusal)
if(refusal)
  message(FATAL_ERROR "Escrow copy refused: ${refusal}")
endif()
set(KESTRIN_ESCROW_INPUTS "")
if(KESTRIN_ESCROW_FILE)
  set(KESTRIN_ESCROW_INPUTS ${KESTRIN_ESCROW_FILE})
  message(STATUS "Escrow copy: built in from ${KESTRIN_ESCROW_FILE} (YubiKey ${KESTRIN_ESCROW_SERIAL})")
else()
  message(STATUS "Escrow copy: none (set KESTRIN_ESCROW_FILE and KESTRIN_ESCROW_SERIAL to build one in)")
endif()
set(KESTRIN_ESCROW_CPP ${CMAKE_BINARY_DIR}/gen/escrow_data.cpp)
add_custom_command(
  OUTPUT ${KESTRIN_ESCROW_CPP}
  COMMAND ${CMAKE_COMMAND} "-DFILE=${KESTRIN_ESCROW_FILE}" "-DSERIAL=${KESTRIN_ESCROW_SERIAL}"
          -DOUT=${KESTRIN_ESCROW_CPP} -P ${CMAKE_SOURCE_DIR}/cmake/embed_escrow.cmake
  DEPENDS ${KESTRIN_ESCROW_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/embed_escrow.cmake
  COMMENT "Embedding the escrow copy"
  VERBATIM)
target_sources(kestrin_objects PRIVATE ${KESTRIN_ESCROW_CPP})
