// The encoder's output bytes, pinned: each case encodes a short generated
// signal through the library and compares the SHA-256 of every byte written
// (info tag and ID3 tags included) with the committed digest. A change that is
// meant to alter the output updates the digests it changes, and says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "encoder/id3.h"
#include "support/encode_job.h"
#include "support/rate_settings.h"
#include "support/sha256.h"
#include "support/signals.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using tuvo::test::EncodeJob;
using tuvo::test::EncodeSetup;
using tuvo::test::Feed;
using tuvo::test::Signal;

// One row of the table. The rows fill it by position, so the order of the fields is part of the
// format: a new field belongs at the end with a default. The last three fields have defaults, so
// most rows stop at the digest, and a row that needs feed has to write {} for part_ends first.
struct GoldenCase {
    const char* name;
    Signal signal;
    int input_rate;
    int channels;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all that a
    // case sets has to be written as constants in its own body.
    void (*settings)(EncoderParams&);
    // Compared as text with the computed digest, so it must be the full 64 hex digits in lower
    // case.
    const char* digest;
    std::vector<int> part_ends = {};
    Feed feed = Feed::int16;
    // At 44100 Hz the default makes 1.5 * 44100 = 66150 samples per channel, which bounds the part
    // ends a case can use.
    double seconds = 1.5;
};

// GoogleTest finds this overload by argument-dependent lookup, also when it prints the tuple that
// holds a case. Without it a failure would show the raw bytes of the struct, pointers included,
// instead of the case name.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

using test::cbr;
using test::vbr;

