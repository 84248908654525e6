# Writes a C++ source holding every file under DIST (name, bytes, modification time) for
# embeddedWebFiles(). Run as: cmake -DDIST=<dir> -DOUT=<file.cpp> -P embed_web.cmake
set(body "")
set(entries "")
set(n 0)
if(EXISTS "${DIST}/index.html")
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIST}/*")
  list(SORT files)
  foreach(f ${files})
    file(RELATIVE_PATH rel "${DIST}" "${f}")
    file(READ "${f}" hex HEX)
    file(SIZE "${f}" size)
    file(TIMESTAMP "${f}" mtime "%s" UTC)
    if(size EQUAL 0)
      set(bytes "0")
    else()
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    endif()
    string(REPLACE "\\" "\\\\" rel "${rel}")
    string(REPLACE "\"" "\\\"" rel "${rel}")
    string(APPEND body "const unsigned char f${n}[] = {${bytes}};\n")
    string(APPEND entries "    {\"${rel}\", f${n}, ${size}, ${mtime}},\n")
    math(EXPR n "${n} + 1")
  endforeach()
endif()

set(src "// Generated from web/dist by embed_web.cmake; do not edit.
#include \"server/webfiles.h\"

namespace hp::server {
namespace {
${body}
struct Entry {
  const char* path;
  const unsigned char* data;
  unsigned long size;
  long long mtime;
};
const Entry kEntries[] = {
${entries}    {nullptr, nullptr, 0, 0},
};
}  // namespace

std::shared_ptr<const WebFiles> embeddedWebFiles() {
  static const std::shared_ptr<const WebFiles> files = [] {
    std::shared_ptr<WebFiles> fs;
    for (const Entry* e = kEntries; e->path; ++e) {
      if (!fs) fs = std::make_shared<WebFiles>();
      fs->add(e->path, std::string_view(reinterpret_cast<const char*>(e->data), e->size), fromUnixSeconds(e->mtime));
    }
    return fs && fs->find(\"index.html\") ? std::shared_ptr<const WebFiles>(fs) : nullptr;
  }();
  return files;
}

}  // namespace hp::server
")
# Only touch the output when it changes, so an unchanged dist rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL src)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${src}")
