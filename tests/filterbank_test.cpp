// Filterbank and MDCT against a direct double-precision version, and a round
// trip through a plain Layer III decoder's inverse transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "encoder/filterbank.h"
#include "encoder/kernels.h"
#include "tables/standard_tables.h"

using namespace tuvo::enc;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Straight from the defining formulas: 64-column matrixing, direct MDCT sums.
struct ReferenceFilterbank {
    // Subband samples by channel, granule slot, time slot and band. Granule gr writes slot 1 - gr
    // and finds its predecessor in slot gr, so after two granules slot 0 holds the newest again,
    // ready for the next frame.
    double sb[2][2][18][32] = {};

    // One polyphase step: 512 input samples become one sample in each of 32 bands. The window runs
    // backwards over the input, its entry 0 meeting the newest sample in[511], and the products
    // are folded into 64 sums before the cosine matrix.
    static void slot(const float* in, double* out) {
        double y[64] = {};
        for (int k = 0; k < 64; ++k)
            for (int j = 0; j < 8; ++j) y[k] += tuvo::tables::analysis_window[k + 64 * j] * in[511 - (k + 64 * j)];
        for (int i = 0; i < 32; ++i) {
            double s = 0;
            for (int k = 0; k < 64; ++k) s += std::cos((2 * i + 1) * (k - 16) * kPi / 64.0) * y[k];
            out[i] = s;
        }
    }
    // Type 1 holds 1.0 over 18 to 23, falls along the second half of a short sine and is zero from
    // 30 on; at n = 24 it is sin(6.5 pi / 12), about 0.991. Type 3 is its mirror image, the value
    // at n being that of type 1 at 35 - n. Type 2 has no window here, because run and granule
    // handle short blocks themselves.
    static double long_window(int type, int n) {
        auto normal = [](int i) { return std::sin(kPi / 36 * (i + 0.5)); };
        auto shortw = [](int i) { return std::sin(kPi / 12 * (i + 0.5)); };
        switch (type) {
        case 1: return n < 18 ? normal(n) : n < 24 ? 1.0 : n < 30 ? shortw(n - 18) : 0.0;
        case 3: return n < 6 ? 0.0 : n < 12 ? shortw(n - 6) : n < 18 ? 1.0 : normal(n);
        default: return normal(n);
        }
    }

    // Fills four vectors at index gr * 2 + ch; those of absent granules or channels stay zero.
    // History lives in sb, so one object must see the frames of a signal in order, and each
    // granule reads 480 samples beyond its own 576.
    void run(const FilterbankJob& job, std::vector<std::vector<double>>& xr_out) {
        xr_out.assign(4, std::vector<double>(576, 0.0));
        for (int ch = 0; ch < job.channels; ++ch) {
            for (int gr = 0; gr < job.granules; ++gr) {
                const float* in = job.input[ch] + 576 * gr;
                for (int t = 0; t < 18; ++t) {
                    slot(in + 32 * t, sb[ch][1 - gr][t]);
                    // Odd bands leave the polyphase filter with their spectrum reversed. Negating
                    // every second time sample turns it round, so that lines rise in frequency
                    // across band borders; the decoder below undoes this with the same test.
                    if (t & 1)
                        for (int b = 1; b < 32; b += 2) sb[ch][1 - gr][t][b] = -sb[ch][1 - gr][t][b];
                }
                std::vector<double>& xr = xr_out[gr * 2 + ch];
                const int type = job.block_type[gr][ch];
                const int mixed = job.mixed_block_flag[gr][ch];
                for (int b = 0; b < 32; ++b) {
                    // The gain table is read unconditionally, so a job without one cannot be run
                    // through this reference.
                    const double g = job.subband_gain[b];
                    // The lines of a cut band keep the zeros from assign, until the alias
                    // butterflies below mix in some of the neighbouring band.
                    if (g == 0.0) continue;
                    // Only the new granule is scaled. The older half of seq was scaled when it was
                    // new, and scaling it here would apply the gain twice. This relies on the
                    // gains staying the same from frame to frame.
                    for (int t = 0; t < 18; ++t) sb[ch][1 - gr][t][b] *= g;
                    double seq[36];
                    for (int t = 0; t < 18; ++t) {
                        seq[t] = sb[ch][gr][t][b];
                        seq[18 + t] = sb[ch][1 - gr][t][b];
                    }
                    // With the mixed flag the two lowest bands take the normal long window
                    // whatever the block type, so type 1 becomes 0 there as much as type 2 does.
                    const int bt = (mixed && b < 2) ? 0 : type;
                    if (bt == 2) {
                        // The three 12-sample windows start at 6, 12 and 18, so the first and last
                        // six of the 36 samples play no part.
                        for (int w = 0; w < 3; ++w)
                            for (int k = 0; k < 6; ++k) {
                                double s = 0;
                                for (int n = 0; n < 12; ++n)
                                    s += seq[6 + 6 * w + n] * std::sin(kPi / 12 * (n + 0.5)) *
                                         std::cos(kPi / 24 * (2 * n + 7) * (2 * k + 1));
                                xr[18 * b + 3 * k + w] = s / 3.0 / 32768.0;
                            }
                    } else {
                        for (int k = 0; k < 18; ++k) {
                            double s = 0;
                            for (int n = 0; n < 36; ++n)
                                s += seq[n] * long_window(bt, n) * std::cos(kPi / 72 * (2 * n + 19) * (2 * k + 1));
                            xr[18 * b + k] = s / 9.0 / 32768.0;
                        }
                    }
                }
                // Each border gets eight butterflies over lines mirrored about 18 * b. They reach
                // eight lines into a band of 18 from either side, so no line is touched twice and
                // the order of borders is free. For a mixed short block only the border between
                // bands 0 and 1 qualifies.
                for (int b = 1; b < 32; ++b) {
                    const int bt = (mixed && b < 2) ? 0 : type;
                    if (bt == 2) continue;
                    for (int i = 0; i < 8; ++i) {
                        const double up = xr[18 * b - 1 - i], lo = xr[18 * b + i];
                        xr[18 * b - 1 - i] = up * tuvo::tables::alias_cs[i] + lo * tuvo::tables::alias_ca[i];
                        xr[18 * b + i] = lo * tuvo::tables::alias_cs[i] - up * tuvo::tables::alias_ca[i];
                    }
                }
            }
            // With a single granule the slots do not swap back by themselves, so the newest
            // samples move to slot 0, where the next call looks for its history.
            if (job.granules == 1)
                for (int t = 0; t < 18; ++t)
                    for (int b = 0; b < 32; ++b) sb[ch][0][t][b] = sb[ch][1][t][b];
        }
    }
};

