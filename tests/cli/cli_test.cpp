// The built program run as a process: exit statuses, texts and files.
#include "cli/cli_support.h"
#include "support/mp3_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tuvo_cli::contains;
using tuvo_cli::exists;
using tuvo_cli::kAudio;
using tuvo_cli::le32;
using tuvo_cli::read_file;
using tuvo_cli::RunResult;

// Base of the reference streams. The decode tests append a vector name and then ".bit" for the
// coded stream or ".pcm" for the samples expected from it.
const std::string kVectors = std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/";

// Fixture for the tests below. It narrows the shared fixture's run to the arguments, TUVOOPT and
// standard input. Bare names such as "out.mp3" passed to the program are afterwards read back
// through path(), so each run's files belong in the fixture's own directory.
class Cli : public tuvo_cli::CliFixture {
protected:
    // Runs the program with the arguments; TUVOOPT is unset unless given.
    // stdin_path empty means /dev/null.
    RunResult run(const std::vector<std::string>& args, const char* tuvoopt = nullptr,
                  const std::string& stdin_path = "") {
        // The call is qualified because this run hides the base class's. The braces fill the
        // options by position, so the order of stdin path, TUVOOPT and the last, empty field has
        // to match the struct.
        return CliFixture::run(args, {stdin_path, tuvoopt, ""});
    }
};

// ---- texts and their statuses -------------------------------------------------

TEST_F(Cli, NoArgumentsPrintsUsageAndFails) {
    const RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "TUVO 32bits version 3.97 (beta 2, Aug 30 2006)")) << r.err;
    EXPECT_TRUE(contains(r.err, "usage: tuvo [options] <infile> [outfile]\n")) << r.err;
    EXPECT_TRUE(r.out.empty());
}

// One row of the text table: the arguments, the exit status they must give, the stream to search
// and a piece of text that must occur somewhere in it.
struct TextCase {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string needle;
};

class CliText : public Cli, public testing::WithParamInterface<TextCase> {};

// Only the stream chosen by on_stdout is searched, but a failure prints both, so text sent to the
// wrong stream is easy to spot.
TEST_P(CliText, StatusAndStream) {
    const TextCase& c = GetParam();
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(c.on_stdout ? r.out : r.err, c.needle))
        << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
}

// Help that was asked for goes to standard output with status 0, and a refused command line goes
// to standard error with status 1. "-?" differs from "--?" here: it prints help too, but as an
// error. None of the input files named in the rows is created, so each row has to be settled
// before an input is opened.
INSTANTIATE_TEST_SUITE_P(
    Table, CliText,
    testing::Values(TextCase{{"--help"}, 0, true, "RECOMMENDED:\n    tuvo -V2 input.wav output.mp3\n"},
                    TextCase{{"--usage"}, 0, true, "default n=4\n"},
                    TextCase{{"--longhelp"}, 0, true, "MPEG-2.5 layer III sample frequencies (kHz):"},
                    TextCase{{"--version"}, 0, true, "TUVO 32bits version 3.97 (beta 2, Aug 30 2006)"},
                    TextCase{{"--license"}, 0, true, "TUVO 32bits version"},
                    TextCase{{"--genre-list"}, 0, true, "123 A Cappella\n"},
                    TextCase{{"--preset", "help"}, 0, true, "--preset standard"},
                    // Help options later in the line still win over file names.
                    TextCase{{"in.wav", "--help"}, 0, true, "OPTIONS:\n"},
                    TextCase{{"-?"}, 1, false, "ID3 tag options"},
                    // The paging long help reads its key presses from standard input.
                    TextCase{{"--?"}, 0, true, "ID3 tag options"},
                    TextCase{{"-j", "in.wav"}, 1, false, "tuvo: unrec option j\n"},
                    TextCase{{"-V"}, 1, false, "usage: tuvo"},
                    TextCase{{"a", "b", "c"}, 1, false, "tuvo: excess arg c\n"},
                    TextCase{{"--preset", "fast", "cbr", "fast", "128", "in.wav"}, 1, false,
                             "Error: You did not enter a valid profile"},
                    TextCase{{"--lowpass", "0", "in.wav"}, 1, false, "Must specify lowpass"},
                    TextCase{{"--ogginput", "in.ogg"}, 1, false, "sorry, vorbis support in TUVO is deprecated.\n"},
                    TextCase{{"--clipdetect", "in.mp3"}, 1, false, "input cannot be MPEG when --clipdetect"}));

