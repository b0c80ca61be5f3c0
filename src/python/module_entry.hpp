// Entry point of the package's extension modules: pybind11's PYBIND11_MODULE
// with one more gate, which refuses every interpreter but the main one.
//
// The gate must run before pybind11 fetches its shared state, which the macro
// does first thing in PyInit_<name>: that takes the interpreter lock through
// PyGILState_Ensure, and in a sub-interpreter whose thread already holds the
// lock (every sub-interpreter before 3.12, and the legacy kind that shares the
// main interpreter's lock after it: Py_NewInterpreter, as mod_wsgi uses it)
// the call waits forever. The multiple-interpreters slot cannot help: the
// interpreter reads it only after PyInit_<name> has returned, and lets the
// legacy kind through. So PyInit_<name> checks the interpreter right after the
// version gate and raises ImportError before anything else runs.
//
// From 3.13 on, the interpreter runs PyInit_<name> with the main interpreter
// active whatever interpreter imports, and only the exec step runs in the
// importing one; so the exec step checks again before pybind11 runs. (The slot
// then refuses the isolated kind between the two, with the interpreter's own
// ImportError.) The rest is PYBIND11_MODULE's own entry, step for step.
//
//     QUILLMAR_MODULE(quillmar_core, m, py::multiple_interpreters::not_supported()) { ... }
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>

namespace quillmar_python {

// True when the calling thread runs the main interpreter (the lock is held).
inline bool in_main_interpreter() noexcept {
    return PyInterpreterState_Get() == PyInterpreterState_Main();
}

// Sets ImportError for an import in a sub-interpreter and returns false.
inline bool main_interpreter_only(const char* module_name) noexcept {
    if (in_main_interpreter()) return true;
    PyErr_Format(PyExc_ImportError,
                 "%s cannot be imported in a sub-interpreter: it runs only in the main "
                 "interpreter",
                 module_name);
    return false;
}

}  // namespace quillmar_python

#define QUILLMAR_MODULE(name, variable, ...)                                                       \
    static int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject*);                                   \
    static int PYBIND11_CONCAT(quillmar_exec_, name)(PyObject * module) {                          \
        if (!::quillmar_python::main_interpreter_only(PYBIND11_TOSTRING(name))) return -1;         \
        return PYBIND11_CONCAT(pybind11_exec_, name)(module);                                      \
    }                                                                                              \
    PYBIND11_PLUGIN_IMPL(name) {                                                                   \
        PYBIND11_CHECK_PYTHON_VERSION                                                              \
        if (!::quillmar_python::main_interpreter_only(PYBIND11_TOSTRING(name))) return nullptr;    \
        try {                                                                                      \
            ::pybind11::detail::ensure_internals();                                                \
            static ::pybind11::detail::slots_array mod_def_slots = ::pybind11::detail::init_slots( \
                &PYBIND11_CONCAT(quillmar_exec_, name), ##__VA_ARGS__);                            \
            static PyModuleDef def{PyModuleDef_HEAD_INIT,                                          \
                                   PYBIND11_TOSTRING(name),                                        \
                                   nullptr,                                                        \
                                   0,                                                              \
                                   nullptr,                                                        \
                                   mod_def_slots.data(),                                           \
                                   nullptr,                                                        \
                                   nullptr,                                                        \
                                   nullptr};                                                       \
            return PyModuleDef_Init(&def);                                                         \
        }                                                                                          \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                             \
        return nullptr;                                                                            \
    }                                                                                              \
    PYBIND11_MODULE_EXEC(name, variable)
