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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "bare_instances.hpp"
#include "engine/core/records.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/batch_search.hpp"
#include "engine/search/selected_search.hpp"
#include "engine/store/segment_search.hpp"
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

// The OSError that Python's own open() raises for errno `code` on `file_name`
// (FileNotFoundError, PermissionError, ...); the engine maps regular files
// only, and refuses others as ENODEV: "not a regular file".
[[noreturn]] void raise_os_error(int code, const py::object& file_name) {
    const std::string reason = code == ENODEV ? "not a regular file" : std::strerror(code);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, reason, file_name);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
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
        try {
            engine_ = whole_file
                          ? std::make_shared<const VectorSearchEngine>(view, dimensions, type)
                          : std::make_shared<const VectorSearchEngine>(view, dimensions, first_row,
                                                                       row_count, type);
        } catch (const FileError& error) {
            if (error.kind() == FileError::Kind::system_call)
                raise_os_error(error.code(), file_name);
            throw;  // a size that is not whole vectors: _native.FileSizeError
        }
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

    // The engine, held by the caller for a whole search; "the index is
    // closed" when there is none.
    std::shared_ptr<const VectorSearchEngine> engine() const {
        std::shared_ptr<const VectorSearchEngine> engine = engine_;
        if (engine == nullptr) throw py::value_error("the index is closed");
        return engine;
    }

    // Ctrl-C during a scan: the scan calls poll between blocks on the calling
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

private:
    std::shared_ptr<const VectorSearchEngine> engine_;
    std::size_t dimensions_ = 0;
    std::uint64_t total_vectors_ = 0;
};

// Several mappings searched as the concatenation of their rows, with allowed
// rows per query: what Index.search(allow=), Index.range_search and a
// collection of segment files call.
class Segments {
public:
    Segments(const py::sequence& mappings, const py::array_t<float, py::array::c_style>& queries,
             const py::object& allow) {
        for (const py::handle& item : mappings) {
            if (!py::isinstance<Mapping>(item))
                throw py::type_error("mappings must be quillmar._native.Mapping objects");
            const Mapping& mapping = item.cast<const Mapping&>();
            engines_.push_back(mapping.engine());
            raw_.push_back(engines_.back().get());
            if (mapping.dimensions() != raw_.front()->dimensions)
                throw std::invalid_argument("the mappings must have the same dimensions");
        }
        const std::size_t d = raw_.empty() ? 0 : static_cast<std::size_t>(raw_.front()->dimensions);
        if (queries.ndim() != 2 || (d != 0 && static_cast<std::size_t>(queries.shape(1)) != d))
            throw std::invalid_argument("queries must have shape (nq, dimensions)");
        nq_ = static_cast<std::size_t>(queries.shape(0));
        const std::uint64_t total = segments_total_rows(raw_.data(), raw_.size());
        if (allow.is_none()) return;
        const py::sequence entries = allow.cast<py::sequence>();
        if (static_cast<std::size_t>(py::len(entries)) != nq_)
            throw std::invalid_argument("allow must have one entry per query");
        selections_.reserve(nq_);
        // An array shared by several queries (a collection's live rows) is
        // converted and checked once.
        std::unordered_map<PyObject*, RowSelection> seen;
        for (const py::handle& entry : entries) {
            if (entry.is_none()) {
                selections_.push_back(every_rows());
                continue;
            }
            if (const auto found = seen.find(entry.ptr()); found != seen.end()) {
                selections_.push_back(found->second);
                continue;
            }
            auto rows = py::array_t<std::int64_t, py::array::c_style>::ensure(entry);
            if (!rows || rows.ndim() != 1)
                throw py::type_error("each allow entry must be None or a 1-D int64 array");
            const RowSelection selection{rows.data(), static_cast<std::uint64_t>(rows.shape(0))};
            check_selection(selection, total);
            selections_.push_back(selection);
            seen.emplace(entry.ptr(), selection);  // `entries` holds `entry` for the search
            arrays_.push_back(std::move(rows));    // held for the search
        }
    }

