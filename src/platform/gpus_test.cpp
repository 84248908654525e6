/*
 * Checks the adapter listing without a real machine's hardware. Raw names go straight into
 * gpusFromNames and vendor, while gpuNames reads from a registry held in memory. The two stages
 * are tested apart: gpuNames is expected to hand back raw text in subkey order, and gpusFromNames
 * to trim and filter it.
 */
#include "platform/gpus.h"

#include <map>

#include <gtest/gtest.h>

namespace hp::platform {
namespace {

TEST(GPUs, NamesAreTrimmedDeduplicatedAndFiltered) {
  auto gpus = gpusFromNames({
      "  NVIDIA GeForce RTX 3080 \t",
      "nvidia geforce rtx 3080",  // a second identical card
      "Microsoft Basic Display Adapter",
      "Microsoft Basic Render Driver",
      "Microsoft Remote Display Adapter",
      "Virtual Display Driver",
      "Parsec Virtual Display Adapter",
      "   ",
      "AMD Radeon RX 6800",
      "Intel(R) UHD Graphics 770",
      "Matrox G200eR",
  });
  // Eleven names go in and four come out: the second 3080 differs in case alone, five are basic,
  // remote or virtual displays, and one is blank once trimmed.
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[0].Name, "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(gpus[0].Vendor, "nvidia");
  EXPECT_EQ(gpus[1].Vendor, "amd");
  EXPECT_EQ(gpus[2].Vendor, "intel");
  EXPECT_EQ(gpus[3].Name, "Matrox G200eR");
  // An unknown vendor does not drop the adapter; it stays listed with an empty key.
  EXPECT_EQ(gpus[3].Vendor, "");
}

TEST(GPUs, VendorKeys) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"geforce gtx 1060", "nvidia"}, {"quadro p2000", "nvidia"}, {"radeon(tm) graphics", "amd"},
      {"amd firepro", "amd"},         {"intel(r) arc a770", "intel"}, {"matrox", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vendor(c.key), c.want) << c.key;
}

// A registry in memory: key path → (subkeys, values).
class FakeRegistry : public RegistryReader {
 public:
  std::map<std::string, std::vector<std::string>> keys;
  std::map<std::string, std::map<std::string, std::string>> values;

  Result<std::vector<std::string>> subkeys(std::string_view path) const override {
    auto it = keys.find(std::string(path));
    // A missing key is an error, not an empty list, so a registry with no entries stands for an
    // unreadable class key.
    if (it == keys.end()) return fail("registry: key not found");
    return it->second;
  }
  Result<std::string> textValue(std::string_view path, std::string_view name) const override {
    auto it = values.find(std::string(path));
    if (it == values.end()) return fail("registry: key not found");
    auto v = it->second.find(std::string(name));
    if (v == it->second.end()) return fail("registry: value not found");
    return v->second;
  }
};

TEST(GPUs, RegistryListingReadsFourCharacterSubkeys) {
  FakeRegistry reg;
  std::string cls(kDisplayClassKey);
  reg.keys[cls] = {"0000", "0001", "0002", "Properties", "Configuration"};
  reg.values[cls + "\\0000"] = {{"DriverDesc", "NVIDIA GeForce RTX 3080"}};
  reg.values[cls + "\\0001"] = {{"ProviderName", "Microsoft"}};  // no DriverDesc: skipped
  reg.values[cls + "\\0002"] = {{"DriverDesc", "Intel(R) UHD Graphics"}};
  // This DriverDesc would show up in the result if the subkey's name length were not checked.
  reg.values[cls + "\\Properties"] = {{"DriverDesc", "not an adapter"}};
  EXPECT_EQ(gpuNames(reg), (std::vector<std::string>{"NVIDIA GeForce RTX 3080", "Intel(R) UHD Graphics"}));

  FakeRegistry empty;  // class key unreadable
  EXPECT_TRUE(gpuNames(empty).empty());
}

}  // namespace
}  // namespace hp::platform
