# cmake -DIN=<text file> -DOUT=<file.cpp> -DNAMESPACE=<C++ namespace> -DSYMBOL=<name> -P embed_text.cmake
# Writes `extern const char SYMBOL[]` (the file's bytes, NUL-terminated) and `SYMBOL_size` into NAMESPACE.
file(READ ${IN} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${text}")
file(WRITE ${OUT}.tmp
  "// Generated from ${IN} at build time.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "extern const std::size_t ${SYMBOL}_size = sizeof(${SYMBOL}) - 1;\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME ${OUT}.tmp ${OUT})
