// The engine's CRC-32: polynomial 0x04C11DB7 processed most significant bit first, initial value
// 0xFFFFFFFF, no reflection and no final XOR (CRC-32/MPEG-2; "123456789" gives 0x0376E6E7).
// It protects the QBM resume file; UDP packets carry no checksum of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC of length bytes at data (0xFFFFFFFF for no bytes). data may be null when length is 0.
uint32_t brel_crc32(const void* data, size_t length);
