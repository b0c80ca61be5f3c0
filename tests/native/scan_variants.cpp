// Prints the single-query scan variant this machine selects and every variant
// it can run (preferred first), for the benchmarks and the cross-build check:
//   selected: avx2
//   available: avx2 avx512 baseline
#include <cstdio>

#include "engine/scan.hpp"

int main() {
    std::printf("selected: %s\navailable:", Quillmar::selected_scan_variant().name);
    for (const Quillmar::ScanVariant* v : Quillmar::available_scan_variants()) std::printf(" %s", v->name);
    std::printf("\n");
    return 0;
}
