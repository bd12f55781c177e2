// Shared helpers of every quorvel_sdk.fast module: Python behaviour from C++. This header
// includes every topic; a source may include one topic's header alone.
//
// Each extension links its own copy of this library, so the module state is the state of
// the one module that links it.
#pragma once

#include "quorvel/classes.hpp"     // ClassBuilder: classes with Python bases
#include "quorvel/errors.hpp"      // guard, on_failure, finally, raise, Handling
#include "quorvel/fields.hpp"      // FieldLookup, DictHint, field: instance fields on hot paths
#include "quorvel/files.hpp"       // Folder, replace_file: files written whole
#include "quorvel/functions.hpp"   // Param, Entry, entry, def, make_function: entry points
#include "quorvel/gil.hpp"         // ReleasedGil, native_chunks
#include "quorvel/idioms.hpp"      // truth, get, call, blocking_call, unpack, QV_NAME_TABLE
#include "quorvel/memory.hpp"      // tensor_view, Buffer, CollectorPaused: native memory
#include "quorvel/module.hpp"      // bind_module, global, import_module: module state
#include "quorvel/output.hpp"      // print, print_error, warn, logger
#include "quorvel/typed_args.hpp"  // require_str, require_int, ...: typed arguments
#include "quorvel/with.hpp"        // with_block, with_open: the with statement
