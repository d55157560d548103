# Checks shared by the build inputs that come as a pair of files (the escrow copy, the runbook snapshot).
# Each function sets `out` to why the input is refused, or to "" when it passes.

# Both given or neither; `given` tells the caller whether there is anything more to check.
function(kestrin_pair_refusal first_name first second_name second out given)
  set(${out} "" PARENT_SCOPE)
  set(${given} FALSE PARENT_SCOPE)
  if(first STREQUAL "" AND second STREQUAL "")
    return()
  endif()
  if(first STREQUAL "" OR second STREQUAL "")
    set(${out} "${first_name} and ${second_name} are given together or not at all" PARENT_SCOPE)
    return()
  endif()
  set(${given} TRUE PARENT_SCOPE)
endfunction()

# Every path names an existing file.
function(kestrin_files_refusal out)
  set(${out} "" PARENT_SCOPE)
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      set(${out} "no such file: ${path}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The file begins with the age v1 version line.
function(kestrin_age_v1_refusal file out)
  set(${out} "" PARENT_SCOPE)
  string(HEX "age-encryption.org/v1\n" version_line)
  file(READ "${file}" head LIMIT 22 HEX)
  if(NOT head STREQUAL version_line)
    set(${out} "${file} is not an age v1 file" PARENT_SCOPE)
  endif()
endfunction()

# Run as a script (`cmake -D... -P`): applies `check` to the two variables (unset counts as empty) and fails with
# `what` and the reason when the pair is refused.
function(kestrin_check_pair_script check first_var second_var what)
  cmake_language(CALL ${check} "${${first_var}}" "${${second_var}}" refusal)
  if(refusal)
    message(FATAL_ERROR "${what} refused: ${refusal}")
  endif()
endfunction()
