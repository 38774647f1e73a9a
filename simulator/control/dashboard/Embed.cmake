# Writes OUTPUT, a C++ file that holds each of FILES (a ;-list of paths) as
# a byte array with its name, for the dashboard to serve from memory:
#   cmake -DOUTPUT=DashboardFiles.cpp -DFILES="a.html;b.js" -P Embed.cmake
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kFile${index}[] = {${bytes} '\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Made at build time by simulator/dashboard/Embed.cmake: do not edit.
#include \"control/DashboardFiles.h\"

namespace gatewaysim {
namespace {
${body}}  // namespace

const std::vector<DashboardFile>& DashboardFiles() {
  static const std::vector<DashboardFile> kFiles{
${table}  };
  return kFiles;
}

}  // namespace gatewaysim
")
# Rewritten only when it changed, so nothing rebuilds for nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
