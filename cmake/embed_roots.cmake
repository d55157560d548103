# cmake -DDIR=<folder of .crt files> -DOUT=<file.cpp> -P embed_roots.cmake
file(GLOB files ${DIR}/*.crt)
list(SORT files)
set(pem "")
foreach(f IN LISTS files)
  file(READ ${f} text)
  string(APPEND pem "${text}")
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
endforeach()
string(HEX "${pem}" hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
  "// Generated from ${DIR} at build time.\n"
  "#include <cstddef>\n"
  "namespace vesk::kit::trusted_roots::detail {\n"
  "extern const unsigned char builtin_pem_data[] = {\n${bytes}0x00};\n"
  "extern const std::size_t builtin_pem_size = sizeof(builtin_pem_data) - 1;\n"
  "}  // namespace vesk::kit::trusted_roots::detail\n")
file(RENAME ${OUT}.tmp ${OUT})
