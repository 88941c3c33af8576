# cmake -DIN=<file> -DOUT=<source> -DSYMBOL=<name> -P embed_file.cmake
# Writes a C++ source defining the function `std::string_view qv::platform::<SYMBOL>()` that
# gives the bytes of IN, so a file read at build time ships inside the binary.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated at build time from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace qv::platform {\n"
  "namespace {\n"
  "const unsigned char bytes[${size} + 1] = {\n${bytes}0};\n"
  "}  // namespace\n"
  "std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(bytes), ${size}}; }\n"
  "}  // namespace qv::platform\n")
file(RENAME "${OUT}.tmp" "${OUT}")
