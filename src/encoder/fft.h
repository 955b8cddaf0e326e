// Windowed power spectra for the psychoacoustic models (Hartley transform based).
#pragma once
#include "psy.h"

namespace tuvo::enc {

// Fills both analysis windows and selects the Hartley routine.
void fft_init(PsyState& psy);

// In-place Hartley transform of 2n points whose first radix-4 pass was done
// during windowing (bit-reversed, pre-combined input).
void hartley_transform(float* data, int n);

// Blackman-windowed 1024-point transform of x[0..1023] into out.
void spectrum_long(const PsyState& psy, float out[1024], const float* x);
// Three Hann-windowed 256-point transforms starting at x[192], x[384], x[576].
void spectrum_short(const PsyState& psy, float out[3][256], const float* x);

// Power spectra of channel chn (0 L, 1 R, 2 M, 3 S) of granule gr. For chn 0
// and 1 the transforms of buffer[chn] are taken; chn 2 turns the stored L/R
// transforms into M/S. Updates spectrum_energy[chn] and, with loudness set,
// the one-granule-late loudness_power[gr][chn].
void compute_spectrum(PsyState& psy, bool loudness, float energy[513], float energy_s[3][129],
                      int gr, int chn, const float* const buffer[2]);

}  // namespace tuvo::enc
