#include "engine/store/vector_search_engine.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "engine/search/batch_search.hpp"

namespace Quillmar {

struct VectorSearchEngine::Origin {
    std::string name;  // absolute, as opened
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t first_byte = 0;  // mapped byte range of the file: [first_byte, end_byte)
    std::uint64_t end_byte = 0;
    std::atomic<bool> patched{false};  // a guarded read replaced pages of the mapping
};

namespace {

// Owns one open descriptor; closes it on every path out of map_embeddings.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

[[noreturn]] void throw_with_code(const char* message, int code) {
    throw std::runtime_error(message + std::to_string(static_cast<unsigned int>(code)));
}

// A failed system call on the file: the same message, typed with its errno.
[[noreturn]] void throw_file_error(const char* message, int code) {
    throw FileError(message + std::to_string(static_cast<unsigned int>(code)),
                    FileError::Kind::system_call, code);
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 if there is none.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t n = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4;
    if (n == 0 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    const unsigned char second = byte(i + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;  // overlong forms, surrogates, beyond U+10FFFF
    return n;
}

// The extension as it appears in the name, with every byte that is not part of
// valid UTF-8 written as \xNN, so the message stays readable text everywhere.
std::string readable(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n != 0) {
            out.append(text, i, n);
            i += n;
        } else {
            const auto b = static_cast<unsigned char>(text[i++]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

[[noreturn]] void throw_changed(const std::string& name) {
    throw std::runtime_error("Embeddings file changed size while mapped: " + readable(name) +
                             ". Replace files with os.replace; never rewrite them in place.");
}

// The name resolved against the current directory now, so that a later
// chdir does not change which file it names. "." components are dropped
// (they never change the meaning); ".." is kept, as the kernel resolves it
// after symbolic links. If the current directory cannot be read, the name
// stays as given.
std::string absolute_name(const char* file_name) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file_name, error);
    if (error) return file_name;
    std::filesystem::path out;
    for (const auto& part : absolute)
        if (part != ".") out /= part;
    return out.string();
}

}  // namespace

VectorSearchEngine::VectorSearchEngine(const char* file_name, std::size_t dims) {
    construct(name_of(file_name), dims, false, 0, 0);
}

VectorSearchEngine::VectorSearchEngine(FileName file_name, std::size_t dims) {
    construct(file_name, dims, false, 0, 0);
}

VectorSearchEngine::VectorSearchEngine(const char* file_name, std::size_t dims,
                                       std::uint64_t first_row, std::uint64_t row_count) {
    construct(name_of(file_name), dims, true, first_row, row_count);
}

VectorSearchEngine::VectorSearchEngine(FileName file_name, std::size_t dims,
                                       std::uint64_t first_row, std::uint64_t row_count) {
    construct(file_name, dims, true, first_row, row_count);
}

VectorSearchEngine::VectorSearchEngine(FileName file_name, std::size_t dims, StoredType type)
    : stored_type(type) {
    construct(file_name, dims, false, 0, 0);
}

VectorSearchEngine::VectorSearchEngine(FileName file_name, std::size_t dims,
                                       std::uint64_t first_row, std::uint64_t row_count,
                                       StoredType type)
    : stored_type(type) {
    construct(file_name, dims, true, first_row, row_count);
}

VectorSearchEngine::~VectorSearchEngine() { unmap_embeddings(); }

VectorSearchEngine::FileName VectorSearchEngine::name_of(const char* file_name) noexcept {
    if (file_name == nullptr) return std::nullopt;
    return std::string_view(file_name);
}

void VectorSearchEngine::construct(FileName file_name, std::size_t dims, bool is_range,
                                   std::uint64_t first_row, std::uint64_t row_count) {
    if (dims == 0) throw std::invalid_argument("Dimensions must be greater than 0.");
    dimensions = dims;
    if (is_range && row_count == 0) {
        // Still report the file's own faults first, as for any other range.
        map_rows(file_name, 0, 0);
        const std::uint64_t n = total_vectors;
        unmap_embeddings();
        throw std::invalid_argument("Row range (" + std::to_string(first_row) + ", 0) is empty; " +
                                    "the file holds " + std::to_string(n) + " vectors.");
    }
    map_rows(file_name, first_row, row_count);
}

void VectorSearchEngine::map_embeddings(const char* file_name) {
    map_rows(name_of(file_name), 0, 0);
}

void VectorSearchEngine::map_embeddings(std::string_view file_name) { map_rows(file_name, 0, 0); }

void VectorSearchEngine::check_file_name(FileName file_name) {
    if (!file_name) throw std::invalid_argument("File name must not be None.");
    // The open would see only the bytes before a NUL: another file than the
    // one named. Python's own file functions refuse such a name the same way.
    if (file_name->find('\0') != std::string_view::npos)
        throw std::invalid_argument("embedded null byte");
    // On POSIX the name is bytes; filesystem::path gives the extension of the
    // last component (".bin" alone and "data.bin/" have none).
    const std::string extension =
        std::filesystem::path(std::string(*file_name)).extension().string();
    if (extension != ".bin") {
        throw std::runtime_error("Invalid file extension. Expected a '.bin' file, got: " +
                                 readable(extension));
    }
}

void VectorSearchEngine::map_rows(FileName file_name_view, std::uint64_t first_row,
                                  std::uint64_t row_count) {
    unmap_embeddings();
    check_file_name(file_name_view);
    const std::string name(*file_name_view);
    const char* const file_name = name.c_str();

    // O_NONBLOCK keeps a FIFO from blocking the open; it has no effect on the
    // regular files that get past the type check below.
    FileDescriptor fd(::open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) throw_file_error("Error opening file. Code: ", errno);

    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        const int code = errno;
        fd.reset();
        throw_file_error("Error fetching file size. Code: ", code);
    }
    // open() succeeds on directories, FIFOs and devices; only a regular file
    // can be mapped as an embeddings file, so refuse the rest as an open error.
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        throw_file_error("Error opening file. Code: ", S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    }

    total_bytes = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t vector_bytes = 0;
    const bool too_wide = __builtin_mul_overflow(
        dimensions, static_cast<std::uint64_t>(element_size(stored_type)), &vector_bytes);
    if (total_bytes == 0 || too_wide || total_bytes < vector_bytes ||
        total_bytes % vector_bytes != 0) {
        fd.reset();
        throw FileError("File size is smaller than a single vector dimension.",
                        FileError::Kind::size, 0);
    }

    const std::uint64_t file_vectors = total_bytes / vector_bytes;
    if (row_count == 0) {
        row_count = file_vectors;
    } else if (first_row > file_vectors || row_count > file_vectors - first_row) {
        fd.reset();
        const std::string range =
            "(" + std::to_string(first_row) + ", " + std::to_string(row_count) + ")";
        total_bytes = 0;
        throw std::invalid_argument("Row range " + range + " does not fit in the file's " +
                                    std::to_string(file_vectors) + " vectors.");
    }

    // The view starts at the first row; the mapping must start on a page.
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t view_offset = first_row * vector_bytes;
    const std::uint64_t map_offset = view_offset / page * page;
    const std::uint64_t view_bytes = row_count * vector_bytes;
    const std::size_t length = static_cast<std::size_t>(view_offset - map_offset + view_bytes);

    auto origin = std::make_unique<Origin>();
    origin->name = absolute_name(file_name);
    origin->device = st.st_dev;
    origin->inode = st.st_ino;
    origin->first_byte = view_offset;
    origin->end_byte = view_offset + view_bytes;

    // One mmap call both creates the mapping and maps the view on POSIX.
    void* base =
        ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), static_cast<off_t>(map_offset));
    if (base == MAP_FAILED) {
        const int code = errno;
        fd.reset();
        throw_with_code("Error create map view of the file map. Code: ", code);
    }
    origin_ = std::move(origin);
    fd.reset();  // the mapping stays valid without the descriptor
    map_base_ = base;
    map_length_ = length;
    embeddings_ptr =
        reinterpret_cast<const float*>(static_cast<const char*>(base) + (view_offset - map_offset));
    total_bytes = view_bytes;
    embedding_floats = total_bytes / element_size(stored_type);
    total_vectors = row_count;
}