    const VectorSearchEngine* const* engines() const noexcept { return raw_.data(); }
    std::size_t count() const noexcept { return raw_.size(); }
    std::size_t nq() const noexcept { return nq_; }
    const RowSelection* selections() const noexcept {
        return selections_.empty() ? nullptr : selections_.data();
    }

private:
    std::vector<std::shared_ptr<const VectorSearchEngine>> engines_;
    std::vector<const VectorSearchEngine*> raw_;
    std::vector<RowSelection> selections_;
    std::vector<py::array_t<std::int64_t, py::array::c_style>> arrays_;
    std::size_t nq_ = 0;
};

py::tuple search_segments_py(const py::sequence& mappings,
                             const py::array_t<float, py::array::c_style>& queries, std::uint64_t k,
                             std::int32_t metric, std::size_t threads, const py::object& allow) {
    const Segments segments(mappings, queries, allow);
    const std::size_t nq = segments.nq();
    const std::size_t max_results = static_cast<std::size_t>(std::min<std::uint64_t>(k, SIZE_MAX));
    const std::size_t columns = segments_columns(segments.engines(), segments.count(),
                                                 segments.selections(), nq, max_results);
    py::array_t<std::int64_t> ids({nq, columns});
    py::array_t<float> scores({nq, columns});
    const float* q = queries.data();
    std::int64_t* out_ids = ids.mutable_data();
    float* out_scores = scores.mutable_data();
    Mapping::PendingSignals signals;
    const SearchCheck check{&Mapping::PendingSignals::poll, &signals};
    if (nq != 0 && columns != 0) {
        py::gil_scoped_release unlocked;
        search_segments(segments.engines(), segments.count(), q, nq, segments.selections(),
                        max_results, static_cast<SimilarityMetric>(metric), threads, out_ids,
                        out_scores, &check);
    }
    return py::make_tuple(std::move(ids), std::move(scores));
}