// The inverse chain of a standard decoder, in double precision.
struct ReferenceDecoder {
    // State of one channel: the second half of each band's last inverse MDCT, and the 1024 most
    // recent matrixing results of the synthesis filter, newest first.
    double overlap[32][18] = {};
    double v[1024] = {};

    // Appends 576 samples to pcm. The type applies to all 32 bands, so mixed blocks cannot be
    // decoded here. Granules must arrive in stream order with the type they were encoded with.
    void granule(const float* xr_in, int type, std::vector<double>& pcm) {
        double xr[576];
        for (int i = 0; i < 576; ++i) xr[i] = xr_in[i];
        if (type != 2)
            for (int b = 1; b < 32; ++b)
                for (int i = 0; i < 8; ++i) {
                    const double bu = xr[18 * b - 1 - i], bd = xr[18 * b + i];
                    // The encoder's butterfly with the signs of ca exchanged. As cs * cs + ca * ca
                    // = 1, the two together give back the original pair.
                    xr[18 * b - 1 - i] = bu * tuvo::tables::alias_cs[i] - bd * tuvo::tables::alias_ca[i];
                    xr[18 * b + i] = bd * tuvo::tables::alias_cs[i] + bu * tuvo::tables::alias_ca[i];
                }
        double sub[18][32];
        for (int b = 0; b < 32; ++b) {
            double z[36] = {};
            if (type == 2) {
                for (int w = 0; w < 3; ++w)
                    for (int i = 0; i < 12; ++i) {
                        double s = 0;
                        for (int k = 0; k < 6; ++k)
                            s += xr[18 * b + 3 * k + w] * std::cos(kPi / 24 * (2 * i + 7) * (2 * k + 1));
                        // Adds rather than assigns, because neighbouring short windows share six
                        // samples: window 0 covers 6 to 17 and window 1 covers 12 to 23.
                        z[6 + 6 * w + i] += s * std::sin(kPi / 12 * (i + 0.5));
                    }
            } else {
                for (int i = 0; i < 36; ++i) {
                    double s = 0;
                    for (int k = 0; k < 18; ++k) s += xr[18 * b + k] * std::cos(kPi / 72 * (2 * i + 19) * (2 * k + 1));
                    z[i] = s * ReferenceFilterbank::long_window(type, i);
                }
            }
            for (int t = 0; t < 18; ++t) {
                // The saved half must be added before the next line replaces it with the second
                // half of this granule.
                sub[t][b] = z[t] + overlap[b][t];
                overlap[b][t] = z[18 + t];
                if ((t & 1) && (b & 1)) sub[t][b] = -sub[t][b];
            }
        }
        for (int t = 0; t < 18; ++t) {
            // Moves from the top down, so that each value is copied before its place is
            // overwritten.
            for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
            for (int i = 0; i < 64; ++i) {
                double s = 0;
                for (int k = 0; k < 32; ++k) s += std::cos((16 + i) * (2 * k + 1) * kPi / 64) * sub[t][k];
                v[i] = s;
            }
            for (int j = 0; j < 32; ++j) {
                double s = 0;
                for (int i = 0; i < 8; ++i) {
                    s += v[128 * i + j] * tuvo::tables::synthesis_window[64 * i + j];
                    s += v[128 * i + 96 + j] * tuvo::tables::synthesis_window[64 * i + 32 + j];
                }
                pcm.push_back(s);
            }
        }
    }
};

