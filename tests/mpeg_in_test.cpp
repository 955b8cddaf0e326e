// MPEG input: finding the first frame behind tags and junk, decoding frame
// by frame, and the reader's view of an MPEG file.
#include "frontend/mpeg_in.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "frontend/sound_in.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::fe;

namespace {

const std::string kVectors = std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string vector_bytes(const char* name) {
    std::string s = slurp(kVectors + name);
    if (s.empty()) ADD_FAILURE() << "compliance stream missing: " << name;
    return s;
}

struct Decoded {
    int open_result = 0;
    std::string messages;
    MpegInput info;
    int input_enc_delay = -1;
    std::vector<int16_t> left, right;
    int frames = 0;
};

// Opens `bytes` as MPEG input of the given kind and decodes every frame.
Decoded decode_all(const std::string& bytes, InputFormat kind, int max_frames = 1 << 30) {
    Decoded d;
    FrontEndOptions opt;
    opt.input_format = kind;
    std::string copy = bytes;
    std::FILE* f = copy.empty() ? std::tmpfile() : fmemopen(copy.data(), copy.size(), "rb");
    testing::internal::CaptureStderr();
    d.open_result = open_mpeg_input(opt, d.info, f);
    d.input_enc_delay = opt.input_enc_delay;
    if (d.open_result == 0) {
        int16_t l[1152], r[1152];
        const int channels = d.info.channels, rate = d.info.sample_rate;
        for (int n; d.frames < max_frames && (n = read_mpeg_frame(opt, d.info, f, channels, rate, l, r)) > 0;) {
            d.left.insert(d.left.end(), l, l + n);
            if (channels == 2) d.right.insert(d.right.end(), r, r + n);
            ++d.frames;
        }
    }
    d.messages = testing::internal::GetCapturedStderr();
    std::fclose(f);
    return d;
}

std::vector<int16_t> pcm_channel(const std::string& pcm, int channels, int which) {
    std::vector<int16_t> out;
    for (size_t i = size_t(2 * which); i + 1 < pcm.size(); i += size_t(2 * channels))
        out.push_back(int16_t(uint8_t(pcm[i]) | (uint8_t(pcm[i + 1]) << 8)));
    return out;
}

std::string id3v2_block(const std::string& size_bytes, size_t body) {
    std::string s = "ID3";
    s += std::string("\x03\x00\x00", 3);
    s += size_bytes;
    // a body full of things that look like frame headers
    for (size_t i = 0; i < body; ++i) s.push_back(i % 2 ? '\xFB' : '\xFF');
    return s;
}

}  // namespace

TEST(MpegHeaderCheck, PlausibleHeaders) {
    struct Case {
        const char* what;
        uint8_t b[4];
        int layer;
        bool ok;
    };
    const Case cases[] = {
        {"MPEG-1 Layer III 128k", {0xFF, 0xFB, 0x90, 0x64}, 3, true},
        {"same header, Layer II wanted", {0xFF, 0xFB, 0x90, 0x64}, 2, false},
        {"MPEG-2 Layer III", {0xFF, 0xF3, 0xC4, 0xC4}, 3, true},
        {"MPEG-2.5 Layer III", {0xFF, 0xE3, 0x10, 0xC4}, 3, true},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x64}, 3, false},
        {"no sync", {0xFF, 0x1B, 0x90, 0x64}, 3, false},
        {"first byte not 0xFF", {0xFE, 0xFB, 0x90, 0x64}, 3, false},
        {"bitrate index 15", {0xFF, 0xFB, 0xF0, 0x64}, 3, false},
        {"sampling index 3", {0xFF, 0xFB, 0x9C, 0x64}, 3, false},
        {"emphasis 2", {0xFF, 0xFB, 0x90, 0x66}, 3, false},
        {"emphasis 1", {0xFF, 0xFB, 0x90, 0x65}, 3, true},
        {"free format", {0xFF, 0xFB, 0x00, 0x00}, 3, true},
        {"Layer I", {0xFF, 0xFE, 0xC8, 0x04}, 1, true},
        {"Layer I header, Layer III wanted", {0xFF, 0xFE, 0xC8, 0x04}, 3, false},
        {"MPEG-1 Layer II 32k stereo", {0xFF, 0xFD, 0x10, 0x00}, 2, false},
        {"MPEG-1 Layer II 32k mono", {0xFF, 0xFD, 0x10, 0xC0}, 2, true},
        {"MPEG-1 Layer II 80k joint", {0xFF, 0xFD, 0x50, 0x40}, 2, false},
        {"MPEG-1 Layer II 64k stereo", {0xFF, 0xFD, 0x40, 0x00}, 2, true},
        {"MPEG-1 Layer II 224k mono", {0xFF, 0xFD, 0xB0, 0xC0}, 2, false},
        {"MPEG-1 Layer II 224k dual", {0xFF, 0xFD, 0xB0, 0x80}, 2, true},
        {"MPEG-1 Layer II 384k stereo", {0xFF, 0xFD, 0xE0, 0x00}, 2, true},
        {"MPEG-2 Layer II 32k stereo", {0xFF, 0xF5, 0x40, 0x00}, 2, true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_plausible_mpeg_header(c.b, c.layer), c.ok) << c.what;
}

