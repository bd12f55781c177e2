#include "masking.hpp"

#include <algorithm>

namespace dataset_mod {

namespace {

// Start of the first full occurrence of tmpl in row, or cols when there is none. An
// occurrence cut short by the end of the row does not count.
std::size_t first_occurrence(const std::int64_t* row, std::size_t cols,
                             const std::vector<std::int64_t>& tmpl) {
  const std::size_t n = tmpl.size();
  if (n == 0 || n > cols) return cols;
  const std::int64_t first = tmpl[0];
  const std::int64_t* last_start = row + (cols - n);
  for (const std::int64_t* p = row; p <= last_start; ++p) {
    p = std::find(p, last_start + 1, first);
    if (p > last_start) break;
    if (std::equal(tmpl.begin() + 1, tmpl.end(), p + 1)) return static_cast<std::size_t>(p - row);
  }
  return cols;
}

}  // namespace

void mask_through_template(std::int64_t* ids, std::size_t begin, std::size_t end, std::size_t cols,
                           const std::vector<std::int64_t>& tmpl, std::int64_t ignore_index,
                           std::vector<std::size_t>& unmatched) {
  for (std::size_t r = begin; r < end; ++r) {
    std::int64_t* row = ids + r * cols;
    const std::size_t start = first_occurrence(row, cols, tmpl);
    std::size_t masked = cols;
    if (start == cols) {
      unmatched.push_back(r);
    } else {
      masked = start + tmpl.size();
    }
    std::fill(row, row + masked, ignore_index);
  }
}

}  // namespace dataset_mod
