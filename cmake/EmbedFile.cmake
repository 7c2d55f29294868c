# Run as a script: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns>
#                        -DFUNCTION=<name> -P EmbedFile.cmake
# Writes a source file that holds the input's bytes, as they are, behind
# std::string_view <NAMESPACE>::<FUNCTION>(): what a program serves from
# its own binary.
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
# Sixteen bytes a line (CMake's expressions have no repeat count).
string(REPEAT "'[^']+'," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
cmake_path(GET INPUT FILENAME name)
file(WRITE ${OUTPUT}.new
"// Made at build time from ${name}; not to be edited.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
constexpr char kBytes[${size} + 1] = {
    ${bytes}'\\0'};
} // namespace

std::string_view ${FUNCTION}()
{
    return {kBytes, ${size}};
}

} // namespace ${NAMESPACE}
")
# Rewritten only when it changes, so that a build after touching the input
# alone compiles nothing.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