// The first frame is found and decoded, and nothing of it is lost: the
// output lines up with the reference from sample 0.
TEST(MpegInput, DecodesStreamsOfEveryLayerFromTheFirstSample) {
    struct Stream {
        const char* name;
        InputFormat kind;
        int channels, rate, bitrate, samples_per_frame, min_frames;
        bool compare;  // against the reference output
    };
    const Stream streams[] = {
        {"l1-fl1", InputFormat::mp1, 2, 32000, 384, 384, 49, true},
        {"l2-fl13", InputFormat::mp2, 1, 32000, 32, 1152, 49, true},
        {"l3-compl", InputFormat::mp3, 1, 48000, 64, 1152, 216, true},
        {"l3-hecommon", InputFormat::mp3, 2, 44100, 128, 1152, 29, true},
        {"M2L3_compl24", InputFormat::mp3, 1, 24000, 128, 576, 212, true},
    };
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.name);
        const Decoded d = decode_all(vector_bytes((std::string(s.name) + ".bit").c_str()), s.kind);
        ASSERT_EQ(d.open_result, 0) << d.messages;
        EXPECT_EQ(d.info.channels, s.channels);
        EXPECT_EQ(d.info.sample_rate, s.rate);
        EXPECT_EQ(d.info.samples_per_frame, s.samples_per_frame);
        EXPECT_EQ(d.info.total_samples, -1);  // no info tag
        EXPECT_GE(d.frames, s.min_frames);
        if (!s.compare) continue;
        EXPECT_EQ(d.messages, "");
        const std::string pcm = slurp(kVectors + s.name + ".pcm");
        const auto ref = pcm_channel(pcm, s.channels, 0);
        const size_t n = std::min({ref.size(), d.left.size(), size_t(s.min_frames) * size_t(s.samples_per_frame)});
        ASSERT_GT(n, 0u);
        int worst = 0;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(d.left[i]) - int(ref[i])));
        if (s.channels == 2) {
            const auto ref_r = pcm_channel(pcm, 2, 1);
            ASSERT_GE(d.right.size(), n);
            for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(int(d.right[i]) - int(ref_r[i])));
        }
        EXPECT_LE(worst, 2);
    }
}

TEST(MpegInput, Id3v2AndAlbumIdBlocksAreSkipped) {
    const std::string stream = vector_bytes("l3-compl.bit");
    const Decoded plain = decode_all(stream, InputFormat::mp3);
    ASSERT_EQ(plain.open_result, 0);
    ASSERT_GT(plain.left.size(), 0u);

    // Tag size bytes 00 00 02 01: 257 bytes after the 10-byte header.
    const Decoded tagged = decode_all(id3v2_block(std::string("\0\0\x02\x01", 4), 257) + stream, InputFormat::mp3);
    ASSERT_EQ(tagged.open_result, 0);
    EXPECT_EQ(tagged.messages, "ID3v2 found.\n");
    EXPECT_EQ(tagged.left, plain.left);

    // The size bytes are 7-bit groups: a high bit set in them is ignored.
    const Decoded masked = decode_all(id3v2_block(std::string("\x80\x80\x82\x81", 4), 257) + stream, InputFormat::mp3);
    ASSERT_EQ(masked.open_result, 0);
    EXPECT_EQ(masked.left, plain.left);

    std::string album = "AiD";
    album.push_back('\x01');
    album += std::string("\x20\x00", 2);  // 32 bytes in all
    album += std::string(26, '\xFF');
    const Decoded with_album = decode_all(album + stream, InputFormat::mp3);
    ASSERT_EQ(with_album.open_result, 0);
    EXPECT_EQ(with_album.messages, "Album ID found.  length=32 \n");
    EXPECT_EQ(with_album.left, plain.left);

    const Decoded both = decode_all(id3v2_block(std::string("\0\0\0\x05", 4), 5) + album + stream, InputFormat::mp3);
    ASSERT_EQ(both.open_result, 0);
    EXPECT_EQ(both.left, plain.left);
}

