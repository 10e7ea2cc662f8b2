// SipHash (Aumasson and Bernstein) with a choice of compression and
// finalisation rounds: SipHash-2-4 is the reference variant, SipHash-1-3 the
// faster one used for random ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirl {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      const void* data, std::size_t size);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data,
                               std::size_t size) {
  return siphash(1, 3, k0, k1, data, size);
}

}  // namespace mirl
