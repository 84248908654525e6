// Version texts come from the network too. Input: two versions separated by a newline. The
// ordering must be a strict order: never both ways, never a version newer than itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update.h"

#define REQUIRE(cond)              \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hp::update;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const auto pa = parseVersion(a);
  const auto pb = parseVersion(b);
  const bool ab = Newer(a, b), ba = Newer(b, a);
  REQUIRE(!(ab && ba));
  REQUIRE(!Newer(a, a));
  if (!pa || !pb) REQUIRE(!ab && !ba);
  if (!pa) REQUIRE(pa.error().message().ends_with("\" is not major.minor.patch"));
  return 0;
}