// The input's own tags are kept for the encoder: the text frames of an ID3v2
// tag at the start, and an ID3v1 tag at the end for the fields the version 2
// tag leaves empty.
TEST(MpegInput, Id3TagsOfTheInputAreRead) {
    auto text_frame = [](const char* id, const std::string& body) {
        std::string f = id;
        const size_t n = body.size();
        f += char(n >> 24), f += char(n >> 16), f += char(n >> 8), f += char(n);
        f += std::string(2, '\0');
        return f + body;
    };
    std::string frames = text_frame("TIT2", std::string("\0Caf\xE9", 5));  // Latin-1
    frames += text_frame("TPE1", std::string("\x01\xFF\xFE"
                                             "A\0r\0t\0",
                                             9));             // UTF-16 with a byte-order mark
    frames += text_frame("APIC", std::string(3000, '\xFF'));  // skipped, and full of header-like bytes
    std::string v2 = std::string("ID3\x03\x00\x00", 6);
    const size_t n = frames.size();
    v2 += char((n >> 21) & 0x7F), v2 += char((n >> 14) & 0x7F), v2 += char((n >> 7) & 0x7F), v2 += char(n & 0x7F);
    v2 += frames;
    std::string v1(128, '\0');
    v1.replace(0, 3, "TAG");
    v1.replace(3, 9, "Old title");
    v1.replace(63, 5, "Album");
    v1.replace(93, 4, "1999");
    v1.replace(97, 7, "Comment");
    v1[126] = 7;         // version 1.1 track
    v1[127] = char(17);  // genre 17
    const std::string stream = vector_bytes("l3-compl.bit");

    struct Case {
        const char* what;
        std::string bytes;
        InputTags expected;
    };
    InputTags both{"Caf\xC3\xA9", "Art", "Album", "1999", "7", "17", "Comment"};
    InputTags only_v1{"Old title", "", "Album", "1999", "7", "17", "Comment"};
    InputTags only_v2{"Caf\xC3\xA9", "Art", "", "", "", "", ""};
    const Case cases[] = {
        {"both tags", v2 + stream + v1, both},
        {"version 1 only", stream + v1, only_v1},
        {"version 2 only", v2 + stream, only_v2},
        {"none", stream, InputTags{}},
    };
    const Decoded plain = decode_all(stream, InputFormat::mp3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode_all(c.bytes, InputFormat::mp3);
        ASSERT_EQ(d.open_result, 0);
        EXPECT_EQ(d.info.tags.title, c.expected.title);
        EXPECT_EQ(d.info.tags.artist, c.expected.artist);
        EXPECT_EQ(d.info.tags.album, c.expected.album);
        EXPECT_EQ(d.info.tags.year, c.expected.year);
        EXPECT_EQ(d.info.tags.track, c.expected.track);
        EXPECT_EQ(d.info.tags.genre, c.expected.genre);
        EXPECT_EQ(d.info.tags.comment, c.expected.comment);
        EXPECT_EQ(d.left, plain.left);  // the tags are no audio
    }
}

TEST(MpegInput, JunkAndOtherLayersBeforeTheFirstFrameAreSkipped) {
    const std::string stream = vector_bytes("l3-compl.bit");
    const Decoded plain = decode_all(stream, InputFormat::mp3);
    // junk, a Layer II header and a header with emphasis 2 ahead of the stream
    std::string junk = "some junk";
    junk += std::string("\xFF\xFD\x40\x00", 4);
    junk += std::string("\xFF\xFB\x90\x66", 4);
    junk += std::string("\xFF\xFF\xFF", 3);
    const Decoded d = decode_all(junk + stream, InputFormat::mp3);
    ASSERT_EQ(d.open_result, 0) << d.messages;
    EXPECT_EQ(d.left.size(), plain.left.size());
    EXPECT_EQ(d.left, plain.left);
}

// Random bytes before a stream hold things that look like headers of other
// rates and modes; the first-header search takes one found after skipped
// bytes only when the next frame's header confirms it, so the 48 kHz mono
// stream is decoded as such, whole, whatever the junk.
TEST(MpegInput, RandomJunkBeforeTheStreamDoesNotSetItsFormat) {
    const std::string stream = vector_bytes("l3-compl.bit");
    const Decoded plain = decode_all(stream, InputFormat::mp3);
    ASSERT_GE(plain.frames, 216);  // and the cut-off last frame, whose main data is all there
    for (size_t junk_bytes : {size_t(4096), size_t(32768)}) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(std::to_string(junk_bytes) + " bytes, seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::string junk(junk_bytes, '\0');
            for (char& c : junk) c = char(rng() & 0xFF);
            const Decoded d = decode_all(junk + stream, InputFormat::mp3);
            ASSERT_EQ(d.open_result, 0);
            EXPECT_EQ(d.info.sample_rate, 48000);
            EXPECT_EQ(d.info.channels, 1);
            EXPECT_EQ(d.frames, plain.frames);
            EXPECT_EQ(d.left, plain.left);
            EXPECT_EQ(d.messages.find("has changed"), std::string::npos);
        }
    }
}

// A stream of a single frame, alone or behind an ID3v2 tag, decodes that frame.
TEST(MpegInput, SingleFrameStreamsDecode) {
    const std::string frame = vector_bytes("l3-compl.bit").substr(0, 192);  // 64 kbit/s at 48 kHz
    const std::string tag = id3v2_block(std::string("\0\0\0\x20", 4), 32);
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"192 bytes", frame},
        {"ID3v2 tag and one frame", tag + frame},
        {"junk and one frame", std::string("junk") + frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode_all(c.bytes, InputFormat::mp3);
        ASSERT_EQ(d.open_result, 0) << d.messages;
        EXPECT_EQ(d.frames, 1);
        EXPECT_EQ(d.left.size(), 1152u);
        EXPECT_EQ(d.info.sample_rate, 48000);
    }
}

