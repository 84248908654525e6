#pragma once
// The Windows registry behind the portable read-only views (gamestores.h, gpus.h).

#include "platform/gamestores.h"
#include "platform/gpus.h"

namespace hp::platform::win {

// The real registry, read-only, in the 64-bit view. Lives for the whole program.
const RegistryView& systemRegistry();

// HKEY_LOCAL_MACHINE through the GPU listing's reader interface.
const RegistryReader& localMachineReader();

}  // namespace hp::platform::win
