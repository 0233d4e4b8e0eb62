# Writes one embedded file as a header; called by corvane_embed_files.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <string_view>\n\n"
"namespace corvane::embedded {\n"
"inline constexpr char ${SYMBOL}_data[] = {${bytes} '\\0'};\n"
"inline constexpr std::string_view ${SYMBOL}{${SYMBOL}_data, ${size}};\n"
"}  // namespace corvane::embedded\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