py::tuple range_search_segments_py(const py::sequence& mappings,
                                   const py::array_t<float, py::array::c_style>& queries,
                                   float threshold, std::int32_t metric, std::size_t threads,
                                   const py::object& allow) {
    const Segments segments(mappings, queries, allow);
    const std::size_t nq = segments.nq();
    const float* q = queries.data();
    Mapping::PendingSignals signals;
    const SearchCheck check{&Mapping::PendingSignals::poll, &signals};
    std::vector<RangeMatches> found;
    {
        py::gil_scoped_release unlocked;
        found = range_search_segments(segments.engines(), segments.count(), q, nq,
                                      segments.selections(), threshold,
                                      static_cast<SimilarityMetric>(metric), threads, &check);
    }
    py::array_t<std::int64_t> lims(static_cast<py::ssize_t>(nq + 1));
    std::int64_t* limits = lims.mutable_data();
    std::size_t total = 0;
    limits[0] = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        total += found[i].rows.size();
        limits[i + 1] = static_cast<std::int64_t>(total);
    }
    py::array_t<std::int64_t> ids(static_cast<py::ssize_t>(total));
    py::array_t<float> scores(static_cast<py::ssize_t>(total));
    std::int64_t* out_ids = ids.mutable_data();
    float* out_scores = scores.mutable_data();
    for (RangeMatches& matches : found) {
        std::copy(matches.rows.begin(), matches.rows.end(), out_ids);
        std::copy(matches.scores.begin(), matches.scores.end(), out_scores);
        out_ids += matches.rows.size();
        out_scores += matches.scores.size();
        matches = RangeMatches();  // released as soon as copied
    }
    return py::make_tuple(std::move(lims), std::move(ids), std::move(scores));
}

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
    m.def("search_segments", &search_segments_py, py::arg("mappings"), py::arg("queries"),
          py::arg("k"), py::arg("metric"), py::arg("threads"), py::arg("allow") = py::none(),
          "The top k of each query over the rows of `mappings` taken as one file (each "
          "mapping's rows in turn), restricted per query to allow[q] (None: every row; else "
          "strictly ascending int64 global rows). Returns (ids, scores) of shape (nq, min(k, m)), "
          "m the largest allowed count, short rows padded with -1 and NaN.");
    m.def("range_search_segments", &range_search_segments_py, py::arg("mappings"),
          py::arg("queries"), py::arg("threshold"), py::arg("metric"), py::arg("threads"),
          py::arg("allow") = py::none(),
          "Every allowed row within `threshold` (float32) of each query over `mappings` taken "
          "as one file: (lims, ids, scores), best first, equal scores by ascending row.");
    m.def("scan_variants", [] {
        py::dict variants;
        variants["single"] = selected_scan_variant().name;
        for (const StoredType type :
             {StoredType::float16, StoredType::bfloat16, StoredType::int8}) {
            variants[("single " + std::string(stored_type_name(type))).c_str()] =
                selected_scan_variant(type).name;
        }
        variants["batch"] = selected_batch_variant().name;
        return variants;
    });

    // For the benchmarks: force the single-query scan variant.
    m.def(
        "set_scan_variant",
        [](const std::string& name) {
            if (!set_scan_variant(name == "auto" ? nullptr : name.c_str())) {
                throw py::value_error("no scan variant '" + name + "' runs on this CPU");
            }
        },
        py::arg("name"),
        "The scan variant of later single-query scans of every stored type: 'auto' (the "
        "selected one of each type), or a name that scan_variants() could report. Results are "
        "the same; for measuring.");

    // For the benchmarks: force the split of many-query searches.
    m.def(
        "set_batch_split",
        [](const std::string& split) {
            if (split == "auto") {
                set_batch_split(BatchSplit::automatic);
            } else if (split == "rows") {
                set_batch_split(BatchSplit::rows);
            } else if (split == "queries") {
                set_batch_split(BatchSplit::queries);

            } else {
                throw py::value_error("split must be 'auto', 'rows' or 'queries', not '" + split +
                                      "'");
            }
        },
        py::arg("split"),
        "How later searches of many queries share their work among threads: 'auto' (the "
        "rule), or 'rows' or 'queries' for every search. Results are the same; for measuring.");

    // For the benchmarks: force how filtered searches of many queries score a block.
    m.def(
        "set_block_scoring",
        [](const std::string& way) {
            if (way == "auto") {
                set_block_scoring(BlockScoring::automatic);
            } else if (way == "whole") {
                set_block_scoring(BlockScoring::whole);
            } else if (way == "united") {
                set_block_scoring(BlockScoring::united);
            } else if (way == "alone") {
                set_block_scoring(BlockScoring::alone);
            } else {
                throw py::value_error("way must be 'auto', 'whole', 'united' or 'alone', not '" +
                                      way + "'");
            }
        },
        py::arg("way"),
        "How later filtered searches of many queries score each block for their queries with "
        "many allowed rows: 'auto' (the cost rule), or 'whole', 'united' or 'alone' for every "
        "block. Results are the same; for measuring.");

    // A file whose size is not a whole, non-zero number of vectors (the
    // engine's message); the package says which widths would fit.
    py::register_local_exception<FileError>(m, "FileSizeError", PyExc_RuntimeError);

    // The stored types, as the engine knows them.
    m.def(
        "stored_types",
        [] {
            py::list types;
            for (std::size_t code = 0; code < stored_type_count; ++code) {
                const auto type = static_cast<StoredType>(code);
                types.append(py::make_tuple(stored_type_name(type), code, element_size(type)));
            }
            return types;
        },
        "(name, code, bytes per element) of every stored type, in the order of their codes.");

    // The one metric rule, for code that orders scores itself (the shard merge).
    m.def(
        "higher_is_better",
        [](std::int32_t metric) { return higher_is_better(static_cast<SimilarityMetric>(metric)); },
        py::arg("metric"),
        "Whether a higher score is the better match for this metric value (all but Euclidean "
        "distance; any unknown value behaves as the dot product).");
}
