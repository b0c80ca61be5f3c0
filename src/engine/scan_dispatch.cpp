// Run-time choice of the block kernels: the CPU is asked once, on first use,
// and the answer is kept in an immutable pointer for the life of the process.
#include <vector>

#include "engine/scan.hpp"

namespace Quillmar {

std::vector<const ScanVariant*> available_scan_variants() {
    std::vector<const ScanVariant*> variants;
#if QUILLMAR_HAVE_AVX2 || QUILLMAR_HAVE_AVX512
    __builtin_cpu_init();  // libgcc also checks that the OS saves the wide registers (XCR0)
#endif
    // AVX2 comes first even where AVX-512 is present: the scan is limited by
    // the transposes, which run on one shuffle port either way, and with
    // 512-bit code the CPU gives up a vector port; measured on a Xeon with
    // AVX-512, the AVX2 kernels score L2-resident data 10-30% faster and scan
    // a mapped file faster (see docs/performance.md).
#if QUILLMAR_HAVE_AVX2
    if (__builtin_cpu_supports("avx2")) variants.push_back(&avx2_scan_variant);
#endif
#if QUILLMAR_HAVE_AVX512
    if (__builtin_cpu_supports("avx512f")) variants.push_back(&avx512_scan_variant);
#endif
#if QUILLMAR_HAVE_NEON
    variants.push_back(&neon_scan_variant);  // Advanced SIMD is part of every aarch64 CPU
#endif
    variants.push_back(&baseline_scan_variant);
    return variants;
}

const ScanVariant& selected_scan_variant() noexcept {
    static const ScanVariant* const chosen = available_scan_variants().front();
    return *chosen;
}

ScoreBlockFn block_kernel(const ScanVariant& variant, SimilarityMetric metric) noexcept {
    switch (canonical_metric(metric)) {
        case COSINE:
            return variant.cosine;
        case EUCLIDEAN:
            return variant.euclidean;
        case DOT_PRODUCT:
            break;
    }
    return variant.dot;
}

}  // namespace Quillmar
