# Compiles a binary file into a C++ source as a byte array.
# -DINPUT=<file> -DOUTPUT=<source> -DNAME=<identifier> -DNAMESPACE=<namespace>
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " body "${body}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}.
#include <cstddef>
namespace ${NAMESPACE} {
extern const unsigned char ${NAME}[${size}] = {
    ${body}
};
extern const std::size_t ${NAME}_size = ${size};
}  // namespace ${NAMESPACE}
")
