// What both progress facades share: the USE_TQDM switch, the rich display made from the
// constructor's arguments, the single instance their __new__ hands out, the hook that
// tends a display still live at exit, rich markup turned
// into plain text for a text bar, and the loss column of the rich display. Built once as a
// static library; each module that links it has its own copy of the state behind these
// functions, filled when that module loads.
#pragma once

#include <quorvel/core.hpp>

namespace display_text {

// Interns the shared texts; call once while the module loads, before anything below.
void load();

// ---------------------------------------------------------------- the facade's class

// Whether USE_TQDM asks for text bars ("1", "true" or "yes", in any case).
bool tqdm_requested();

// Progress(*columns, console=console or Console(), **kwargs): the `columns` keyword (taken
// out of kwargs) ahead of the positional columns, with the module's Progress and Console.
py::object make_display(py::handle kwargs, py::object progress_args, py::object console);

// The facade's class begun with its single instance: `_instance` and the __new__ that
// hands it out, made (not yet `_initialized`) on the first call. The finished class goes
// to keep_facade_class, for super() in that __new__.
qv::ClassBuilder facade_class(py::module_ m, const char* doc = nullptr);
void keep_facade_class(py::handle cls);

// ---------------------------------------------------------------- the process's end

// Keeps `facade` in `held` (a list the module made at load) for the module's exit hook
// `hook`, once; the first facade kept registers the hook with atexit.
void keep_until_exit(py::handle held, py::handle facade, const qv::Entry& hook);

// ---------------------------------------------------------------- text

// The text without rich markup and display placeholders, stripped. Every "[" up to the
// nearest following "]" goes; with `line_bound`, a bracketed segment may not span a line.
py::object clean_markup(py::handle text, bool line_bound);

// CustomLossColumn(text_format=...), a TextColumn of the module `m`.
py::object define_loss_column(py::module_ m, py::object text_column);

}  // namespace display_text
