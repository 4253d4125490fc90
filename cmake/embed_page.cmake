# Writes OUTPUT, a C++ file that defines each of the page's files as a NUL-ended char array:
# cmake -DOUTPUT=file.cpp -DINPUTS="NAME=path;NAME=path" -P embed_page.cmake
set(text "// Made by the build from cli/page/: do not edit.\n#include \"cli/station_page.h\"\n\nnamespace tarvel {\n")
foreach(entry ${INPUTS})
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  file(READ "${path}" hex HEX)
  # Every byte as an escape, 16 to a line: "\x3c\x21..." "...".
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "(\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..\\\\x..)" "\\1\"\n    \"" hex "${hex}")
  string(APPEND text "\nconst char ${name}[] =\n    \"${hex}\";\n")
endforeach()
string(APPEND text "\n} // namespace tarvel\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
