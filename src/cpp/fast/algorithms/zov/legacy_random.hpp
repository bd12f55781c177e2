// NumPy's legacy RandomState stream, drawn natively: MT19937 and the masked-rejection
// bounded integers that RandomState.shuffle and permutation use. Bit for bit what NumPy
// draws from the same state, so a native loop can take over the process-wide generator's
// state, draw, and hand the state back as if NumPy had drawn.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv_random {

class MT19937 {
 public:
  static constexpr int kN = 624;

  // The state as NumPy keeps it: the untempered key and the position of the next word.
  void load(const std::uint32_t* key, int pos) {
    std::memcpy(key_, key, sizeof(key_));
    pos_ = pos;
    tempered_ = false;
  }
  const std::uint32_t* key() const { return key_; }
  int pos() const { return pos_; }

  std::uint32_t next32() {
    refill();
    return out_[pos_++];
  }

  std::uint64_t next64() {
    const std::uint64_t hi = next32();
    return (hi << 32) | next32();
  }

  // A value in [0, max]: the smallest covering bit mask, redrawn until it fits.
  std::uint64_t interval(std::uint64_t max) {
    if (max == 0) return 0;
    const std::uint64_t mask = covering_mask(max);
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

  // permutation(n): arange(n) shuffled from the last position down to the second, each
  // position swapped with interval(position).
  template <typename I>
  void permutation(I* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<I>(i);
    if (n - 1 > static_cast<std::int64_t>(0xffffffffLL)) {
      for (std::int64_t i = n - 1; i >= 1; --i)
        swap(out, i, interval(static_cast<std::uint64_t>(i)));
      return;
    }
    // The draws first, the swaps after: a rejected draw then costs no mispredicted branch.
    if (n < 2) return;
    targets_.resize(static_cast<std::size_t>(n));
    std::uint32_t* targets = targets_.data();
    std::int64_t i = n - 1;
    while (i >= 1) {
      // Positions i down to `low` share one mask.
      const auto mask = static_cast<std::uint32_t>(covering_mask(static_cast<std::uint64_t>(i)));
      const std::int64_t low = (static_cast<std::int64_t>(mask) >> 1) + 1;
      while (i >= low) {
        refill();
        int p = pos_;
        // Every draw is written at i; i moves on only when the draw fits.
        for (; p < kN && i >= low; ++p) {
          const std::uint32_t v = out_[p] & mask;
          targets[i] = v;
          i -= v <= static_cast<std::uint32_t>(i) ? 1 : 0;
        }
        pos_ = p;
      }
    }
    for (std::int64_t k = n - 1; k >= 1; --k) swap(out, k, targets[k]);
  }

 private:
  static std::uint64_t covering_mask(std::uint64_t max) {
    return max >> 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << std::bit_width(max)) - 1;
  }

  template <typename I>
  static void swap(I* out, std::int64_t i, std::uint64_t j) {
    const I t = out[i];
    out[i] = out[j];
    out[j] = t;
  }

  // Makes out_[pos_] the next tempered word.
  void refill() {
    if (pos_ >= kN) {
      twist();
    } else if (tempered_) {
      return;
    }
    for (int i = 0; i < kN; ++i) {
      std::uint32_t y = key_[i];
      y ^= (y >> 11);
      y ^= (y << 7) & 0x9d2c5680U;
      y ^= (y << 15) & 0xefc60000U;
      y ^= (y >> 18);
      out_[i] = y;
    }
    tempered_ = true;
  }

  void twist() {
    constexpr int kM = 397;
    constexpr std::uint32_t kMatrix = 0x9908b0dfU;
    constexpr std::uint32_t kUpper = 0x80000000U;
    constexpr std::uint32_t kLower = 0x7fffffffU;
    int i = 0;
    for (; i < kN - kM; ++i) {
      const std::uint32_t y = (key_[i] & kUpper) | (key_[i + 1] & kLower);
      key_[i] = key_[i + kM] ^ (y >> 1) ^ (-(y & 1U) & kMatrix);
    }
    for (; i < kN - 1; ++i) {
      const std::uint32_t y = (key_[i] & kUpper) | (key_[i + 1] & kLower);
      key_[i] = key_[i + (kM - kN)] ^ (y >> 1) ^ (-(y & 1U) & kMatrix);
    }
    const std::uint32_t y = (key_[kN - 1] & kUpper) | (key_[0] & kLower);
    key_[kN - 1] = key_[kM - 1] ^ (y >> 1) ^ (-(y & 1U) & kMatrix);
    pos_ = 0;
  }

  std::uint32_t key_[kN] = {};
  int pos_ = kN;
  std::uint32_t out_[kN] = {};  // key_ tempered, valid while tempered_
  bool tempered_ = false;
  std::vector<std::uint32_t> targets_;
};

}  // namespace qv_random
