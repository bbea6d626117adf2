# Writes OUTPUT, a C++ file holding INPUT's bytes as the page the program serves.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}" "// Generated from dist/index.html at build time.\n#include <string_view>\nnamespace qm {\nnamespace {\nconst char kPage[] = {${bytes} 0};\n}\nstd::string_view embedded_page() { return std::string_view(kPage, ${size}); }\n}  // namespace qm\n")
