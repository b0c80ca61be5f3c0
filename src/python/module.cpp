// Python bindings of the engine: the module `quillmar_core`.
//
// Everything uses pybind11's default behaviour except two setters that must
// not leave dangling pointers behind:
// - Diagnostics.similarity_metric_used is a `const char*`; an assigned text is
//   interned into storage that lives for the rest of the process, so the
//   record never points at a freed Python buffer.
// - Assigning SearchResult.matches would free the array that earlier Match
//   views point into; the old array is kept alive by the SearchResult object
//   instead, so stale views read and write valid (detached) memory.
//
// It also guards against instances made without __init__ (Cls.__new__(Cls),
// copy.copy, pickling by object reduction), on which pybind11 would otherwise
// run methods over raw, uninitialised storage for the native object: the
// records refuse __new__, and an engine gets zero-filled storage.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/records.hpp"
#include "engine/vector_search_engine.hpp"

namespace py = pybind11;
using namespace Quillmar;

namespace {

// Texts assigned to similarity_metric_used from Python. Never freed: a
// Diagnostics record may be copied anywhere, and the pointer must stay valid
// for as long as any copy holds it. Accessed under the GIL only.
const char* intern_text(const char* text) {
    if (text == nullptr) return nullptr;
    static auto* texts = new std::unordered_set<std::string>();
    return texts->emplace(text).first->c_str();
}

void assign_matches(py::handle self, std::vector<Match> matches) {
    auto& result = self.cast<SearchResult&>();
    if (result.matches.capacity() != 0) {
        // Earlier Match views hold raw pointers into this array and keep
        // `self` alive; hand the array to `self` so it outlives them.
        auto* retired = new std::vector<Match>(std::move(result.matches));
        py::capsule keeper(retired, [](void* p) { delete static_cast<std::vector<Match>*>(p); });
        py::detail::keep_alive_impl(self, keeper);
    }
    result.matches = std::move(matches);
}

// The records have no constructor: their __new__ is refused as their
// __init__ is, with the same message. (Results are made by pybind11's own
// instance allocation, which does not go through tp_new.)
extern "C" PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    const std::string message =
        py::detail::get_fully_qualified_tp_name(type) + ": No constructor defined!";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
}

py::custom_type_setup no_new_without_constructor() {
    return py::custom_type_setup([](PyHeapTypeObject* type) { type->ht_type.tp_new = &refuse_new; });
}

// Storage that pybind11 allocates for an engine whose __init__ never ran:
// zero-filled, so it reads as an engine before construction (no view, no
// vectors; searches return empty results) rather than as stale heap bytes.
void* zero_filled_storage(std::size_t size) {
    void* storage = ::operator new(size);
    std::memset(storage, 0, size);
    return storage;
}

}  // namespace

PYBIND11_MODULE(quillmar_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quillmar Vector Search Engine";

    py::class_<SearchResult>(m, "SearchResult", no_new_without_constructor())
        .def_property(
            "matches", [](SearchResult& r) -> std::vector<Match>& { return r.matches; },
            &assign_matches, py::return_value_policy::reference_internal)
        .def_readwrite("diagnostics", &SearchResult::diagnostics);

    py::class_<Diagnostics>(m, "Diagnostics", no_new_without_constructor())
        .def_readwrite("search_time", &Diagnostics::search_time)
        .def_readwrite("total_vectors", &Diagnostics::total_vectors)
        .def_readwrite("vectors_per_second", &Diagnostics::vectors_per_second)
        .def_property(
            "similarity_metric_used",
            [](const Diagnostics& d) { return d.similarity_metric_used; },
            [](Diagnostics& d, const char* text) { d.similarity_metric_used = intern_text(text); });

    py::class_<Match>(m, "Match", no_new_without_constructor())
        .def_readwrite("index", &Match::index)
        .def_readwrite("score", &Match::score);

    py::enum_<SimilarityMetric>(m, "SimilarityMetric")
        .value("DOT_PRODUCT", DOT_PRODUCT)
        .value("COSINE", COSINE)
        .value("EUCLIDEAN", EUCLIDEAN);

    py::class_<VectorSearchEngine>(m, "VectorSearchEngine")
        .def_readonly("embeddings_ptr", &VectorSearchEngine::embeddings_ptr)
        .def_readonly("dimensions", &VectorSearchEngine::dimensions)
        .def_readonly("total_bytes", &VectorSearchEngine::total_bytes)
        .def_readonly("embedding_floats", &VectorSearchEngine::embedding_floats)
        .def_readonly("total_vectors", &VectorSearchEngine::total_vectors)
        .def(py::init<const char*, size_t>(), py::arg("file_name"), py::arg("dimensions"))
        .def("vector_search",
             [](const VectorSearchEngine& engine, const std::vector<float>& query,
                std::size_t max_results, SimilarityMetric metric, bool show_diagnostics) {
                 return engine.vector_search(query, max_results, metric, show_diagnostics);
             },
             py::arg("query"),
             py::arg("max_results") = 10, py::arg("similarity_metric") = DOT_PRODUCT,
             py::arg("show_diagnostics") = false);
    py::detail::get_type_info(typeid(VectorSearchEngine))->operator_new = &zero_filled_storage;
}
