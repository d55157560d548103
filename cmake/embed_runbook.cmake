# cmake -DFILE=<age file or ""> -DSIG=<signature file or ""> -DOUT=<file.cpp> -P embed_runbook.cmake
set(file_bytes "")
set(sig_bytes "")
if(FILE)
  file(READ ${FILE} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," file_bytes "${hex}")
  file(READ ${SIG} sig_text)
  string(STRIP "${sig_text}" sig_text)
  string(HEX "${sig_text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sig_bytes "${hex}")
endif()
file(WRITE ${OUT}.tmp
  "// Generated at build time from the runbook snapshot given to the build, if any.\n"
  "#include \"src/recover/runbook_builtin.h\"\n"
  "namespace kestrin::recover::runbook::builtin {\n"
  "namespace {\n"
  "const unsigned char file_data[] = {${file_bytes}0x00};\n"
  "const char sig_data[] = {${sig_bytes}0x00};\n"
  "}  // namespace\n"
  "std::span<const std::uint8_t> snapshot_file() { return {file_data, sizeof(file_data) - 1}; }\n"
  "std::string_view snapshot_sig() { return {sig_data, sizeof(sig_data) - 1}; }\n"
  "}  // namespace kestrin::recover::runbook::builtin\n")
file(RENAME ${OUT}.tmp ${OUT})
