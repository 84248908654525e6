// The registry view the store lookups read, over the real registry. Both the 64-bit view
// and the explicit WOW6432Node paths the stores' 32-bit installers write are reachable: keys
// are opened in the 64-bit view, where WOW6432Node is an ordinary sub-key.
#include "platform/gamestores.h"
#include "platform/windows/registry_windows.h"

namespace hp::platform {

GameStoreSearch gameStoreSearch() {
  GameStoreSearch s;
  s.registry = &win::systemRegistry();
  return s;
}

}  // namespace hp::platform
