// The decoder against the MPEG compliance bitstreams and their reference PCM,
// at the full-accuracy criterion: RMS difference below 1/sqrt(12) of one
// 16-bit step and no sample more than 2 steps off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include <mad.h>

#include <cstdlib>
#include <filesystem>

#include "support/mad_decode.h"
#include "tuvo/decoder.h"

namespace {

// The shared directory must hold an mpeg-vectors folder with a .bit and a .pcm file for each entry
// of kVectors; the caller appends the extension.
std::string vector_path(const std::string& name) {
    return std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/" + name;
}

// Returns false only when the file cannot be opened. An empty file gives true and an empty vector,
// so callers that need data have to check the size themselves. Earlier contents of out are
// replaced.
bool read_file(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// Decodes a whole stream fed in slices of `slice` bytes; the PCM of every
// frame is appended as it comes (one value per sample for one channel,
// interleaved for two), which is the layout of the reference files.
std::vector<int16_t> decode_stream(const std::vector<unsigned char>& bits, size_t slice,
                                   int* frames_out = nullptr) {
    // The state carries over from slice to slice, so one object serves the whole stream and is
    // reset once, before the first call.
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    std::vector<int16_t> pcm;
    unsigned char out[tuvo::kDecMinOut16];
    int frames = 0;
    // One slice can complete several frames or none, so this keeps calling until the decoder
    // reports something other than a finished frame. The input goes in with the first call only;
    // the later calls pass null and zero length, because passing the slice again would feed the
    // same bytes twice.
    auto drain = [&](const unsigned char* in, int len) {
        for (;;) {
            int done = 0;
            const int r = tuvo::dec_decode_frame_16(*st, in, len, out, sizeof out, &done);
            in = nullptr;
            len = 0;
            if (r != tuvo::kDecFrameDone) break;
            ++frames;
            const int16_t* s = reinterpret_cast<const int16_t*>(out);
            // done counts bytes, and each value takes two: a stereo frame of 1152 samples per
            // channel gives 4608 bytes, hence 2304 values.
            pcm.insert(pcm.end(), s, s + done / 2);
        }
    };
    // slice must be above zero or the loop never advances. The last slice is cut to what remains:
    // 10000 bytes in slices of 4096 go in as 4096, 4096 and 1808.
    for (size_t p = 0; p < bits.size(); p += slice)
        drain(bits.data() + p, int(std::min(slice, bits.size() - p)));
    // Collects frames that the decoder can still deliver from input it already holds.
    drain(nullptr, 0);
    if (frames_out) *frames_out = frames;
    return pcm;
}

struct Vector {
    const char* name;
    // Selects the length rule in the test: for layer 3 the reference sets the compared length, for
    // the other layers the decoded output does.
    int layer;
};

const Vector kVectors[] = {
    {"l1-fl1", 1},  {"l1-fl2", 1},  {"l1-fl3", 1},  {"l1-fl4", 1},
    {"l1-fl5", 1},  {"l1-fl6", 1},  {"l1-fl7", 1},  {"l1-fl8", 1},
    {"l2-fl10", 2}, {"l2-fl11", 2}, {"l2-fl12", 2}, {"l2-fl13", 2},
    {"l2-fl14", 2}, {"l2-fl15", 2}, {"l2-fl16", 2},
    {"l3-compl", 3}, {"l3-he_32khz", 3}, {"l3-he_44khz", 3}, {"l3-he_48khz", 3},
    {"l3-he_free", 3}, {"l3-he_mode", 3}, {"l3-hecommon", 3}, {"l3-si", 3},
    {"l3-si_block", 3}, {"l3-si_huff", 3}, {"l3-sin1k0db", 3}, {"M2L3_compl24", 3},
};

class DecoderVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(DecoderVectors, MatchesReferenceAtFullAccuracy) {
    const Vector v = GetParam();
    std::vector<unsigned char> bits, ref_bytes;
    ASSERT_TRUE(read_file(vector_path(std::string(v.name) + ".bit"), bits))
        << "missing compliance stream " << v.name << ".bit in " << TUVO_SHARED_DIR;
    ASSERT_TRUE(read_file(vector_path(std::string(v.name) + ".pcm"), ref_bytes))
        << "missing reference " << v.name << ".pcm";
    // The reference is read as little-endian 16-bit values whatever the host's byte order: bytes
    // 0x34 0x12 give 0x1234, and 0xFF 0xFF gives -1.
    std::vector<int16_t> ref(ref_bytes.size() / 2);
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] = int16_t(ref_bytes[2 * i] | (ref_bytes[2 * i + 1] << 8));

    int frames = 0;
    const std::vector<int16_t> pcm = decode_stream(bits, 4096, &frames);
    ASSERT_GT(pcm.size(), 0u);
    size_t n;
    if (v.layer == 3) {
        // The reference stops one frame before the stream's end (or covers all).
        ASSERT_GE(pcm.size(), ref.size()) << "decoded fewer samples than the reference";
        // The subtraction is unsigned and would wrap if the output were shorter, so the assertion
        // above has to come first. 2304 is one stereo frame, 1152 samples times two channels.
        EXPECT_LE(pcm.size() - ref.size(), 2304u) << "more than one extra frame decoded";
        n = ref.size();
    } else {
        // The reference runs on past the stream's own output.
        ASSERT_LE(pcm.size(), ref.size());
        n = pcm.size();
    }
    double sq = 0.0;
    int max_err = 0;
    for (size_t i = 0; i < n; ++i) {
        // Widened to int because two 16-bit values can differ by up to 65535.
        const int d = int(pcm[i]) - int(ref[i]);
        sq += double(d) * d;
        max_err = std::max(max_err, std::abs(d));
    }
    const double rms = std::sqrt(sq / double(n));
    std::printf("%-14s frames %4d  values %8zu  RMS %.5f  max %d\n", v.name, frames, n, rms, max_err);
    // The limit is about 0.2887. If no error exceeds one step, fewer than one value in twelve may
    // be off: 99 of 1200 gives 0.2872 and passes.
    EXPECT_LT(rms, 1.0 / std::sqrt(12.0)) << v.name;
    EXPECT_LE(max_err, 2) << v.name;
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderVectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "l1-fl1" becomes "l1_fl1". Names must stay
                             // distinct after this replacement.
                             std::string s = info.param.name;
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

// ---- Against an independent decoder, on streams our encoder writes ----
// Covers what the compliance streams do not: MPEG-2.5, other rates and the
// modes and block types our encoder uses.

int16_t mad_to_16(mad_fixed_t v) {
    // libmad's fixed-point 1.0 is full scale. 0.5 becomes 16384, while 1.0 becomes 32768 and is
    // clamped to 32767; without the clamp, the narrowing would turn it into a negative value.
    const double x = mad_f_todouble(v) * 32768.0;
    return int16_t(std::lround(std::clamp(x, -32768.0, 32767.0)));
}

// Produces the same layout as our decoder's output, one value per sample for mono and left-right
// pairs for stereo, so the two can be compared index by index.
std::vector<int16_t> decode_with_mad(const std::vector<unsigned char>& bits) {
    std::vector<int16_t> pcm;
    tuvo::test::decode_mad_frames(bits, [&](const tuvo::test::MadFrame&, const mad_pcm& out) {
        for (unsigned i = 0; i < out.length; ++i) {
            pcm.push_back(mad_to_16(out.samples[0][i]));
            if (out.channels == 2) pcm.push_back(mad_to_16(out.samples[1][i]));
        }
    });
    return pcm;
}

struct EncodedCase {
    // Used unchanged as the test name and inside the temporary file name, so it may hold only
    // letters, digits and underscores and must be unique.
    const char* name;
    const char* input;
    // Goes into the shell command unquoted, so "-m d -b 256" reaches the encoder as four
    // arguments; an empty string adds none.
    const char* options;
};

class DecoderAgainstIndependent : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(DecoderAgainstIndependent, EncodedClipDecodesAlike) {
    const EncodedCase c = GetParam();
    ASSERT_TRUE(std::filesystem::exists(TUVO_BINARY)) << "the tuvo executable is not built: " << TUVO_BINARY;
    const std::string in = std::string(TUVO_SHARED_DIR) + "/testaudio/" + c.input;
    ASSERT_TRUE(std::filesystem::exists(in)) << "missing test clip " << in;
    // The case name and process id keep cases and concurrent test runs from overwriting each
    // other's output.
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("tuvo_dec_" + std::string(c.name) + "_" + std::to_string(::getpid()) + ".mp3");
    const std::string cmd = std::string(TUVO_BINARY) + " --quiet " + c.options + " '" + in + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<unsigned char> bits;
    ASSERT_TRUE(read_file(out.string(), bits));
    // The stream is in memory by now, so removing the file here leaves nothing behind if a later
    // assertion ends the test.
    std::filesystem::remove(out);

    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    std::vector<int16_t> ours;
    unsigned char buf[tuvo::kDecMinOut16];
    int done = 0;
    tuvo::dec_decode_frame_16(*st, bits.data(), int(bits.size()), buf, sizeof buf, &done);
    // A single call without a frame does not end the loop; three in a row do, and every finished
    // frame restarts the count.
    for (int idle = 0; idle < 3;) {
        if (tuvo::dec_decode_frame_16(*st, nullptr, 0, buf, sizeof buf, &done) != tuvo::kDecFrameDone) {
            ++idle;
            continue;
        }
        idle = 0;
        const int16_t* s = reinterpret_cast<const int16_t*>(buf);
        ours.insert(ours.end(), s, s + done / 2);
    }
    const std::vector<int16_t> theirs = decode_with_mad(bits);
    ASSERT_GT(ours.size(), 0u);
    // The other decoder plays the info-tag frame as a silent frame.
    const int spf = st->header.layer == 3 && st->header.is_lsf ? 576 : 1152;
    // Counted in interleaved values: 1152 * 2 = 2304 for a stereo MPEG-1 layer 3 stream, 576 for a
    // mono low-sampling-rate one. The header is read after decoding, once the state describes the
    // stream.
    const size_t skip = st->tag_frames > 0 ? size_t(spf * st->header.channels) : 0;
    // Equal totals also keep the index i + skip below within the other decoder's output.
    ASSERT_EQ(ours.size() + skip, theirs.size());
    double sq = 0.0;
    int max_err = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        const int d = int(ours[i]) - int(theirs[i + skip]);
        sq += double(d) * d;
        max_err = std::max(max_err, std::abs(d));
    }
    const double rms = std::sqrt(sq / double(ours.size()));
    std::printf("%-14s values %8zu  RMS %.5f  max %d\n", c.name, ours.size(), rms, max_err);
    EXPECT_LT(rms, 1.0 / std::sqrt(12.0));
    EXPECT_LE(max_err, 2);
}

const EncodedCase kEncoded[] = {
    {"mpeg25_8k", "orch3s_8000.wav", ""},
    {"mpeg25_11k", "orch3s_11025.wav", ""},
    {"mpeg2_16k", "orch3s_16000.wav", "-m s"},
    {"mpeg2_22k", "orch3s_22050.wav", ""},
    {"mono", "orch2s_mono.wav", ""},
    {"transients", "drum_loop.wav", "-b 128"},
    {"vbr", "orchestral_full.wav", "-V2"},
    {"mpeg1_48k_dual", "orch3s_48000.wav", "-m d -b 256"},
};

INSTANTIATE_TEST_SUITE_P(Clips, DecoderAgainstIndependent, ::testing::ValuesIn(kEncoded),
                         [](const ::testing::TestParamInfo<EncodedCase>& info) { return info.param.name; });

}  // namespace
