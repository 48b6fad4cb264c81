# kirv_embed(<target> <dir> [NAMESPACE <ns>])
#
# Compiles every file under <dir> (sub-folders and hidden files included)
# into <target> as the table
#
#   namespace <ns> { extern const kirv::EmbeddedFile embeddedFiles[]; }
#
# (default namespace kirv::builtin), which kirv::FileTree::FromEmbedded turns
# into a tree whose paths are the files' paths below <dir>. The table is
# generated at build time and again whenever a file under <dir> changes, is
# added or is removed. Bytes are written as integer arrays, so any content
# (NUL, quotes, non-ASCII, any length) comes through exactly. A missing or
# empty <dir> gives an empty table. File names must not hold ";" or square
# brackets, which CMake lists cannot carry.
#
# Run as a script (cmake -P) this file is the generator itself:
#   -DKIRV_EMBED_DIR=<dir> -DKIRV_EMBED_OUT=<file.cpp> -DKIRV_EMBED_NS=<ns>

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- generator ----
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${KIRV_EMBED_DIR}/*")
  list(SORT files)
  set(arrays "")
  set(table "")
  set(i 0)
  string(REPEAT "0x..," 16 line_of_bytes)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${KIRV_EMBED_DIR}" "${f}")
    string(HEX "${rel}" name_hex)
    file(READ "${f}" data_hex HEX)
    string(LENGTH "${name_hex}" name_len)
    string(LENGTH "${data_hex}" data_len)
    math(EXPR name_len "${name_len} / 2")
    math(EXPR data_len "${data_len} / 2")
    # Sixteen bytes a line; a final 0 keeps an empty array legal.
    foreach(part name data)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${${part}_hex}")
      string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
      string(APPEND arrays "const unsigned char ${part}${i}[] = {\n    ${bytes}0x00};\n")
    endforeach()
    string(APPEND table "    {name${i}, ${name_len}, data${i}, ${data_len}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE "${KIRV_EMBED_OUT}"
"// Generated from the files under ${KIRV_EMBED_DIR} by cmake/Embed.cmake; do not edit.
#include \"base/filetree.hpp\"

namespace ${KIRV_EMBED_NS} {
namespace {
${arrays}}  // namespace

extern const ::kirv::EmbeddedFile embeddedFiles[];
const ::kirv::EmbeddedFile embeddedFiles[] = {
${table}    {nullptr, 0, nullptr, 0},
};

}  // namespace ${KIRV_EMBED_NS}
")
  return()
endif()

set(KIRV_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(kirv_embed target dir)
  cmake_parse_arguments(E "" "NAMESPACE" "" ${ARGN})
  if(NOT E_NAMESPACE)
    set(E_NAMESPACE kirv::builtin)
  endif()
  # CONFIGURE_DEPENDS re-runs the glob at every build, so an added or removed
  # file reconfigures; the list file then changes and the table is remade.
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.list")
  # Rewritten only when the list changes, so that its time stamp tells.
  string(REPLACE ";" "\n" listing "${files}")
  file(WRITE "${list_file}.tmp" "${listing}\n")
  file(COPY_FILE "${list_file}.tmp" "${list_file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${list_file}.tmp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DKIRV_EMBED_DIR=${dir}" "-DKIRV_EMBED_OUT=${out}"
            "-DKIRV_EMBED_NS=${E_NAMESPACE}" -P "${KIRV_EMBED_SCRIPT}"
    DEPENDS ${files} "${list_file}" "${KIRV_EMBED_SCRIPT}"
    COMMENT "Embedding the files under ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