SearchResult VectorSearchEngine::vector_search(const std::vector<float>& query,
                                               std::size_t max_results,
                                               SimilarityMetric similarity_metric,
                                               bool show_diagnostics,
                                               const SearchCheck* check) const {
    const auto search = [&] {
        return block_vector_search(stored(), query, max_results, similarity_metric,
                                   show_diagnostics, selected_scan_variant(stored().type), check);
    };
    // A search that reads nothing (nothing asked, nothing stored, or a query
    // it refuses) answers as it always does, whatever became of the file.
    if (max_results == 0 || total_vectors == 0 || query.size() != dimensions) return search();
    return read_mapping(search);
}

std::size_t VectorSearchEngine::many_columns(std::size_t max_results) const noexcept {
    return batch_columns(stored(), max_results);
}

void VectorSearchEngine::search_many(const float* queries, std::size_t nq, std::size_t max_results,
                                     SimilarityMetric similarity_metric, std::size_t threads,
                                     std::int64_t* ids, float* scores,
                                     const SearchCheck* check) const {
    if (nq == 0 || many_columns(max_results) == 0) return;
    check_mapping();
    GuardedRange range = guarded_range();
    const ThreadHook guard_reads{
        [](void* context, void (*body)(void*), void* arg) {
            const MappedReadGuard guard(*static_cast<GuardedRange*>(context));
            body(arg);
        },
        &range};
    batch_vector_search(stored(), queries, nq, max_results, similarity_metric, threads,
                        selected_scan_variant(stored().type), selected_batch_variant(), ids, scores,
                        check, &guard_reads);
    check_reads();
}

void VectorSearchEngine::check_mapping() const {
    if (origin_ == nullptr) return;
    check_reads();
    struct stat st{};
    // A name that no longer resolves leaves the mapping as the only copy.
    if (::stat(origin_->name.c_str(), &st) != 0) return;
    if (st.st_dev == origin_->device && st.st_ino == origin_->inode &&
        static_cast<std::uint64_t>(st.st_size) < origin_->end_byte)
        throw_changed(origin_->name);
}

GuardedRange VectorSearchEngine::guarded_range() const noexcept {
    if (origin_ == nullptr) return {};
    return {embeddings_ptr, static_cast<std::size_t>(total_bytes), &origin_->patched};
}

void VectorSearchEngine::check_reads() const {
    if (origin_ != nullptr && origin_->patched.load()) throw_changed(origin_->name);
}

void VectorSearchEngine::unmap_embeddings() noexcept {
    if (embeddings_ptr == nullptr) return;
    ::munmap(map_base_, map_length_);
    map_base_ = nullptr;
    map_length_ = 0;
    origin_.reset();
    embeddings_ptr = nullptr;
    total_bytes = 0;
    embedding_floats = 0;
    total_vectors = 0;
}

}  // namespace Quillmar
