// Info tag: CRC, ReplayGain field, seek-table compaction, the tag frame's
// byte layout, and a whole file read back by the project's decoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "encoder/id3.h"
#include "encoder/info_tag.h"
#include "encoder/state.h"
#include "support/encode_job.h"
#include "support/signals.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

// The first byte is widened to uint32_t before its shift of 24, because as a promoted int a value
// of 0x80 or more would land in the sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// 0xBB3D is the published check value for this CRC over the nine digits with a start value of 0
// and no final inversion.
TEST(InfoTag, Crc16CheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(crc16_reflected_update(0, reinterpret_cast<const uint8_t*>(text), 9), 0xBB3D);
    // Running over two pieces equals one pass.
    uint16_t c = crc16_reflected_update(0, reinterpret_cast<const uint8_t*>(text), 4);
    // Passing the first result back in as the start value is all that chaining takes, so the
    // function must return its raw register.
    EXPECT_EQ(crc16_reflected_update(c, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xBB3D);
}

// One bit at a time, straight from the polynomial: the reference the table
// form must match.
uint16_t crc16_reflected_bitwise(uint16_t crc, const uint8_t* bytes, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        // The byte goes into the low half because this form shifts right: the lowest bit leaves
        // first, and 0xA001 is applied whenever that bit was 1.
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

TEST(InfoTag, Crc16MatchesTheBitwiseFormAtAnyLengthAndAlignment) {
    // The random pieces start at 15 at the latest and are at most 4095 bytes long, so they end at
    // offset 4110, within the 4112 bytes here.
    std::vector<uint8_t> data(4096 + 16);
    uint32_t seed = 12345;
    // A fixed seed makes a failure repeatable. The product wraps modulo 2^32, and the top byte is
    // used because the low bits of such a generator repeat quickly.
    for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    // Every length around the 8-byte step and every start within a word, then random pieces.
    for (size_t start = 0; start < 8; ++start)
        for (size_t len = 0; len <= 40; ++len)
            ASSERT_EQ(crc16_reflected_update(0xFFFF, &data[start], len),
                      crc16_reflected_bitwise(0xFFFF, &data[start], len))
                << "start " << start << " length " << len;
    for (int trial = 0; trial < 200; ++trial) {
        seed = seed * 1664525u + 1013904223u;
        // Start, length and initial CRC come from different shifts of one draw: bits 8 to 11, 12
        // to 23 and 16 to 31. A length of 0 can occur and must leave the initial value unchanged.
        const size_t start = (seed >> 8) % 16;
        const size_t len = (seed >> 12) % 4096;
        const uint16_t init = static_cast<uint16_t>(seed >> 16);
        ASSERT_EQ(crc16_reflected_update(init, &data[start], len), crc16_reflected_bitwise(init, &data[start], len))
            << "start " << start << " length " << len;
    }
}

TEST(InfoTag, ReplayGainField) {
    // The low nine bits hold the size in tenths of a dB, 0x200 is the sign, and 0x2C00 is present
    // in each case. For -34 that gives 0x2C00 + 0x200 + 0x22 = 0x2E22. Sizes beyond 510 (0x1FE)
    // are clamped, not wrapped, so -600 becomes 0x2FFE.
    const struct {
        int tenths;
        uint16_t field;
    } cases[] = {
        {34, 0x2C22},    // +3.4 dB
        {-34, 0x2E22},   // -3.4 dB: sign bit
        {0, 0x2C00},
        {510, 0x2DFE},   // +51.0 dB, the largest
        {-600, 0x2FFE},  // -60 dB is stored as -51 dB
        {2000, 0x2DFE},
    };
    for (const auto& c : cases) EXPECT_EQ(replaygain_field(c.tenths), c.field) << c.tenths;
}

// The settled fields of a 44.1 kHz stereo encoder and the tag's own records.
struct Fixture {
    EncoderConfig cfg;
    VbrSeekTable seek;
    BitBuffer bs;
    ReplayGainState rg;
    // 1000 is 0x3E8, which needs more than one byte, so a test can see how the value is split
    // across the packed delay and padding bytes.
    int flush_padding = 1000;
    Fixture(int rate_mode, int rate = 44100, int kbps = 128) {
        // Version 1 is for rates above 24 kHz and 0 for the lower ones; the side info size below
        // depends on it.
        cfg.version = rate > 24000 ? 1 : 0;
        cfg.output_rate = rate;
        cfg.input_rate = rate;
        cfg.rate_mode = rate_mode;
        cfg.bitrate_kbps = kbps;
        cfg.mode = kJointStereo;
        cfg.quality = 3;
        cfg.vbr_level = 2;
        cfg.lowpass_hz = 18600;
        cfg.ath_formula = 4;
        cfg.coding_delay = 576;
        cfg.min_bitrate_kbps = 32;
        // The header's 4 bytes are counted in: 4 + 32 for two channels in version 1, 4 + 17 in
        // version 0. The tag text starts right behind them, hence offset 36 in the layout tests.
        cfg.side_info_bytes = cfg.version ? 36 : 21;
        cfg.coded_channels = 2;
        bitbuf_init(bs, cfg.side_info_bytes);
    }
    // Has to run before frames are added or the tag is built, since it sets up the seek table and
    // puts the placeholder frame into the bit buffer. Tests that change cfg do so before calling
    // it.
    TagStart start() { return vbr_tag_init(cfg, seek, bs); }
    InfoTagFacts facts() const { return InfoTagFacts{cfg, seek, rg, false, flush_padding}; }
};

TEST(InfoTag, SeekTableKeepsEveryOtherEntryWhenFull) {
    Fixture f(kVbrRh);
    ASSERT_EQ(f.start(), TagStart::reserved);
    // prefix[n] is the bitrate sum of the first n frames. The leading 0 lets the table's entries
    // be compared by frame count without an offset.
    std::vector<int> prefix{0};
    for (int i = 0; i < 1000; ++i) {
        // The index alternates between 1 and 8, that is 32 and 112 kbit/s, so the running sum
        // grows unevenly and an entry taken one frame off cannot match.
        const int index = 1 + (i * 7) % 14;
        vbr_seek_table_add(f.cfg, f.seek, index);
        prefix.push_back(prefix.back() + bitrate_kbps_at(1, index));
    }
    const VbrSeekTable& t = f.seek;
    EXPECT_EQ(t.frame_count, 1000);
    EXPECT_EQ(t.rate_sum, prefix.back());
    // Compacted at 400 and again at 800 entries' worth of frames.
    EXPECT_EQ(t.stride, 4);
    // 400 entries shrink to 200 at stride 2; the next 400 frames add 200, and the table shrinks
    // again to 200 at stride 4. The last 200 frames then add 50, which makes 250.
    EXPECT_EQ(t.stored_count, 250);
    // Entry i is the sum after 4 * (i + 1) frames, not before them: entry 0 covers frames 0 to 3
    // and entry 249 all 1000. Compaction must therefore keep the second entry of each pair.
    for (int i = 0; i < t.stored_count; ++i) ASSERT_EQ(t.stored_sums[i], prefix[4 * (i + 1)]) << i;
}

TEST(InfoTag, VbrFrameLayoutAt44100) {
    Fixture f(kVbrRh);
    ASSERT_EQ(f.start(), TagStart::reserved);
    // 144 * 128000 / 44100 is 417.96, cut to 417 because the tag frame has no padding byte.
    EXPECT_EQ(f.seek.info_frame_size, 417);  // 128 kbit/s
    // byte_index names the last byte written, so the count is one more.
    EXPECT_EQ(f.bs.byte_index + 1, 417);     // the placeholder is in the bit buffer
    for (int i = 0; i < 300; ++i) vbr_seek_table_add(f.cfg, f.seek, i < 100 ? 14 : 5);
    f.seek.music_crc = 0x1234;
    // 0xB3 is 1011 00 1 1: bitrate index 11, 44.1 kHz, padding and private bit set. The tag must
    // replace the index with 9 and clear the padding, giving 1001 00 0 1 = 0x91, or its header
    // would not agree with its 417 bytes.
    const uint8_t first[4] = {0xFF, 0xFB, 0xB3, 0x64};  // 192 kbps, padded, private bit
    std::vector<uint8_t> frame(kMaxFrameBytes, 0);
    ASSERT_EQ(vbr_tag_build(f.facts(), first, 123456, 0, frame.data()), 417);

    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xFB);
    EXPECT_EQ(frame[2], 0x91);  // 128 kbps, padding cleared, private bit kept
    EXPECT_EQ(frame[3], 0x64);
    // Side info of all zeros makes the frame decode as silence in a player that does not know the
    // tag.
    for (int i = 4; i < 36; ++i) EXPECT_EQ(frame[i], 0) << i;
    EXPECT_EQ(std::memcmp(&frame[36], "Xing", 4), 0);
    // All four optional fields are announced: frame count, byte count, seek table and quality. The
    // offsets below hold only with all of them present.
    EXPECT_EQ(be32(&frame[40]), 0x0Fu);
    EXPECT_EQ(be32(&frame[44]), 300u);
    EXPECT_EQ(be32(&frame[48]), 123456u);
    // The first third of the frames (320 kbps) holds 320 / (320 + 2 * 64) of the bytes.
    EXPECT_EQ(frame[52], 0);
    for (int i = 1; i < 100; ++i) EXPECT_GE(frame[52 + i], frame[52 + i - 1]) << i;
    EXPECT_NEAR(frame[52 + 33], 256.0 * 320 / 448, 3.0);
    EXPECT_EQ(be32(&frame[152]), 77u);  // 100 - quality 3 - 10 * level 2
    EXPECT_EQ(std::memcmp(&frame[156], "TUVO3.97b", 9), 0);
    EXPECT_EQ(frame[165], 3);    // --vbr-old
    EXPECT_EQ(frame[166], 186);  // lowpass / 100
    EXPECT_EQ(be32(&frame[167]), 0u);  // no peak search
    EXPECT_EQ(be16(&frame[171]), 0);   // no ReplayGain
    EXPECT_EQ(frame[175], 4);          // ATH type 4
    EXPECT_EQ(frame[176], 32);         // VBR minimum bitrate
    // Two 12-bit numbers share three bytes: 576 = 0x240 and 1000 = 0x3E8 give 24 03 E8, the middle
    // byte holding a half of each.
    EXPECT_EQ(frame[177], 0x24);       // delay 576, padding 1000
    EXPECT_EQ(frame[178], 0x03);
    EXPECT_EQ(frame[179], 0xE8);
    EXPECT_EQ(frame[180], (3 << 2) | (1 << 6));  // joint stereo, 44.1 kHz source
    EXPECT_EQ(be32(&frame[184]), 123456u);       // music length: no ID3 tags
    EXPECT_EQ(be16(&frame[188]), 0x1234);
    // The tag's CRC covers the 190 bytes in front of it, the music CRC included, so it has to be
    // computed after every other field is in place.
    EXPECT_EQ(be16(&frame[190]), crc16_reflected_update(0, frame.data(), 190));
    for (int i = 192; i < 417; ++i) EXPECT_EQ(frame[i], 0) << i;
}

TEST(InfoTag, CbrCarriesInfoAndItsOwnBitrate) {
    Fixture f(kCbr, 48000, 320);
    ASSERT_EQ(f.start(), TagStart::reserved);
    // 144 * 320000 / 48000 = 960. A constant-bitrate tag uses the stream's own bitrate, so the
    // header byte 0xE4 (index 14, 48 kHz) comes back unchanged below.
    EXPECT_EQ(f.seek.info_frame_size, 960);
    for (int i = 0; i < 1000; ++i) vbr_seek_table_add(f.cfg, f.seek, 14);
    const uint8_t first[4] = {0xFF, 0xFB, 0xE4, 0x44};
    std::vector<uint8_t> frame(kMaxFrameBytes, 0);
    vbr_tag_build(f.facts(), first, 50000, 0, frame.data());
    EXPECT_EQ(std::memcmp(&frame[36], "Info", 4), 0);
    EXPECT_EQ(frame[2], 0xE4);
    EXPECT_EQ(frame[165], 1);
    EXPECT_EQ(frame[176], 255);  // 320 does not fit: at most 255
    // Constant bitrate: the table of contents is the straight line.
    for (int i = 1; i < 100; ++i) EXPECT_NEAR(frame[52 + i], 2.56 * i, 3.0) << i;
}

TEST(InfoTag, TooSmallAFrameMeansNoTag) {
    // In the layout above the tag fills bytes 36 to 191, 156 in all. Behind 21 bytes of header and
    // side info that would need 177, far more than 72.
    Fixture f(kCbr, 8000, 8);  // 72-byte frames
    EXPECT_EQ(f.start(), TagStart::does_not_fit);
    // -1 is the empty buffer: a refused tag must leave no placeholder bytes in the stream.
    EXPECT_EQ(f.bs.byte_index, -1);
}

TEST(InfoTag, GaplessBits) {
    const struct {
        // 0x40 says another file follows in the sequence and 0x80 that one came before, so the
        // middle file of three has both. A sequence of one has no neighbours and gets neither.
        int count, index, bits;
    } cases[] = {{0, 0, 0}, {3, 0, 0x40}, {3, 1, 0xC0}, {3, 2, 0x80}, {1, 0, 0}};
    for (const auto& c : cases) {
        Fixture f(kCbr);
        ASSERT_EQ(f.start(), TagStart::reserved);
        vbr_seek_table_add(f.cfg, f.seek, 9);
        f.seek.gapless_count = c.count;
        f.seek.gapless_index = c.index;
        const uint8_t first[4] = {0xFF, 0xFB, 0x90, 0x64};
        std::vector<uint8_t> frame(kMaxFrameBytes, 0);
        vbr_tag_build(f.facts(), first, 1000, 0, frame.data());
        // The mask is needed because the low bits of this byte carry the ATH type and other flags.
        EXPECT_EQ(frame[175] & 0xC0, c.bits) << c.count << "/" << c.index;
    }
}

TEST(InfoTag, ExtensionFlagsAndPeak) {
    Fixture f(kAbr);
    f.cfg.abr_target_kbps = 160;
    f.cfg.kp_tuning_bits = 3;
    f.cfg.ms_forced = 1;
    f.cfg.no_reservoir = 1;  // below 320 kbps: unwise
    f.cfg.noise_shaping = 1;
    f.cfg.peak_search_on = 1;
    f.cfg.replaygain_on = 1;
    f.rg.peak_sample = 32767.0f;
    f.rg.radio_gain = 34;
    f.cfg.preset = 0x1234;
    ASSERT_EQ(f.start(), TagStart::reserved);
    vbr_seek_table_add(f.cfg, f.seek, 10);
    const uint8_t first[4] = {0xFF, 0xFB, 0xA0, 0x64};
    std::vector<uint8_t> frame(kMaxFrameBytes, 0);
    vbr_tag_build(f.facts(), first, 1000, 0, frame.data());
    EXPECT_EQ(frame[165], 2);                  // ABR
    // The peak is fixed point with 23 fraction bits, scaled so that a sample of 32767 gives
    // exactly 1.0.
    EXPECT_EQ(be32(&frame[167]), 1u << 23);    // full-scale peak is 1.0
    EXPECT_EQ(be16(&frame[171]), 0x2C22);      // +3.4 dB
    EXPECT_EQ(frame[175], 4 | 0x10 | 0x20);
    // This byte depends on the rate mode: the target for ABR, the minimum for VBR, and the
    // stream's own bitrate, capped at 255, for CBR.
    EXPECT_EQ(frame[176], 160);
    // Noise shaping sits in the low two bits. The mode field reads 4 instead of joint stereo's 3
    // because of ms_forced, and 0x20 is the unwise-settings mark: 1 + 16 + 32 + 64 = 0x71.
    EXPECT_EQ(frame[180], 1 | (4 << 2) | 0x20 | (1 << 6));
    EXPECT_EQ(be16(&frame[182]), 0x1234);
}

// ---- A whole file ----

struct FileEncode {
    std::vector<uint8_t> bytes;
    int frames = 0;
    int padding = 0;
};

// Encodes one second of two sine tones to a temporary file, has the tag written in, and returns
// the bytes with the encoder's own counts. The checks are EXPECT because gtest's ASSERT can only
// be used in a function returning void.
FileEncode encode_file(bool id3) {
    EncoderParams* gfp = enc_create();
    enc_set_quality(*gfp, 9);
    enc_set_bitrate_kbps(*gfp, 128);
    if (id3) {
        id3_init(*gfp);
        id3_add_v2(*gfp);
        id3_set_title(*gfp, "A title");
    }
    EXPECT_EQ(enc_init_params(*gfp), 0);
    std::FILE* f = std::tmpfile();
    std::vector<int16_t> l(44100), r(44100);
    for (int i = 0; i < 44100; ++i) {
        l[i] = static_cast<int16_t>(8000 * std::sin(0.06 * i));
        r[i] = static_cast<int16_t>(5000 * std::sin(0.011 * i));
    }
    std::vector<uint8_t> buf(1 << 16);
    for (int i = 0; i < 44100; i += 1152) {
        // 44100 is 38 blocks of 1152 plus 324 samples, so the last call gets a short block.
        const int n = std::min(1152, 44100 - i);
        const int got = enc_encode_buffer(*gfp, &l[i], &r[i], n, buf.data(), static_cast<int>(buf.size()));
        EXPECT_GE(got, 0);
        std::fwrite(buf.data(), 1, got, f);
    }
    const int got = enc_encode_flush(*gfp, buf.data(), static_cast<int>(buf.size()));
    EXPECT_GE(got, 0);
    std::fwrite(buf.data(), 1, got, f);
    // Must come after the flush, when frame count, padding and music CRC are final, and before
    // enc_close, as it still reads the encoder.
    enc_write_info_tag(*gfp, f);
    FileEncode out;
    out.frames = enc_get_frames_encoded(*gfp);
    out.padding = enc_get_flush_padding(*gfp);
    enc_close(*gfp);
    // Repositioning also lets the stream change from writing to reading, which C does not allow
    // without a seek or flush in between.
    std::fseek(f, 0, SEEK_END);
    out.bytes.resize(std::ftell(f));
    std::fseek(f, 0, SEEK_SET);
    EXPECT_EQ(std::fread(out.bytes.data(), 1, out.bytes.size(), f), out.bytes.size());
    std::fclose(f);
    return out;
}

TEST(InfoTag, WrittenIntoTheFileAndReadBack) {
    for (bool id3 : {false, true}) {
        const FileEncode e = encode_file(id3);
        const std::vector<uint8_t>& b = e.bytes;
        size_t start = 0;
        if (id3) {
            ASSERT_EQ(std::memcmp(b.data(), "ID3", 3), 0);
            // The ID3v2 size is four bytes of seven bits each and leaves out the 10-byte header.
            // Bytes 0, 0, 2, 1 would mean 257, so the tag frame would start at 267.
            start = 10 + ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]);
        }
        const size_t v1 = (b.size() >= 128 && std::memcmp(&b[b.size() - 128], "TAG", 3) == 0) ? 128 : 0;
        EXPECT_EQ(v1 != 0, id3);
        const uint8_t* tag = &b[start];
        ASSERT_EQ(tag[0], 0xFF);
        ASSERT_EQ(std::memcmp(tag + 36, "Info", 4), 0) << "id3 " << id3;
        EXPECT_EQ(be32(tag + 44), static_cast<uint32_t>(e.frames));
        // The byte count takes in the whole file with its ID3 tags, while the music length two
        // lines down leaves out both of them but includes the tag frame.
        EXPECT_EQ(be32(tag + 48), b.size());
        EXPECT_EQ(be32(tag + 184), b.size() - start - v1);
        const size_t audio = start + 417;
        // The music CRC begins behind the tag frame and stops before the ID3v1 block, so it does
        // not depend on the tag's own contents.
        EXPECT_EQ(be16(tag + 188), crc16_reflected_update(0, &b[audio], b.size() - audio - v1));
        EXPECT_EQ(be16(tag + 190), crc16_reflected_update(0, tag, 190));
        // Seeking to i % of the playing time by the table lands within a
        // frame or two of the frame that starts there.
        std::vector<size_t> starts;
        // At a constant 128 kbit/s a frame is 417 bytes, or 418 when the padding bit (bit 1 of the
        // third byte) is set. The + 4 keeps the header read in front of any ID3v1 block.
        for (size_t pos = audio; pos + 4 <= b.size() - v1;) {
            ASSERT_EQ(b[pos], 0xFF);
            starts.push_back(pos);
            pos += 417 + ((b[pos + 2] >> 1) & 1);
        }
        // The count leaves out the tag frame itself.
        ASSERT_EQ(starts.size(), static_cast<size_t>(e.frames));
        for (int i = 1; i < 100; ++i) {
            // Table entries are 256ths of the full file size, counted from the first byte of the
            // file, so any ID3v2 tag in front is part of the distance.
            const double seek_to = tag[52 + i] / 256.0 * b.size();
            const size_t frame_start = starts[static_cast<size_t>(i / 100.0 * e.frames)];
            EXPECT_NEAR(seek_to, static_cast<double>(frame_start), 2 * 418.0) << "entry " << i;
        }
        EXPECT_EQ((tag[177] << 4) | (tag[178] >> 4), 576);
        EXPECT_EQ(((tag[178] & 15) << 8) | tag[179], e.padding);

        // The project's decoder takes frame count, delay and padding from it.
        auto dec = std::make_unique<DecoderState>();
        dec_state_reset(*dec);
        std::vector<int16_t> pl(1152), pr(1152);
        DecodedStreamInfo info;
        // -7 marks a value not yet reported; the loop ends once delay has changed.
        int delay = -7, padding = -7;
        bool found = false;
        // The first call hands over the whole file; later ones pass no input and let the decoder
        // go on with what it holds. The limit of ten keeps a missed tag from looping forever.
        for (int call = 0; call < 10 && !found; ++call) {
            const int k = dec_decode_one_delay(*dec, call == 0 ? b.data() : nullptr,
                                               call == 0 ? static_cast<int>(b.size()) : 0, pl.data(), pr.data(),
                                               &info, &delay, &padding);
            ASSERT_GE(k, 0);
            found = delay != -7;
        }
        ASSERT_TRUE(found) << "the decoder did not report the tag";
        EXPECT_EQ(delay, 576);
        EXPECT_EQ(padding, e.padding);
        EXPECT_EQ(info.total_frames, e.frames);
    }
}

