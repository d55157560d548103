# The runbook snapshot built into the library: an age file and its signature file, given as
#   -DKESTRIN_RUNBOOK_FILE=<RECOVERY.md.age> -DKESTRIN_RUNBOOK_SIG=<RECOVERY.md.sig>
# and embedded as the trusted roots are. They are never committed; without them the build carries
# no snapshot.
set(KESTRIN_RUNBOOK_FILE "" CACHE FILEPATH "The runbook snapshot (an age v1 file) to build in")
set(KESTRIN_RUNBOOK_SIG "" CACHE FILEPATH "The base64 Ed25519 signature file of the snapshot's plaintext")
include(${CMAKE_SOURCE_DIR}/cmake/check_runbook.cmake)
kestrin_runbook_refusal("${KESTRIN_RUNBOOK_FILE}" "${KESTRIN_RUNBOOK_SIG}" refusal)
if(refusal)
  message(FATAL_ERROR "Runbook snapshot refused: ${refusal}")
endif()
set(KESTRIN_RUNBOOK_INPUTS "")
if(KESTRIN_RUNBOOK_FILE)
  set(KESTRIN_RUNBOOK_INPUTS ${KESTRIN_RUNBOOK_FILE} ${KESTRIN_RUNBOOK_SIG})
  message(STATUS "Runbook snapshot: built in from ${KESTRIN_RUNBOOK_FILE}")
else()
  message(STATUS "Runbook snapshot: none (set KESTRIN_RUNBOOK_FILE and KESTRIN_RUNBOOK_SIG to build one in)")
endif()
set(KESTRIN_RUNBOOK_CPP ${CMAKE_BINARY_DIR}/gen/runbook_snapshot_data.cpp)
add_custom_command(
  OUTPUT ${KESTRIN_RUNBOOK_CPP}
  COMMAND ${CMAKE_COMMAND} "-DFILE=${KESTRIN_RUNBOOK_FILE}" "-DSIG=${KESTRIN_RUNBOOK_SIG}" -DOUT=${KESTRIN_RUNBOOK_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_runbook.cmake
  DEPENDS ${KESTRIN_RUNBOOK_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/embed_runbook.cmake
  COMMENT "Embedding the runbook snapshot"
  VERBATIM)
target_sources(kestrin_objects PRIVATE ${KESTRIN_RUNBOOK_CPP})
