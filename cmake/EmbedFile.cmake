# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<namespace::name> -P EmbedFile.cmake
#
# Writes a source that defines `std::string_view <name>` in the given namespace, holding the
# input file's bytes exactly.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
if(NOT name)
  message(FATAL_ERROR "SYMBOL must be namespace::name, got ${SYMBOL}")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${ns} {\nnamespace {\nconst unsigned char kBytes[] = {\n${bytes}0x00};\n}  // namespace\nextern const std::string_view ${name};\nconst std::string_view ${name}(reinterpret_cast<const char*>(kBytes), ${size});\n}  // namespace ${ns}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
