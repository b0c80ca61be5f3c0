// Run-time choice of the batch kernels: the CPU is asked once, on first use,
// and the answer is kept in an immutable pointer for the life of the process.
#include <vector>

#include "engine/batch.hpp"
#include "engine/batch_impl.hpp"

namespace Quillmar {

std::size_t batch_scratch_floats(std::size_t d) noexcept { return batch_scratch_size(d); }

std::vector<const BatchVariant*> available_batch_variants() {
    std::vector<const BatchVariant*> variants;
#if QUILLMAR_HAVE_AVX2 || QUILLMAR_HAVE_AVX512
    __builtin_cpu_init();
#endif
    // Unlike the single-query scan, which is bound by its transposes and by
    // memory, a batch is bound by the multiplies and adds, and 16 lanes per
    // instruction win (docs/performance.md).
#if QUILLMAR_HAVE_AVX512
    if (__builtin_cpu_supports("avx512f")) variants.push_back(&avx512_batch_variant);
#endif
#if QUILLMAR_HAVE_AVX2
    if (__builtin_cpu_supports("avx2")) variants.push_back(&avx2_batch_variant);
#endif
#if QUILLMAR_HAVE_NEON
    variants.push_back(&neon_batch_variant);  // Advanced SIMD is part of every aarch64 CPU
#endif
    variants.push_back(&baseline_batch_variant);
    return variants;
}

const BatchVariant& selected_batch_variant() noexcept {
    static const BatchVariant* const chosen = available_batch_variants().front();
    return *chosen;
}

BatchScoreFn batch_kernel(const BatchVariant& variant, SimilarityMetric metric) noexcept {
    switch (metric) {
        case COSINE:
            return variant.cosine;
        case EUCLIDEAN:
            return variant.euclidean;
        default:
            return variant.dot;
    }
}

}  // namespace Quillmar
