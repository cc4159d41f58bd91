# cmake -DOUTPUT=file.cpp -DFILES=a.sql|b.sql -P embed_migrations.cmake
string(REPLACE "|" ";" _files "${FILES}")
set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_file IN LISTS _files)
  get_filename_component(_name ${_file} NAME)
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const unsigned char k${_index}[] = {${_bytes}};\n")
  string(APPEND _entries "    {\"${_name}\", k${_index}, ${_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
set(_content "// Generated from src/gateway/db/migrations at build time; do not edit.
#include \"gateway/db/migrations.hpp\"

namespace qm::gateway::db::detail {
namespace {
${_arrays}}  // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${_entries}};
const std::size_t kEmbeddedFileCount = ${_index};

}  // namespace qm::gateway::db::detail
")
file(WRITE ${OUTPUT} "${_content}")
