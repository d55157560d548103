# Unity batches: files of one folder compiled together, so the headers and templates they share are parsed and
# instantiated once per batch. Only files of the same folder are batched (the generated glue forms one folder),
# `size` at a time; a file that cannot share a translation unit is listed in KESTRIN_UNITY_SKIP (paths relative
# to the source folder).
option(KESTRIN_UNITY "Compile each folder's files in batches (unity build)" ON)

function(kestrin_unity_batches target size)
  if(NOT KESTRIN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # gcc reads a batched file as a header, and a header's class with a member or base of a file-local type draws
  # this warning; in a file of its own it is no fault.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(source IN LISTS ARGN)
    string(FIND "${source}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)  # generated glue, all alike: batched together whatever its folder
      set(key generated)
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
      get_filename_component(folder ${rel} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${folder}" key)
    endif()
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${size}")
    # A skipped file keeps its place in the count, so skipping one never moves its neighbours to other batches.
    math(EXPR count_${key} "${count_${key}} + 1")
    if(in_build EQUAL -1 AND rel IN_LIST KESTRIN_UNITY_SKIP)
      continue()
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${key}_${batch}")
  endforeach()
endfunction()
