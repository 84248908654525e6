#include "platform/gpus.h"
#include "platform/windows/registry_windows.h"

namespace hp::platform {

std::vector<GPU> GPUs() { return gpusFromNames(gpuNames(win::localMachineReader())); }

}  // namespace hp::platform
