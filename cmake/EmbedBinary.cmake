# cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name>Data -P EmbedBinary.cmake
# Writes a C++ source that defines `const std::uint8_t <name>Data[]` and
# `const std::size_t <name>Size` in namespace <ns>, holding the bytes of the input file.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")

# 16 bytes to a line, then every byte as a literal.
set(line_pattern "")
foreach(digit RANGE 31)
  string(APPEND line_pattern "[0-9a-f]")
endforeach()
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

string(REGEX REPLACE "Data$" "" stem "${SYMBOL}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${input_name} at build time; do not edit.
#include <cstddef>
#include <cstdint>

namespace ${NAMESPACE} {

extern const std::uint8_t ${SYMBOL}[];
extern const std::size_t ${stem}Size;

const std::uint8_t ${SYMBOL}[] = {
${bytes}
};
const std::size_t ${stem}Size = ${size};

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
