# Builds the pages with Vite and turns the output into the asset table compiled into the
# program. Run as: cmake -DNODE=… -DSOURCE_DIR=… -DDIST=… -DOUTPUT=… -P build_pages.cmake
# Nothing is downloaded here: the packages come from `npm ci` (scripts/setup).
cmake_minimum_required(VERSION 3.25)

set(vite "${SOURCE_DIR}/node_modules/vite/bin/vite.js")
if(NOT EXISTS "${vite}")
  message(FATAL_ERROR "The page packages are not installed (${vite} is missing): run scripts/setup, "
                      "which runs `npm ci` in ${SOURCE_DIR}")
endif()

execute_process(
  COMMAND "${NODE}" "${vite}" build pages --config pages/vite.config.ts --outDir "${DIST}"
          --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The Vite build of pages/ failed (${status})")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)  # the table is searched by binary search on the path
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "The Vite build wrote no index.html into ${DIST}")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
  file(READ "${DIST}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    string(APPEND arrays "const unsigned char kAsset${index}[1] = {0};\n")
    string(APPEND entries "    {\"/${file}\", std::span<const unsigned char>(kAsset${index}, 0)},\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char kAsset${index}[] = {${bytes}};\n")
    string(APPEND entries "    {\"/${file}\", kAsset${index}},\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new" "// Generated from the Vite build of pages/ by cmake/build_pages.cmake: do not edit.
#include <array>

#include \"shell/assets.h\"

namespace hk {

namespace {

${arrays}
const std::array<Asset, ${index}> kAssets = {{
${entries}}};

}  // namespace

std::span<const Asset> page_assets() { return kAssets; }

}  // namespace hk
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
