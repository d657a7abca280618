#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tesvo {

/// The ChaCha20 block function: 64 bytes of keystream for a key, block counter and nonce.
std::array<std::uint8_t, 64> chacha20Block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                                           const std::array<std::uint32_t, 3>& nonce);

/// Fills out with bytes from the process's ChaCha20 keystream, seeded on first use
/// from getrandom (or /dev/urandom where the kernel lacks it). Panics when no seed
/// can be had.
void randomBytes(std::span<std::uint8_t> out);

}  // namespace tesvo
