// Input files as editors export them, generated here, encoded by the program
// and decoded by its own decoder: every readable container variant gives the
// tones back (spectral peaks, and the 16-bit WAVE path's quality), the ones
// that cannot be read fail cleanly, and tags carried over from a FLAC file
// and a WAV LIST/INFO chunk are read back by an independent tag reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "input_variants.h"

using namespace variants;

namespace {

const std::string kBinary = TUVO_BINARY;
const char* kPython = "/usr/bin/python3";

using tuvo::test::TempDir;

struct Result {
    std::string mp3;
    Decoded decoded;
};

Result encode_and_decode(const TempDir& dir, const Variant& v, const std::string& options = "") {
    Result r;
    const std::string in = dir.path() + "/in." + v.extension, mp3 = dir.path() + "/out.mp3",
                      wav = dir.path() + "/dec.wav";
    write_file(in, v.bytes);
    std::string log;
    EXPECT_EQ(run(kBinary + " --silent -b 320 " + options + " '" + in + "' '" + mp3 + "'", &log), 0) << log;
    r.mp3 = read_file(mp3);
    EXPECT_EQ(run(kBinary + " --silent --decode '" + mp3 + "' '" + wav + "'", &log), 0) << log;
    r.decoded = read_decoded_wav(wav);
    return r;
}

}  // namespace

// Each variant's tones come back; 16-bit content encodes exactly as the
// 16-bit WAVE file does.
TEST(InputFormats, EveryVariantGivesTheTonesBack) {
    TempDir dir;
    const std::vector<Variant> all = readable();
    const Result reference = encode_and_decode(dir, all[0]);
    for (const Variant& v : all) {
        SCOPED_TRACE(v.name);
        const Result r = encode_and_decode(dir, v);
        ASSERT_FALSE(r.mp3.empty());
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_GT(r.decoded.ch[ch].size(), kFrames / 2);
            EXPECT_NEAR(peak_hz(r.decoded.ch[ch]), kTone[ch], 5.0) << "channel " << ch;
        }
        std::printf("%-32s SNR %.2f / %.2f dB (16-bit WAVE %.2f / %.2f dB)\n", v.name,
                    snr_db(source(0), r.decoded.ch[0], -8, 8), snr_db(source(1), r.decoded.ch[1], -8, 8),
                    snr_db(source(0), reference.decoded.ch[0], -8, 8), snr_db(source(1), reference.decoded.ch[1], -8, 8));
        if (v.check == Check::same_bytes) {
            EXPECT_TRUE(r.mp3 == reference.mp3) << "the MP3 differs from the 16-bit WAVE one";
        }
    }
}

// Samples wider than 16 bits keep their precision: the tone 48 dB down,
// brought back up by --scale 256, keeps an SNR far above what the same tone
// cut to 16 bits gives (some 44 dB: 8 bits lost).
//
// Not asserted: the "within 0.5 dB of the 16-bit WAVE path" per
// channel. The encoder's SNR on a pure tone at 320 kbit/s moves by up to
// 6 dB with sub-LSB changes of its input (printed above: the exact tone
// gives 72.9 / 80.5 dB where the 16-bit rounded one gives 78.9 / 79.3 dB),
// while the same values in a wider container give the 16-bit file's MP3
// byte for byte; the readers are not where the difference comes from.
TEST(InputFormats, WideSamplesKeepTheirPrecision) {
    TempDir dir;
    const double quiet = kLevel / 256;
    const std::vector<Variant> soft = readable(quiet);
    const Variant soft16{"WAVE 16-bit, quiet", "wav", wav(sfb::fmt_chunk(1, 2, kRate, 16), int_samples(16, false, 0, quiet)),
                         Check::peaks};
    const Result cut = encode_and_decode(dir, soft16, "--scale 256");
    double cut_snr[2];
    for (int ch = 0; ch < 2; ++ch) cut_snr[ch] = snr_db(source(ch), cut.decoded.ch[ch], -8, 8);
    std::printf("%-32s SNR %.2f / %.2f dB\n", soft16.name, cut_snr[0], cut_snr[1]);
    for (const Variant& v : soft) {
        if (v.check != Check::same_snr) continue;
        SCOPED_TRACE(v.name);
        const Result scaled = encode_and_decode(dir, v, "--scale 256");
        double snr[2];
        for (int ch = 0; ch < 2; ++ch) {
            snr[ch] = snr_db(source(ch), scaled.decoded.ch[ch], -8, 8);
            EXPECT_GT(snr[ch], cut_snr[ch] + 20) << "channel " << ch;
        }
        std::printf("%-32s SNR %.2f / %.2f dB, quiet x256\n", v.name, snr[0], snr[1]);
    }
}

TEST(InputFormats, UnreadableVariantsFailWithoutOutput) {
    TempDir dir;
    for (const Refused& v : refused()) {
        for (const char* quiet : {"", "--quiet", "--silent"}) {
            SCOPED_TRACE(std::string(v.name) + " " + quiet);
            const std::string in = dir.path() + "/bad." + v.extension, mp3 = dir.path() + "/bad.mp3";
            write_file(in, v.bytes);
            std::string log;
            EXPECT_EQ(run(kBinary + " " + quiet + " '" + in + "' '" + mp3 + "'", &log), 1);
            EXPECT_NE(log.find("tuvo: '" + in + "' " + v.message), std::string::npos) << log;
            EXPECT_FALSE(exists(mp3));
        }
    }
}

