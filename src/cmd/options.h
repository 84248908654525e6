#pragma once
// The command line: every option may be spelled with one dash or two, with its value
// after a blank or an '='.

#include <string>
#include <vector>

#include "core/error.h"

namespace hp::cmd {

struct Options {
  std::string addr = ":8770";
  std::string data;  // empty until defaulted by the caller
  std::string name;
  bool headless = false;
  bool portable = false;
  bool background = false;
  bool uninstall = false;
  bool elevatedSetup = false;
  bool removeFirewall = false;
  std::string driver;
  bool afterUpdate = false;
  bool firstRun = false;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  Options options;
  std::string error;  // for ParseOutcome::Error
};

// `defaults` supplies the data folder and name shown in the usage text and used when absent.
ParseResult parseOptions(const std::vector<std::string>& args, const Options& defaults);
std::string usageText(const Options& defaults);

}  // namespace hp::cmd
