/*
 * Checks parsing and usage text through the public functions, with fixed defaults so that expected
 * values can be written out. Accepted command lines are compared field by field, refused ones by
 * outcome and, for one case, by exact message.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

namespace hp::cmd {
namespace {

// addr is not set here, so ":8770" in the expectations comes from the Options initializer.
Options defaults() {
  Options d;
  d.data = "/home/x/.config/Hearthplay";
  d.name = "den-pc";
  return d;
}

TEST(Options, BothSpellingsAndValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool headless;
  };
  const Case cases[] = {
      {{"-addr", ":8771"}, ":8771", false},
      {{"--addr", ":8771"}, ":8771", false},
      {{"-addr=:8771", "-headless"}, ":8771", true},
      {{"--addr=:8771", "--headless"}, ":8771", true},
      {{"--headless=false"}, ":8770", false},
      {{"-headless", "-headless=0"}, ":8770", false},  // the last one wins
      {{}, ":8770", false},
  };
  for (const auto& c : cases) {
    auto r = parseOptions(c.args, defaults());
    ASSERT_EQ(r.outcome, ParseOutcome::Ok) << r.error;
    EXPECT_EQ(r.options.addr, c.addr);
    EXPECT_EQ(r.options.headless, c.headless);
    // No case passes -data, so this shows that defaults survive when other options are given.
    EXPECT_EQ(r.options.data, "/home/x/.config/Hearthplay");
  }
}

TEST(Options, EveryOptionIsKnown) {
  // Mixes one and two dashes, and covers the table apart from addr and headless, which the test
  // above uses. A switch listed in the table but absent from boolField would dereference null
  // here.
  auto r = parseOptions({"--data", "/d", "-name", "Den", "-portable", "--background", "-uninstall", "--elevated-setup",
                         "--remove-firewall", "--driver", "C:\\x.exe", "--after-update", "--first-run"},
                        defaults());
  ASSERT_EQ(r.outcome, ParseOutcome::Ok) << r.error;
  const auto& o = r.options;
  EXPECT_EQ(o.data, "/d");
  EXPECT_EQ(o.name, "Den");
  EXPECT_TRUE(o.portable && o.background && o.uninstall && o.elevatedSetup && o.removeFirewall && o.afterUpdate &&
              o.firstRun);
  EXPECT_EQ(o.driver, "C:\\x.exe");
}

TEST(Options, Errors) {
  // One input per error branch, in order: unknown name, missing value, bad boolean, a third dash,
  // empty name.
  const std::vector<std::vector<std::string>> bad = {
      {"-port", "1"}, {"--addr"}, {"-headless=maybe"}, {"---addr", "x"}, {"-=x"}};
  for (const auto& args : bad) {
    auto r = parseOptions(args, defaults());
    EXPECT_EQ(r.outcome, ParseOutcome::Error) << args[0];
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_EQ(parseOptions({"-port", "1"}, defaults()).error, "flag provided but not defined: -port");
  // Help is an outcome of its own, so a caller can tell it from a mistake.
  EXPECT_EQ(parseOptions({"--help"}, defaults()).outcome, ParseOutcome::Help);
}

TEST(Options, UsageListsHelpTextsAndDefaults) {
  auto u = usageText(defaults());
  EXPECT_NE(u.find("address to listen on (default \":8770\")"), std::string::npos);
  EXPECT_NE(u.find("folder for the database, key and log (default \"/home/x/.config/Hearthplay\")"), std::string::npos);
  // Options marked internal are listed like the others.
  EXPECT_NE(u.find("-elevated-setup"), std::string::npos);
  EXPECT_NE(u.find("(internal) restarted by the updater; wait for the old copy to exit"), std::string::npos);
}

}  // namespace
}  // namespace hp::cmd
