// The device label of a session comes from the visitor's User-Agent and is shown to the
// household and written to the log. Whatever the header says, the label is one of the
// names the program knows, never text taken from the header.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "server/server.h"

namespace {

#define REQUIRE(cond) \
  do {                \
    if (!(cond)) __builtin_trap(); \
  } while (0)

const std::set<std::string>& labels() {
  static const std::set<std::string> all = [] {
    const char* systems[] = {"iPhone", "iPad", "Android TV", "Android", "ChromeOS", "Xbox",
                             "PlayStation", "Smart TV", "Windows", "Mac", "Linux"};
    const char* browsers[] = {"Edge", "Samsung Internet", "Firefox", "Opera", "Chrome", "Safari"};
    std::set<std::string> s{"Unknown device"};
    for (const char* b : browsers) {
      s.insert(b);
      for (const char* o : systems) s.insert(std::string(b) + " on " + o);
    }
    for (const char* o : systems) s.insert(o);
    return s;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ua(reinterpret_cast<const char*>(data), size);
  REQUIRE(labels().contains(hp::server::deviceName(ua)));
  return 0;
}
