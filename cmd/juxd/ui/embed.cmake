# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<identifier> -P embed.cmake
# Writes IN's bytes as a C++ array in namespace juxd::ui (GCC 12 has no #embed).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 16 bytes keep the generated file readable in a debugger.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
get_filename_component(in_name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${in_name}; do not edit.\n#include <cstddef>\n\nnamespace juxd::ui {\n"
  "extern const unsigned char ${NAME}[] = {\n${bytes}0};\n"
  "extern const std::size_t ${NAME}Size = ${size};\n}  // namespace juxd::ui\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
