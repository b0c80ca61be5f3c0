// Python bindings of the engine: the module `quillmar_core`.
//
// Everything uses pybind11's default behaviour except the embeddings_ptr
// getter, which reads the mapping under a guard (see first_float), and where
// the default would leave a dangling pointer, hold memory without bound, or
// hang:
// - Diagnostics.similarity_metric_used is a `const char*`. A text assigned from
//   Python is copied into storage that the result holding the record owns: it
//   is freed when a later assignment replaces it or when the result goes, and
//   a record copied into another result (`r.diagnostics = other.diagnostics`)
//   takes its own copy. So every text pointer in a result is null, one of the
//   engine's static display names, or a copy owned by that result alone.
// - Assigning SearchResult.matches would free the array that earlier Match
//   views point into. If any view still points into it, the old array is
//   handed to those views, which keep it alive; otherwise it is freed at once.
// - The module refuses sub-interpreters at import (module_entry.hpp).
//
// It also guards against instances made without __init__ (Cls.__new__(Cls),
// copy.copy, pickling by object reduction), on which pybind11 would otherwise
// run methods over raw, uninitialised storage for the native object: the
// records refuse __new__, and an engine gets zero-filled storage. Every class
// reduces as under pickle protocol 2, whatever the protocol (pickling.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bare_instances.hpp"
#include "engine/core/records.hpp"
#include "engine/store/vector_search_engine.hpp"
#include "module_entry.hpp"
#include "pickling.hpp"

namespace py = pybind11;
using namespace Quillmar;

