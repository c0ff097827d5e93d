// Umbrella header for the engine's shared building blocks.
#pragma once

#include "byteorder.h"
#include "utils_buffer.h"
#include "utils_list.h"
#include "utils_sem.h"
#include "utils_sock.h"
#include "utils_time.h"
#include "utils_token_bucket.h"
