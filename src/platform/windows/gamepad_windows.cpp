// The ViGEmBus driver's device interface, found by its interface class and spoken to with
// synchronous device-control requests; the records and their order come from the portable
// client in platform/gamepad.cpp.
#include "platform/windows/win.h"

#include <cfgmgr32.h>

#include <vector>

#include "platform/gamepad.h"

namespace hp::platform {
namespace {

// The bus driver's interface class, {96E42B22-F5E9-42F8-B043-ED0F932F014F}.
const GUID kViGEmBusInterface = {0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

// The first present interface's path; empty when the driver is not installed.
std::wstring busPath() {
  GUID g = kViGEmBusInterface;
  ULONG size = 0;
  if (::CM_Get_Device_Interface_List_SizeW(&size, &g, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
      size <= 1)
    return {};
  std::vector<wchar_t> list(size);
  if (::CM_Get_Device_Interface_ListW(&g, nullptr, list.data(), size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
      CR_SUCCESS)
    return {};
  return std::wstring(list.data());  // the list is NUL-separated; the first entry is enough
}

class DeviceBus final : public vigem::Bus {
 public:
  explicit DeviceBus(win::UniqueHandle h) : h_(std::move(h)) {}
  Result<void> control(std::uint32_t code, std::span<const std::uint8_t> input) override {
    DWORD got = 0;
    if (!::DeviceIoControl(h_.get(), code, const_cast<std::uint8_t*>(input.data()), static_cast<DWORD>(input.size()),
                           nullptr, 0, &got, nullptr))
      return fail(win::lastError("controller driver"));
    return ok();
  }

 private:
  win::UniqueHandle h_;
};

}  // namespace

Result<std::unique_ptr<VirtualPads>> OpenVirtualPads() {
  const std::wstring path = busPath();
  if (path.empty()) return fail("the ViGEmBus controller driver is not installed");
  win::UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::lastError("open the ViGEmBus controller driver"));
  HP_TRY(auto client, vigem::Client::open(std::make_unique<DeviceBus>(std::move(h))));
  return std::unique_ptr<VirtualPads>(std::move(client));
}

bool ControllerDriverPresent() { return !busPath().empty(); }

std::string_view ControllerDriverName() { return "ViGEmBus"; }

}  // namespace hp::platform