// A stream that cannot seek, like standard input.
struct PipeBytes {
    std::string bytes;
    size_t pos = 0;
    // The first read from this offset on fails (an I/O error); the ones after it go on.
    size_t fail_once_at = std::string::npos;
};

std::FILE* open_pipe_like(PipeBytes& p) {
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, size_t n) -> ssize_t {
        PipeBytes& pb = *static_cast<PipeBytes*>(c);
        if (pb.pos >= pb.fail_once_at) {
            pb.fail_once_at = std::string::npos;
            errno = EIO;
            return -1;
        }
        const size_t k = std::min(n, pb.bytes.size() - pb.pos);
        std::memcpy(buf, pb.bytes.data() + pb.pos, k);
        pb.pos += k;
        return ssize_t(k);
    };
    return fopencookie(&p, "rb", io);
}

// In decode mode an input of unknown kind is told by its content: an ID3v2
// tag or a frame header confirmed by the next one, the layer from the header;
// anything else is refused. Read from a pipe, nothing of it is lost.
TEST(MpegInput, UnknownInputIsIdentifiedByItsContent) {
    const std::string tag = id3v2_block(std::string("\0\0\x02\x01", 4), 257);
    std::string wave = "RIFF";
    wave += std::string("\x24\x10\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0data", 32);
    wave += std::string(4096, '\x11');
    std::mt19937 rng(7);
    std::string noise(20000, '\0');
    for (char& c : noise) c = char(rng() & 0xFF);
    struct Case {
        const char* what;
        std::string bytes;
        bool mpeg;
        InputFormat kind;
    };
    const Case cases[] = {
        {"Layer III", vector_bytes("l3-compl.bit"), true, InputFormat::mp3},
        {"Layer II", vector_bytes("l2-fl13.bit"), true, InputFormat::mp2},
        {"Layer I", vector_bytes("l1-fl1.bit"), true, InputFormat::mp1},
        {"MPEG-2 Layer III", vector_bytes("M2L3_compl24.bit"), true, InputFormat::mp3},
        {"free-format Layer III", vector_bytes("l3-he_free.bit"), true, InputFormat::mp3},
        {"tag and Layer II", tag + vector_bytes("l2-fl13.bit"), true, InputFormat::mp2},
        {"junk and Layer II", noise.substr(0, 3000) + vector_bytes("l2-fl13.bit"), true, InputFormat::mp2},
        {"tag alone", tag, true, InputFormat::mp3},
        {"one frame", vector_bytes("l3-compl.bit").substr(0, 192), true, InputFormat::mp3},
        {"WAVE", wave, false, InputFormat::unknown},
        {"noise", noise, false, InputFormat::unknown},
        {"empty", "", false, InputFormat::unknown},
        {"a lone header", std::string("\xFF\xFB\x90\x64", 4) + std::string(600, '\0'), false, InputFormat::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int layer = 0;
        EXPECT_EQ(mpeg_probe(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &layer), c.mpeg);
        PipeBytes pipe{c.bytes};
        std::FILE* f = open_pipe_like(pipe);
        ASSERT_NE(f, nullptr);
        FrontEndOptions opt;
        MpegInput in;
        ASSERT_EQ(identify_mpeg_input(opt, in, f), c.mpeg);
        EXPECT_EQ(opt.input_format, c.kind);
        if (c.mpeg && c.kind != InputFormat::mp3) { EXPECT_EQ(layer, c.kind == InputFormat::mp1 ? 1 : 2); }
        if (c.mpeg && c.what != std::string("tag alone")) {
            // What identification read reaches the decoder: the same samples as a file.
            testing::internal::CaptureStderr();
            ASSERT_EQ(open_mpeg_input(opt, in, f), 0);
            int16_t l[1152], r[1152];
            std::vector<int16_t> left;
            for (int n; (n = read_mpeg_frame(opt, in, f, in.channels, in.sample_rate, l, r)) > 0;)
                left.insert(left.end(), l, l + n);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(left, decode_all(c.bytes, c.kind).left);
        }
        std::fclose(f);
    }
}

// A read error anywhere, while the input is identified, its first frame found
// or its frames decoded, fails the run: it is not the end of the input, and
// the bytes of that read may be lost.
TEST(MpegInput, AReadErrorFailsTheRun) {
    const std::string stream = vector_bytes("l3-compl.bit");
    struct Case {
        bool identify;  // an input of unknown kind (standard input)
        size_t fail_at;
    };
    const Case cases[] = {{true, 0},  {true, 4096},  {true, 12288}, {true, 30000},
                          {false, 0}, {false, 4096}, {false, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.identify ? "identified" : "named") << ", read error at " << c.fail_at);
        PipeBytes pipe{stream};
        pipe.fail_once_at = c.fail_at;
        std::FILE* f = open_pipe_like(pipe);
        ASSERT_NE(f, nullptr);
        FrontEndOptions opt;
        opt.input_format = c.identify ? InputFormat::unknown : InputFormat::mp3;
        MpegInput in;
        testing::internal::CaptureStderr();
        int result = c.identify && !identify_mpeg_input(opt, in, f) ? -1 : open_mpeg_input(opt, in, f);
        int16_t l[1152], r[1152];
        while (result == 0 && (result = read_mpeg_frame(opt, in, f, in.channels, in.sample_rate, l, r)) > 0) result = 0;
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, kDecFatal);
        EXPECT_NE(messages.find("Error reading the MPEG input"), std::string::npos) << messages;
        std::fclose(f);
    }
}

