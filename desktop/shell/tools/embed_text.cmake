# Turns a text file into a C++ source defining `const char* <NAME>` with its content.
file(READ "${INPUT}" content)
string(LENGTH "${content}" len)
set(out "// Generated from ${INPUT}; do not edit.\n#include <string>\nnamespace webshell::detail {\nextern const std::string ${NAME};\nconst std::string ${NAME} = R\"WSJS(${content})WSJS\";\n}\n")
file(WRITE "${OUTPUT}" "${out}")
