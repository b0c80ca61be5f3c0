#include "engine/vector_search_engine.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace Quillmar {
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

// Length of the well-formed UTF-8 sequence at text[i], or 0 if there is none.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t n = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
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

}  // namespace

VectorSearchEngine::VectorSearchEngine(const char* file_name, std::size_t dims) {
    if (dims == 0) throw std::invalid_argument("Dimensions must be greater than 0.");
    dimensions = dims;
    map_embeddings(file_name);
}

VectorSearchEngine::~VectorSearchEngine() { unmap_embeddings(); }

void VectorSearchEngine::map_embeddings(const char* file_name) {
    unmap_embeddings();
    if (file_name == nullptr) throw std::invalid_argument("File name must not be None.");

    // On POSIX the name is bytes; filesystem::path gives the extension of the
    // last component (".bin" alone and "data.bin/" have none).
    const std::string extension = std::filesystem::path(file_name).extension().string();
    if (extension != ".bin") {
        throw std::runtime_error("Invalid file extension. Expected a '.bin' file, got: " +
                                 readable(extension));
    }

    // O_NONBLOCK keeps a FIFO from blocking the open; it has no effect on the
    // regular files that get past the type check below.
    FileDescriptor fd(::open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) throw_with_code("Error opening file. Code: ", errno);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int code = errno;
        fd.reset();
        throw_with_code("Error fetching file size. Code: ", code);
    }
    // open() succeeds on directories, FIFOs and devices; only a regular file
    // can be mapped as an embeddings file, so refuse the rest as an open error.
    if (!S_ISREG(st.st_mode)) {
        fd.reset();
        throw_with_code("Error opening file. Code: ", S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    }

    total_bytes = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t vector_bytes = 0;
    const bool too_wide = __builtin_mul_overflow(dimensions, std::uint64_t{4}, &vector_bytes);
    if (total_bytes == 0 || too_wide || total_bytes < vector_bytes ||
        total_bytes % vector_bytes != 0) {
        fd.reset();
        throw std::runtime_error("File size is smaller than a single vector dimension.");
    }

    // One mmap call both creates the mapping and maps the view on POSIX.
    void* view = ::mmap(nullptr, static_cast<std::size_t>(total_bytes), PROT_READ, MAP_SHARED,
                        fd.get(), 0);
    if (view == MAP_FAILED) {
        const int code = errno;
        fd.reset();
        throw_with_code("Error create map view of the file map. Code: ", code);
    }
    embeddings_ptr = static_cast<const float*>(view);
    fd.reset();  // the mapping stays valid without the descriptor

    embedding_floats = total_bytes / 4;
    total_vectors = embedding_floats / dimensions;
}

SearchResult VectorSearchEngine::vector_search(const std::vector<float>& query,
                                               std::size_t max_results,
                                               SimilarityMetric similarity_metric,
                                               bool show_diagnostics,
                                               const SearchCheck* check) const {
    return block_vector_search(stored(), query, max_results, similarity_metric,
                               show_diagnostics, selected_scan_variant(), check);
}

void VectorSearchEngine::unmap_embeddings() noexcept {
    if (embeddings_ptr == nullptr) return;
    ::munmap(const_cast<float*>(embeddings_ptr), static_cast<std::size_t>(total_bytes));
    embeddings_ptr = nullptr;
    total_bytes = 0;
    embedding_floats = 0;
    total_vectors = 0;
}

}  // namespace Quillmar
