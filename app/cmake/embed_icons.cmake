# Writes OUTPUT, a C++ source holding each PNG of ICONS ("symbol=path;...") as a byte array
# `velkor::app::icon_bytes::<symbol>` with its length `<symbol>_size`.
# cmake -DICONS=... -DOUTPUT=... -P embed_icons.cmake
set(text "// Generated from app/resources/icons by embed_icons.cmake.\n#include <cstddef>\n\nnamespace velkor::app::icon_bytes {\n")
foreach(icon IN LISTS ICONS)
  string(REPLACE "=" ";" pair "${icon}")
  list(GET pair 0 symbol)
  list(GET pair 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND text "extern const unsigned char ${symbol}[] = {\n${bytes}};\nextern const std::size_t ${symbol}_size = ${size};\n")
endforeach()
string(APPEND text "}  // namespace velkor::app::icon_bytes\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
