// Pickling of the bound classes under every protocol.
//
// Protocols 0 and 1 rebuild an object through copyreg, which looks for the
// first base in the class's method order whose own __new__ it may call. For a
// pybind11 class that is pybind11's common base class, and calling it throws
// a C++ exception out of a C slot: std::terminate, the process ends. So each
// bound class reduces itself as protocol 2 does, whatever protocol is asked
// for. What pickles under protocol 2 (the metric members, through their
// state) then pickles under 0 and 1 too, and what cannot be pickled raises
// the same TypeError under every protocol.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>

namespace quillmar_python {

// Gives the bound class `type` a __reduce_ex__ that reduces as protocol 2.
inline void reduce_as_protocol_2(pybind11::handle type) {
    namespace py = pybind11;
    type.attr("__reduce_ex__") = py::cpp_function(
        [](py::handle self, int protocol) {
            py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
            return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
        },
        py::name("__reduce_ex__"), py::is_method(type), py::arg("protocol"), py::pos_only());
}

}  // namespace quillmar_python