TEST(MpegInput, FreeFormatIsAnnounced) {
    const Decoded d = decode_all(vector_bytes("l3-he_free.bit"), InputFormat::mp3, 3);
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.messages, "Input file is freeformat.\n");
    EXPECT_TRUE(d.info.free_format);
    EXPECT_EQ(d.frames, 3);
}

TEST(MpegInput, ShortOrEmptyInputFails) {
    const std::string stream = vector_bytes("l3-hecommon.bit");
    struct Case {
        const char* what;
        std::string bytes;
        InputFormat kind;
    };
    const Case cases[] = {
        {"empty", "", InputFormat::mp3},
        {"three bytes", "ID3", InputFormat::mp3},
        {"tag header cut", "ID3\x03\x00", InputFormat::mp3},
        {"tag longer than the file", id3v2_block(std::string("\0\0\x7F\x7F", 4), 20), InputFormat::mp3},
        {"album id cut", std::string("AiD\x01\x20", 5), InputFormat::mp3},
        {"no header at all", std::string(5000, '\x55'), InputFormat::mp3},
        {"header and less than 100 bytes", stream.substr(0, 60), InputFormat::mp3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(decode_all(c.bytes, c.kind).open_result, 0);
    }
}

// A file cut in the middle of a frame ends early without error; a damaged
// frame does not stop the stream or crash.
TEST(MpegInput, TruncatedAndDamagedStreams) {
    std::string stream = vector_bytes("l3-hecommon.bit");
    const Decoded whole = decode_all(stream, InputFormat::mp3);
    const Decoded cut = decode_all(stream.substr(0, stream.size() / 2 + 77), InputFormat::mp3);
    ASSERT_EQ(cut.open_result, 0);
    EXPECT_LT(cut.frames, whole.frames);
    EXPECT_GT(cut.frames, 5);
    for (size_t i = 600; i < stream.size(); i += 997) stream[i] = char(stream[i] ^ 0x5A);
    const Decoded damaged = decode_all(stream, InputFormat::mp3);
    EXPECT_EQ(damaged.open_result, 0);
}

// A stream opened with two channels that goes on with single-channel frames:
// those frames fill both arrays (the right one was left as it was, so that
// stack garbage or the last stereo frame went into the output).
TEST(MpegInput, SingleChannelFramesOfAStereoStreamFillBothChannels) {
    struct Pair {
        const char *stereo, *mono;
        InputFormat kind;
    };
    const Pair pairs[] = {{"l1-fl1.bit", "l1-fl4.bit", InputFormat::mp1},
                          {"l2-fl10.bit", "l2-fl13.bit", InputFormat::mp2}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.mono);
        const Decoded stereo = decode_all(vector_bytes(p.stereo), p.kind);
        const Decoded both = decode_all(vector_bytes(p.stereo) + vector_bytes(p.mono), p.kind);
        ASSERT_EQ(both.open_result, 0) << both.messages;
        ASSERT_EQ(both.info.channels, 1);  // of the last frame
        ASSERT_GT(both.left.size(), stereo.left.size() + 1000);
        ASSERT_EQ(both.right.size(), both.left.size());
        const std::vector<int16_t> mono_left(both.left.begin() + long(stereo.left.size()), both.left.end());
        const std::vector<int16_t> mono_right(both.right.begin() + long(stereo.left.size()), both.right.end());
        EXPECT_EQ(mono_right, mono_left);
        EXPECT_TRUE(std::any_of(mono_left.begin(), mono_left.end(), [](int16_t v) { return v != 0; }));
        // Said once, not for every frame after the change.
        const std::string change = "number of channels has changed";
        const size_t first = both.messages.find(change);
        EXPECT_NE(first, std::string::npos) << both.messages;
        EXPECT_EQ(both.messages.find(change, first + 1), std::string::npos) << both.messages;
    }
}