TEST_F(Cli, SameInputAndOutputAborts) {
    const RunResult r = run({"x.wav", "x.wav"});
    // The parent sees only the low eight bits of an exit value, so -1 arrives as 255. The tests
    // below that expect 255 rest on the same rule.
    EXPECT_EQ(r.status, 255);  // -1
    EXPECT_EQ(r.err, "Input file and Output file are the same. Abort.\n");
}

TEST_F(Cli, MissingInputFileFails) {
    const RunResult r = run({"nope.wav", "out.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Could not find \"nope.wav\".\n")) << r.err;
}

// The input exists, so only the output can stop the run. This ends with 255, whereas a missing
// input ends with 1.
TEST_F(Cli, UncreatableOutputFails) {
    const RunResult r = run({kAudio + "silence_2s.wav", "/nonexistent-dir/out.mp3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "Can't init outfile '/nonexistent-dir/out.mp3'\n")) << r.err;
}

TEST_F(Cli, MissingTuningFileEndsAbnormally) {
    const RunResult r = run({"--kpvudarez2", "missing.tbl", "in.wav"});
    // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
    // printed ahead of the message.
    EXPECT_EQ(r.err.rfind("kpvudarez2 : error opening missing.tbl\n", 0), 0u) << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1);
}

// TUVOOPT is parsed before the command line, and its settings stay in force unless an argument
// replaces them. With "-V6" the help shows n=6; adding "-V 3" on the command line shows n=3. A bad
// word in the variable only warns, and the run still ends with 0.
TEST_F(Cli, EnvironmentOptionsRunFirstUnderTheNameOvrin) {
    // An unknown option in TUVOOPT warns under the program slot's name.
    const RunResult r = run({"--help"}, "--nonsense");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "ovrin: unrec option --nonsense\n")) << r.err;
    // A settings word from the environment shows in the help's -V default.
    const RunResult v = run({"--help"}, "-V6");
    EXPECT_TRUE(contains(v.out, "default n=6\n")) << v.out;
    EXPECT_EQ(v.err, "");
    // The command line overrides the environment.
    const RunResult w = run({"-V", "3", "--help"}, "-V6");
    EXPECT_TRUE(contains(w.out, "default n=3\n")) << w.out;
}

TEST_F(Cli, EnvironmentFileNamesDoNotLeakIntoTheCommandLineRun) {
    // The environment's two spaces give an empty word (a file name); every
    // run clears the paths, so only --help's text decides here.
    const RunResult r = run({"--help"}, "-V2  --nohist");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "default n=2\n"));
    // --nogap file names are refused in the environment, and that result is ignored.
    const RunResult n = run({"--help"}, "--nogap a.wav");
    EXPECT_EQ(n.status, 0);
    EXPECT_TRUE(contains(n.err, "Calling program does not allow nogap option")) << n.err;
}

