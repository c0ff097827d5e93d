/*
 * Builds the 256-entry lookup table at compile time and runs a table-driven,
 * most-significant-bit-first CRC over a byte buffer.
 */
#include "crc32.h"

#include <array>

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t brel_crc32(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  // Each byte is XORed into the register's top 8 bits, and the table entry for that index supplies
  // all eight polynomial steps at once.
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ kTable[((crc >> 24) ^ p[i]) & 0xFFu];
  return crc;
}
