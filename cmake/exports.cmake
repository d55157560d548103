# Runs the export generator over the declaration files.
#   set: name of the output set (a folder under build/gen)
#   declarations: every shipped declaration file
#   extra: declarations whose exports exist only in this set (test-only); empty for the shipped set
#   out_var: receives the list of generated glue sources
set(KESTRIN_EXPORTGEN ${CMAKE_SOURCE_DIR}/scripts/exportgen.py)
set(KESTRIN_CHECKSUMS ${CMAKE_SOURCE_DIR}/kit/ffi/checksums.toml)

function(kestrin_generate_exports set declarations extra out_var)
  set(out_dir ${CMAKE_BINARY_DIR}/gen/${set})
  set(outputs)
  set(glue)
  if(extra)
    set(targets ${extra})
    list(APPEND outputs ${out_dir}/include/kestrin_testing.h)
  else()
    set(targets ${declarations})
    list(APPEND outputs ${out_dir}/namespaces.cpp ${out_dir}/include/kestrin_core.h
         ${out_dir}/include/vesk_client_kit.h)
    list(APPEND glue ${out_dir}/namespaces.cpp)
  endif()
  foreach(decl IN LISTS targets)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${decl})
    string(REGEX REPLACE "\\.toml$" "" stem ${rel})
    list(APPEND outputs ${out_dir}/${stem}.h ${out_dir}/${stem}.cpp)
    list(APPEND glue ${out_dir}/${stem}.cpp)
  endforeach()
  set(extra_args)
  foreach(decl IN LISTS extra)
    list(APPEND extra_args --extra ${decl})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${KESTRIN_EXPORTGEN} --root ${CMAKE_SOURCE_DIR} --out ${out_dir}
            --checksums ${KESTRIN_CHECKSUMS} ${declarations} ${extra_args}
    DEPENDS ${KESTRIN_EXPORTGEN} ${CMAKE_SOURCE_DIR}/scripts/exportgen_json.py ${KESTRIN_CHECKSUMS} ${declarations} ${extra}
    COMMENT "Generating exports (${set})"
    VERBATIM)
  add_custom_target(kestrin_gen_${set} DEPENDS ${outputs})
  set(${out_var} ${glue} PARENT_SCOPE)
endfunction()
