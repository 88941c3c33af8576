# cmake -DASSETS=<folder> -DOUT=<folder> -P embed_assets.cmake
# Writes web_asset_table.cpp, the bytes of every file under ASSETS (byte for byte) with its
# content type, and web_asset_names.hpp, the sorted names alone, so code that names a file can
# look it up while compiling: a name the tree lacks fails the build. A name is the file's path
# below ASSETS, such as "shared/quarvel.js".
file(GLOB_RECURSE files RELATIVE "${ASSETS}" "${ASSETS}/*")
list(SORT files)
set(names "")
set(data "")
set(rows "")
set(index 0)
foreach(name IN LISTS files)
  if(name MATCHES "\"|\\\\")
    message(FATAL_ERROR "embed_assets: a file name with a quote or a backslash: ${name}")
  endif()
  get_filename_component(ext "${name}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  else()
    set(type "application/octet-stream")
  endif()
  file(READ "${ASSETS}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")
  string(APPEND data "// ${name}\nconst unsigned char bytes_${index}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(bytes_${index}), ${size}}},\n")
  string(APPEND names "    \"${name}\",\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}/web_asset_names.hpp.tmp"
  "// Generated at build time from the files under qvserver/assets; do not edit.\n"
  "#pragma once\n"
  "#include <array>\n"
  "#include <string_view>\n"
  "namespace qv::webassets_generated {\n"
  "inline constexpr std::array<std::string_view, ${index}> names = {\n${names}};\n"
  "}  // namespace qv::webassets_generated\n")
file(WRITE "${OUT}/web_asset_table.cpp.tmp"
  "// Generated at build time from the files under qvserver/assets; do not edit.\n"
  "#include <array>\n"
  "#include \"qvserver/src/webassets/web_assets.hpp\"\n"
  "namespace qv {\n"
  "namespace {\n"
  "${data}"
  "const std::array<WebAsset, ${index}> table = {{\n${rows}}};\n"
  "}  // namespace\n"
  "std::span<const WebAsset> web_assets() { return table; }\n"
  "}  // namespace qv\n")
foreach(f web_asset_names.hpp web_asset_table.cpp)
  file(COPY_FILE "${OUT}/${f}.tmp" "${OUT}/${f}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}/${f}.tmp")
endforeach()
