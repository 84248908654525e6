// The firewall tool's command lines, exactly as Windows must get them.

#include "platform/system_setup.h"

#include <gtest/gtest.h>

namespace hp::platform {
namespace {

using Strings = std::vector<std::string>;

TEST(NetshArgs, RulesOfOneNameForTheProgramOnHomeNetworksOnly) {
  EXPECT_EQ(netshDeleteArgs("Hearthplay"), (Strings{"advfirewall", "firewall", "delete", "rule", "name=Hearthplay"}));
  EXPECT_EQ(netshAddArgs("Hearthplay", R"(C:\P\hearthplay.exe)", "UDP"),
            (Strings{"advfirewall", "firewall", "add", "rule", "name=Hearthplay", "dir=in", "action=allow",
                     R"(program=C:\P\hearthplay.exe)", "protocol=UDP", "profile=private,domain", "enable=yes"}));
}

}  // namespace
}  // namespace hp::platform
