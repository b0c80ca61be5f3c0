// Prints the variants this machine selects for the single-query scan and for
// the batch kernels, and every variant it can run (preferred first), for the
// benchmarks and the cross-build check:
//   selected: avx2
//   available: avx2 avx512 baseline
//   selected float16: avx512            (and bfloat16, int8: each stored type's)
//   batch selected: avx512
//   batch available: avx512 avx2 baseline
#include <cstdio>

#include "engine/isa/instruction_sets.hpp"

int main() {
    std::printf("selected: %s\navailable:", Quillmar::selected_scan_variant().name);
    for (const Quillmar::InstructionSet* v : Quillmar::available_scan_variants())
        std::printf(" %s", v->name);
    for (const Quillmar::StoredType type :
         {Quillmar::StoredType::float16, Quillmar::StoredType::bfloat16,
          Quillmar::StoredType::int8}) {
        std::printf("\nselected %s: %s", Quillmar::stored_type_name(type),
                    Quillmar::selected_scan_variant(type).name);
    }
    std::printf("\nbatch selected: %s\nbatch available:", Quillmar::selected_batch_variant().name);
    for (const Quillmar::InstructionSet* v : Quillmar::available_batch_variants())
        std::printf(" %s", v->name);
    std::printf("\n");
    return 0;
}
