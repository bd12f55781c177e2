// The completion-only mask over a batch's token ids, natively: in every row, each position
// up to the end of the first full occurrence of the template is ignored in the loss, and
// a row without an occurrence is ignored whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dataset_mod {

// Masks rows [begin, end) of a row-major dense matrix of `cols` ids a row in place, and
// appends the rows that hold no full occurrence of `tmpl` to `unmatched`, in increasing
// order. Touches no Python object, so callers run it without the GIL.
void mask_through_template(std::int64_t* ids, std::size_t begin, std::size_t end, std::size_t cols,
                           const std::vector<std::int64_t>& tmpl, std::int64_t ignore_index,
                           std::vector<std::size_t>& unmatched);

}  // namespace dataset_mod
