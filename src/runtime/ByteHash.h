// A fast 64-bit hash of bytes for telling values apart in memory (not for
// anything stored or compared across builds): eight bytes a step, the tail
// a byte a step.
#ifndef VELMORIA_RUNTIME_BYTEHASH_H
#define VELMORIA_RUNTIME_BYTEHASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The hash h with size bytes more mixed in.
inline uint64_t MixBytes(uint64_t h, const unsigned char* bytes, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, 8);
    h = (h ^ word) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

// Where a hash starts.
constexpr uint64_t kByteHashStart = 1469598103934665603ull;

#endif  // VELMORIA_RUNTIME_BYTEHASH_H
