/*
 * Turns a metric into the static text that search diagnostics carry.
 */
#include "engine/records.hpp"

namespace Quillmar {

const char* metric_display_name(SimilarityMetric metric) noexcept {
    switch (canonical_metric(metric)) {
        case COSINE:
            return "Cosine Similarity";
        case EUCLIDEAN:
            return "Euclidean Distance";
        case DOT_PRODUCT:
            // An unknown value such as 7 also lands here, already folded by canonical_metric.
            break;
    }
    return "Dot Product";
}

}  // namespace Quillmar
