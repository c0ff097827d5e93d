// The hook through which brel_global_init fills the registry with the built-in transports.
#include "registry.h"

void RegisterBuiltinBackends() {
#ifdef BREL_WITH_UDP
  v2_backend_init();
#endif
#ifdef BREL_WITH_WS
  ws_backend_init();
#endif
}