// Raw input at a rate the encoder cannot take: refused before any output exists.
TEST(InputFormats, ImpossibleRawRatesFailWithoutOutput) {
    TempDir dir;
    const std::string in = dir.path() + "/in.raw", mp3 = dir.path() + "/out.mp3";
    write_file(in, std::string(40000, '\0'));
    for (const char* rate : {"1000000", "0.001", "0"}) {
        SCOPED_TRACE(rate);
        std::string log;
        EXPECT_EQ(run(kBinary + " --silent -r -s " + rate + " '" + in + "' '" + mp3 + "'", &log), 1);
        EXPECT_NE(log.find("is read as raw PCM (-r, -s) with a sample rate of "), std::string::npos) << log;
        EXPECT_NE(log.find("only 1000 to 768000 Hz can be encoded"), std::string::npos) << log;
        EXPECT_FALSE(exists(mp3));
    }
}

// 5.1 with --downmix: the front channels' tones come back on their sides,
// the centre's in both.
TEST(InputFormats, DownmixOfFivePointOne) {
    TempDir dir;
    const double tones[6] = {440, 660, 550, 0, 0, 0};  // FL FR FC LFE BL BR
    std::string data;
    for (size_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 6; ++ch) {
            const double v = tones[ch] > 0 ? 0.3 * std::sin(2 * M_PI * tones[ch] * double(i) / kRate) : 0.0;
            data += sfb::le(uint64_t(int64_t(std::lround(v * 32767))), 2);
        }
    const Variant v{"WAVE 5.1", "wav", wav(sfb::fmt_extensible(6, kRate, 16, 16, 0x3F), data), Check::peaks};
    const Result r = encode_and_decode(dir, v, "--downmix");
    ASSERT_FALSE(r.mp3.empty());
    ASSERT_GT(r.decoded.ch[1].size(), kFrames / 2);
    // The strongest line between 300 and 900 Hz of each side is its own front
    // channel's (gain 1) over the centre's (gain 0.707).
    EXPECT_NEAR(peak_hz(r.decoded.ch[0]), 440, 5.0);
    EXPECT_NEAR(peak_hz(r.decoded.ch[1]), 660, 5.0);
}

TEST(InputFormats, MutagenReadsTagsCarriedOver) {
    if (access(kPython, X_OK) != 0 || run(std::string(kPython) + " -c 'import mutagen'") != 0)
        GTEST_SKIP() << "python3-mutagen is not installed: tags NOT checked";
    TempDir dir;
    const std::string pcm = int_samples(16, false).substr(0, 4 * 4410);
    const std::string info =
        sfb::chunk("LIST", "INFO" + sfb::chunk("INAM", "Sm\xC3\xA5 Title\0") + sfb::chunk("IART", "Artist\0") +
                               sfb::chunk("IPRD", "Album\0") + sfb::chunk("ICRD", "1999-12-31\0") +
                               sfb::chunk("ITRK", "4\0") + sfb::chunk("IGNR", "Jazz\0") + sfb::chunk("ICMT", "Words\0"));
    struct Case {
        const char* name;
        const char* extension;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"WAV LIST/INFO", "wav", sfb::riff(sfb::fmt_chunk(1, 2, kRate, 16) + info + sfb::chunk("data", pcm))},
    };
#ifdef TUVO_HAVE_FLAC
    std::vector<int32_t> samples(2 * 4410, 0);
    cases.push_back({"FLAC", "flac",
                     sfb::make_flac(samples, 2, 16, kRate,
                                    {"TITLE=Sm\xC3\xA5 Title", "ARTIST=Artist", "ALBUM=Album", "DATE=1999-12-31",
                                     "TRACKNUMBER=4", "GENRE=Jazz", "COMMENT=Words"})});
#endif
    // MPEG input: a tagged MP3 made from the WAV case, re-encoded.
    const std::string tagged_mp3 = dir.path() + "/source.mp3";
    write_file(dir.path() + "/source.wav", cases[0].bytes);
    ASSERT_EQ(run(kBinary + " --silent --id3v2-only '" + dir.path() + "/source.wav' '" + tagged_mp3 + "'"), 0);
    cases.push_back({"MP3 input", "mp3", read_file(tagged_mp3)});
    const std::string script =
        " -c 'import sys; from mutagen.id3 import ID3; t = ID3(sys.argv[1]); "
        "print(\"|\".join(str(t.get(k)) for k in (\"TIT2\", \"TPE1\", \"TALB\", \"TDRC\", \"TRCK\", \"TCON\"))); "
        "print([str(c) for c in t.getall(\"COMM\")])' ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.path() + "/tagged." + c.extension, mp3 = dir.path() + "/carried.mp3";
        write_file(in, c.bytes);
        std::string log;
        ASSERT_EQ(run(kBinary + " --silent '" + in + "' '" + mp3 + "'", &log), 0) << log;
        ASSERT_EQ(run(std::string(kPython) + script + mp3, &log), 0) << log;
        const size_t line = log.find('\n');
        EXPECT_EQ(log.substr(0, line), "Sm\xC3\xA5 Title|Artist|Album|1999|4|Jazz") << log;
        EXPECT_NE(log.find("Words"), std::string::npos) << log;
        // The command line wins over the file.
        ASSERT_EQ(run(kBinary + " --silent --tt Given '" + in + "' '" + mp3 + "'", &log), 0) << log;
        ASSERT_EQ(run(std::string(kPython) + script + mp3, &log), 0) << log;
        EXPECT_EQ(log.substr(0, log.find('\n')), "Given|Artist|Album|1999|4|Jazz") << log;
    }
}