namespace {

// --- texts of similarity_metric_used -----------------------------------------

// The only texts the engine stores in a record: static, never freed.
bool is_display_name(const char* text) noexcept {
    return text == metric_display_name(COSINE) || text == metric_display_name(EUCLIDEAN) ||
           text == metric_display_name(DOT_PRODUCT);
}

// A text that a record may hold: null and the display names as they are, any
// other text as a new copy that the record's result will own.
const char* text_for_record(const char* text) {
    if (text == nullptr || is_display_name(text)) return text;
    const std::size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

// Frees the text a record holds if the record owns it.
void release_text(const char* text) noexcept {
    if (text != nullptr && !is_display_name(text)) delete[] text;
}

void assign_metric_text(Diagnostics& diagnostics, const char* text) {
    const char* owned = text_for_record(text);
    release_text(diagnostics.similarity_metric_used);
    diagnostics.similarity_metric_used = owned;
}

void assign_diagnostics(SearchResult& result, const Diagnostics& source) {
    if (&source == &result.diagnostics) return;
    Diagnostics copy = source;
    copy.similarity_metric_used = text_for_record(source.similarity_metric_used);
    release_text(result.diagnostics.similarity_metric_used);
    result.diagnostics = copy;
}

// pybind11's own deallocation of a SearchResult, which runs after the text of
// its record is released.
void (*dealloc_result_record)(py::detail::value_and_holder&) = nullptr;

void dealloc_result(py::detail::value_and_holder& v_h) {
    if (v_h.holder_constructed())
        release_text(v_h.value_ptr<SearchResult>()->diagnostics.similarity_metric_used);
    dealloc_result_record(v_h);
}

// --- matches ------------------------------------------------------------------

// The Python objects registered at the address of an element of `matches`:
// the Match views that point into that array (nothing else lives there).
std::vector<py::handle> views_into(std::vector<Match>& matches) {
    std::vector<py::handle> views;
    for (Match& match : matches) {
        py::detail::with_instance_map(&match, [&](py::detail::instance_map& instances) {
            const auto found = instances.equal_range(&match);
            for (auto it = found.first; it != found.second; ++it)
                views.emplace_back(reinterpret_cast<PyObject*>(it->second));
        });
    }
    return views;
}

void assign_matches(SearchResult& result, std::vector<Match> matches) {
    const std::vector<py::handle> views = views_into(result.matches);
    if (!views.empty()) {
        // The views hold raw pointers into the array: it goes to a capsule
        // that every one of them keeps alive, and is freed with the last.
        auto retired = std::make_unique<std::vector<Match>>();
        py::capsule keeper(retired.get(),
                           [](void* p) { delete static_cast<std::vector<Match>*>(p); });
        std::vector<Match>& kept = *retired.release();
        for (py::handle view : views) py::detail::keep_alive_impl(view, keeper);
        kept.swap(result.matches);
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
    return py::custom_type_setup(
        [](PyHeapTypeObject* type) { type->ht_type.tp_new = &refuse_new; });
}

// The embeddings_ptr property: the first float of the mapping, read under a
// guard, so that a file truncated to nothing gives the changed-file error
// instead of a fatal SIGBUS (and any other change of size that error too, as
// a search would). It returns a pointer, as the member binding would, so the
// property reads as `float` (None when nothing is mapped); the pointer is to
// a copy, which pybind11 reads at once under the interpreter lock.
const float* first_float(const VectorSearchEngine& engine) {
    if (engine.embeddings_ptr == nullptr) return nullptr;
    thread_local float copy;
    copy = engine.read_mapping([&] { return *engine.embeddings_ptr; });
    return &copy;
}

// --- searches -----------------------------------------------------------------

// Runs between blocks of a scan, on the searching thread, which holds the
// interpreter lock: a signal that arrived since runs its Python handler now
// (on the main thread; elsewhere this returns at once), and if the handler
// raises (KeyboardInterrupt for Ctrl-C) the search ends with that exception.
void check_signals(void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

SearchResult search_interruptibly(const VectorSearchEngine& engine, const std::vector<float>& query,
                                  std::size_t max_results, SimilarityMetric similarity_metric,
                                  bool show_diagnostics) {
    const SearchCheck check{&check_signals, nullptr};
    return engine.vector_search(query, max_results, similarity_metric, show_diagnostics, &check);
}

// A name as pybind11 converts it (a str as UTF-8, bytes and bytearray as they
// are, None as absent), kept whole: a NUL inside it reaches the engine's check
// instead of cutting the name short.
std::unique_ptr<VectorSearchEngine> open_engine(const std::optional<std::string>& file_name,
                                                std::size_t dimensions) {
    return std::make_unique<VectorSearchEngine>(
        file_name ? VectorSearchEngine::FileName(*file_name) : std::nullopt, dimensions);
}

}  // namespace

QUILLMAR_MODULE(quillmar_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quillmar Vector Search Engine";

    py::class_<SearchResult>(m, "SearchResult", no_new_without_constructor())
        .def_property(
            "matches", [](SearchResult& r) -> std::vector<Match>& { return r.matches; },
            &assign_matches, py::return_value_policy::reference_internal)
        .def_property(
            "diagnostics", [](SearchResult& r) -> Diagnostics& { return r.diagnostics; },
            &assign_diagnostics, py::return_value_policy::reference_internal);
    auto* result_type = py::detail::get_type_info(typeid(SearchResult));
    dealloc_result_record = result_type->dealloc;
    result_type->dealloc = &dealloc_result;

    py::class_<Diagnostics>(m, "Diagnostics", no_new_without_constructor())
        .def_readwrite("search_time", &Diagnostics::search_time)
        .def_readwrite("total_vectors", &Diagnostics::total_vectors)
        .def_readwrite("vectors_per_second", &Diagnostics::vectors_per_second)
        .def_property(
            "similarity_metric_used", [](const Diagnostics& d) { return d.similarity_metric_used; },
            &assign_metric_text);

    py::class_<Match>(m, "Match", no_new_without_constructor())
        .def_readwrite("index", &Match::index)
        .def_readwrite("score", &Match::score);

    py::enum_<SimilarityMetric>(m, "SimilarityMetric")
        .value("DOT_PRODUCT", DOT_PRODUCT)
        .value("COSINE", COSINE)
        .value("EUCLIDEAN", EUCLIDEAN);

    py::class_<VectorSearchEngine>(m, "VectorSearchEngine")
        .def_property_readonly("embeddings_ptr", &first_float)
        .def_readonly("dimensions", &VectorSearchEngine::dimensions)
        .def_readonly("total_bytes", &VectorSearchEngine::total_bytes)
        .def_readonly("embedding_floats", &VectorSearchEngine::embedding_floats)
        .def_readonly("total_vectors", &VectorSearchEngine::total_vectors)
        .def(py::init(&open_engine), py::arg("file_name"), py::arg("dimensions"))
        .def("vector_search", &search_interruptibly, py::arg("query"), py::arg("max_results") = 10,
             py::arg("similarity_metric") = DOT_PRODUCT, py::arg("show_diagnostics") = false);
    // An engine made without __init__ reads as one before construction (no
    // view, no vectors; searches return empty results).
    quillmar_python::zero_fill_bare_instances<VectorSearchEngine>();

    for (const char* name :
         {"SearchResult", "Diagnostics", "Match", "SimilarityMetric", "VectorSearchEngine"})
        quillmar_python::reduce_as_protocol_2(m.attr(name));
}