TEST(InfoTag, NothingIsWrittenWithoutTagOrSeekableFile) {
    // Disabled tag: the file keeps its bytes.
    EncoderParams* gfp = enc_create();
    enc_set_quality(*gfp, 9);
    enc_set_info_tag_enabled(*gfp, 0);
    ASSERT_EQ(enc_init_params(*gfp), 0);
    std::FILE* f = std::tmpfile();
    std::vector<uint8_t> junk(5000, 0x5A);
    std::fwrite(junk.data(), 1, junk.size(), f);
    enc_write_info_tag(*gfp, f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<uint8_t> back(5000);
    ASSERT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
    EXPECT_EQ(back, junk);
    std::fclose(f);
    enc_close(*gfp);

    // A pipe cannot seek: nothing happens, nothing breaks.
    gfp = enc_create();
    enc_set_quality(*gfp, 9);
    ASSERT_EQ(enc_init_params(*gfp), 0);
    std::vector<uint8_t> buf(1 << 16);
    std::vector<int16_t> x(5000, 100);
    ASSERT_GE(enc_encode_buffer(*gfp, x.data(), x.data(), 5000, buf.data(), static_cast<int>(buf.size())), 0);
    // With real frames encoded and flushed, a tag would be due, which leaves the pipe as the
    // reason for writing none.
    ASSERT_GE(enc_encode_flush(*gfp, buf.data(), static_cast<int>(buf.size())), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* w = fdopen(fds[1], "w");
    enc_write_info_tag(*gfp, w);
    // Closing flushes whatever stdio still buffers and shuts the only write end. Without it the
    // read below would wait forever instead of returning 0 for end of file.
    std::fclose(w);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);  // nothing came through
    close(fds[0]);
    enc_close(*gfp);
}

}  // namespace

