# Writes OUTPUT, a C++ file holding INPUT's bytes behind the function NAME (embedded_page, the
# page the program serves, when not given).
if(NOT NAME)
  set(NAME embedded_page)
endif()
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
get_filename_component(from "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Generated from ${from} at build time.\n#include <string_view>\nnamespace qm {\nnamespace {\nconst char kBytes[] = {${bytes} 0};\n}\nstd::string_view ${NAME}() { return std::string_view(kBytes, ${size}); }\n}  // namespace qm\n")
