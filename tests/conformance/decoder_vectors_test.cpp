// The decoder against the MPEG compliance bitstreams and their reference PCM,
// at the full-accuracy criterion: RMS difference below 1/sqrt(12) of one
// 16-bit step and no sample more than 2 steps off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tuvo/decoder.h"

namespace {

std::string vector_path(const std::string& name) {
    return std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/" + name;
}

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
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    std::vector<int16_t> pcm;
    unsigned char out[tuvo::kDecMinOut16];
    int frames = 0;
    auto drain = [&](const unsigned char* in, int len) {
        for (;;) {
            int done = 0;
            const int r = tuvo::dec_decode_frame_16(*st, in, len, out, sizeof out, &done);
            in = nullptr;
            len = 0;
            if (r != tuvo::kDecFrameDone) break;
            ++frames;
            const int16_t* s = reinterpret_cast<const int16_t*>(out);
            pcm.insert(pcm.end(), s, s + done / 2);
        }
    };
    for (size_t p = 0; p < bits.size(); p += slice)
        drain(bits.data() + p, int(std::min(slice, bits.size() - p)));
    drain(nullptr, 0);
    if (frames_out) *frames_out = frames;
    return pcm;
}

struct Vector {
    const char* name;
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
        const int d = int(pcm[i]) - int(ref[i]);
        sq += double(d) * d;
        max_err = std::max(max_err, std::abs(d));
    }
    const double rms = std::sqrt(sq / double(n));
    std::printf("%-14s frames %4d  values %8zu  RMS %.5f  max %d\n", v.name, frames, n, rms, max_err);
    EXPECT_LT(rms, 1.0 / std::sqrt(12.0)) << v.name;
    EXPECT_LE(max_err, 2) << v.name;
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderVectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                             std::string s = info.param.name;
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

}  // namespace
