// NumPy's legacy RandomState stream, drawn natively: MT19937 and the masked-rejection
// bounded integers that RandomState.shuffle and permutation use. Bit for bit what NumPy
// draws from the same state, so a native loop can take over the process-wide generator's
// state, draw, and hand the state back as if NumPy had drawn.
#pragma once

#include <cstdint>

namespace qv_random {

class MT19937 {
 public:
  static constexpr int kN = 624;

  std::uint32_t key[kN];
  int pos = kN;

  std::uint32_t next32() {
    if (pos >= kN) twist();
    std::uint32_t y = key[pos++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
  }

  std::uint64_t next64() {
    const std::uint64_t hi = next32();
    return (hi << 32) | next32();
  }

  // A value in [0, max]: the smallest covering bit mask, redrawn until it fits.
  std::uint64_t interval(std::uint64_t max) {
    if (max == 0) return 0;
    std::uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    std::uint64_t value;
    if (max <= 0xffffffffULL) {
      while ((value = (next32() & mask)) > max) {
      }
    } else {
      while ((value = (next64() & mask)) > max) {
      }
    }
    return value;
  }

  // permutation(n): arange(n) shuffled from the last position down to the second.
  template <typename I>
  void permutation(I* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<I>(i);
    for (std::int64_t i = n - 1; i >= 1; --i) {
      const auto j = static_cast<std::int64_t>(interval(static_cast<std::uint64_t>(i)));
      const I t = out[i];
      out[i] = out[j];
      out[j] = t;
    }
  }

 private:
  void twist() {
    constexpr int kM = 397;
    constexpr std::uint32_t kMatrix = 0x9908b0dfU;
    constexpr std::uint32_t kUpper = 0x80000000U;
    constexpr std::uint32_t kLower = 0x7fffffffU;
    int i = 0;
    for (; i < kN - kM; ++i) {
      const std::uint32_t y = (key[i] & kUpper) | (key[i + 1] & kLower);
      key[i] = key[i + kM] ^ (y >> 1) ^ (-(y & 1U) & kMatrix);
    }
    for (; i < kN - 1; ++i) {
      const std::uint32_t y = (key[i] & kUpper) | (key[i + 1] & kLower);
      key[i] = key[i + (kM - kN)] ^ (y >> 1) ^ (-(y & 1U) & kMatrix);
    }
    const std::uint32_t y = (key[kN - 1] & kUpper) | (key[0] & kLower);
    key[kN - 1] = key[kM - 1] ^ (y >> 1) ^ (-(y & 1U) & kMatrix);
    pos = 0;
  }
};

}  // namespace qv_random
