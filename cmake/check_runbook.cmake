# The checks on the runbook snapshot given to the build. Included by runbook_snapshot.cmake, and
# runnable on its own:
#   cmake -DKESTRIN_RUNBOOK_FILE=<age file> -DKESTRIN_RUNBOOK_SIG=<signature file> -P check_runbook.cmake
# A refusal ends with an error that says why; both unset means no snapshot.

include(${CMAKE_CURRENT_LIST_DIR}/build_input_checks.cmake)

# Sets `out` to why the pair is refused, or to "" when it is accepted or both are unset.
function(kestrin_runbook_refusal file sig out)
  kestrin_pair_refusal(KESTRIN_RUNBOOK_FILE "${file}" KESTRIN_RUNBOOK_SIG "${sig}" refusal given)
  set(${out} "${refusal}" PARENT_SCOPE)
  if(NOT given)
    return()
  endif()
  kestrin_files_refusal(refusal "${file}" "${sig}")
  if(NOT refusal)
    kestrin_age_v1_refusal("${file}" refusal)
  endif()
  if(refusal)
    set(${out} "${refusal}" PARENT_SCOPE)
    return()
  endif()

  # Its header holds an X25519 stanza.
  string(HEX "\n-> X25519 " x25519_stanza)
  string(HEX "\n--- " header_end)
  file(READ "${file}" head LIMIT 65536 HEX)
  string(FIND "${head}" "${header_end}" end_at)
  string(FIND "${head}" "${x25519_stanza}" stanza_at)
  math(EXPR stanza_odd "${stanza_at} % 2")
  if(stanza_at EQUAL -1 OR stanza_odd OR (end_at GREATER -1 AND stanza_at GREATER end_at))
    set(${out} "${file} is not locked to an X25519 key" PARENT_SCOPE)
    return()
  endif()

  # Standard base64 of exactly 64 bytes, white space around it allowed.
  file(READ "${sig}" sig_text LIMIT 4096)
  string(STRIP "${sig_text}" sig_text)
  string(LENGTH "${sig_text}" sig_length)
  if(NOT sig_length EQUAL 88 OR NOT sig_text MATCHES "^[A-Za-z0-9+/]+[AQgw]==$")
    set(${out} "${sig} is not the base64 of a 64-byte signature" PARENT_SCOPE)
    return()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestrin_check_pair_script(kestrin_runbook_refusal KESTRIN_RUNBOOK_FILE KESTRIN_RUNBOOK_SIG "Runbook snapshot")
endif()
