// Native part of the `quillmar` package: the module `quillmar._native`.
//
// It binds the many-query search of the core (VectorSearchEngine::search_many)
// for quillmar.Index, and the metric rule the package's shard merge needs. Unlike quillmar_core, it
// releases the interpreter lock while it scans: the scan works on raw buffers (the query array,
// which the caller keeps alive, and output arrays made before the lock is released) and its threads
// never touch a Python object. Argument checking and conversion live in the Python layer
// (quillmar/_index.py); this layer trusts shapes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bare_instances.hpp"
#include "engine/core/records.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/store/vector_search_engine.hpp"
#include "module_entry.hpp"
#include "pickling.hpp"

namespace py = pybind11;
using namespace Quillmar;

namespace {

// The name as the bytes the file system sees: str as UTF-8 (undecodable
// bytes that os.fsdecode turned into surrogates go back to what they were),
// bytes and bytearray as they are; None as no name.
std::optional<std::string> name_bytes(const py::handle& name) {
    if (name.is_none()) return std::nullopt;
    if (PyUnicode_Check(name.ptr())) {
        py::object encoded = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape"));
        if (!encoded) throw py::error_already_set();
        return encoded.cast<std::string>();
    }
    if (PyBytes_Check(name.ptr())) return name.cast<std::string>();
    if (PyByteArray_Check(name.ptr())) {
        return std::string(PyByteArray_AsString(name.ptr()),
                           static_cast<std::size_t>(PyByteArray_Size(name.ptr())));
    }
    throw py::type_error("file_name must be a str, bytes, bytearray or os.PathLike, not " +
                         std::string(Py_TYPE(name.ptr())->tp_name));
}

// One open file, shared by the index and every search running on it: close()
// drops the index's reference at once, and the mapping goes with the last one.
class Mapping {
public:
    // The engine makes every check of the width and the name, in its order.
    // stored_type: a StoredType value (quillmar.dtypes gives the names).
    Mapping(const py::object& file_name, std::size_t dimensions, std::uint64_t first_row,
            std::uint64_t row_count, bool whole_file, unsigned stored_type) {
        if (stored_type >= stored_type_count) throw py::value_error("unknown stored type");
        const auto type = static_cast<StoredType>(stored_type);
        const std::optional<std::string> name = name_bytes(file_name);
        const VectorSearchEngine::FileName view =
            name ? VectorSearchEngine::FileName(*name) : std::nullopt;
        engine_ = whole_file ? std::make_shared<const VectorSearchEngine>(view, dimensions, type)
                             : std::make_shared<const VectorSearchEngine>(
                                   view, dimensions, first_row, row_count, type);
        dimensions_ = dimensions;
        total_vectors_ = engine_->total_vectors;
    }

    std::size_t dimensions() const noexcept { return dimensions_; }
    std::uint64_t total_vectors() const noexcept { return total_vectors_; }
    bool closed() const noexcept { return engine_ == nullptr; }
    void close() noexcept { engine_.reset(); }

    py::tuple search(const py::array_t<float, py::array::c_style>& queries, std::uint64_t k,
                     std::int32_t metric, std::size_t threads) const {
        std::shared_ptr<const VectorSearchEngine> engine = engine_;  // held for the whole scan
        if (engine == nullptr) throw py::value_error("the index is closed");
        if (queries.ndim() != 2 || static_cast<std::size_t>(queries.shape(1)) != dimensions_)
            throw std::invalid_argument("queries must have shape (nq, dimensions)");
        const std::size_t nq = static_cast<std::size_t>(queries.shape(0));
        const std::size_t max_results =
            static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX));
        const std::size_t columns = engine->many_columns(max_results);
        py::array_t<std::int64_t> ids({nq, columns});
        py::array_t<float> scores({nq, columns});
        const float* q = queries.data();
        std::int64_t* out_ids = ids.mutable_data();
        float* out_scores = scores.mutable_data();

        PendingSignals signals;
        const SearchCheck check{&PendingSignals::poll, &signals};
        if (nq != 0 && columns != 0) {
            py::gil_scoped_release unlocked;
            engine->search_many(q, nq, max_results, static_cast<SimilarityMetric>(metric), threads,
                                out_ids, out_scores, &check);
        }
        return py::make_tuple(std::move(ids), std::move(scores));
    }

private:
    // Ctrl-C during a scan: the scan calls poll between chunks on the calling
    // thread, which holds no lock; at most every 50 ms it takes the lock
    // briefly and lets Python run its signal handlers. A handler that raises
    // (KeyboardInterrupt) ends the search with that exception.
    struct PendingSignals {
        std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();

        static void poll(void* self) {
            auto& state = *static_cast<PendingSignals*>(self);
            const auto now = std::chrono::steady_clock::now();
            if (now < state.next) return;
            state.next = now + std::chrono::milliseconds(50);
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    };

    std::shared_ptr<const VectorSearchEngine> engine_;
    std::size_t dimensions_ = 0;
    std::uint64_t total_vectors_ = 0;
};

}  // namespace

QUILLMAR_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native many-query search for quillmar (internal).";

    py::class_<Mapping>(m, "Mapping")
        .def(
            py::init([](const py::object& file_name, std::size_t dimensions, unsigned stored_type) {
                return new Mapping(file_name, dimensions, 0, 0, true, stored_type);
            }),
            py::arg("file_name"), py::arg("dimensions"), py::kw_only(), py::arg("stored_type") = 0u)
        .def(
            py::init([](const py::object& file_name, std::size_t dimensions,
                        std::uint64_t first_row, std::uint64_t row_count, unsigned stored_type) {
                return new Mapping(file_name, dimensions, first_row, row_count, false, stored_type);
            }),
            py::arg("file_name"), py::arg("dimensions"), py::arg("first_row"), py::arg("row_count"),
            py::kw_only(), py::arg("stored_type") = 0u)
        .def_property_readonly("dimensions", &Mapping::dimensions)
        .def_property_readonly("total_vectors", &Mapping::total_vectors)
        .def_property_readonly("closed", &Mapping::closed)
        .def("close", &Mapping::close)
        .def("search", &Mapping::search, py::arg("queries"), py::arg("k"), py::arg("metric"),
             py::arg("threads"));
    // A Mapping made without __init__ reads as a closed one: its engine
    // pointer is null (a zero-filled std::shared_ptr is an empty one), so
    // search raises "the index is closed" instead of reading stale memory.
    quillmar_python::zero_fill_bare_instances<Mapping>();
    quillmar_python::reduce_as_protocol_2(py::type::of<Mapping>());

    m.def(
        "check_file_name",
        [](const py::object& file_name) {
            const std::optional<std::string> name = name_bytes(file_name);
            VectorSearchEngine::check_file_name(name ? VectorSearchEngine::FileName(*name)
                                                     : std::nullopt);
        },
        py::arg("file_name"));
    m.def("scan_variants", [] {
        py::dict variants;
        variants["single"] = selected_scan_variant().name;
        variants["batch"] = selected_batch_variant().name;
        return variants;
    });

    // The one metric rule, for code that orders scores itself (the shard merge).
    m.def(
        "higher_is_better",
        [](std::int32_t metric) { return higher_is_better(static_cast<SimilarityMetric>(metric)); },
        py::arg("metric"),
        "Whether a higher score is the better match for this metric value (all but Euclidean "
        "distance; any unknown value behaves as the dot product).");
}
