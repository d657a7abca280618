#include "generate/random.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.hpp"
#include "fs.hpp"

namespace tesvo {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void quarterRound(std::uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

constexpr const char* NO_ENTROPY = "getrandom() failed to provide entropy";

// The seed from /dev/urandom, for kernels without getrandom: it must be a
// character device and give every byte.
void seedFromDevice(std::span<std::uint8_t> seed) {
  Result<UniqueFd> device = openPath("/dev/urandom");
  if (!device) panic(NO_ENTROPY);
  Result<FileStatus> status = statHandle(device->get());
  if (!status || status->kind != EntryKind::CharacterDevice) panic(NO_ENTROPY);
  size_t filled = 0;
  while (filled < seed.size()) {
    Result<size_t> n = readSome(device->get(), seed.subspan(filled));
    if (!n || *n == 0) panic(NO_ENTROPY);
    filled += *n;
  }
}

// The system call itself, not glibc's getrandom(): from glibc 2.41 on that
// answers from the vDSO where the kernel offers it, so whether the kernel's
// errors below (ENOSYS on an old kernel, EINTR, EPERM from a seccomp filter)
// ever reach this code would depend on the C library's version.
void seedFromKernel(std::span<std::uint8_t> seed) {
  size_t filled = 0;
  while (filled < seed.size()) {
    ssize_t n = ::syscall(SYS_getrandom, seed.data() + filled, seed.size() - filled, 0);
    if (n >= 0) {
      filled += static_cast<size_t>(n);
    } else if (errno == ENOSYS) {
      seedFromDevice(seed);
      return;
    } else if (errno != EINTR) {
      panic(NO_ENTROPY);
    }
  }
}

struct KeyStream {
  bool seeded = false;
  std::array<std::uint32_t, 8> key{};
  std::uint32_t counter = 0;
  std::array<std::uint8_t, 64> block{};
  size_t used = sizeof block;  // nothing left of the current block
};

KeyStream stream;

}  // namespace

std::array<std::uint8_t, 64> chacha20Block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                                           const std::array<std::uint32_t, 3>& nonce) {
  std::uint32_t init[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) init[4 + i] = key[i];
  init[12] = counter;
  for (int i = 0; i < 3; ++i) init[13 + i] = nonce[i];
  std::uint32_t s[16];
  std::memcpy(s, init, sizeof s);
  for (int round = 0; round < 10; ++round) {
    quarterRound(s, 0, 4, 8, 12);
    quarterRound(s, 1, 5, 9, 13);
    quarterRound(s, 2, 6, 10, 14);
    quarterRound(s, 3, 7, 11, 15);
    quarterRound(s, 0, 5, 10, 15);
    quarterRound(s, 1, 6, 11, 12);
    quarterRound(s, 2, 7, 8, 13);
    quarterRound(s, 3, 4, 9, 14);
  }
  std::array<std::uint8_t, 64> out;
  for (int i = 0; i < 16; ++i) {
    std::uint32_t word = s[i] + init[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return out;
}

void randomBytes(std::span<std::uint8_t> out) {
  if (!stream.seeded) {
    std::uint8_t seed[32];
    seedFromKernel(seed);
    std::memcpy(stream.key.data(), seed, sizeof seed);
    stream.seeded = true;
  }
  for (std::uint8_t& byte : out) {
    if (stream.used == stream.block.size()) {
      stream.block = chacha20Block(stream.key, stream.counter++, {0, 0, 0});
      stream.used = 0;
    }
    byte = stream.block[stream.used++];
  }
}

}  // namespace tesvo
