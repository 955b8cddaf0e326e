// The kernel table: which form of each kernel this processor runs.
#include "kernels.h"

#include "tables/kernel_choice.h"

namespace tuvo::enc {

namespace {

// Designated initializers must follow the field order of KernelTable, and a slot left out would be
// a null function pointer, so a new kernel needs an entry in each table.
constexpr KernelTable kPortable = {
    .name = "portable",
    .quantize_table = quantize_table_portable,
    .mag34 = mag34_portable,
    .largest_value = largest_value_portable,
    .count1_run = count1_run_portable,
    .pair_cost32 = pair_cost32_portable,
    .escape_cost = escape_cost_portable,
    .amplify = amplify_portable,
    .block_peak = block_peak_portable,
    .fft_rotate = fft_rotate_portable,
    .measure_noise = measure_noise_portable,
    .spread_long = spread_long_portable,
    .filterbank = filterbank_portable,
    .band_noise = band_noise_portable,
    .fft_first_stage = fft_first_stage_portable,
    .power_spectrum = power_spectrum_portable,
    .attack_high_pass = attack_high_pass_portable,
    .triple_cost = triple_cost_portable,
};

#ifdef TUVO_HAVE_SSE2
// Slots without an SSE2 form point to the portable one, so the table stays complete and callers
// need no null test.
constexpr KernelTable kSse2 = {
    .name = "sse2",
    .quantize_table = quantize_table_portable,
    .mag34 = mag34_sse2,
    .largest_value = largest_value_portable,
    .count1_run = count1_run_sse2,
    .pair_cost32 = pair_cost32_portable,
    .escape_cost = escape_cost_portable,
    .amplify = amplify_sse2,
    .block_peak = block_peak_sse2,
    .fft_rotate = fft_rotate_sse2,
    .measure_noise = measure_noise_portable,
    .spread_long = spread_long_portable,
    .filterbank = filterbank_sse2,
    .band_noise = band_noise_portable,
    .fft_first_stage = fft_first_stage_sse2,
    .power_spectrum = power_spectrum_portable,
    .attack_high_pass = attack_high_pass_portable,
    .triple_cost = triple_cost_portable,
};
#endif

#ifdef TUVO_HAVE_X86_64_V3
// Forms without their own v3 build take the SSE2 ones.
constexpr KernelTable kX86_64_V3 = {
    .name = "x86-64-v3",
    .quantize_table = quantize_table_avx2,
    .mag34 = mag34_sse2,
    .largest_value = largest_value_x86_64_v3,
    .count1_run = count1_run_x86_64_v3,
    .pair_cost32 = pair_cost32_x86_64_v3,
    .escape_cost = escape_cost_x86_64_v3,
    .amplify = amplify_sse2,
    .block_peak = block_peak_sse2,
    .fft_rotate = fft_rotate_x86_64_v3,
    .measure_noise = measure_noise_x86_64_v3,
    .spread_long = spread_long_x86_64_v3,
    .filterbank = filterbank_x86_64_v3,
    .band_noise = band_noise_x86_64_v3,
    .fft_first_stage = fft_first_stage_x86_64_v3,
    .power_spectrum = power_spectrum_x86_64_v3,
    .attack_high_pass = attack_high_pass_x86_64_v3,
    .triple_cost = triple_cost_x86_64_v3,
};

// The features tested must cover those TUVO_TARGET_X86_64_V3 enables. One enabled there but not
// tested here could stop an older processor with an illegal instruction.
bool runs_x86_64_v3() {
    // Fills in the feature data the tests below read, in case the first call comes before the
    // runtime's own constructors have run.
    __builtin_cpu_init();
#if defined(__clang__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("sse4.2");
#else
    return __builtin_cpu_supports("x86-64-v3");
#endif
}
#endif

// The tables this processor runs, slowest first.
const KernelChoice<KernelTable, 3>& supported() {
    // The lambda runs once, and concurrent first callers wait for it. Its capacity of 3 matches
    // the three add calls below.
    static const KernelChoice<KernelTable, 3> s = [] {
        KernelChoice<KernelTable, 3> choice;
        // Goes in first because kernel_variants() promises the portable table at the front.
        choice.add(kPortable);
#ifdef TUVO_HAVE_SSE2
        // Needs no runtime test: __SSE2__ means the compiler may already use SSE2 anywhere in this
        // build.
        choice.add(kSse2);
#endif
#ifdef TUVO_HAVE_X86_64_V3
        // The macro only shows that the compiler can build these forms. An x86-64 processor
        // without AVX2 ends up with two tables, portable and sse2.
        if (runs_x86_64_v3()) choice.add(kX86_64_V3);
#endif
        return choice;
    }();
    return s;
}

}  // namespace

const KernelTable& kernels() {
    // Binding once spares later calls the selection.
    static const KernelTable& best = supported().best();
    return best;
}

std::span<const KernelTable> kernel_variants() { return supported().all(); }

}  // namespace tuvo::enc
