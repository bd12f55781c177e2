// Operations that the layer scorers and the rank estimator share: layer lookup by dotted
// path, hook installation and removal, the device move of a batch map, the model's run on
// one batch, and the data pass under a progress display. Built once as a static library;
// each module that links it has its own copy of the state here, filled when that module
// loads, so everything works on that module's namespace.
#pragma once

#include <functional>
#include <quorvel/core.hpp>

namespace scorer {

// The names of the shared operations below, interned when the module loads (load_names);
// the hooks and the data pass use them on every layer and batch.
#define SCORER_NAMES(name, named)                                                               \
  name(model) name(selected_layers) name(hooks) name(remove) name(append) name(clear)           \
      named(get_module, "_get_module") name(register_hooks) name(remove_hooks) name(parameters) \
          name(device) name(items) name(to) named(tensor, "Tensor") name(accum_dtype)           \
              name(add_task) name(update) name(error) name(no_grad)
QV_NAME_TABLE(Names, SCORER_NAMES);
extern Names names;
extern PyObject* kw_non_blocking;  // the keyword-name tuple ("non_blocking",)

using qv::call_method;
using qv::get;
using qv::set;
using qv::steal;

// Interns the names above and makes the keyword tuple; part of every module's load.
void load_names();

// Binds Progress and the four columns of make_progress from rich.progress.
void bind_progress_columns(py::module_ m);

// The load step that the hook-based scorers and the rank estimator share: load_names(),
// then torch, the typing names List, Dict, Any and Tuple, the rich progress columns,
// torch.nn as nn and `extra` bound in that order, logging.basicConfig(level=logging.INFO)
// and the module's `logger` last.
void load_hooked_module(py::module_ m, std::initializer_list<qv::Import> extra = {});

// _get_module(name): the object at the dotted path below self.model.
py::object get_module(py::object self, py::object name);
constexpr qv::Entry get_module_entry(
    const char* doc = "Retrieve the module by name using attribute traversal.") {
  return qv::entry<&get_module>("_get_module", [] { return qv::Params{qv::arg("name")}; }, doc);
}
// register_hooks(): installer is the scorer's per-layer method; an AttributeError from
// the lookup or the installation is logged and that layer skipped.
void register_hooks(py::handle self, PyObject* installer);
// self.hooks.append(handle): keeps a hook's handle for remove_hooks.
void keep_hook(py::handle self, py::handle handle);
// remove_hooks(): remove() on every handle, then empty the list.
void remove_hooks(py::handle self);
constexpr qv::Entry remove_hooks_entry =
    qv::entry<&remove_hooks>("remove_hooks", nullptr, "Remove all registered hooks.");
// Replaces every tensor of the batch map, in the caller's map, by its copy on device.
void move_to_device(py::handle batch, py::handle device);
// The keyword arguments of model(**batch): a new dict with the batch map's entries.
py::object keyword_copy(py::handle batch);

// Progress(TextColumn("[progress.description]{task.description}"), BarColumn(),
// TaskProgressColumn(), TimeRemainingColumn()), through the module's names.
py::object make_progress();

// The counting loop under the rich progress display: draws items from loader, stops
// before the item that follows num_samples processed ones, calls work on each and
// advances the task. Errors pass through untouched.
void progress_loop(py::handle loader, py::handle num_samples, const char* description,
                   const std::function<void(py::handle)>& work);

// Whether the model's run on a batch records gradients.
enum class Gradients { Recorded, Off };

// The model's run on one batch: the batch's tensors moved to device in place, then
// self.model(**batch), with gradients recorded or inside torch.no_grad(). Returns the
// model's output.
py::object run_model(py::handle self, py::handle batch, py::handle device, Gradients gradients);

// What tells one hook-based data pass from another.
struct DataPass {
  const char* description;                                 // the progress task
  const char* error_prefix = "Error during processing: ";  // the failure's log line
  // run_model's gradient mode, for a pass given no work of its own; a given work records
  // gradients as it chooses.
  Gradients gradients = Gradients::Recorded;
};

// Per-batch work of a data pass: work(batch, device).
using BatchWork = std::function<void(py::handle, py::handle)>;

// The hook-based data pass: hooks installed and the device taken before the guarded
// section; inside it, progress_loop with work(batch, device), or run_model with the pass's
// gradient mode when no work is given; an error of the Exception family is logged after
// the error prefix and raised again as the same object; hooks removed last whatever
// happened.
void hooked_data_pass(py::handle self, py::handle loader, py::handle num_samples,
                      const DataPass& pass, const BatchWork& work = nullptr);
inline void hooked_data_pass(py::handle self, py::handle loader, py::handle num_samples,
                             const char* description, const BatchWork& work) {
  hooked_data_pass(self, loader, num_samples, DataPass{.description = description}, work);
}

}  // namespace scorer
