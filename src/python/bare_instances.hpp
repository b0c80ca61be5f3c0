// Instances made without __init__ (Cls.__new__(Cls), copy.copy, pickling by
// object reduction). pybind11 allocates storage for the native object and
// leaves it as the heap gave it until __init__ constructs the object there,
// so a method called before that would read stale bytes (a dimension of
// 139706950765472, a pointer to nowhere). zero_fill_bare_instances<T>() has
// that storage zero-filled instead: the class must read all-zero bytes as its
// state before construction (for the engine: nothing mapped; for
// quillmar._native.Mapping: closed), with every method safe on it. The
// destructor is never run on such storage (pybind11 destroys only what
// __init__ constructed).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <typeinfo>

namespace quillmar_python {

inline void* zero_filled_storage(std::size_t size) {
    void* storage = ::operator new(size);
    std::memset(storage, 0, size);
    return storage;
}

// For the bound class of T; call after its py::class_ is registered.
template <class T>
void zero_fill_bare_instances() {
    pybind11::detail::get_type_info(typeid(T))->operator_new = &zero_filled_storage;
}

}  // namespace quillmar_python