// The reader's view: channels, rate, and the length estimated from the
// file size and the first frame's bitrate.
TEST(MpegInput, ReaderFillsStreamPropertiesAndEstimatesTheLength) {
    const std::string path = kVectors + "l3-hecommon.bit";
    const std::string bytes = slurp(path);
    ASSERT_FALSE(bytes.empty());
    FrontEndOptions opt;
    opt.input_format = InputFormat::mp3;
    SoundReader rd;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    rd.owns_stream = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_input_stream(opt, rd, f, false, path), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rd.channel_count, 2);
    EXPECT_EQ(rd.input_rate, 44100);
    EXPECT_EQ(rd.sample_count, uint32_t(double(bytes.size()) * 8 / (128 * 1000.0) * 44100));
    int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
    int16_t l16[kMaxFrameSamples], r16[kMaxFrameSamples];
    ASSERT_EQ(read_samples_int_frame(opt, rd, 1152, l, r), 1152);
    EXPECT_EQ(rd.samples_read, 1152u);
    // the same frame again through a second reader, as 16-bit values
    FrontEndOptions opt2;
    opt2.input_format = InputFormat::mp3;
    SoundReader rd2;
    std::FILE* f2 = std::fopen(path.c_str(), "rb");
    rd2.owns_stream = true;
    ASSERT_EQ(open_input_stream(opt2, rd2, f2, false, path), 0);
    ASSERT_EQ(read_samples_short_frame(opt2, rd2, 1152, l16, r16), 1152);
    for (int i = 0; i < 1152; ++i) {
        ASSERT_EQ(l[i], int32_t(uint32_t(uint16_t(l16[i])) << 16));
        ASSERT_EQ(r[i], int32_t(uint32_t(uint16_t(r16[i])) << 16));
    }
    EXPECT_EQ(close_input(opt, rd), 0);
    EXPECT_EQ(close_input(opt2, rd2), 0);
}