// The three weights add up to 1, so samples stay within the amplitude. The noise makes every band
// carry energy and, in the round trip, leaves only one lag that fits.
std::vector<float> test_signal(int n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = amplitude * (0.4f * std::sin(0.013f * i) + 0.3f * std::sin(0.71f * i + 1.0f) + 0.3f * u(rng));
    return x;
}

double snr_db(const std::vector<double>& ref, const std::vector<double>& got) {
    double s = 0, e = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        s += ref[i] * ref[i];
        e += (ref[i] - got[i]) * (ref[i] - got[i]);
    }
    return 10 * std::log10(s / (e + 1e-300));
}

// The job of frame f of a test: the channels' input from sig, the block
// types taken in turn from types (type_pos moves on), no spectra yet.
FilterbankJob frame_job(int granules, int channels, const std::vector<int>& types, int mixed, size_t& type_pos,
                        const std::vector<float>* sig, int f, const float* gains) {
    FilterbankJob job;
    job.channels = channels;
    job.granules = granules;
    job.subband_gain = gains;
    for (int ch = 0; ch < channels; ++ch) job.input[ch] = sig[ch].data() + 576 * granules * f;
    for (int gr = 0; gr < granules; ++gr) {
        // The position runs on across frames, so a list need not match the frame length: {1, 3, 0}
        // with two granules gives 1 and 3, then 0 and 1, then 3 and 0.
        const int type = types[type_pos++ % types.size()];
        for (int ch = 0; ch < channels; ++ch) {
            job.block_type[gr][ch] = type;
            job.mixed_block_flag[gr][ch] = mixed;
        }
    }
    return job;
}

struct FastVsReferenceCase {
    const char* name;
    int granules;
    int channels;
    std::vector<int> types;  // block type per granule, cycled over frames
    int mixed;
    bool filtered;           // lowpass/highpass gains instead of all ones
};

class FastVsReference : public ::testing::TestWithParam<FastVsReferenceCase> {};

