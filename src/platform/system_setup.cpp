#include "platform/system_setup.h"

namespace hp::platform {

std::vector<std::string> netshDeleteArgs(std::string_view name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)};
}

std::vector<std::string> netshAddArgs(std::string_view name, std::string_view program, std::string_view proto) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(name),
          "dir=in",
          "action=allow",
          "program=" + std::string(program),
          "protocol=" + std::string(proto),
          "profile=private,domain",
          "enable=yes"};
}

}  // namespace hp::platform
