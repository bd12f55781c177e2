// What both progress facades show as text: rich markup turned into plain text for a text
// bar, and the loss column of the rich display. Built once as a static library; each module
// that links it has its own copy of the state behind these functions, filled when that
// module loads.
#pragma once

#include <quorvel/core.hpp>
#include <vector>

namespace display_text {

// Interns the cleaner's texts; call once while the module loads, before clean_markup.
void load_cleaner();

// The text without rich markup and display placeholders, stripped. Every "[" up to the
// nearest following "]" goes; with `line_bound`, a bracketed segment may not span a line.
py::object clean_markup(py::handle text, bool line_bound);

// The `columns` keyword (taken out of kwargs) ahead of the positional columns, as the
// display is built with them.
py::object joined_columns(py::handle kwargs, py::object progress_args);

// A static method made from one of the module's entry points.
py::object static_method(py::module_ m, const char* qualname, const char* name, qv::Impl impl,
                         std::vector<qv::Param> params, const char* doc = nullptr);

// CustomLossColumn(text_format=...), a TextColumn of the module `m`.
py::object define_loss_column(py::module_ m, py::object text_column);

}  // namespace display_text