TEST_P(FastVsReference, LinesMatchDirectFormulas) {
    const auto& c = GetParam();
    const int frame = 576 * c.granules;
    const int frames = 6;
    // The extra 2048 samples cover the reading ahead of the last frame. The channels differ in
    // noise and level, so swapped channels would not pass.
    std::vector<float> sig[2] = {test_signal(frame * frames + 2048, 1, 30000.0f),
                                 test_signal(frame * frames + 2048, 2, 12000.0f)};
    float gains[32];
    for (int b = 0; b < 32; ++b) gains[b] = 1.0f;
    if (c.filtered) {
        // Zero, partial and full gains meet at both ends of the spectrum: band 0 is cut, 1 is
        // halved, 20 and 21 roll off, and everything from 22 up is cut.
        gains[0] = 0.0f;
        gains[1] = 0.5f;
        gains[20] = 0.8f;
        gains[21] = 0.3f;
        for (int b = 22; b < 32; ++b) gains[b] = 0.0f;
    }
    FilterbankState fb{};
    ReferenceFilterbank ref;
    std::vector<float> xr(4 * 576);
    std::vector<std::vector<double>> xr_ref;
    size_t type_pos = 0;
    for (int f = 0; f < frames; ++f) {
        FilterbankJob job = frame_job(c.granules, c.channels, c.types, c.mixed, type_pos, sig, f, gains);
        for (int gr = 0; gr < c.granules; ++gr)
            for (int ch = 0; ch < c.channels; ++ch) job.xr[gr][ch] = xr.data() + 576 * (gr * 2 + ch);
        filterbank_run(fb, job);
        ref.run(job, xr_ref);
        for (int gr = 0; gr < c.granules; ++gr)
            for (int ch = 0; ch < c.channels; ++ch) {
                std::vector<double> got(xr.begin() + 576 * (gr * 2 + ch), xr.begin() + 576 * (gr * 2 + ch + 1));
                // Checked for every frame, since an error in the carried state shows up only in
                // the frame after the one that caused it.
                EXPECT_GT(snr_db(xr_ref[gr * 2 + ch], got), 100.0)
                    << "frame " << f << " granule " << gr << " channel " << ch;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockTypes, FastVsReference,
    ::testing::Values(FastVsReferenceCase{"long_stereo", 2, 2, {0}, 0, false},
                      FastVsReferenceCase{"switching", 2, 2, {0, 1, 2, 2, 3, 0}, 0, false},
                      FastVsReferenceCase{"mixed", 2, 1, {1, 2, 2, 3}, 1, false},
                      FastVsReferenceCase{"filtered_short", 2, 2, {2}, 0, true},
                      FastVsReferenceCase{"filtered_long_one_granule", 1, 2, {0, 1, 2, 3}, 0, true},
                      FastVsReferenceCase{"one_granule_mono", 1, 1, {0}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Encoder then decoder must give the input back, divided by 32768 and delayed.
struct RoundTripCase {
    const char* name;
    int granules;
    // Overlap-add cancels aliasing only if neighbouring windows match, so short blocks need type 1
    // before and type 3 after them, also where the list wraps round. The comparisons of forward
    // transforms are free of this rule.
    std::vector<int> types;  // a sequence a decoder can overlap-add
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, DecoderRestoresInput) {
    const auto& c = GetParam();
    const int frame = 576 * c.granules;
    const int frames = 12;
    std::vector<float> sig = test_signal(frame * frames + 2048, 7, 32000.0f);
    float gains[32];
    for (float& g : gains) g = 1.0f;
    FilterbankState fb{};
    ReferenceDecoder dec;
    std::vector<double> pcm;
    std::vector<float> xr(2 * 576);
    size_t type_pos = 0;
    for (int f = 0; f < frames; ++f) {
        FilterbankJob job;
        job.channels = 1;
        job.granules = c.granules;
        job.subband_gain = gains;
        job.input[0] = sig.data() + frame * f;
        int types[2];
        for (int gr = 0; gr < c.granules; ++gr) {
            types[gr] = c.types[type_pos++ % c.types.size()];
            job.block_type[gr][0] = types[gr];
            job.xr[gr][0] = xr.data() + 576 * gr;
        }
        filterbank_run(fb, job);
        for (int gr = 0; gr < c.granules; ++gr) dec.granule(xr.data() + 576 * gr, types[gr], pcm);
    }
    // Search the lag: the decoder's output must be the input delayed by one
    // granule of MDCT overlap plus the two polyphase windows (577 samples from
    // the start of the buffer, i.e. 1105 from the input once the buffer's 528
    // leading samples are counted).
    const int start = 4 * 576;
    int best_lag = 0;
    double best_snr = -1e9;
    for (int lag = 0; lag < 2000; ++lag) {
        double s = 0, e = 0;
        // The first 2304 samples are skipped because both filter histories start from zero.
        for (size_t n = start; n < pcm.size() && n < start + 2000u; ++n) {
            // Lags stay below 2000 and n starts at 2304, so this holds back nothing at present; it
            // protects the index n - lag if those numbers change.
            if (n < static_cast<size_t>(lag)) continue;
            const double want = sig[n - lag] / 32768.0;
            s += want * want;
            e += (want - pcm[n]) * (want - pcm[n]);
        }
        const double snr = 10 * std::log10(s / (e + 1e-300));
        if (snr > best_snr) {
            best_snr = snr;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, 577);
    // The polyphase pair itself is not perfectly reconstructing (about 83 dB).
    EXPECT_GT(best_snr, 75.0);
}

// Samples 2304 to 4303 are compared, which lie in granules 4 to 7. In both switching lists these
// have types 3, 0, 0, 1 and follow a granule of type 2, so every window shape takes part.
INSTANTIATE_TEST_SUITE_P(Sequences, RoundTrip,
                         ::testing::Values(RoundTripCase{"long", 2, {0}},
                                           RoundTripCase{"switching", 2, {0, 1, 2, 2, 3, 0}},
                                           RoundTripCase{"one_granule", 1, {0, 0, 1, 2, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every form of the kernel gives the portable form's lines and state bit for
// bit, over frames that carry the state, on the gain patterns the encoder
// makes: bands cut to zero (whole vector groups of them above a lowpass, single
// ones below a highpass), partial gains, and none at all.
struct FormsCase {
    const char* name;
    int granules;
    int channels;
    std::vector<int> types;  // cycled over granules
    int mixed;
    std::vector<float> gains;  // empty: no gain table
};

class FormsAgree : public ::testing::TestWithParam<FormsCase> {};

// Cuts bands 20 to 31. In groups of eight, bands 24 to 31 are all zero while 16 to 23 mix full,
// partial and zero gains.
std::vector<float> lowpass_gains() {
    std::vector<float> g(32, 1.0f);
    g[18] = 0.7f;
    g[19] = 0.2f;
    for (int b = 20; b < 32; ++b) g[b] = 0.0f;
    return g;
}

// The zeros at bands 0 and 31 stand alone, so a vector group holding one of them also has bands
// that must be computed.
std::vector<float> highpass_gains() {
    std::vector<float> g(32, 1.0f);
    g[0] = 0.0f;
    g[1] = 0.4f;
    g[31] = 0.0f;
    return g;
}

// The first entry of kernel_variants serves as the portable form. If it is the only one, the
// comparing loop has nothing to do and the test passes.
TEST_P(FormsAgree, LinesAndStateAreThePortableBits) {
    const auto& c = GetParam();
    const auto forms = kernel_variants();
    const int frame = 576 * c.granules;
    const int frames = 5;
    // Digital silence first, of both signs: the signs of exact zeros must
    // agree as well.
    std::vector<float> sig[2] = {test_signal(frame * frames + 2048, 3, 30000.0f),
                                 test_signal(frame * frames + 2048, 4, 9000.0f)};
    for (auto& s : sig) {
        std::fill(s.begin(), s.begin() + frame, -0.0f);
        // Silence ends 300 samples into the third frame, which is no multiple of 32, so the signal
        // sets in within a time slot.
        std::fill(s.begin() + frame, s.begin() + 2 * frame + 300, 0.0f);
    }
    // Each form keeps its own state and output, so a deviation carries on into its own later
    // frames and cannot be hidden by another form.
    std::vector<FilterbankState> states(forms.size());
    std::vector<std::vector<float>> xr(forms.size(), std::vector<float>(4 * 576));
    size_t type_pos = 0;
    for (int f = 0; f < frames; ++f) {
        FilterbankJob job = frame_job(c.granules, c.channels, c.types, c.mixed, type_pos, sig, f,
                                      c.gains.empty() ? nullptr : c.gains.data());
        for (size_t v = 0; v < forms.size(); ++v) {
            for (int gr = 0; gr < c.granules; ++gr)
                for (int ch = 0; ch < c.channels; ++ch) job.xr[gr][ch] = xr[v].data() + 576 * (gr * 2 + ch);
            forms[v].filterbank(states[v], job);
        }
        for (size_t v = 1; v < forms.size(); ++v) {
            SCOPED_TRACE(forms[v].name);
            // memcmp tells -0.0 from 0.0, which a float comparison would call equal. It covers all
            // four blocks of lines, those the job does not use included.
            ASSERT_EQ(std::memcmp(xr[0].data(), xr[v].data(), sizeof(float) * xr[0].size()), 0) << "frame " << f;
            ASSERT_EQ(std::memcmp(&states[0], &states[v], sizeof(FilterbankState)), 0) << "frame " << f;
        }
    }
}

// Sequences such as {0, 3, 2, 1} could not be overlap-added by a decoder, which does not matter
// here because only the forms are compared with each other.
INSTANTIATE_TEST_SUITE_P(Layouts, FormsAgree,
                         ::testing::Values(FormsCase{"long_stereo_lowpass", 2, 2, {0}, 0, lowpass_gains()},
                                           FormsCase{
                                               "switching_highpass", 2, 2, {0, 1, 2, 2, 3, 0}, 0, highpass_gains()},
                                           FormsCase{"mixed_lowpass_mono", 2, 1, {1, 2, 2, 3}, 1, lowpass_gains()},
                                           FormsCase{"mixed_long_types", 2, 2, {1, 3, 0}, 1, highpass_gains()},
                                           FormsCase{"one_granule_stereo", 1, 2, {0, 3, 2, 1}, 0, lowpass_gains()},
                                           FormsCase{"one_granule_mono_no_gains", 1, 1, {0, 2}, 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
