// The table of instruction sets and its two preference orders. This file is
// compiled without instruction-set flags, so the CPU checks run on any CPU of
// the architecture; each set's kernels come from its own file, compiled with
// its flags (kernels_<name>.cpp), and are in the table only where the build
// compiled that file in (QUILLMAR_HAVE_<NAME>, set by CMakeLists.txt).
#include <array>
#include <atomic>
#include <cstring>

#if QUILLMAR_HAVE_AVX2
#include <cpuid.h>
#endif
#include <vector>

#include "engine/isa/instruction_sets.hpp"

namespace Quillmar {

// Each set's kernels, by stored type then metric (kernels_<name>.cpp).
extern const KernelColumns baseline_kernels;
#if QUILLMAR_HAVE_AVX2
extern const KernelColumns avx2_kernels;
#endif
#if QUILLMAR_HAVE_AVX512
extern const KernelColumns avx512_kernels;
#endif
#if QUILLMAR_HAVE_NEON
extern const KernelColumns neon_kernels;
#endif

namespace {

// Sets that are part of every CPU of the architecture.
bool always() noexcept { return true; }

// The x86 checks: libgcc also checks that the OS saves the wide registers (XCR0).
#if QUILLMAR_HAVE_AVX2
// The AVX2 file also widens float16 with F16C (vcvtph2ps). F16C is asked of
// CPUID leaf 1 directly: not every compiler's __builtin_cpu_supports knows it.
bool has_f16c() noexcept {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
bool has_avx2() noexcept {
    return __builtin_cpu_init(), __builtin_cpu_supports("avx2") && has_f16c();
}
#endif
#if QUILLMAR_HAVE_AVX512
bool has_avx512f() noexcept { return __builtin_cpu_init(), __builtin_cpu_supports("avx512f"); }
#endif

const InstructionSet instruction_sets[] = {
#if QUILLMAR_HAVE_AVX512
    {"avx512", has_avx512f, &avx512_kernels},
#endif
#if QUILLMAR_HAVE_AVX2
    {"avx2", has_avx2, &avx2_kernels},
#endif
#if QUILLMAR_HAVE_NEON
    {"neon", always, &neon_kernels},  // Advanced SIMD is part of every aarch64 CPU
#endif
    {"baseline", always, &baseline_kernels},
};

// The single-query scan of float32 prefers AVX2 even where AVX-512 is present:
// it is limited by the transposes, which run on one shuffle port either way,
// and with 512-bit code the CPU gives up a vector port; measured on a Xeon
// with AVX-512, the AVX2 kernels score L2-resident data 10-30% faster and scan
// a mapped file faster. A batch is bound by the multiplies and adds instead,
// and 16 lanes per instruction win (docs/performance.md). The compact types
// widen in registers, which AVX-512 does with fewer shuffles per element
// (int8 and bfloat16 as a transpose of 32-bit words): their AVX-512 scan
// measured 1.2x (float16), 1.3x (bfloat16) and 2x (int8) as fast as the AVX2
// one on a Zen 5 machine (benchmarks/bench_stored_types.py, by variant;
// docs/performance.md, "Scan variant by stored type"). Names not compiled in
// are passed over.
constexpr const char* scan_orders[stored_type_count][4] = {
    {"avx2", "avx512", "neon", "baseline"},  // float32
    {"avx512", "avx2", "neon", "baseline"},  // float16
    {"avx512", "avx2", "neon", "baseline"},  // bfloat16
    {"avx512", "avx2", "neon", "baseline"},  // int8
};
constexpr const char* batch_order[] = {"avx512", "avx2", "neon", "baseline"};

// The scan variant forced by set_scan_variant (null: the orders above).
std::atomic<const InstructionSet*> forced_scan{nullptr};

template <std::size_t N>
std::vector<const InstructionSet*> available(const char* const (&order)[N]) {
    std::vector<const InstructionSet*> sets;
    for (const char* name : order) {
        for (const InstructionSet& set : instruction_sets) {
            if (std::strcmp(set.name, name) == 0 && set.supported()) sets.push_back(&set);
        }
    }
    return sets;
}

}  // namespace

std::vector<const InstructionSet*> available_scan_variants(StoredType type) {
    return available(scan_orders[static_cast<std::size_t>(type)]);
}
std::vector<const InstructionSet*> available_batch_variants() { return available(batch_order); }

const InstructionSet& selected_scan_variant(StoredType type) noexcept {
    static const std::array<const InstructionSet*, stored_type_count> chosen = [] {
        std::array<const InstructionSet*, stored_type_count> first{};
        for (std::size_t t = 0; t < stored_type_count; ++t)
            first[t] = available_scan_variants(static_cast<StoredType>(t)).front();
        return first;
    }();
    const InstructionSet* forced = forced_scan.load(std::memory_order_relaxed);
    return forced != nullptr ? *forced : *chosen[static_cast<std::size_t>(type)];
}

bool set_scan_variant(const char* name) noexcept {
    if (name == nullptr) {
        forced_scan.store(nullptr);
        return true;
    }
    for (const InstructionSet& set : instruction_sets) {
        if (std::strcmp(set.name, name) == 0 && set.supported()) {
            forced_scan.store(&set);
            return true;
        }
    }
    return false;
}

const InstructionSet& selected_batch_variant() noexcept {
    static const InstructionSet* const chosen = available_batch_variants().front();
    return *chosen;
}

}  // namespace Quillmar
