// Fuzz target: construction of VectorSearchEngine against a small model of
// its rules.
//
// The input bytes choose a width, a name inside a scratch directory (built
// from tokens such as "a", ".", "/", ".bin", "..", a blank, non-ASCII bytes,
// NUL and a 128-byte run), what to put at that name (a regular file of a
// chosen size and content, a directory, or nothing, optionally creating the
// parent directories) and whether to pass a null name. The outcome must be
// the one the model predicts, message for message:
//   width 0                 -> invalid_argument "Dimensions must be greater than 0."
//   null name               -> invalid_argument "File name must not be None."
//   extension not ".bin"    -> runtime_error "Invalid file extension. ..." + the
//                              extension, bytes outside valid UTF-8 as \xNN
//   path does not resolve   -> runtime_error "Error opening file. Code: " + errno of stat()
//   a directory             -> "Error opening file. Code: 21"; other non-regular: 19
//   size 0, < one vector or not a multiple of one -> the size message
//   otherwise               -> mapped, with the counts and contents of the file.
// After every construction the lowest free descriptor must be the same as
// before it (nothing left open), and after a mapped engine is destroyed its
// view must be gone (mincore on it fails with ENOMEM).
//
// Input layout (missing bytes read as zero):
//   byte 0     flags: bit 0 null name; bits 1-2 what to create (0, 1: regular
//              file, 2: directory, 3: nothing); bit 3 create parent
//              directories; bits 4-5 width mode
//   bytes 1-8  width (uint64), reduced by its mode: 1 + w % 64, w, 0, or
//              2**62 + w % 8 / 2**64 - 1 - w % 8
//   bytes 9-10 file size (uint16 % 4096)
//   byte 11    number of name tokens (% 48)
//   then       one byte per name token, then the file's contents (repeated)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/store/vector_search_engine.hpp"
#include "fuzz_input.hpp"

namespace {

using Quillmar::VectorSearchEngine;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_open: %s\n", what.c_str());
    std::abort();
}

const std::string& scratch_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string d = std::string(base && *base ? base : "/tmp") + "/quillmar-open-XXXXXX";
        if (::mkdtemp(d.data()) == nullptr) fail("mkdtemp");
        return d;
    }();
    return dir;
}

int lowest_free_descriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open /dev/null");
    ::close(fd);
    return fd;
}

// Besides ASCII: valid UTF-8 of two and four bytes, and malformed sequences
// (a lone lead, a lone continuation, a surrogate, an overlong form, a code
// point past U+10FFFF, a byte never used in UTF-8).
const char* const kTokens[] = {"a",
                               "b",
                               ".",
                               "/",
                               ".bin",
                               "..",
                               "bin",
                               "B",
                               " ",
                               "\xff",
                               "\xc3\xa9",
                               ".BIN",
                               "x.bin",
                               "\xf0\x9f\x98\x80",
                               "\xc3",
                               "\xa9",
                               "\xed\xa0\x80",
                               "\xe0\x80\xaf",
                               "\xf4\x90\x80\x80"};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

std::string make_token(std::uint8_t b) {
    if (b == 0xFF) return std::string(128, 'x');
    if (b == 0xFE) return std::string(1, '\0');
    return kTokens[b % kTokenCount];
}

// The extension rule, written independently of the engine.
std::string model_extension(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.size() <= 1 || last == "..") return "";
    if (last.back() == '.') return ".";
    const std::size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot);
}

// The extension as the message shows it: well-formed UTF-8 as is, every other
// byte as \xNN (lower-case hex). Decodes code points to judge each sequence.
std::string model_readable(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned char lead = at(i);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        std::uint32_t least = 0;
        if (lead < 0x80) {
            n = 1;
            cp = lead;
        } else if ((lead >> 5) == 0x6) {
            n = 2;
            cp = lead & 0x1F;
            least = 0x80;
        } else if ((lead >> 4) == 0xE) {
            n = 3;
            cp = lead & 0x0F;
            least = 0x800;
        } else if ((lead >> 3) == 0x1E) {
            n = 4;
            cp = lead & 0x07;
            least = 0x10000;
        }
        bool valid = n != 0 && i + n <= text.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            valid = (at(i + k) >> 6) == 0x2;
            cp = (cp << 6) | (at(i + k) & 0x3F);
        }
        valid = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            out.append(text, i, n);
            i += n;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
            out += escaped;
            i += 1;
        }
    }
    return out;
}