namespace {

// The music CRC stored in a file's tag frame (CBR at 128 kbit/s, 44.1 kHz:
// a 417-byte frame) and the CRC of the audio bytes after it.
struct MusicCrc {
    uint16_t stored, of_audio;
};

// Finds the tag text by search rather than at a fixed offset. The CRC runs to the end of the file,
// which is right only for files with no ID3 tags, as in the test below.
MusicCrc music_crc_of(const std::vector<uint8_t>& file) {
    constexpr size_t kTagFrame = 417;
    size_t t = 0;
    while (t + 4 < kTagFrame && std::memcmp(&file[t], "Info", 4) != 0) ++t;
    EXPECT_LT(t + 4, kTagFrame) << "no tag";
    // With the text at 36, x points to byte 152 of the frame, so x[36] and x[37] are bytes 188 and
    // 189, where the music CRC is stored.
    const uint8_t* x = &file[t + 116];
    return {uint16_t(x[36] << 8 | x[37]), crc16_reflected_update(0, &file[kTagFrame], file.size() - kTagFrame)};
}

}  // namespace

// Each file of a gapless sequence carries the CRC of its own audio bytes,
// whatever the caller's buffer (the second file's used to continue the
// first's).
TEST(InfoTag, MusicCrcCoversTheFilesOwnAudio) {
    const test::StereoPcm pcm = test::make_signal(test::Signal::mix, 44100, 1.0);
    for (int limit : {0, 1, 300}) {
        SCOPED_TRACE(limit);
        test::EncodeSetup s;
        s.settings = [](EncoderParams& g) { enc_set_bitrate_kbps(g, 128); };
        // One cut at sample 20000 splits the signal into two files, so the second one shows
        // whether its CRC started afresh.
        s.part_ends = {20000};
        s.buffer_limit = limit;
        test::EncodeJob job(s, pcm);
        const auto& files = job.run().files;
        ASSERT_EQ(files.size(), 2u);
        for (const auto& file : files) {
            const MusicCrc crc = music_crc_of(file);
            EXPECT_EQ(crc.stored, crc.of_audio);
        }
    }
}