// A name serves both as a GoogleTest name suffix and as a file name in the dump folder, so it must
// be unique and use only letters, digits and underscores.
const GoldenCase kCases[] = {
    {"cbr128_default", Signal::mix, 44100, 2, [](EncoderParams&) {},
     "cc993649c8eed69544f4bc0c519f2c9538f4d684a489b5b4937ffc41ab50a447"},
    {"cbr320_q0_stereo", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 320, 0);
         enc_set_mode(g, kStereo);
     },
     "640873488e5a7576df821b6bde52c174f5dcb9911204944ad0b31a6e3fb8f299"},
    {"cbr192_q2_joint", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 192, 2);
         enc_set_mode(g, kJointStereo);
     },
     "2013f752f229a12f21f93ed5591e0791103278ea72d346a7ee267cd01425e618"},
    {"cbr128_q3_forced_ms", Signal::tones, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 3);
         enc_set_ms_forced(g, 1);
         enc_set_mode(g, kJointStereo);
     },
     "233d63004e524ff1e15080cb65b1df86333db486cafe5a95aab33717b86f1d4c"},
    {"cbr160_q5_dual", Signal::mix, 48000, 2,
     [](EncoderParams& g) {
         cbr(g, 160, 5);
         enc_set_mode(g, kDualChannel);
     },
     "aaed44b3f50f685107b23a6cace698b668271905d3b378d588e4250bfceea3dc"},
    {"cbr64_q7_mono", Signal::noise, 32000, 1, [](EncoderParams& g) { cbr(g, 64, 7); },
     "ec7d047e2ac5af29fca8e639ad77674899e78f63f226b52dbda0f9be2aa2c5c5"},
    {"cbr96_q9_joint", Signal::mix, 44100, 2, [](EncoderParams& g) { cbr(g, 96, 9); },
     "95594d5676104043296c40358069b9de9a70af1258eece6e6622c4eeb9d20fbf"},
    {"cbr2_64_joint_22k", Signal::mix, 22050, 2, [](EncoderParams& g) { cbr(g, 64, 5); },
     "8a20be9aa59c9961bc1f636ba0c1d92d41cafb1a69e25b2b34fd138c9f4bc24d"},
    {"cbr2_32_mono_16k", Signal::transients, 16000, 1, [](EncoderParams& g) { cbr(g, 32, 2); },
     "92e367dad67e82321791b54dd153febc01fd06fa967fa54115ae36cb1484a1e1"},
    {"cbr25_24_stereo_11k", Signal::tones, 11025, 2,
     [](EncoderParams& g) {
         cbr(g, 24, 5);
         enc_set_mode(g, kStereo);
     },
     "767612cc3ad7df96a34e779798f3809aa2fab3a265c0eaece793cf7234bc91fa"},
    {"cbr25_8_mono_8k", Signal::mix, 8000, 1, [](EncoderParams& g) { cbr(g, 8, 5); },
     "89e6a719653bb798158e0c177446c46ce17b2d6e6220275e9449c1d0df2812b6"},
    {"abr128_joint", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         // The target is set apart from the rate mode, and quality is left alone here, so this
         // digest also depends on the encoder's default quality. The next ABR case sets its
         // quality explicitly.
         enc_set_rate_mode(g, kAbr);
         enc_set_abr_target_kbps(g, 128);
     },
     "6e44b74eee2961aa51dc5619b8f92b5981808aa254807b58001b5fb946047cbc"},
    {"abr56_mpeg2_q2", Signal::transients, 24000, 2,
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kAbr);
         enc_set_abr_target_kbps(g, 56);
         enc_set_quality(g, 2);
     },
     "a248c882df4aadae22c68a83552ed32d016342831c50b1477f7ccf61bc67537e"},
    {"vbr_old_v0", Signal::mix, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 0); },
     "02da87b6d4f85b5b2332ea46226527aea289f69f28f48be4906d02fe5372e4d4"},
    {"vbr_old_v2_q3", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrRh, 2);
         enc_set_quality(g, 3);
     },
     "0d6fb9b96d9a8725a7d818629c8ba09c035267bd33651a118e3c58459fe42990"},
    {"vbr_old_v5_mono", Signal::noise, 44100, 1, [](EncoderParams& g) { vbr(g, kVbrRh, 5); },
     "6edac532c48044d42ef1c31f723394d97a39054aa120004dc93b10fe77ad03c9"},
    {"vbr_old_v9_16k", Signal::mix, 16000, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 9); },
     "0eb20773022b2569ee0ed7173435f2a2803e0df589d2d452e1e88227749a7cad"},
    {"vbr_new_v2", Signal::mix, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 2); },
     "43bfdc888c64ee98037ea6588dedae3cad7210fcdba9eb4489570cf367b671a1"},
    {"vbr_new_v0_q0", Signal::transients, 48000, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrMtrh, 0);
         enc_set_quality(g, 0);
     },
     "6e9bf166c36cee9328797813bbf2ea5c213027da67e791dd7aa2968c5428ab08"},
    {"vbr_new_v7_22k_mono", Signal::tones, 22050, 1, [](EncoderParams& g) { vbr(g, kVbrMtrh, 7); },
     "1fac2df901c9ef9bccb124cb264a0e7770f0f7b2dfd260335ca7fd756b47b6bf"},
    {"vbr_new_v4_8k", Signal::noise, 8000, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 4); },
     "e18aa3be1e27ef7956b6f04c6fa8b47c7181fe1e5466d953bd93a829c4ef46ac"},
    {"vbr_new_v3_limits", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrMtrh, 3);
         // Both limits are bitrates from the MPEG-1 Layer III list, which applies because the
         // signal stays at 44100 Hz.
         enc_set_min_bitrate_kbps(g, 96);
         enc_set_max_bitrate_kbps(g, 192);
         enc_set_enforce_min_bitrate(g, 1);
     },
     "6087432bfdcecfe49645c48f2a4e2c3dd8fb2cf9a4965c3ccfe11dc95f1226b8"},
    {"resample_44k_to_32k", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 112, 5);
         // The output rate differs from the 44100 Hz input, so this case covers resampling within
         // MPEG-1.
         enc_set_output_rate(g, 32000);
     },
     "12b3d4b6bbd002db3241f0d6ed37468a3a93ad248daa08784edd13be04e76374"},
    {"resample_48k_to_22k_vbr", Signal::transients, 48000, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrMtrh, 4);
         // 48000 Hz is an MPEG-1 rate and 22050 Hz an MPEG-2 rate, so the stream is written in the
         // other format, with one granule per frame instead of two.
         enc_set_output_rate(g, 22050);
     },
     "74f35974fda192e580f3fc621390c401e04a4090d55c8c93f151f7bc0d48561a"},
    {"resample_8k_to_16k", Signal::tones, 8000, 1,
     [](EncoderParams& g) {
         cbr(g, 32, 5);
         // Upsampling: 8000 Hz is an MPEG-2.5 rate, 16000 Hz an MPEG-2 rate.
         enc_set_output_rate(g, 16000);
     },
     "4fc6dcbe3b08dfc7a05f6c9f4e4d88fa5201ec3cfa332079844e2e65a791b3ec"},
    {"crc_p", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 5);
         enc_set_crc_enabled(g, 1);
     },
     "e40a7a2bce765cfdd89135c3ec78db02f8e1cfda217fe5d18b0ee7f13e796d98"},
    {"nores_vbr", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrRh, 3);
         enc_set_no_reservoir(g, 1);
     },
     "a6ba79e22ca4d5f5d79549252995776f47a91b882c2cabbc318d050300bf39fd"},
    {"freeformat_200", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 200, 5);
         // 200 kbps lies between the MPEG-1 Layer III steps of 192 and 224, so no bitrate index in
         // a frame header can express it; only free format can.
         enc_set_freeformat(g, 1);
         enc_set_info_tag_enabled(g, 0);
     },
     "c15f550ed9bb7860678e6f9f52debf2552250dfc8c25344924dc40b10c670b4f"},
    {"strict_iso_header_bits", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 256, 5);
         enc_set_strictly_enforce_iso(g, 1);
         enc_set_copyright(g, 1);
         enc_set_original(g, 0);
         enc_set_emphasis(g, 1);
         enc_set_private_extension(g, 1);
     },
     "abedc36ef1a5129aec42c5a7f04660058610db24d5a7659651ccc87e35ac28c3"},
    {"block_switching_forced_short", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 5);
         enc_set_short_blocks_only(g, 1);
     },
     "ae27ded6cb20eca4c62d454f4c4d188e1e8897d0feaed509dc2239f549c2e6a9"},
    {"block_switching_long_only_lowpass", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrRh, 4);
         enc_set_long_blocks_only(g, 1);
         enc_set_lowpass_hz(g, 12000);
         enc_set_highpass_hz(g, 120);
     },
     "1c42e3e18e9cc61c9181ab3e59308b61fbf31a86905503dc1a49ce93bfd259a3"},
    {"veltro_model", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 2);
         enc_set_psy_model_kind(g, 1);
     },
     "5806e25e3d6914118afc0dc8ba7b2d7d6a032c1420bedb20ddfa8fdce9824a3e"},
    {"replaygain_accurate", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrMtrh, 2);
         enc_set_replaygain_analysis(g, 1);
         enc_set_clip_detect_decode(g, 1);
     },
     "af66502af05754cb74f8e29c538187b605ff2f6c5f3c326bc60b7de0e3315786"},
    {"gapless_three_parts",
     Signal::mix,
     44100,
     2,
     [](EncoderParams& g) {
         cbr(g, 128, 5);
         enc_set_info_tag_enabled(g, 0);
     },
     "cc9b03ed6bbf364973c1de2b8c763bd415ea5b23440185be0b9ad1bd06e8846d",
     {20000, 41000}},
    {"gapless_parts_info_tag_vbr",
     Signal::transients,
     44100,
     2,
     [](EncoderParams& g) { vbr(g, kVbrMtrh, 5); },
     "f6ec8f4be753867d29f9af89b9ea5905dbd2b1294f6b3a45ac5f05071a08d3cf",
     {33333}},
    {"id3_v1_and_v2", Signal::tones, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 5);
         id3_init(g);
         id3_add_v2(g);
         id3_set_title(g, "Golden title");
         id3_set_artist(g, "Pinned artist");
         id3_set_album(g, "Album");
         // A fixed text: a year taken from the clock would change the digest from one run to
         // another.
         id3_set_year(g, "2026");
         id3_set_comment(g, "digest");
         id3_set_track(g, "7");
         id3_set_genre(g, "Jazz");
     },
     "196affc351837388cb2fa97ac967d12d667d3f3490f536993b5ba7bb9d40334a"},
    {"id3_v2_only_padded", Signal::noise, 44100, 1,
     [](EncoderParams& g) {
         vbr(g, kVbrRh, 6);
         id3_init(g);
         id3_v2_only(g);
         id3_pad_v2(g);
         id3_set_title(g, "Padded");
     },
     "accd2a0f4b6387e60e396ee5d6356d3d6efc052f7f3362d686d88231fb2fa171"},
    {"interleaved_feed_scaled",
     Signal::mix,
     44100,
     2,
     [](EncoderParams& g) {
         cbr(g, 128, 5);
         // The row below fills part_ends with {} only to reach the feed field after it.
         enc_set_scale(g, 0.7f);
     },
     "e3eb66dede1c78afc5af1957525d977406c089bd81b54bb624cf26c11f80a44b",
     {},
     Feed::interleaved},
    {"float_feed_abr",
     Signal::transients,
     32000,
     2,
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kAbr);
         enc_set_abr_target_kbps(g, 96);
     },
     "e71b72405b8dc8239e3803a308c4d5a5721a1c2a8c49e7245964a87f622a003c",
     {},
     Feed::floats},
};

