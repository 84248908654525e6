#pragma once
// The system's two calls under core's descriptor log sink (core_log.cpp), one file of them
// a system (core_log_<system>.cpp). Private to those files.

#include <cstddef>
#include <string_view>

namespace hp::logfd {

// Writes some of `data` to `fd`: how many bytes went, or 0 when nothing more can be written.
std::size_t writeSome(int fd, std::string_view data);
void close(int fd);

}  // namespace hp::logfd
