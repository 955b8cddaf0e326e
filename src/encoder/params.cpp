// EncoderParams: creation, closing, setters, getters, versions, histograms.
#include <cstdio>
#include <new>

#include "config.h"
#include "fast_log.h"
#include "frame.h"
#include "id3.h"
#include "info_tag.h"
#include "messages.h"
#include "presets.h"
#include "report.h"
#include "state.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

namespace tuvo {

using enc::EncoderState;
using enc::kStateMarker;

// Defaulted here rather than in the header because the record owns its EncoderState through a
// smart pointer, and the compiler needs the complete state type where it generates the code that
// destroys it.
EncoderParams::EncoderParams() = default;
EncoderParams::~EncoderParams() = default;

namespace {

// "0/1" settings: anything above 1 compared as unsigned is refused.
inline bool is_flag(int v) { return static_cast<unsigned>(v) <= 1u; }

// Backs the on/off setters below. A refused value returns kEncBadSetting and leaves the field as
// it was, so a caller may ignore the error and keep the earlier setting.
inline int set_flag(int& field, int v) {
    if (!is_flag(v)) return kEncBadSetting;
    field = v;
    return 0;
}

// Both bounds are inclusive, and the test comes before the store, so a refused value never reaches
// the field. With bounds 0 and 9, a value of 9 is stored while 10 and -1 are refused.
inline int set_range(int& field, int v, int lo, int hi) {
    if (v < lo || v > hi) return kEncBadSetting;
    field = v;
    return 0;
}

// Two overloads, because a smart pointer does not pass its own constness on to what it points to:
// the second adds const so that getters cannot change the state by accident. Either may return
// null, and the callers have to test for it.
inline EncoderState* state_of(EncoderParams& gfp) { return gfp.state.get(); }
inline const EncoderState* state_of(const EncoderParams& gfp) { return gfp.state.get(); }

// Starting values of the state fields that are not zero after creation.
void state_defaults(EncoderState& st) {
    // A ratio of 1 means no rate change. It has to be meaningful from creation, since
    // enc_print_config reads it whenever a state exists, initialised or not.
    st.in.resampler.rate_ratio = 1.0f;
    st.in.analysis_fill = enc::kInitialAnalysisFill;
    st.in.samples_owed = enc::kInitialSamplesOwed;
    // The same value enc_get_safe_scale returns for a record without a state, so a caller sees -1
    // in both cases until something else is stored.
    st.rg.safe_scale = -1.0f;
    st.rg.radio_gain = 0;
    st.rg.audiophile_gain = 0;
    st.rg.safe_gain_change = 0;
    st.quant.start_gain = {180, 180};
    st.quant.step_size = {4, 4};
    st.quant.mask_lowering = 1.0f;
}

}  // namespace

namespace enc {

// Shared by enc_set_bitrate_kbps and other code that settles a rate. The rate itself is stored
// unchecked. The reservoir switch is only ever turned on here: 320 leaves it alone, 321 sets it,
// and a later call with 128 does not clear it again.
void store_bitrate_kbps(EncoderSettings& s, int kbps) {
    s.bitrate_kbps = kbps;
    // Beyond the standard's largest rate the frames cannot share a reservoir.
    if (kbps > 320) s.no_reservoir = 1;
}

// Gives null for a record without a state, so callers must test the result before using the tag.
TagSpec* tag_spec_of(EncoderParams& gfp) { return gfp.state ? &gfp.state->tag : nullptr; }

// The braces fill InfoTagFacts by position, so this list must follow the order in which the struct
// declares its fields. The padding comes from the caller's record, the rest from the state.
InfoTagFacts info_tag_facts(const EncoderParams& gfp, const EncoderState& st) {
    return InfoTagFacts{st.cfg, st.seek, st.rg, id3_v1_due(st.tag), gfp.flush_padding};
}

// The test is written as a negated "in range" so that NaN is refused too: every comparison with
// NaN is false, whereas "ratio < 0 || ratio > 1" would let it through. Both 0 and 1 are accepted.
bool store_interchannel_ratio(EncoderSettings& s, float ratio) {
    if (!(ratio >= 0.0f && ratio <= 1.0f)) return false;
    s.interchannel_ratio = ratio;
    return true;
}

}  // namespace enc

// ---- life cycle -------------------------------------------------------------

EncoderParams* enc_create() {
    enc::fast_log_init();
    EncoderParams* gfp = new (std::nothrow) EncoderParams();
    if (gfp == nullptr) return nullptr;
    gfp->state.reset(new (std::nothrow) EncoderState());
    if (!gfp->state) {
        // The record exists by now but has no state, so it has to be released here; the caller
        // only gets null and could not free it.
        delete gfp;
        return nullptr;
    }
    state_defaults(*gfp->state);
    // Marks the record as heap-allocated by this function. enc_close reads the mark to decide
    // whether to delete the record as well as its state.
    gfp->owned_by_create = 1;
    return gfp;
}

// Starts a new stream on an existing state: the counters, histograms and peak go back to zero, so
// the statistics getters describe this stream alone. The ID3v2 tag goes into the bitstream before
// the info tag's place is set up, which fixes their order in the output. A record without a state
// only has its frame count cleared and reports success.
int enc_init_bitstream(EncoderParams& gfp) {
    EncoderState* st = state_of(gfp);
    gfp.frames_encoded = 0;
    if (st == nullptr) return 0;
    // A tag or seek table that cannot be built fails the start; a file without it would pass for whole.
    if (enc::id3_write_v2(st->cfg, st->tag, st->bs) < 0) return kEncNoMemory;
    enc::clear_histograms(*st);
    // Clears the sums behind enc_get_mean_bands_over_mask, which then returns 0 until new granules
    // are counted, provided the tally is on.
    st->quant.bands_over_tally = {};
    st->rg.peak_sample = 0.0f;
    if (!gfp.info_tag_enabled) return 0;
    switch (enc::vbr_tag_init(st->cfg, st->seek, st->bs)) {
        case enc::TagStart::reserved: return 0;
        // Not an error: the stream goes on without the info tag. Clearing the switch is what keeps
        // enc_write_info_tag from later writing a tag over a place that was never reserved.
        case enc::TagStart::does_not_fit: gfp.info_tag_enabled = 0; return 0;
        case enc::TagStart::no_memory: return kEncNoMemory;
    }
    return 0;
}

// Finishes the file after encoding. The ReplayGain step runs even when the info tag is off,
// because it belongs to the ID3 tag and not to the info tag. The function returns no status, so a
// caller cannot tell from it whether a tag was written.
void enc_write_info_tag(EncoderParams& gfp, std::FILE* file) {
    EncoderState* st = state_of(gfp);
    if (st == nullptr || st->marker != kStateMarker) return;
    enc::id3_write_replaygain(st->tag, st->rg, file);
    if (!gfp.info_tag_enabled || file == nullptr) return;
    // The info tag is written by going back into output that already exists, so a stream that
    // cannot seek, such as a pipe, ends here without one.
    if (std::fseek(file, 0, SEEK_SET) != 0) return;
    enc::vbr_tag_write(enc::info_tag_facts(gfp, *st), file);
}

// Takes everything down in a fixed order: first the pipeline stops, then the tuning file is
// closed, then the state is released, and last the record itself if enc_create made it. Each step
// relies on the one before, since the state is still needed to stop the pipeline.
int enc_close(EncoderParams& gfp) {
    EncoderState* st = state_of(gfp);
    if (st == nullptr || st->marker != kStateMarker) return kEncNotInitialised;
    // The analysis thread may be reading the tuning file.
    enc::pipeline_stop(*st);
    // Closing the encoder also closes the handle in slot 0, so a caller who stored one there must
    // not close it again. Both the table entry and the state's copy of the pointer are cleared,
    // leaving neither pointing at a closed file.
    if (gfp.handle_tuning_table[0] != nullptr) {
        std::fclose(gfp.handle_tuning_table[0]);
        gfp.handle_tuning_table[0] = nullptr;
        st->psy.tuning_file = nullptr;
    }
    st->marker = 0;
    gfp.state.reset();
    // After this line gfp may refer to freed memory, so nothing below may touch it; the return
    // value is a constant for that reason. A record not made by enc_create stays with its owner
    // but without a state, and closing it again gives kEncNotInitialised.
    if (gfp.owned_by_create) delete &gfp;
    return 0;
}

// ---- configuration report ------------------------------------------------------

namespace {

// The report shows the caller's record (the settled values once initialised,
// the request before) beside what only the configuration derives.
enc::EncoderConfig shown_config(const EncoderParams& gfp, const EncoderState& st) {
    enc::EncoderConfig shown = st.cfg;
    // Assigns only the EncoderSettings part of the copy, replacing it with the caller's record.
    // The fields that EncoderConfig adds on top keep their values from the state, and because this
    // is a copy the state's own configuration is untouched.
    static_cast<EncoderSettings&>(shown) = gfp;
    return shown;
}

}  // namespace

void enc_print_config(EncoderParams& gfp) {
    // Prints nothing when the record has no state, because the derived half of the report would
    // have no source.
    if (const EncoderState* st = state_of(gfp)) enc::print_config(shown_config(gfp, *st), st->in.resampler.rate_ratio);
}

void enc_print_internals(EncoderParams& gfp) {
    if (const EncoderState* st = state_of(gfp))
        enc::print_internals(shown_config(gfp, *st), st->quant.band_mask_factor_long);
}

// ---- histograms ---------------------------------------------------------------

void enc_get_bitrate_table(const EncoderParams& gfp, int* kbps) {
    if (kbps == nullptr) return;
    // Rate index 0 stands for free format and 15 is forbidden in an MPEG audio header, which
    // leaves the 14 indices from 1 to 14. Entry 0 of the result is therefore index 1. The caller
    // provides room for 14 values, and the histograms by rate below use the same shift.
    for (int i = 0; i < 14; ++i) kbps[i] = enc::bitrate_kbps_at(gfp.version, i + 1);
}

void enc_get_bitrate_histogram(const EncoderParams& gfp, int* counts) {
    const EncoderState* st = state_of(gfp);
    if (st == nullptr || counts == nullptr) return;
    // Column 4 holds the count for the rate as a whole; columns 0 to 3, read by the stereo
    // histogram below, split it by stereo mode. When the state or the array is missing, the
    // caller's array is left unwritten, so it should be set beforehand.
    for (int i = 0; i < 14; ++i) counts[i] = st->drv.frames_by_rate_and_stereo[i + 1][4];
}

void enc_get_bitrate_stereo_histogram(const EncoderParams& gfp, int (*counts)[4]) {
    const EncoderState* st = state_of(gfp);
    if (st == nullptr || counts == nullptr) return;
    for (int i = 0; i < 14; ++i)
        for (int j = 0; j < 4; ++j) counts[i][j] = st->drv.frames_by_rate_and_stereo[i + 1][j];
}

void enc_get_stereo_histogram(const EncoderParams& gfp, int* counts) {
    const EncoderState* st = state_of(gfp);
    if (st == nullptr || counts == nullptr) return;
    // Row 15 is not a bitrate here: the tally uses that otherwise unused index for the counts over
    // all rates. The same holds for row 15 of the block table in enc_get_block_histogram.
    for (int j = 0; j < 4; ++j) counts[j] = st->drv.frames_by_rate_and_stereo[15][j];
}

void enc_get_bitrate_block_histogram(const EncoderParams& gfp, int (*counts)[6]) {
    const EncoderState* st = state_of(gfp);
    if (st == nullptr || counts == nullptr) return;
    // Fills 14 rows of 6 block-type columns, with the row shifted by one as in the bitrate table,
    // so row i belongs to the rate at kbps[i].
    for (int i = 0; i < 14; ++i)
        for (int j = 0; j < 6; ++j) counts[i][j] = st->drv.blocks_by_rate_and_type[i + 1][j];
}

void enc_get_block_histogram(const EncoderParams& gfp, int* counts) {
    const EncoderState* st = state_of(gfp);
    if (st == nullptr || counts == nullptr) return;
    for (int j = 0; j < 6; ++j) counts[j] = st->drv.blocks_by_rate_and_type[15][j];
}

// ---- versions -----------------------------------------------------------------

const char* enc_get_version_string() { return "3.97 (beta 2, Aug 30 2006)"; }
// The version strings are literals with static lifetime, so callers must not free them. They
// repeat the numbers in enc_get_version_numbers, and nothing ties the two together: a version
// change has to be made in both places.
const char* enc_get_version_brief() { return "3.97 (beta)"; }
const char* enc_get_tag_version() { return "TUVO3.97b"; }
const char* enc_get_psy_model_version() { return "0.90"; }
const char* enc_get_web_address() { return "https://tuvo.example.org/"; }
const char* enc_get_features_string() { return "32bits"; }

// Must agree with the strings above: 3, 97 and beta 2 match "3.97 (beta 2", and psy 0 and 90 match
// "0.90". The features pointer refers to a literal, so the caller does not own it.
void enc_get_version_numbers(VersionNumbers* out) {
    if (out == nullptr) return;
    out->major = 3;
    out->minor = 97;
    out->alpha = 0;
    out->beta = 2;
    out->psy_major = 0;
    out->psy_minor = 90;
    out->psy_alpha = 0;
    out->psy_beta = 0;
    out->features = "";
}

// ---- setters and getters ----------------------------------------------------

int enc_set_sample_count(EncoderParams& gfp, uint32_t count) { gfp.sample_count = count; return 0; }
uint32_t enc_get_sample_count(const EncoderParams& gfp) { return gfp.sample_count; }
int enc_set_input_rate(EncoderParams& gfp, int hz) { gfp.input_rate = hz; return 0; }
int enc_get_input_rate(const EncoderParams& gfp) { return gfp.input_rate; }

// Only mono and stereo are accepted; any other count is refused and the earlier one kept.
int enc_set_channel_count(EncoderParams& gfp, int channels) {
    if (channels != 1 && channels != 2) return kEncBadSetting;
    gfp.channel_count = channels;
    return 0;
}
int enc_get_channel_count(const EncoderParams& gfp) { return gfp.channel_count; }

// The scale setters store what they are given and always return 0, so a return of 0 says nothing
// about whether the factor is sensible.
int enc_set_scale(EncoderParams& gfp, float scale) { gfp.scale = scale; return 0; }
float enc_get_scale(const EncoderParams& gfp) { return gfp.scale; }
int enc_set_scale_l(EncoderParams& gfp, float scale) { gfp.scale_l = scale; return 0; }
float enc_get_scale_l(const EncoderParams& gfp) { return gfp.scale_l; }
int enc_set_scale_r(EncoderParams& gfp, float scale) { gfp.scale_r = scale; return 0; }
float enc_get_scale_r(const EncoderParams& gfp) { return gfp.scale_r; }
int enc_set_output_rate(EncoderParams& gfp, int hz) { gfp.output_rate = hz; return 0; }
int enc_get_output_rate(const EncoderParams& gfp) { return gfp.output_rate; }

int enc_set_count_bands_over_mask(EncoderParams& gfp, int on) { return set_flag(gfp.count_bands_over_mask, on); }
int enc_get_count_bands_over_mask(const EncoderParams& gfp) { return gfp.count_bands_over_mask; }
// At least one thread is required, so 0 is refused and does not mean "choose for me".
int enc_set_threads(EncoderParams& gfp, int threads) {
    if (threads < 1 || threads > kEncMaxThreads) return kEncBadSetting;
    gfp.threads = threads;
    return 0;
}
int enc_get_threads(const EncoderParams& gfp) { return gfp.threads; }
int enc_set_spare_switch(EncoderParams& gfp, int on) { return set_flag(gfp.spare_switch, on); }
int enc_get_spare_switch(const EncoderParams& gfp) { return gfp.spare_switch; }
int enc_set_info_tag_enabled(EncoderParams& gfp, int on) { return set_flag(gfp.info_tag_enabled, on); }
int enc_get_info_tag_enabled(const EncoderParams& gfp) { return gfp.info_tag_enabled; }
int enc_set_decode_requested(EncoderParams& gfp, int on) { return set_flag(gfp.decode_requested, on); }
int enc_get_decode_requested(const EncoderParams& gfp) { return gfp.decode_requested; }
// Kept so that existing callers still link. This one refuses every value, while
// enc_set_retired_padding and enc_set_retired_z accept and ignore theirs; in each case the getter
// returns a constant.
int enc_set_retired_format(EncoderParams&, int) { return kEncBadSetting; }
int enc_get_retired_format(const EncoderParams&) { return 0; }

int enc_set_quality(EncoderParams& gfp, int quality) { gfp.quality = quality; return 0; }
int enc_get_quality(const EncoderParams& gfp) { return gfp.quality; }
// Accepts the mode codes 0 to 4, both ends included.
int enc_set_mode(EncoderParams& gfp, int mode) { return set_range(gfp.mode, mode, 0, 4); }
int enc_get_mode(const EncoderParams& gfp) { return gfp.mode; }

// The argument is only checked for being 0 or 1; either value selects joint stereo. The matching
// getter reads no field and returns 1.
int enc_set_mode_automatic(EncoderParams& gfp, int on) {
    if (!is_flag(on)) return kEncBadSetting;
    return enc_set_mode(gfp, kJointStereo);
}
int enc_get_mode_automatic(const EncoderParams&) { return 1; }

int enc_set_ms_forced(EncoderParams& gfp, int on) { return set_flag(gfp.ms_forced, on); }
int enc_get_ms_forced(const EncoderParams& gfp) { return gfp.ms_forced; }
int enc_set_freeformat(EncoderParams& gfp, int on) { return set_flag(gfp.freeformat, on); }
int enc_get_freeformat(const EncoderParams& gfp) { return gfp.freeformat; }

int enc_set_replaygain_analysis(EncoderParams& gfp, int on) { return set_flag(gfp.replaygain_analysis, on); }
int enc_get_replaygain_analysis(const EncoderParams& gfp) { return gfp.replaygain_analysis; }
// A second name for the ReplayGain switch: both pairs work on the same field, so whichever is
// called last decides. enc_set_detect_peak stands in the same relation to
// enc_set_clip_detect_decode.
int enc_set_analyse_gain(EncoderParams& gfp, int on) { return enc_set_replaygain_analysis(gfp, on); }
int enc_get_analyse_gain(const EncoderParams& gfp) { return gfp.replaygain_analysis; }
int enc_set_clip_detect_decode(EncoderParams& gfp, int on) { return set_flag(gfp.clip_detect_decode, on); }
int enc_get_clip_detect_decode(const EncoderParams& gfp) { return gfp.clip_detect_decode; }
int enc_set_detect_peak(EncoderParams& gfp, int on) { return enc_set_clip_detect_decode(gfp, on); }
int enc_get_detect_peak(const EncoderParams& gfp) { return gfp.clip_detect_decode; }

// The flag is checked once up front, so the two setters cannot refuse it and their results can be
// dropped. Either both fields change or neither does.
int enc_set_gain_and_decode(EncoderParams& gfp, int on) {
    if (!is_flag(on)) return kEncBadSetting;
    enc_set_clip_detect_decode(gfp, on);
    enc_set_replaygain_analysis(gfp, on);
    return 0;
}
// Reads 1 only when both switches are on, so turning one of them off through its own setter makes
// this read 0.
int enc_get_gain_and_decode(const EncoderParams& gfp) {
    return gfp.clip_detect_decode > 0 && gfp.replaygain_analysis > 0 ? 1 : 0;
}

// The gapless values live in the encoder's state and not in the record. Without a state the call
// still returns 0 but stores nothing, and the getter then reads 0.
int enc_set_gapless_count(EncoderParams& gfp, int count) {
    if (EncoderState* st = state_of(gfp)) st->seek.gapless_count = count;
    return 0;
}
int enc_get_gapless_count(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->seek.gapless_count : 0;
}
int enc_set_gapless_index(EncoderParams& gfp, int index) {
    if (EncoderState* st = state_of(gfp)) st->seek.gapless_index = index;
    return 0;
}
int enc_get_gapless_index(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->seek.gapless_index : 0;
}

int enc_set_report_error(EncoderParams& gfp, ReportFn fn) { gfp.report_error = fn; return 0; }
int enc_set_report_debug(EncoderParams& gfp, ReportFn fn) { gfp.report_debug = fn; return 0; }
int enc_set_report_message(EncoderParams& gfp, ReportFn fn) { gfp.report_message = fn; return 0; }

int enc_set_bitrate_kbps(EncoderParams& gfp, int kbps) {
    enc::store_bitrate_kbps(gfp, kbps);
    return 0;
}
int enc_get_bitrate_kbps(const EncoderParams& gfp) { return gfp.bitrate_kbps; }
int enc_set_comp_ratio(EncoderParams& gfp, float ratio) { gfp.comp_ratio = ratio; return 0; }
float enc_get_comp_ratio(const EncoderParams& gfp) { return gfp.comp_ratio; }

// The preset number is recorded before apply_preset runs, and that call's result goes back to the
// caller as it is. The preset works on the same record as the other setters, so the order of calls
// matters.
int enc_set_preset(EncoderParams& gfp, int preset) {
    gfp.preset = preset;
    return enc::apply_preset(gfp, preset, 1);
}

// Returns the extension number it was given, even for one it does not know, so the result is not a
// success code. Only an "on" of exactly 1 enables; 2 or -1 switches the extension off.
int enc_set_cpu_extension(EncoderParams& gfp, int which, int on) {
    const int value = on == 1 ? 1 : 0;
    switch (which) {
        case 1: gfp.use_mmx = value; break;
        case 2: gfp.use_3dnow = value; break;
        case 3: gfp.use_sse = value; break;
        default: break;
    }
    return which;
}

int enc_set_copyright(EncoderParams& gfp, int on) { return set_flag(gfp.copyright, on); }
int enc_get_copyright(const EncoderParams& gfp) { return gfp.copyright; }
int enc_set_original(EncoderParams& gfp, int on) { return set_flag(gfp.original, on); }
int enc_get_original(const EncoderParams& gfp) { return gfp.original; }
int enc_set_crc_enabled(EncoderParams& gfp, int on) { return set_flag(gfp.crc_enabled, on); }
int enc_get_crc_enabled(const EncoderParams& gfp) { return gfp.crc_enabled; }
int enc_set_retired_padding(EncoderParams&, int) { return 0; }
int enc_get_retired_padding(const EncoderParams&) { return 2; }
int enc_set_private_extension(EncoderParams& gfp, int on) { return set_flag(gfp.private_extension, on); }
int enc_get_private_extension(const EncoderParams& gfp) { return gfp.private_extension; }
int enc_set_strictly_enforce_iso(EncoderParams& gfp, int on) { return set_flag(gfp.strictly_enforce_iso, on); }
int enc_get_strictly_enforce_iso(const EncoderParams& gfp) { return gfp.strictly_enforce_iso; }
// Shares its field with the bitrate setter, which turns it on for rates above 320. The later call
// wins: passing 0 here after setting 640 kbps clears the switch again.
int enc_set_no_reservoir(EncoderParams& gfp, int on) { return set_flag(gfp.no_reservoir, on); }
int enc_get_no_reservoir(const EncoderParams& gfp) { return gfp.no_reservoir; }

int enc_set_quantization_comparison(EncoderParams& gfp, int value) {
    gfp.quantization_comparison = value;
    return 0;
}
int enc_get_quantization_comparison(const EncoderParams& gfp) { return gfp.quantization_comparison; }
int enc_set_quantization_comparison_short(EncoderParams& gfp, int value) {
    gfp.quantization_comparison_short = value;
    return 0;
}
int enc_get_quantization_comparison_short(const EncoderParams& gfp) {
    return gfp.quantization_comparison_short;
}
// Sets the long and short block choices together. The matching getter reads only the long one, so
// it does not show a short value that was changed on its own afterwards.
int enc_set_quantization_comparison_both(EncoderParams& gfp, int value) {
    gfp.quantization_comparison = value;
    gfp.quantization_comparison_short = value;
    return 0;
}
int enc_get_quantization_comparison_both(const EncoderParams& gfp) { return gfp.quantization_comparison; }

int enc_set_experimental_y(EncoderParams& gfp, int value) { gfp.experimental_y = value; return 0; }
int enc_get_experimental_y(const EncoderParams& gfp) { return gfp.experimental_y; }
int enc_set_retired_z(EncoderParams&, int) { return 0; }
int enc_get_retired_z(const EncoderParams&) { return 0; }
int enc_set_kp_tuning_bits(EncoderParams& gfp, int bits) { gfp.kp_tuning_bits = bits; return 0; }
int enc_get_kp_tuning_bits(const EncoderParams& gfp) { return gfp.kp_tuning_bits; }
void enc_set_kp_ms_fix(EncoderParams& gfp, double value) { gfp.kp_ms_fix = static_cast<float>(value); }
float enc_get_kp_ms_fix(const EncoderParams& gfp) { return gfp.kp_ms_fix; }

// The slot comes from the caller; one outside the table is refused rather
// than written past its end.
int enc_set_int_tuning(EncoderParams& gfp, int slot, int value) {
    // The table size is cast to int so that the comparison stays signed, matching the test for
    // negative slots. A refused slot returns 0, which looks the same as a slot whose old value was
    // 0; the float version below behaves alike.
    if (slot < 0 || slot >= static_cast<int>(gfp.kp_tuning_table.size())) return 0;
    const int old = gfp.kp_tuning_table[slot];
    gfp.kp_tuning_table[slot] = value;
    return old;
}
float enc_set_float_tuning(EncoderParams& gfp, int slot, float value) {
    if (slot < 0 || slot >= static_cast<int>(gfp.float_tuning_table.size())) return 0.0f;
    const float old = gfp.float_tuning_table[slot];
    gfp.float_tuning_table[slot] = value;
    return old;
}
// Hands the previous handle back without closing it, so the caller becomes responsible for it
// again. The new handle in slot 0 will be closed by enc_close.
std::FILE* enc_set_handle_tuning(EncoderParams& gfp, int slot, std::FILE* handle) {
    if (slot < 0 || slot >= static_cast<int>(gfp.handle_tuning_table.size())) return nullptr;
    std::FILE* old = gfp.handle_tuning_table[slot];
    gfp.handle_tuning_table[slot] = handle;
    return old;
}

int enc_set_rate_mode(EncoderParams& gfp, int rate_mode) { return set_range(gfp.rate_mode, rate_mode, 0, 4); }
int enc_get_rate_mode(const EncoderParams& gfp) { return gfp.rate_mode; }
// Levels 0 to 9 are accepted, both ends included; anything else leaves the current level in place.
int enc_set_vbr_level(EncoderParams& gfp, int level) { return set_range(gfp.vbr_level, level, 0, 9); }
int enc_get_vbr_level(const EncoderParams& gfp) { return gfp.vbr_level; }
int enc_set_abr_target_kbps(EncoderParams& gfp, int kbps) { gfp.abr_target_kbps = kbps; return 0; }
int enc_get_abr_target_kbps(const EncoderParams& gfp) { return gfp.abr_target_kbps; }
// The minimum and maximum are stored without being compared, so they can be set in either order,
// passing through a moment when the minimum lies above the maximum.
int enc_set_min_bitrate_kbps(EncoderParams& gfp, int kbps) { gfp.min_bitrate_kbps = kbps; return 0; }
int enc_get_min_bitrate_kbps(const EncoderParams& gfp) { return gfp.min_bitrate_kbps; }
int enc_set_max_bitrate_kbps(EncoderParams& gfp, int kbps) { gfp.max_bitrate_kbps = kbps; return 0; }
int enc_get_max_bitrate_kbps(const EncoderParams& gfp) { return gfp.max_bitrate_kbps; }
int enc_set_enforce_min_bitrate(EncoderParams& gfp, int on) { return set_flag(gfp.enforce_min_bitrate, on); }
int enc_get_enforce_min_bitrate(const EncoderParams& gfp) { return gfp.enforce_min_bitrate; }
int enc_get_retired_min_bitrate_hard(const EncoderParams&) { return 0; }

int enc_set_lowpass_hz(EncoderParams& gfp, int hz) { gfp.lowpass_hz = hz; return 0; }
int enc_get_lowpass_hz(const EncoderParams& gfp) { return gfp.lowpass_hz; }
int enc_set_lowpass_width_hz(EncoderParams& gfp, int hz) { gfp.lowpass_width_hz = hz; return 0; }
int enc_get_lowpass_width_hz(const EncoderParams& gfp) { return gfp.lowpass_width_hz; }
int enc_set_highpass_hz(EncoderParams& gfp, int hz) { gfp.highpass_hz = hz; return 0; }
int enc_get_highpass_hz(const EncoderParams& gfp) { return gfp.highpass_hz; }
int enc_set_highpass_width_hz(EncoderParams& gfp, int hz) { gfp.highpass_width_hz = hz; return 0; }
int enc_get_highpass_width_hz(const EncoderParams& gfp) { return gfp.highpass_width_hz; }

int enc_set_ath_disabled(EncoderParams& gfp, int on) { gfp.ath_disabled = on; return 0; }
int enc_get_ath_disabled(const EncoderParams& gfp) { return gfp.ath_disabled; }
int enc_set_ath_exclusive(EncoderParams& gfp, int on) { gfp.ath_exclusive = on; return 0; }
int enc_get_ath_exclusive(const EncoderParams& gfp) { return gfp.ath_exclusive; }
int enc_set_ath_exclusive_short(EncoderParams& gfp, int on) { gfp.ath_exclusive_short = on; return 0; }
int enc_get_ath_exclusive_short(const EncoderParams& gfp) { return gfp.ath_exclusive_short; }
int enc_get_retired_ath_lower(const EncoderParams&) { return 0; }
int enc_set_ath_formula(EncoderParams& gfp, int formula) { gfp.ath_formula = formula; return 0; }
int enc_get_ath_formula(const EncoderParams& gfp) { return gfp.ath_formula; }
int enc_set_ath_shape(EncoderParams& gfp, float shape) { gfp.ath_shape = shape; return 0; }
float enc_get_ath_shape(const EncoderParams& gfp) { return gfp.ath_shape; }

int enc_set_ath_level_adjust(EncoderParams& gfp, float db) {
    gfp.ath_level_adjust = enc::ath_level_from_db(db);
    return 0;
}
// Turns the stored level back into decibels by flipping the sign and multiplying by 10: a stored
// 0.5 reads as -5 dB.
float enc_get_ath_level_adjust(const EncoderParams& gfp) { return -gfp.ath_level_adjust * 10.0f; }

int enc_set_ath_adjust_type(EncoderParams& gfp, int type) { gfp.ath_adjust_type = type; return 0; }
int enc_get_ath_adjust_type(const EncoderParams& gfp) { return gfp.ath_adjust_type; }
int enc_set_ath_adjust_sensitivity_db(EncoderParams& gfp, float db) {
    gfp.ath_adjust_sensitivity_db = db;
    return 0;
}
float enc_get_ath_adjust_sensitivity_db(const EncoderParams& gfp) { return gfp.ath_adjust_sensitivity_db; }

// The value is ignored and the call still succeeds; its only effect is the message sent through
// the error reporter. The getter returns a constant 2.
int enc_set_ath_adapt_threshold_type(EncoderParams& gfp, int) {
    enc::report_error(gfp, "--athaa-loudapprox is obsolete\n");
    return 0;
}
int enc_get_ath_adapt_threshold_type(const EncoderParams&) { return 2; }

int enc_set_tonality_limit_hz(EncoderParams& gfp, int hz) { gfp.tonality_limit_hz = hz; return 0; }
int enc_get_tonality_limit_hz(const EncoderParams& gfp) { return gfp.tonality_limit_hz; }

// One field, short_block_policy, serves three pairs of switches: 0 lets each channel choose its
// own blocks, 1 does not, 2 allows long blocks only and 3 short blocks only. Each setter
// overwrites the others' choice, so setting long blocks only (2) and then calling this with 1
// leaves 0.
int enc_set_per_channel_blocks(EncoderParams& gfp, int v) {
    gfp.short_block_policy = v == 0 ? 1 : 0;
    return 0;
}
int enc_get_per_channel_blocks(const EncoderParams& gfp) { return gfp.short_block_policy == 0 ? 1 : 0; }

int enc_set_temporal_masking(EncoderParams& gfp, int on) { return set_flag(gfp.temporal_masking, on); }
int enc_get_temporal_masking(const EncoderParams& gfp) { return gfp.temporal_masking; }

int enc_set_interchannel_ratio(EncoderParams& gfp, float ratio) {
    return enc::store_interchannel_ratio(gfp, ratio) ? 0 : kEncBadSetting;
}
float enc_get_interchannel_ratio(const EncoderParams& gfp) { return gfp.interchannel_ratio; }

int enc_set_long_blocks_only(EncoderParams& gfp, int on) {
    if (!is_flag(on)) return kEncBadSetting;
    // Turning the switch off always stores 0, whatever the policy was, so an earlier 1 or 3 is
    // lost as well. enc_set_short_blocks_only is narrower and undoes only its own value.
    gfp.short_block_policy = on ? 2 : 0;
    return 0;
}
int enc_get_long_blocks_only(const EncoderParams& gfp) {
    switch (gfp.short_block_policy) {
        case 0:
        case 1:
        case 3: return 0;
        case 2: return 1;
        // A policy outside 0 to 3 gives -1, so callers must not treat the result as a plain true
        // or false: -1 would count as true.
        default: return -1;  // policy not set
    }
}

int enc_set_short_blocks_only(EncoderParams& gfp, int on) {
    if (!is_flag(on)) return kEncBadSetting;
    if (on)
        gfp.short_block_policy = 3;
    else if (gfp.short_block_policy == 3)
        gfp.short_block_policy = 0;
    return 0;
}
int enc_get_short_blocks_only(const EncoderParams& gfp) {
    switch (gfp.short_block_policy) {
        case 3: return 1;
        case 0:
        case 1:
        case 2: return 0;
        default: return -1;  // policy not set
    }
}

int enc_set_emphasis(EncoderParams& gfp, int emphasis) {
    // The reserved emphasis code lies between valid ones in the MPEG header's two-bit field, so
    // the range check below cannot catch it and it needs a test of its own.
    if (emphasis == kEmphasisReserved) return kEncBadSetting;
    return set_range(gfp.emphasis, emphasis, 0, 3);
}
int enc_get_emphasis(const EncoderParams& gfp) { return gfp.emphasis; }
int enc_set_psy_model_kind(EncoderParams& gfp, int kind) { gfp.psy_model_kind = kind; return 0; }
int enc_get_psy_model_kind(const EncoderParams& gfp) { return gfp.psy_model_kind; }
int enc_set_masking_adjust_db(EncoderParams& gfp, float db) { gfp.masking_adjust_db = db; return 0; }
float enc_get_masking_adjust_db(const EncoderParams& gfp) { return gfp.masking_adjust_db; }
int enc_set_masking_adjust_short_db(EncoderParams& gfp, float db) {
    gfp.masking_adjust_short_db = db;
    return 0;
}
float enc_get_masking_adjust_short_db(const EncoderParams& gfp) { return gfp.masking_adjust_short_db; }
// The extra flag records that a value was given, which the number alone cannot show, since 0 dB is
// a possible override too.
int enc_set_masking_adjust_override(EncoderParams& gfp, float db) {
    gfp.masking_adjust_override = db;
    gfp.masking_adjust_override_set = 1;
    return 0;
}
float enc_get_masking_adjust_override(const EncoderParams& gfp) { return gfp.masking_adjust_override; }

void enc_set_quant_tuning_mode(EncoderParams& gfp, int mode) { gfp.quant_tuning_mode = mode; }
int enc_get_quant_tuning_mode(const EncoderParams& gfp) { return gfp.quant_tuning_mode; }
void enc_set_quant_tuning_level_a(EncoderParams& gfp, float level) { gfp.quant_tuning_level_a = level; }
float enc_get_quant_tuning_level_a(const EncoderParams& gfp) { return gfp.quant_tuning_level_a; }
void enc_set_quant_tuning_level_b(EncoderParams& gfp, float level) { gfp.quant_tuning_level_b = level; }
float enc_get_quant_tuning_level_b(const EncoderParams& gfp) { return gfp.quant_tuning_level_b; }

// The settings below were kept with the encoder's state from the start: a
// record without one stores nothing and reads 0.
int enc_set_attack_thresholds(EncoderParams& gfp, float lr, float side) {
    if (state_of(gfp) != nullptr) {
        gfp.attack_threshold_lr = lr;
        gfp.attack_threshold_side = side;
    }
    return 0;
}
int enc_set_attack_threshold_lr(EncoderParams& gfp, float value) {
    if (state_of(gfp) != nullptr) gfp.attack_threshold_lr = value;
    return 0;
}
float enc_get_attack_threshold_lr(const EncoderParams& gfp) {
    return state_of(gfp) != nullptr ? gfp.attack_threshold_lr : 0.0f;
}
int enc_set_attack_threshold_side(EncoderParams& gfp, float value) {
    if (state_of(gfp) != nullptr) gfp.attack_threshold_side = value;
    return 0;
}
float enc_get_attack_threshold_side(const EncoderParams& gfp) {
    return state_of(gfp) != nullptr ? gfp.attack_threshold_side : 0.0f;
}

int enc_set_noise_shaping_refine(EncoderParams& gfp, int value) {
    // Unlike the neighbouring setters, this one reports a missing state as an error instead of
    // returning 0.
    if (state_of(gfp) == nullptr) return kEncBadSetting;
    return set_range(gfp.noise_shaping_refine, value, 0, 7);
}
int enc_get_noise_shaping_refine(const EncoderParams& gfp) {
    return state_of(gfp) != nullptr ? gfp.noise_shaping_refine : 0;
}

// The switch is translated before it is stored, so the field does not hold the caller's number.
// The getter works from the stored form and gives 1 only when that is 2.
int enc_set_noise_shaping(EncoderParams& gfp, int v) {
    if (state_of(gfp) != nullptr) gfp.noise_shaping = enc::noise_shaping_from_switch(v);
    return 0;
}
int enc_get_noise_shaping(const EncoderParams& gfp) {
    return state_of(gfp) != nullptr && gfp.noise_shaping == 2 ? 1 : 0;
}

// Returns the value it was given and not a status, even when there is no state and nothing was
// stored.
int enc_set_subblock_gain(EncoderParams& gfp, int value) {
    if (state_of(gfp) != nullptr) gfp.subblock_gain = value;
    return value;
}
int enc_get_subblock_gain(const EncoderParams& gfp) { return state_of(gfp) != nullptr ? gfp.subblock_gain : 0; }

// ---- read-only values -------------------------------------------------------

int enc_get_version(const EncoderParams& gfp) { return gfp.version; }
int enc_get_coding_delay(const EncoderParams& gfp) { return gfp.coding_delay; }
int enc_get_flush_padding(const EncoderParams& gfp) { return gfp.flush_padding; }
int enc_get_samples_per_frame(const EncoderParams& gfp) { return gfp.samples_per_frame; }
int enc_get_frames_encoded(const EncoderParams& gfp) { return gfp.frames_encoded; }
int enc_get_frames_taken(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->in.frames_taken : 0;
}

// Three results need telling apart: -1 means the tally is switched off in the configuration, 0 can
// mean no state or nothing counted yet, and anything else is the mean. Dividing as double keeps
// the fraction: 7 bands over 4 granule channels gives 1.75.
double enc_get_mean_bands_over_mask(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    if (st == nullptr) return 0.0;
    if (!st->cfg.bands_over_tally_on) return -1.0;
    const enc::BandsOverTally& t = st->quant.bands_over_tally;
    return t.granule_channels > 0 ? t.bands_over / static_cast<double>(t.granule_channels) : 0.0;
}

// Starts at kInitialSamplesOwed from creation, so a new state need not read 0; only a record
// without a state is certain to.
int enc_get_samples_owed(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->in.samples_owed : 0;
}

int enc_get_pending_bytes(EncoderParams& gfp) {
    EncoderState* st = state_of(gfp);
    // Before init there is no frame length to measure against.
    if (st == nullptr || st->marker != kStateMarker) return 0;
    // The answer comes back through this reference argument. The call's own return value is not
    // needed here and is dropped.
    int bytes = 0;
    enc::compute_flush_bits(st->cfg, st->bs, enc::frame_length_bits(st->cfg, enc::frame_decisions(*st)), bytes);
    return bytes;
}

int enc_get_total_frames_estimate(const EncoderParams& gfp) {
    // Before the settled values exist the division would be by zero.
    if (gfp.input_rate <= 0 || gfp.samples_per_frame <= 0) return 0;
    // Rescales the sample count to the output rate, divides by the frame length and adds 2 frames.
    // For 441000 samples at 44100 Hz in and out with 1152 per frame, that is 382.8 + 2, cut to
    // 384. The casts to double come first because a 32-bit count times a rate would overflow
    // integer arithmetic.
    const double frames = static_cast<double>(gfp.sample_count) * gfp.output_rate /
                              (static_cast<double>(gfp.input_rate) * gfp.samples_per_frame) +
                          2.0;
    // The limit is tested before the cast because converting a double too large for int is
    // undefined in C++. Larger estimates are held at the highest int.
    return frames < 2147483647.0 ? static_cast<int>(frames) : 2147483647;
}

// The gain getters return 0 without a state, the same value state_defaults gives a new one, so a 0
// does not tell whether any analysis has run.
int enc_get_radio_gain(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->rg.radio_gain : 0;
}
int enc_get_audiophile_gain(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->rg.audiophile_gain : 0;
}
// The peak goes back to 0 in enc_init_bitstream, so it has to be read before the next stream is
// started.
float enc_get_peak_sample(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->rg.peak_sample : 0.0f;
}
int enc_get_safe_gain_change(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->rg.safe_gain_change : 0;
}
// Falls back to -1 and not 0, matching the starting value in state_defaults, so callers need only
// one test for "no scale available".
float enc_get_safe_scale(const EncoderParams& gfp) {
    const EncoderState* st = state_of(gfp);
    return st ? st->rg.safe_scale : -1.0f;
}

}  // namespace tuvo
