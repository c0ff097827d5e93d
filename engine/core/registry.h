// The backend registry (backend_impls): one operations table per backend type, filled once by
// brel_global_init (or brel_backend_register) and read afterwards.
#pragma once

#include "brel.h"

// The table in slot type, or nullptr (also for a type outside 0..1).
const BrelBackendOps* BrelRegistrySlot(int type);

// Registers the transports compiled into this library. Each transport's CMakeLists adds its
// sources to the engine and defines BREL_WITH_UDP (slot 0, v2_backend_init) or BREL_WITH_WS
// (slot 1, ws_backend_init); brel_global_init calls this before initialising the ciphers.
void RegisterBuiltinBackends();

// Empties every slot. Tests only: the registry is otherwise filled once per process.
void BrelRegistryResetForTesting();

#ifdef BREL_WITH_UDP
// Registers the UDP table v2_impl in slot 0.
void v2_backend_init();
#endif
#ifdef BREL_WITH_WS
// Registers the WebSocket table ws_impl in slot 1.
void ws_backend_init();
#endif