// Every case also runs with the frame pipeline of --threads: the same digest.
class GoldenDigest : public ::testing::TestWithParam<std::tuple<GoldenCase, int>> {};

// Builds the signal, encodes it with the case's settings, and feeds the output files in order to
// one hash. The thread count is no part of the expected value: the three runs of a case share one
// digest, so threads that change a single byte fail here.
TEST_P(GoldenDigest, OutputBytesUnchanged) {
    // Both names refer into the tuple that GoogleTest keeps for the whole test, so the lambda
    // below can hold c by reference. Capturing names of a structured binding needs C++20.
    const auto& [c, threads] = GetParam();
    const test::StereoPcm pcm = test::make_signal(c.signal, c.input_rate, c.seconds);
    EncodeSetup setup;
    setup.channels = c.channels;
    setup.input_rate = c.input_rate;
    // The case's own settings run first and the thread count last, so no case can override the
    // count under test.
    setup.settings = [&c, threads](EncoderParams& g) {
        c.settings(g);
        enc_set_threads(g, threads);
    };
    setup.part_ends = c.part_ends;
    setup.feed = c.feed;
    EncodeJob job(setup, pcm);
    // out may refer into job, so job has to stay in scope until the last use of out at the end of
    // the test.
    const test::EncodeOutcome& out = job.run();
    test::Sha256 sha;
    for (const std::vector<uint8_t>& file : out.files) {
        // An empty file would add nothing to the hash and so go unnoticed in it; it is refused on
        // its own. With no files at all the digest would be that of empty input, e3b0c442...,
        // which no case pins, so the comparison below fails.
        ASSERT_FALSE(file.empty());
        sha.update(file.data(), file.size());
    }
    // EXPECT and not ASSERT: the test must go on after a mismatch, because the dump below is most
    // useful for a case that has just changed.
    EXPECT_EQ(sha.hex(), c.digest) << c.name << " at " << threads << " threads: the output bytes changed";
    // TUVO_GOLDEN_DUMP=DIR keeps the files, to look at a changed case with a decoder.
    if (const char* dir = std::getenv("TUVO_GOLDEN_DUMP"); dir != nullptr && threads == 1) {
        for (size_t i = 0; i < out.files.size(); ++i) {
            // For example DIR/gapless_three_parts.0.mp3. The name has no thread count, which is
            // why only the single-threaded run writes; otherwise the runs of one case would
            // overwrite each other's files.
            const std::string path = std::string(dir) + "/" + c.name + "." + std::to_string(i) + ".mp3";
            std::FILE* f = std::fopen(path.c_str(), "wb");
            // fopen does not create folders, so DIR must exist already.
            ASSERT_NE(f, nullptr) << path;
            std::fwrite(out.files[i].data(), 1, out.files[i].size(), f);
            std::fclose(f);
        }
    }
}

// Crosses every case with 1, 2 and 3 threads, so a new row in the table adds three tests.
INSTANTIATE_TEST_SUITE_P(Encodes, GoldenDigest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1, 2, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<GoldenCase, int>>& info) {
                             const int threads = std::get<1>(info.param);
                             // The single-threaded run keeps the bare case name and the others get
                             // a suffix: cbr128_default, cbr128_default_threads2,
                             // cbr128_default_threads3. GoogleTest requires the names to be
                             // distinct.
                             return std::string(std::get<0>(info.param).name) +
                                    (threads == 1 ? "" : "_threads" + std::to_string(threads));
                         });

// Checks the hash itself against well-known test vectors. If this fails together with the golden
// cases, look at the hash before the encoder.
TEST(Sha256, KnownDigests) {
    EXPECT_EQ(test::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(test::sha256_hex(std::vector<uint8_t>(abc.begin(), abc.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks: the length field spills into a second block.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The text has 56 bytes. With the 0x80 marker and the 8-byte length that makes 65, one more
    // than a 64-byte block holds.
    EXPECT_EQ(test::sha256_hex(std::vector<uint8_t>(two.begin(), two.end())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
