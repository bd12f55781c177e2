/* Taking the GIL back at the end of native work, safely at interpreter finalisation.
 *
 * A daemon thread that asks for the GIL after finalisation began is ended by
 * pthread_exit, whose forced unwind would run through the module's C++ frames. Their
 * personality routine belongs to the module's own static unwinder, which cannot take
 * part in glibc's unwind, so the process would abort. A cancellation cleanup registered
 * the C way stops the unwind at this frame, before any C++ frame is reached: the thread
 * then parks for good, holding no GIL and touching nothing, as newer CPython parks such
 * threads itself, and the process exits normally. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <unistd.h>

static void park_forever(void* unused) {
  (void)unused;
  for (;;) pause();
}

void qv_restore_gil(PyThreadState* state) {
  pthread_cleanup_push(park_forever, NULL);
  PyEval_RestoreThread(state);
  pthread_cleanup_pop(0);
}

/* A call into Python that may wait for the GIL inside the interpreter (blocking I/O, a
 * queue, a lock): the same cleanup stops a finalisation unwind at this frame. */
PyObject* qv_vectorcall_parking(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
  PyObject* result;
  pthread_cleanup_push(park_forever, NULL);
  result = PyObject_Vectorcall(callable, args, nargsf, kwnames);
  pthread_cleanup_pop(0);
  return result;
}
