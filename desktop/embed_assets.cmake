# Writes the embedded front end as a C++ source: cmake -DMANIFEST=<file>
# -DOUT=<file.cpp> -P embed_assets.cmake. Each manifest line is
# "<served path>|<source file>".
file(STRINGS ${MANIFEST} lines)
set(data "")
set(table "")
set(i 0)
foreach(line ${lines})
  string(REPLACE "|" ";" parts "${line}")
  list(GET parts 0 served)
  list(GET parts 1 source)
  file(READ ${source} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND data "alignas(8) const unsigned char d${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${served}\", {reinterpret_cast<const char*>(d${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from desktop/frontend by embed_assets.cmake; do not edit.
#include \"desktop/assets.h\"

namespace vintrel::desktop {
namespace {
${data}
const Asset kAssets[] = {
${table}};
}  // namespace

std::span<const Asset> assets() { return kAssets; }

}  // namespace vintrel::desktop
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