bool has_dotdot_component(const std::string& name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

struct Outcome {
    std::string kind;  // "ok", "invalid_argument", "runtime_error", "other"
    std::string message;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int free_fd = lowest_free_descriptor();
    const std::string& dir = scratch_dir();

    FuzzReader in{data, size};
    const std::uint8_t flags = in.take<std::uint8_t>();
    const std::uint64_t width_raw = in.take<std::uint64_t>();
    const std::size_t file_size = in.take<std::uint16_t>() % 4096;
    const std::size_t token_count = in.take<std::uint8_t>() % 48;

    const bool null_name = flags & 1;
    const int create = (flags >> 1) & 3;  // 0, 1: file; 2: directory; 3: nothing
    const bool make_parents = flags & 8;
    std::uint64_t dims = 0;
    switch ((flags >> 4) & 3) {
        case 0:
            dims = 1 + width_raw % 64;
            break;
        case 1:
            dims = width_raw;
            break;
        case 2:
            dims = 0;
            break;
        default:
            dims = (width_raw & 8) ? (std::uint64_t{1} << 62) + width_raw % 8
                                   : UINT64_MAX - width_raw % 8;
            break;
    }

    std::string name;
    for (std::size_t i = 0; i < token_count && in.size > 0; ++i)
        name += make_token(in.take<std::uint8_t>());
    std::vector<char> contents(file_size);
    for (std::size_t i = 0; i < file_size; ++i) {
        contents[i] = in.size > 0 ? static_cast<char>(data[(size - in.size) + i % in.size]) : 0;
    }

    const std::string full = dir + "/" + name;
    const std::string visible(full.c_str());  // what the engine sees: up to the first NUL
    const std::string extension = model_extension(visible);

    // Put something at the name (never outside the scratch directory).
    std::vector<std::string> made_dirs;
    std::string made_file;
    bool made_dir_at_name = false;
    if (!null_name && create != 3 && !has_dotdot_component(visible.substr(dir.size()))) {
        if (make_parents) {
            for (std::size_t p = dir.size() + 1; (p = visible.find('/', p)) != std::string::npos;
                 ++p) {
                const std::string parent = visible.substr(0, p);
                if (::mkdir(parent.c_str(), 0700) == 0) made_dirs.push_back(parent);
            }
        }
        if (create == 2) {
            made_dir_at_name = ::mkdir(visible.c_str(), 0700) == 0;
        } else {
            const int fd = ::open(visible.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                made_file = visible;
                if (file_size > 0 &&
                    ::write(fd, contents.data(), file_size) != static_cast<ssize_t>(file_size)) {
                    fail("write");
                }
                ::close(fd);
            }
        }
    }

    // The model's prediction.
    Outcome expected{"ok", ""};
    struct stat st{};
    bool expect_mapped = false;
    if (dims == 0) {
        expected = {"invalid_argument", "Dimensions must be greater than 0."};
    } else if (null_name) {
        expected = {"invalid_argument", "File name must not be None."};
    } else if (extension != ".bin") {
        expected = {"runtime_error", "Invalid file extension. Expected a '.bin' file, got: " +
                                         model_readable(extension)};
    } else if (::stat(visible.c_str(), &st) != 0) {
        expected = {"runtime_error", "Error opening file. Code: " + std::to_string(errno)};
    } else if (S_ISDIR(st.st_mode)) {
        expected = {"runtime_error", "Error opening file. Code: 21"};
    } else if (!S_ISREG(st.st_mode)) {
        expected = {"runtime_error", "Error opening file. Code: 19"};
    } else {
        const unsigned __int128 vector_bytes = static_cast<unsigned __int128>(dims) * 4;
        const unsigned __int128 bytes = static_cast<std::uint64_t>(st.st_size);
        if (bytes == 0 || bytes < vector_bytes || bytes % vector_bytes != 0) {
            expected = {"runtime_error", "File size is smaller than a single vector dimension."};
        } else {
            expect_mapped = true;
        }
    }

    Outcome got{"ok", ""};
    const void* view = nullptr;
    try {
        VectorSearchEngine engine(null_name ? nullptr : full.c_str(), dims);
        view = engine.embeddings_ptr;
        const std::uint64_t total = static_cast<std::uint64_t>(st.st_size);
        if (!expect_mapped) fail("mapped although the model refuses: " + expected.message);
        if (engine.dimensions != dims || engine.total_bytes != total ||
            engine.embedding_floats != total / 4 || engine.total_vectors != total / 4 / dims) {
            fail("counts of a mapped engine");
        }
        if (made_file == visible &&
            std::memcmp(engine.embeddings_ptr, contents.data(), file_size) != 0) {
            fail("mapped contents differ from the file");
        }
    } catch (const std::invalid_argument& e) {
        got = {"invalid_argument", e.what()};
    } catch (const std::runtime_error& e) {
        got = {"runtime_error", e.what()};
    } catch (const std::exception& e) {
        got = {"other", e.what()};
    }
    if (got.kind != expected.kind || got.message != expected.message) {
        fail("outcome for [" + visible + "] width " + std::to_string(dims) + ": got " + got.kind +
             " \"" + got.message + "\", expected " + expected.kind + " \"" + expected.message +
             "\"");
    }
    if (view != nullptr) {
        unsigned char resident = 0;
        void* page = const_cast<void*>(view);
        if (::mincore(page, 1, &resident) == 0 || errno != ENOMEM) fail("view still mapped");
    }
    if (lowest_free_descriptor() != free_fd) fail("a descriptor was left open");

    if (!made_file.empty()) ::unlink(made_file.c_str());
    if (made_dir_at_name) ::rmdir(visible.c_str());
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) ::rmdir(it->c_str());
    return 0;
}
