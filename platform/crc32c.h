// CRC-32C (Castagnoli: polynomial 0x1EDC6F41, reflected, initial value and
// final xor 0xFFFFFFFF), the checksum stored records carry.
//
//   uint32_t c = platform::Crc32c("123456789");          // 0xe3069283
//   uint32_t d = platform::Crc32c(more, platform::Crc32c(first));  // of first+more
//
// Computed with the SSE4.2 crc32 instruction where the CPU has it (checked
// once, at the first call), otherwise with tables (eight bytes per step).
// Both give the same value for every input.
//
// Thread-safety: plain functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantor::platform {

// The CRC-32C of `data`; with `crc` the checksum of the bytes before it,
// the checksum of both together.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

// The two ways of computing it, for tests and benchmarks: the table one
// always, the instruction one only where HardwareCrc32c() is true.
uint32_t Crc32cTable(std::string_view data, uint32_t crc = 0);
uint32_t Crc32cHardware(std::string_view data, uint32_t crc = 0);
bool HardwareCrc32c();

}  // namespace vantor::platform
