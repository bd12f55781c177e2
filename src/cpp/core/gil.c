/* Threads ended by the interpreter at exit.
 *
 * A daemon thread that asks for the GIL after finalisation began is ended by pthread_exit,
 * that is by glibc's forced unwind, run by libgcc_s (which is why the modules link libgcc
 * dynamically: a static copy of the unwinder cannot take part and aborts). A pure-Python
 * thread ended so simply vanishes: its frames are abandoned with every reference they
 * hold. The module's C++ frames must vanish the same way. Their clean-ups are destructors
 * of Python references, and the dying thread holds no GIL: a DECREF there races with the
 * finalising main thread, and one that reaches zero deallocates without a thread state,
 * which crashes the process. So the personality routine of the module's C++ frames (the
 * module's own copy, from its static libstdc++) is wrapped at link time: for a forced
 * unwind it reports every frame as having nothing to run, and the unwind passes through
 * as it passes through C frames. Ordinary C++ exceptions take the real routine.
 *
 * The waits the core owns also stop such an unwind at their own C frame, before it
 * reaches any C++ frame: the thread then parks for good, holding no GIL and touching
 * nothing, as newer CPython parks such threads itself. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                struct _Unwind_Exception* exception,
                                                struct _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    struct _Unwind_Exception* exception, struct _Unwind_Context* context) {
  if (actions & _UA_FORCE_UNWIND) return _URC_CONTINUE_UNWIND;
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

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
