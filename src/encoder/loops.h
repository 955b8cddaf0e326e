// Rate-control loops: per frame, decide each granule's bits and find its gains,
// scalefactors and Huffman layout.
#pragma once

namespace tuvo::enc {

struct GranuleInfo;
struct MaskingResult;  // psy_types.h
struct NoiseResult;
struct RateControlView;  // quantize.h

// Frame loops, called by the frame driver with the chosen (left/right or
// mid/side) perceptual entropies and masking ratios. l3_side's granules must
// hold the MDCT lines in xr and the block types. The ABR and VBR loops set
// rc.frame.bitrate_index for the frame.
void cbr_frame_loop(const RateControlView& rc, const float (&pe)[2][2], const float (&side_energy_ratio)[2],
                    const MaskingResult (&ratio)[2][2]);
void abr_frame_loop(const RateControlView& rc, const float (&pe)[2][2], const float (&side_energy_ratio)[2],
                    const MaskingResult (&ratio)[2][2]);
void vbr_frame_loop(const RateControlView& rc, const float (&pe)[2][2], const float (&side_energy_ratio)[2],
                    const MaskingResult (&ratio)[2][2]);

// Granule search: returns bands_over of the best result (100 without noise shaping).
int outer_iteration(const RateControlView& rc, GranuleInfo& gi, const float* xmin, float* mag34, int ch,
                    int target_bits);
// Binary search on global_gain for target_bits - part2_length; returns the bits.
int inner_iteration(const RateControlView& rc, GranuleInfo& gi, int target_bits, int ch, const float* mag34);
void amplify_bands(const RateControlView& rc, GranuleInfo& gi, const float* distortion, float* mag34, int refine);
// Returns nonzero when the subblock gains cannot be raised further.
int raise_subblock_gain(GranuleInfo& gi, float* mag34);
void trim_small_values(const RateControlView& rc, GranuleInfo& gi, const float* xmin, float* mag34);
void ms_sparsing(const RateControlView& rc, int gr);

// Whether `candidate` beats `best` under noise measure `method` (the -X
// setting). Measure 8 first replaces candidate.max from the distortions.
bool quant_compare(int method, const NoiseResult& best, NoiseResult& candidate, const GranuleInfo& gi,
                   const float* distortion);

// Mid/side conversion of granule gr in place.
void ms_convert(const RateControlView& rc, int gr);

}  // namespace tuvo::enc
