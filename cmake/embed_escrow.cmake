# cmake -DFILE=<age file or ""> -DSERIAL=<decimal serial or ""> -DOUT=<file.cpp> -P embed_escrow.cmake
set(file_bytes "")
set(serial_value 0)
if(FILE)
  file(READ ${FILE} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," file_bytes "${hex}")
  string(REGEX REPLACE "^0+([0-9])" "\\1" serial_value "${SERIAL}")
endif()
file(WRITE ${OUT}.tmp
  "// Generated at build time from the escrow copy given to the build, if any.\n"
  "#include \"src/recover/escrow_builtin.h\"\n"
  "namespace kestrin::recover::escrow_builtin {\n"
  "namespace {\n"
  "const unsigned char file_data[] = {${file_bytes}0x00};\n"
  "}  // namespace\n"
  "std::span<const std::uint8_t> file() { return {file_data, sizeof(file_data) - 1}; }\n"
  "std::uint32_t serial() { return ${serial_value}u; }\n"
  "}  // namespace kestrin::recover::escrow_builtin\n")
file(RENAME ${OUT}.tmp ${OUT})
