# cmake -DINPUT=<program> -DOUTPUT=<file.cpp> -P embed_watcher.cmake
# Writes the watcher's program as the bytes of watcher_program() (watcher_program.hpp).
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_length)
if(_hex_length EQUAL 0)
  message(FATAL_ERROR "the watcher's program ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# One line per 32 bytes, for the compiler's sake.
string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUTPUT} "// Generated from the watcher's program at build time; do not edit.
#include \"mcp/transport/watcher/watcher_program.hpp\"

namespace qm::mcp::detail {
namespace {
const unsigned char kProgram[] = {
${_bytes}};
}  // namespace

std::span<const unsigned char> watcher_program() { return kProgram; }

}  // namespace qm::mcp::detail
")