TEST(MpegInput, ReaderReportsUnreadableHeaders) {
    std::string junk(3000, '\x11');
    FrontEndOptions opt;
    opt.input_format = InputFormat::mp2;
    SoundReader rd;
    std::FILE* f = fmemopen(junk.data(), junk.size(), "rb");
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input_stream(opt, rd, f, false, "in.mp2"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading headers in mp3 input file in.mp2.\n");
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// The program end to end: --decode, -t/-x, the delay skips, the header
// written twice, and MPEG input with an info tag.

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tuvo_mpeg_in_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

bool have_binary() { return access(TUVO_BINARY, X_OK) == 0; }

// Runs the program; returns its exit status, stderr in *err.
int run_tuvo(const TempDir& dir, const std::string& args, std::string* err = nullptr) {
    const std::string cmd = std::string(TUVO_BINARY) + " " + args + " > '" + (dir / "stdout") + "' 2> '" +
                            (dir / "stderr") + "'";
    const int status = std::system(cmd.c_str());
    if (err) *err = slurp(dir / "stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t le32_at(const std::string& s, size_t at) {
    return uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) | (uint8_t(s[at + 2]) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24);
}

#define REQUIRE_BINARY()                                                                   \
    if (!have_binary()) GTEST_SKIP() << "tuvo binary not built: " TUVO_BINARY " NOT TESTED"

}  // namespace

TEST(DecodeCommand, HeaderRewrittenWithTheLengthAndDelaySkipped) {
    REQUIRE_BINARY();
    TempDir dir;
    const std::string stream = vector_bytes("l3-compl.bit");
    write_file(dir / "in.mp3", stream);
    const Decoded direct = decode_all(stream, InputFormat::mp3);
    ASSERT_GT(direct.left.size(), 2000u);

    struct Case {
        const char* options;
        size_t skip;
    };
    const Case cases[] = {
        {"", 1105},                          // no info tag: the encoder's own delay + 529
        {"--decode-mp3delay 100", 629},      // given delay + 529
        {"--decode-mp3delay 0", 1105},       // 0 counts as not given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string err;
        ASSERT_EQ(run_tuvo(dir, std::string("--decode ") + c.options + " '" + (dir / "in.mp3") + "' '" +
                                    (dir / "out.wav") + "'",
                           &err),
                  0)
            << err;
        EXPECT_NE(err.find("skipping initial " + std::to_string(c.skip) + " samples (encoder+decoder delay)\n"),
                  std::string::npos)
            << err;
        const std::string wav = slurp(dir / "out.wav");
        ASSERT_GE(wav.size(), 44u);
        const size_t data = (direct.left.size() - c.skip) * 2;
        EXPECT_EQ(wav.size(), 44 + data);
        EXPECT_EQ(le32_at(wav, 40), data);
        EXPECT_EQ(le32_at(wav, 4), data + 36);
        EXPECT_EQ(le32_at(wav, 24), 48000u);
        bool same = wav.size() == 44 + data;
        for (size_t i = 0; same && i < direct.left.size() - c.skip; ++i)
            same = int16_t(uint8_t(wav[44 + 2 * i]) | (uint8_t(wav[45 + 2 * i]) << 8)) == direct.left[i + c.skip];
        EXPECT_TRUE(same) << "decoded samples differ from the decoder's after the skip";
    }
}

TEST(DecodeCommand, LayerTwoSkipAndRawOutputByteOrder) {
    REQUIRE_BINARY();
    TempDir dir;
    write_file(dir / "in.mp2", vector_bytes("l2-fl13.bit"));
    std::string err;
    ASSERT_EQ(run_tuvo(dir, "--decode '" + (dir / "in.mp2") + "' '" + (dir / "out.wav") + "'", &err), 0) << err;
    EXPECT_NE(err.find("skipping initial 241 samples"), std::string::npos) << err;
    const std::string wav = slurp(dir / "out.wav");
    ASSERT_GT(wav.size(), 44u);
    const std::string pcm_le = wav.substr(44);
    std::string pcm_be = pcm_le;
    for (size_t i = 0; i + 1 < pcm_be.size(); i += 2) std::swap(pcm_be[i], pcm_be[i + 1]);

    ASSERT_EQ(run_tuvo(dir, "--decode -t '" + (dir / "in.mp2") + "' '" + (dir / "out.raw") + "'"), 0);
    EXPECT_EQ(slurp(dir / "out.raw"), pcm_be);  // no header, most significant byte first
    ASSERT_EQ(run_tuvo(dir, "--decode -t -x '" + (dir / "in.mp2") + "' '" + (dir / "out.raw") + "'"), 0);
    EXPECT_EQ(slurp(dir / "out.raw"), pcm_le);  // -x: least significant byte first
}

TEST(DecodeCommand, StreamShorterThanTheSkipGivesAnEmptyWave) {
    REQUIRE_BINARY();
    TempDir dir;
    // One MPEG-2 frame (576 samples) and the start of the next header.
    write_file(dir / "in.mp3", vector_bytes("M2L3_compl24.bit").substr(0, 390));
    std::string err;
    ASSERT_EQ(run_tuvo(dir, "--decode '" + (dir / "in.mp3") + "' '" + (dir / "out.wav") + "'", &err), 0) << err;
    EXPECT_NE(err.find("WAVE file contains 0 PCM samples\n"), std::string::npos) << err;
    const std::string wav = slurp(dir / "out.wav");
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(le32_at(wav, 40), 0u);
    EXPECT_EQ(le32_at(wav, 4), 36u);
}

// A file this program encoded carries an info tag: its delay and frame count
// reach the reader, and decoding skips exactly that delay.
TEST(DecodeCommand, InfoTagDelayAndLengthReachTheReader) {
    REQUIRE_BINARY();
    TempDir dir;
    const std::string src = std::string(TUVO_SHARED_DIR) + "/testaudio/orch2s_fmt18.wav";
    ASSERT_EQ(run_tuvo(dir, "--silent '" + src + "' '" + (dir / "enc.mp3") + "'"), 0);
    const std::string mp3 = slurp(dir / "enc.mp3");
    ASSERT_GT(mp3.size(), 1000u);

    FrontEndOptions opt;
    opt.input_format = InputFormat::mp3;
    SoundReader rd;
    std::FILE* f = std::fopen((dir / "enc.mp3").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    rd.owns_stream = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_input_stream(opt, rd, f, false, "enc.mp3"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(opt.input_enc_delay, 576);
    EXPECT_GE(opt.input_enc_padding, 0);
    EXPECT_GT(rd.mpeg.total_frames, 0);
    EXPECT_EQ(rd.mpeg.total_samples, int64_t(rd.mpeg.total_frames) * 1152);
    EXPECT_EQ(rd.sample_count, uint32_t(rd.mpeg.total_samples));
    // The reader stops where the encoder's input ended: the source's samples
    // behind the encoder and decoder delays, none of the end padding.
    int16_t l[kMaxFrameSamples], r[kMaxFrameSamples];
    int64_t delivered = 0;
    for (int n; (n = read_samples_short_frame(opt, rd, 1152, l, r)) > 0;) delivered += n;
    EXPECT_EQ(delivered, 88200 + 576 + kLayer3DecoderDelay);
    close_input(opt, rd);

    // Decoded after the skip, the clip lines up with the source.
    std::string err;
    ASSERT_EQ(run_tuvo(dir, "--decode '" + (dir / "enc.mp3") + "' '" + (dir / "dec.wav") + "'", &err), 0) << err;
    EXPECT_NE(err.find("skipping initial 1105 samples"), std::string::npos) << err;
    const std::string wav = slurp(dir / "dec.wav");
    const std::string ref = slurp(src);
    ASSERT_GT(wav.size(), 44u + 4 * 20000);
    // correlation of the left channels over the first 20000 samples
    double xy = 0, xx = 0, yy = 0;
    const size_t ref_start = ref.size() - 88200u * 4u;
    for (size_t i = 0; i < 20000; ++i) {
        const double x = int16_t(uint8_t(wav[44 + 4 * i]) | (uint8_t(wav[45 + 4 * i]) << 8));
        const double y = int16_t(uint8_t(ref[ref_start + 4 * i]) | (uint8_t(ref[ref_start + 4 * i + 1]) << 8));
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    EXPECT_GT(xy / std::sqrt(xx * yy), 0.95);
}

TEST(DecodeCommand, MpegInputIsTranscoded) {
    REQUIRE_BINARY();
    TempDir dir;
    write_file(dir / "in.mp2", vector_bytes("l2-fl13.bit"));
    std::string err;
    ASSERT_EQ(run_tuvo(dir, "--silent '" + (dir / "in.mp2") + "' '" + (dir / "out.mp3") + "'", &err), 0) << err;
    const Decoded d = decode_all(slurp(dir / "out.mp3"), InputFormat::mp3);
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.info.sample_rate, 32000);
    EXPECT_GT(d.left.size(), 49u * 1152u);
}

// A stream without an info tag is taken to have this encoder's delay.
TEST(DecodeCommand, AssumedEncoderDelayIsTheEncodersOwn) {
    EncoderParams* gfp = enc_create();
    ASSERT_NE(gfp, nullptr);
    ASSERT_EQ(enc_init_params(*gfp), 0);
    EXPECT_EQ(enc_get_coding_delay(*gfp), kAssumedEncoderDelay);
    enc_close(*gfp);
}

// A delay other than the encoder's own proves the tag is what counts.
TEST(DecodeCommand, InfoTagDelayIsSkipped) {
    REQUIRE_BINARY();
    TempDir dir;
    const std::string src = std::string(TUVO_SHARED_DIR) + "/testaudio/silence_2s.wav";
    ASSERT_EQ(run_tuvo(dir, "--silent '" + src + "' '" + (dir / "enc.mp3") + "'"), 0);
    std::string mp3 = slurp(dir / "enc.mp3");
    size_t tag = mp3.find("Info");
    if (tag == std::string::npos || tag > 64) tag = mp3.find("Xing");
    ASSERT_LT(tag, 64u) << "no info tag in the first frame";
    const size_t ext = tag + 120;  // magic, flags, frames, bytes, table of contents, quality
    ASSERT_EQ(mp3.substr(ext, 4), "TUVO");
    const int padding = ((uint8_t(mp3[ext + 22]) & 15) << 8) | uint8_t(mp3[ext + 23]);
    const int delay = 1000;
    mp3[ext + 21] = char(delay >> 4);
    mp3[ext + 22] = char(((delay & 15) << 4) | (padding >> 8));
    write_file(dir / "patched.mp3", mp3);

    FrontEndOptions opt;
    opt.input_format = InputFormat::mp3;
    MpegInput in;
    std::FILE* f = std::fopen((dir / "patched.mp3").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(open_mpeg_input(opt, in, f), 0);
    std::fclose(f);
    EXPECT_EQ(opt.input_enc_delay, delay);
    EXPECT_EQ(opt.input_enc_padding, padding);

    std::string err;
    ASSERT_EQ(run_tuvo(dir, "--decode '" + (dir / "patched.mp3") + "' '" + (dir / "dec.wav") + "'", &err), 0) << err;
    EXPECT_NE(err.find("skipping initial 1529 samples"), std::string::npos) << err;
    // --decode-mp3delay overrides the tag
    ASSERT_EQ(run_tuvo(dir, "--decode-mp3delay 10 --decode '" + (dir / "patched.mp3") + "' '" + (dir / "dec.wav") + "'",
                       &err),
              0);
    EXPECT_NE(err.find("skipping initial 539 samples"), std::string::npos) << err;
}

// MPEG input re-encoded keeps its tags: what the input's ID3 tags hold fills
// the fields the command line leaves unset.
TEST(DecodeCommand, TagsOfMpegInputAreCarriedOver) {
    REQUIRE_BINARY();
    TempDir dir;
    const std::string src = std::string(TUVO_SHARED_DIR) + "/testaudio/orch2s_mono.wav";
    ASSERT_EQ(run_tuvo(dir,
                       "--silent --tt 'T\xC3\xADtulo' --ta Artist --tl Album --ty 2001 --tn 3/12 --tg Rock "
                       "--tc Note '" +
                           src + "' '" + (dir / "a.mp3") + "'"),
              0);
    ASSERT_EQ(run_tuvo(dir, "--silent '" + (dir / "a.mp3") + "' '" + (dir / "b.mp3") + "'"), 0);
    ASSERT_EQ(run_tuvo(dir, "--silent --tt Other '" + (dir / "a.mp3") + "' '" + (dir / "c.mp3") + "'"), 0);
    auto tags_of = [&](const std::string& name) {
        FrontEndOptions opt;
        opt.input_format = InputFormat::mp3;
        opt.quiet_level = 10;
        MpegInput in;
        std::FILE* f = std::fopen((dir / name).c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (!f) return InputTags{};
        EXPECT_EQ(open_mpeg_input(opt, in, f), 0);
        std::fclose(f);
        return in.tags;
    };
    const InputTags b = tags_of("b.mp3");
    EXPECT_EQ(b.title, "T\xC3\xADtulo");
    EXPECT_EQ(b.artist, "Artist");
    EXPECT_EQ(b.album, "Album");
    EXPECT_EQ(b.year.substr(0, 4), "2001");
    EXPECT_EQ(b.track, "3/12");
    EXPECT_EQ(b.comment, "Note");
    EXPECT_TRUE(b.genre == "Rock" || b.genre == "17" || b.genre == "(17)") << b.genre;
    const InputTags c = tags_of("c.mp3");
    EXPECT_EQ(c.title, "Other");
    EXPECT_EQ(c.artist, "Artist");
}