// An output rate of 22.05 kHz belongs to MPEG-2, whose Layer III bitrates stop at 160 kbps, so 192
// has no valid frame header. The run must explain this with the table of rates and then fail in
// initialization.
TEST_F(Cli, UnsupportedRateAndBitrateShowTheRateTable) {
    const RunResult r = run({"-b", "192", "--resample", "22.05", kAudio + "silence_2s.wav", "out.mp3"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(contains(r.err, "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "fatal error during initialization\n")) << r.err;
}

// ---- encoding ---------------------------------------------------------------

using tuvo::test::starts_with_frame_sync;

// Puts a shared sample into the test's directory, for tests where the output name is derived from
// the input's. Used on the shared path directly, the program would write its MP3 beside the shared
// sample.
void copy_file(const std::string& from, const std::string& to) { tuvo_cli::write_file(to, read_file(from)); }

TEST_F(Cli, EncodesAWavFile) {
    const RunResult r = run({kAudio + "sine_1k_-20dBFS.wav", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mp3 = read_file(path("out.mp3"));
    EXPECT_TRUE(starts_with_frame_sync(mp3));
    // CBR: the first frame is the "Info" tag.
    EXPECT_NE(mp3.substr(0, 64).find("Info"), std::string::npos);
    EXPECT_EQ(r.out.rfind("Writing TUVO Tag...done\nReplayGain: ", 0), 0u) << r.out;
    // The ratio is PCM rate over coded rate: 44100 * 16 * 2 = 1411200 bit/s, divided by 128000,
    // gives about 11.
    EXPECT_TRUE(contains(r.err, "Encoding as 44.1 kHz 128 kbps j-stereo MPEG-1 Layer III (11x) qval=")) << r.err;
    // 5 s at 44.1 kHz and 128 kbps, give or take the last frames.
    EXPECT_NEAR(static_cast<double>(mp3.size()), 5.0 * 128000 / 8, 2000.0);
}

TEST_F(Cli, EncodesVbrWithASeekTag) {
    const RunResult r = run({"-V2", kAudio + "orch2s_mono.wav", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mp3 = read_file(path("out.mp3"));
    EXPECT_TRUE(starts_with_frame_sync(mp3));
    // The tag name follows the 4-byte header and the side information, which takes 17 bytes for
    // mono and 32 for stereo in MPEG-1. It therefore starts at byte 21 or 36, well inside the 64
    // searched. A VBR stream says "Xing" where a CBR one says "Info".
    EXPECT_NE(mp3.substr(0, 64).find("Xing"), std::string::npos);
    EXPECT_TRUE(contains(r.err, " VBR(q=2) single-ch MPEG-1 Layer III (ca. ")) << r.err;
}

// A single encode appends ".mp3" to the whole input name, giving song.wav.mp3, while the --nogap
// tests below expect the extension to be replaced. With -S a successful run must also leave both
// output streams empty.
TEST_F(Cli, DefaultOutputNameKeepsTheExtension) {
    copy_file(kAudio + "silence_2s.wav", path("song.wav"));
    const RunResult r = run({"-S", "song.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("song.wav.mp3")));
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(Cli, StandardInputToStandardOutput) {
    const RunResult r = run({"-", "-"}, nullptr, kAudio + "orch2s_mono.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with_frame_sync(r.out));
    EXPECT_GT(r.out.size(), 10000u);
    EXPECT_TRUE(contains(r.err, "Encoding <stdin> to <stdout>\n")) << r.err;
    // No progress line and no info tag on a stream that cannot be rewound.
    EXPECT_FALSE(contains(r.err, "Frame          |"));
    EXPECT_EQ(r.out.substr(0, 64).find("Info"), std::string::npos);
}

// When encoding to a file, the tag and ReplayGain lines go to standard output. Here that stream
// carries the MP3 itself, so one such line would corrupt it.
TEST_F(Cli, NothingButTheStreamOnStandardOutput) {
    const RunResult r = run({kAudio + "orch2s_mono.wav", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with_frame_sync(r.out));
    EXPECT_FALSE(contains(r.out, "Writing TUVO Tag"));
    EXPECT_FALSE(contains(r.out, "ReplayGain"));
    // The progress display still runs on standard error.
    EXPECT_TRUE(contains(r.err, "Frame          |")) << r.err;
}

TEST_F(Cli, RawInput) {
    // Raw samples have no header to state their rate, so -s supplies it, in kHz.
    const RunResult r = run({"-r", "-s", "44.1", kAudio + "orch2s_s16be_44100_stereo.raw", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Assuming raw pcm input file\n")) << r.err;
    EXPECT_TRUE(starts_with_frame_sync(read_file(path("out.mp3"))));
}

TEST_F(Cli, TagsFrameTheStream) {
    const RunResult r = run({"--tt", "A title", "--add-id3v2", "--tg", "Jazz", kAudio + "silence_2s.wav", "out.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mp3 = read_file(path("out.mp3"));
    // The offsets below are subtracted from the size, so a file that is too short would make them
    // wrap and substr throw. Stopping here gives a readable failure instead.
    ASSERT_GT(mp3.size(), 256u);
    EXPECT_EQ(mp3.substr(0, 3), "ID3");
    EXPECT_EQ(mp3.substr(mp3.size() - 128, 3), "TAG");
    // The closing ID3v1 tag is 128 bytes long and opens with the three letters "TAG", so the title
    // field starts 125 bytes from the end.
    EXPECT_EQ(mp3.substr(mp3.size() - 125, 7), "A title");
}

// /dev/full opens normally and refuses every write, so the failure comes in the middle of encoding
// and not while the output is being created.
TEST_F(Cli, WriteErrorEndsWithStatusOne) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const RunResult r = run({"-S", kAudio + "sine_1k_-20dBFS.wav", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error writing mp3 output \n")) << r.err;
}

// Both inputs are copies of one sample, so a single separate encode, doubled, stands for two. That
// encode uses -t because --nogap drops the info tag, and an extra tag frame would upset the
// comparison of sizes.
TEST_F(Cli, GaplessSequenceWritesOneFilePerInput) {
    ASSERT_EQ(::mkdir(path("in").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
    copy_file(kAudio + "orch2s_mono.wav", path("in/first.wav"));
    copy_file(kAudio + "orch2s_mono.wav", path("in/second.wav"));
    const RunResult r = run({"--nogapout", "out", "--nogap", "in/first.wav", "in/second.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n"));
    const std::string a = read_file(path("out/first.mp3")), b = read_file(path("out/second.mp3"));
    EXPECT_TRUE(starts_with_frame_sync(a));
    EXPECT_TRUE(starts_with_frame_sync(b));
    // One stream cut in two: together as long as two separate encodes, give
    // or take the frames the separate encodes pad at their ends.
    const RunResult single = run({"-S", "-t", "in/first.wav", "single.mp3"});
    ASSERT_EQ(single.status, 0) << single.err;
    const double separate = 2.0 * static_cast<double>(read_file(path("single.mp3")).size());
    EXPECT_NEAR(static_cast<double>(a.size() + b.size()), separate, 0.05 * separate);
    // The joined stream is padded once at its end and the separate encodes once each, so the
    // joined one must never come out larger.
    EXPECT_LE(static_cast<double>(a.size() + b.size()), separate);
    // Without --nogapout the outputs sit beside the inputs.
    const RunResult s = run({"-S", "--nogap", "in/first.wav", "in/second.wav"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(exists(path("in/first.mp3")));
    EXPECT_TRUE(exists(path("in/second.mp3")));
}

TEST_F(Cli, GaplessRefusesAFileOfAnotherFormat) {
    // The encoder is set up for the first file; a later file must match it.
    copy_file(kAudio + "orch2s_mono.wav", path("a.wav"));
    copy_file(kAudio + "orch3s_22050.wav", path("b.wav"));
    const RunResult r = run({"-S", "--nogap", "a.wav", "b.wav"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "Error: 'b.wav' differs from the first --nogap file in sample rate or channels\n"))
        << r.err;
    // The mismatch is found only when the second file's turn comes, so the first output has
    // already been written and must remain usable.
    EXPECT_TRUE(starts_with_frame_sync(read_file(path("a.mp3"))));
}

// A missing file ends the sequence with the same status as a missing input in a single run. Output
// finished before it is kept, and none is created for the missing name.
TEST_F(Cli, GaplessStopsAtAMissingFile) {
    copy_file(kAudio + "silence_2s.wav", path("a.wav"));
    const RunResult r = run({"-S", "--nogap", "a.wav", "missing.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(path("a.mp3")));
    EXPECT_FALSE(exists(path("missing.mp3")));
}

// ---- decoding ---------------------------------------------------------------

int16_t sample_le(const std::string& bytes, size_t index) {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * index]) |
                                (static_cast<uint8_t>(bytes[2 * index + 1]) << 8));
}

// Largest difference between a decoded stream and a reference, over the
// reference's length (both interleaved 16-bit little-endian), starting at
// reference sample `offset`.
int max_difference(const std::string& decoded, const std::string& reference, size_t offset) {
    // Only the overlap is compared, so a short decode is checked over fewer samples and an empty
    // one gives 0; callers that care about length must check it themselves. The offset counts
    // interleaved samples and must not exceed the reference's count, since the unsigned
    // subtraction would wrap.
    const size_t n = std::min(decoded.size() / 2, reference.size() / 2 - offset);
    int worst = 0;
    for (size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(sample_le(decoded, i) - sample_le(reference, i + offset)));
    return worst;
}

// One compliance stream, given by the base name of its .bit and .pcm files, with the option that
// names its layer and the format the decoded WAV header must report.
struct DecodeCase {
    std::string vector;
    std::string input_option;
    int decoder_delay;  // samples the decode loop adds to the delay option
    int channels;
    int rate;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. It makes failures show the vector's name instead of the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.vector; }

class CliDecode : public Cli, public testing::WithParamInterface<DecodeCase> {};

TEST_P(CliDecode, HeaderlessOutputMatchesTheReference) {
    const DecodeCase& c = GetParam();
    const std::string bit = kVectors + c.vector + ".bit", pcm = kVectors + c.vector + ".pcm";
    ASSERT_TRUE(exists(bit) && exists(pcm)) << "missing compliance vector " << bit;
    // A delay of minus the decoder delay skips nothing; -t -x writes raw
    // little-endian samples like the reference.
    const RunResult r = run({"--decode", c.input_option, "-t", "-x", "--decode-mp3delay",
                             std::to_string(-c.decoder_delay), bit, "out.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string decoded = read_file(path("out.raw")), reference = read_file(pcm);
    // Comes before the comparison because max_difference would accept a stream that is far too
    // short.
    ASSERT_GE(decoded.size(), reference.size() / 2) << r.err;
    // Allows two steps of the 16-bit scale, since decoders may round differently and still be
    // correct.
    EXPECT_LE(max_difference(decoded, reference, 0), 2);
    EXPECT_EQ(r.err.find("skipping initial"), std::string::npos);
}

TEST_P(CliDecode, WavOutputSkipsTheDelayAndRecordsTheLength) {
    const DecodeCase& c = GetParam();
    const std::string bit = kVectors + c.vector + ".bit", pcm = kVectors + c.vector + ".pcm";
    ASSERT_TRUE(exists(bit) && exists(pcm)) << "missing compliance vector " << bit;
    const int delay = 100;
    const RunResult r = run({"--decode", c.input_option, "--decode-mp3delay", std::to_string(delay), bit, "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int skip = delay + c.decoder_delay;
    EXPECT_TRUE(contains(r.err, "skipping initial " + std::to_string(skip) + " samples (encoder+decoder delay)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "(16 bit, Microsoft WAVE)\n")) << r.err;
    const std::string wav = read_file(path("out.wav"));
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // The sizes in the header must describe the file as finally written, after the skip. The RIFF
    // size leaves out its own first 8 bytes, and the data size leaves out the whole 44-byte
    // header.
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(le32(wav, 24), static_cast<uint32_t>(c.rate));
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(wav[22])), c.channels);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
    const std::string reference = read_file(pcm);
    // The skip counts samples per channel while the reference is interleaved, hence the factor:
    // 629 skipped in stereo means starting at reference sample 1258.
    EXPECT_LE(max_difference(wav.substr(44), reference, static_cast<size_t>(skip * c.channels)), 2);
}

// The rows cover Layers I, II and III, mono and stereo, each at a different rate. Layer III
// appears twice, because 24000 Hz is an MPEG-2 rate.
INSTANTIATE_TEST_SUITE_P(Vectors, CliDecode,
                         testing::Values(DecodeCase{"l3-hecommon", "--mp3input", 529, 2, 44100},
                                         DecodeCase{"M2L3_compl24", "--mp3input", 529, 1, 24000},
                                         DecodeCase{"l2-fl13", "--mp2input", 241, 1, 32000},
                                         DecodeCase{"l1-fl3", "--mp1input", 241, 2, 48000}));

// Signal-to-noise ratio in dB of `decoded` against `input` when decoded
// sample i + lag is taken for input sample i (mono, 16-bit, after headers).
double snr_db(const std::string& input, const std::string& decoded, int lag, size_t from, size_t to) {
    double signal = 0, noise = 0;
    for (size_t i = from; i < to; ++i) {
        const double x = sample_le(input, i), y = sample_le(decoded, i + static_cast<size_t>(lag));
        signal += x * x;
        noise += (x - y) * (x - y);
    }
    // The floor of 1.0 on the noise avoids dividing by zero when the two signals are identical.
    return 10.0 * std::log10(signal / std::max(noise, 1.0));
}

TEST_F(Cli, EncodeThenDecodeLinesUpWithTheInput) {
    // The decode loop drops the encoder and decoder delays (576 + 529): the
    // result must line up with the input sample for sample.
    const RunResult e = run({"-S", "-b", "192", kAudio + "orch2s_mono.wav", "m.mp3"});
    ASSERT_EQ(e.status, 0) << e.err;
    const RunResult d = run({"--decode", "m.mp3", "m.wav"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(contains(d.err, "skipping initial 1105 samples (encoder+decoder delay)\n")) << d.err;
    const std::string input = read_file(kAudio + "orch2s_mono.wav").substr(44);
    const std::string decoded = read_file(path("m.wav")).substr(44);
    ASSERT_GE(decoded.size(), input.size());
    // Leaving out 1000 samples at each end keeps the shifted reads of lag -1 and +1 in bounds and
    // keeps the edges of the signal out of the measurement.
    const size_t from = 1000, to = input.size() / 2 - 1000;
    const double aligned = snr_db(input, decoded, 0, from, to);
    EXPECT_GT(aligned, 20.0);
    // If the skip were one sample off, a neighbouring lag would score best. Asking for a lead of 5
    // dB over both neighbours pins the alignment to the exact sample, which the 20 dB limit alone
    // might not.
    EXPECT_GT(aligned, snr_db(input, decoded, 1, from, to) + 5.0);
    EXPECT_GT(aligned, snr_db(input, decoded, -1, from, to) + 5.0);
}

// Decodes the same stream with and without -x and swaps each byte pair of the first result; the
// two must then be identical.
TEST_F(Cli, HeaderlessDecodeIsBigEndianUnlessSwapped) {
    const std::string bit = kVectors + "M2L3_compl24.bit";
    ASSERT_TRUE(exists(bit)) << "missing compliance vector " << bit;
    const RunResult le = run({"--decode", "--mp3input", "-t", "-x", bit, "le.raw"});
    const RunResult be = run({"--decode", "--mp3input", "-t", bit, "be.raw"});
    ASSERT_EQ(le.status, 0) << le.err;
    ASSERT_EQ(be.status, 0) << be.err;
    std::string swapped = read_file(path("le.raw"));
    ASSERT_FALSE(swapped.empty());
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(read_file(path("be.raw")), swapped);
}

// PCM input has no codec delay, so nothing may be skipped. The whole files are compared, so the
// header written must equal the sample's own as well.
TEST_F(Cli, DecodingAWavFileCopiesItsSamples) {
    const RunResult r = run({"--decode", kAudio + "orch2s_mono.wav", "copy.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "(44.1 kHz, 1 channel, Microsoft WAVE)\noutput: copy.wav  (16 bit, Microsoft WAVE)\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "skipping initial"));
    EXPECT_EQ(read_file(path("copy.wav")), read_file(kAudio + "orch2s_mono.wav"));
}

TEST_F(Cli, DecodeOfAStreamShorterThanTheSkipWritesAnEmptyWav) {
    // Two Layer III frames of a real stream, far fewer samples than a skip of 100000.
    const std::string stream = read_file(kVectors + "l3-hecommon.bit");
    ASSERT_FALSE(stream.empty());
    {
        // The enclosing block destroys the stream before the program starts, so the bytes are
        // flushed and the file closed by the time it is read.
        std::ofstream f(path("short.mp3"), std::ios::binary);
        f << stream.substr(0, 1500);
    }
    const RunResult r = run({"--decode", "--decode-mp3delay", "100000", "short.mp3", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "WAVE file contains 0 PCM samples\n")) << r.err;
    const std::string wav = read_file(path("out.wav"));
    // Skipping past the end is not an error: the run succeeds and leaves a bare header. The data
    // size is then 0 and the RIFF size 44 - 8 = 36.
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 40), 0u);
    EXPECT_EQ(le32(wav, 4), 36u);
}

}  // namespace
