// The C interface (libtuvo.so, tuvo.h) against the C++ encoder it wraps: the same bytes
// from every PCM form, the info tag built in memory as enc_write_info_tag writes it into a
// file, call order and argument errors by name, short buffers, and the decoder's gapless
// trim, slicing and stream errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/signals.h"
#include "tuvo/encoder.h"
#include "tuvo/tags.h"
#include "tuvo/tuvo.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tuvo::test::make_signal;
using tuvo::test::Signal;
using tuvo::test::StereoPcm;

// Lets unique_ptr release the handle through the C interface, so a test that leaves early on a
// failed ASSERT still destroys its encoder. unique_ptr does not call the deleter for a null
// handle.
struct EncoderDeleter {
    void operator()(tuvo_encoder* e) const { tuvo_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(tuvo_decoder* d) const { tuvo_decoder_destroy(d); }
};
using Encoder = std::unique_ptr<tuvo_encoder, EncoderDeleter>;
using Decoder = std::unique_ptr<tuvo_decoder, DecoderDeleter>;

// 55 characters against the 30 of a version 1 title field, so a version 2 tag goes in front of the
// audio and the info tag no longer sits at offset 0.
const char* kLongTitle = "A title longer than the thirty bytes of a version 1 tag";

// The settings of one encode, applied to either interface.
struct Settings {
    // The tests fill these fields by position, as in Settings{44100, 2, TUVO_RATE_VBR, 128, true},
    // so a new field belongs at the end and the order must stay.
    int rate = 44100;
    int channels = 2;
    int mode = TUVO_RATE_CBR;
    // Serves as the constant bitrate and as the ABR target; encode_cpp sets both from it.
    int kbps = 128;
    bool long_title = false;
    // Used by the C interface alone: encode_cpp does not read it, so its output is the same
    // reference for any thread count.
    int threads = 1;
};

// Every setting has to precede tuvo_encoder_start, which closes the handle to further settings.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value; a
// refused setting is reported and the encode goes on.
Encoder started_encoder(const Settings& s) {
    Encoder enc(tuvo_encoder_create());
    EXPECT_EQ(tuvo_encoder_set_input(enc.get(), s.rate, s.channels), TUVO_OK);
    EXPECT_EQ(tuvo_encoder_set_rate_mode(enc.get(), s.mode), TUVO_OK);
    EXPECT_EQ(tuvo_encoder_set_bitrate(enc.get(), s.kbps), TUVO_OK);
    EXPECT_EQ(tuvo_encoder_set_threads(enc.get(), s.threads), TUVO_OK);
    if (s.long_title) {
        EXPECT_EQ(tuvo_encoder_set_tag(enc.get(), TUVO_TAG_TITLE, kLongTitle), TUVO_OK);
    }
    EXPECT_EQ(tuvo_encoder_start(enc.get()), TUVO_OK);
    return enc;
}

// Feeds `frames` frames starting at `at` through one of the C encode calls.
using EncodeCall =
    std::function<int(tuvo_encoder*, const StereoPcm&, size_t at, size_t frames, uint8_t*, size_t, size_t*)>;

// Copies frames [at, at + frames) as L R L R, or the left channel alone when channels is 1. The
// caller keeps the range inside the signal, as nothing here checks it.
template <typename T, typename Convert>
std::vector<T> interleaved(const StereoPcm& pcm, int channels, size_t at, size_t frames, Convert convert) {
    std::vector<T> out;
    for (size_t i = at; i < at + frames; ++i) {
        out.push_back(convert(pcm.left[i]));
        if (channels == 2) out.push_back(convert(pcm.right[i]));
    }
    return out;
}

// Gives two planes whatever the settings say, so it fits stereo encodes only.
template <typename T, typename Convert>
std::vector<std::vector<T>> planar(const StereoPcm& pcm, size_t at, size_t frames, Convert convert) {
    std::vector<std::vector<T>> out(2);
    for (size_t i = at; i < at + frames; ++i) {
        out[0].push_back(convert(pcm.left[i]));
        out[1].push_back(convert(pcm.right[i]));
    }
    return out;
}

int16_t as_s16(int16_t v) { return v; }
// Puts the sample into the upper 16 bits. The product stays in range even at the bottom: -32768 *
// 65536 = -2147483648, the smallest int32_t. Multiplying also avoids shifting a negative value.
int32_t as_s32(int16_t v) { return int32_t(v) * 65536; }
// Maps to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5. Dividing a 16-bit value by a power
// of two is exact in float, so this form can be held to identical bytes too.
float as_float(int16_t v) { return float(v) / 32768.0f; }

// Wraps a C call so that it takes a StereoPcm range. T must be named by the caller, since no
// argument reveals it. The lambda captures by value because it outlives this function, and its
// channel count is fixed at 2, so a mono encode needs a lambda of its own.
template <typename T, typename Convert, typename Call>
EncodeCall interleaved_call(Convert convert, Call call) {
    return [=](tuvo_encoder* e, const StereoPcm& pcm, size_t at, size_t n, uint8_t* out, size_t cap, size_t* w) {
        const std::vector<T> v = interleaved<T>(pcm, 2, at, n, convert);
        return call(e, v.data(), n, out, cap, w);
    };
}

template <typename T, typename Convert, typename Call>
EncodeCall planar_call(Convert convert, Call call) {
    return [=](tuvo_encoder* e, const StereoPcm& pcm, size_t at, size_t n, uint8_t* out, size_t cap, size_t* w) {
        const auto v = planar<T>(pcm, at, n, convert);
        // The pointers lead into v, which lives until the lambda returns, so they are good for
        // this one call.
        const T* planes[2] = {v[0].data(), v[1].data()};
        return call(e, planes, n, out, cap, w);
    };
}

// The whole stream of a C-interface encode, info tag written in.
Bytes encode_c(const Settings& s, const StereoPcm& pcm, const EncodeCall& call, size_t chunk = 4096) {
    // The steps follow the order the handle demands: start, encode, flush, then the info tag,
    // which is refused before the flush.
    Encoder enc = started_encoder(s);
    Bytes mp3;
    for (size_t at = 0; at < size_t(pcm.frames()); at += chunk) {
        // The last chunk takes what is left: 44100 frames in chunks of 4096 make ten full calls
        // and one of 3140.
        const size_t n = std::min(chunk, size_t(pcm.frames()) - at);
        // The buffer is exactly as large as the bound for this chunk, so a bound that is too low
        // shows up as a failed encode call.
        Bytes out(tuvo_encoder_output_bound(enc.get(), n));
        size_t written = 0;
        EXPECT_EQ(call(enc.get(), pcm, at, n, out.data(), out.size(), &written), TUVO_OK);
        mp3.insert(mp3.end(), out.begin(), out.begin() + long(written));
    }
    Bytes out(TUVO_FLUSH_BYTES);
    size_t written = 0;
    EXPECT_EQ(tuvo_encoder_flush(enc.get(), out.data(), out.size(), &written), TUVO_OK);
    mp3.insert(mp3.end(), out.begin(), out.begin() + long(written));
    uint8_t tag[TUVO_INFO_TAG_MAX_BYTES];
    size_t tag_size = 0;
    uint64_t offset = 0;
    EXPECT_EQ(tuvo_encoder_get_info_tag(enc.get(), tag, sizeof tag, &tag_size, &offset), TUVO_OK);
    // EXPECT does not stop the function, so the same condition guards the copy below against
    // writing past the end of mp3.
    EXPECT_LE(offset + tag_size, mp3.size());
    // Overwrites the placeholder already in the stream, so the length stays as it was.
    if (offset + tag_size <= mp3.size()) std::memcpy(mp3.data() + offset, tag, tag_size);
    return mp3;
}

// The same encode through the C++ interface, the info tag written by enc_write_info_tag.
Bytes encode_cpp(const Settings& s, const StereoPcm& pcm) {
    tuvo::EncoderParams* gfp = tuvo::enc_create();
    // Comes before id3_set_title, which stores into the tag state set up here.
    tuvo::id3_init(*gfp);
    tuvo::enc_set_input_rate(*gfp, s.rate);
    tuvo::enc_set_channel_count(*gfp, s.channels);
    tuvo::enc_set_rate_mode(*gfp, s.mode == TUVO_RATE_ABR   ? tuvo::kAbr
                                  : s.mode == TUVO_RATE_VBR ? tuvo::kVbrRh
                                                            : tuvo::kCbr);
    tuvo::enc_set_bitrate_kbps(*gfp, s.kbps);
    tuvo::enc_set_abr_target_kbps(*gfp, s.kbps);
    if (s.long_title) tuvo::id3_set_title(*gfp, kLongTitle);
    EXPECT_EQ(tuvo::enc_init_params(*gfp), 0);
    // A real file is needed because enc_write_info_tag goes back into a stream already written.
    // tmpfile opens for reading and writing and removes the file on close.
    std::FILE* f = std::tmpfile();
    Bytes out(1 << 20);
    // Takes the whole signal in one call, whereas encode_c slices it, so comparing the two also
    // covers slicing.
    int n = tuvo::enc_encode_buffer(*gfp, pcm.left.data(), pcm.right.data(), pcm.frames(), out.data(), int(out.size()));
    EXPECT_GE(n, 0);
    std::fwrite(out.data(), 1, size_t(n), f);
    n = tuvo::enc_encode_flush(*gfp, out.data(), int(out.size()));
    std::fwrite(out.data(), 1, size_t(n), f);
    tuvo::enc_write_info_tag(*gfp, f);
    tuvo::enc_close(*gfp);
    // Writing the info tag may leave the position anywhere, so the size is measured from the end.
    // The repositioning is also what C requires between writing to a stream and reading from it.
    std::fseek(f, 0, SEEK_END);
    Bytes file(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    return file;
}

const EncodeCall kS16 = interleaved_call<int16_t>(as_s16, tuvo_encoder_encode_s16);

// Three settings times six PCM forms give 18 comparisons. The signal is made at 44100 Hz even for
// the 32000 Hz case; both interfaces get the same samples and only equality counts.
TEST(CapiEncoder, EveryPcmFormGivesTheBytesOfTheCppInterfaceWithItsInfoTag) {
    const StereoPcm pcm = make_signal(Signal::mix, 44100, 1.5);
    for (const Settings& s :
         {Settings{}, Settings{44100, 2, TUVO_RATE_VBR, 128, true}, Settings{32000, 2, TUVO_RATE_ABR, 96, true}}) {
        const Bytes expected = encode_cpp(s, pcm);
        // Keeps two empty or nearly empty streams from passing as equal.
        ASSERT_GT(expected.size(), 1000u);
        const std::pair<const char*, EncodeCall> calls[] = {
            {"s16", kS16},
            {"s16 planar", planar_call<int16_t>(as_s16, tuvo_encoder_encode_s16_planar)},
            {"s32", interleaved_call<int32_t>(as_s32, tuvo_encoder_encode_s32)},
            {"s32 planar", planar_call<int32_t>(as_s32, tuvo_encoder_encode_s32_planar)},
            {"float", interleaved_call<float>(as_float, tuvo_encoder_encode_float)},
            {"float planar", planar_call<float>(as_float, tuvo_encoder_encode_float_planar)},
        };
        for (const auto& [name, call] : calls)
            EXPECT_EQ(encode_c(s, pcm, call), expected) << name << ", mode " << s.mode;
    }
}

// The thread count never changes the stream, its info tag included, however
// the input is sliced (each call's output within tuvo_encoder_output_bound).
TEST(CapiEncoder, TwoThreadsGiveTheBytesOfOne) {
    const StereoPcm pcm = make_signal(Signal::mix, 44100, 3.0);
    // Settings is copied here, not referenced, because the thread count is changed after the
    // one-thread encode.
    for (Settings s :
         {Settings{}, Settings{44100, 2, TUVO_RATE_VBR, 128, true}, Settings{22050, 1, TUVO_RATE_ABR, 48}}) {
        // interleaved_call always sends two channels, so the mono case needs this form, which
        // follows s.channels.
        const EncodeCall call = [channels = s.channels](tuvo_encoder* e, const StereoPcm& p, size_t at, size_t n,
                                                        uint8_t* out, size_t cap, size_t* w) {
            const std::vector<int16_t> v = interleaved<int16_t>(p, channels, at, n, as_s16);
            return tuvo_encoder_encode_s16(e, v.data(), n, out, cap, w);
        };
        const Bytes one = encode_c(s, pcm, call);
        s.threads = 2;
        // At 44100 Hz a frame holds 1152 samples per channel: 4096 spans several frames unevenly,
        // 1152 matches one, and 7 needs about 165 calls to fill one, so many calls have little or
        // nothing to write.
        for (const size_t chunk : {4096, 1152, 7})
            EXPECT_EQ(encode_c(s, pcm, call, chunk), one) << "mode " << s.mode << ", " << chunk << " frames a call";
    }
}

// A call refused for lack of room must leave the encoder as it was, so that it can be repeated
// with the same input. The final comparison proves it: a sample taken twice or a byte dropped
// would change the stream.
TEST(CapiEncoder, ShortBuffersLoseNothing) {
    const StereoPcm pcm = make_signal(Signal::tones, 44100, 1.0);
    const Settings s{44100, 2, TUVO_RATE_CBR, 128, true};
    Encoder enc = started_encoder(s);
    Bytes mp3, out(1 << 20);
    size_t written = 0;
    // The version 2 tag is due before any input: one byte of room takes nothing.
    EXPECT_EQ(tuvo_encoder_encode_s16_planar(enc.get(), nullptr, 0, out.data(), 1, &written),
              TUVO_ERR_INVALID_ARGUMENT);
    const int16_t* planes[2] = {pcm.left.data(), pcm.right.data()};
    EXPECT_EQ(tuvo_encoder_encode_s16_planar(enc.get(), planes, size_t(pcm.frames()), out.data(), 1, &written),
              TUVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, 0u);
    // The identical input again, now with room; none of it was consumed by the refused call.
    ASSERT_EQ(tuvo_encoder_encode_s16_planar(enc.get(), planes, size_t(pcm.frames()), out.data(), out.size(), &written),
              TUVO_OK);
    mp3.insert(mp3.end(), out.begin(), out.begin() + long(written));
    // The refused flush does not count as the flush. If it did, the next one would return
    // TUVO_ERR_BAD_STATE.
    EXPECT_EQ(tuvo_encoder_flush(enc.get(), out.data(), 10, &written), TUVO_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(tuvo_encoder_flush(enc.get(), out.data(), out.size(), &written), TUVO_OK);
    mp3.insert(mp3.end(), out.begin(), out.begin() + long(written));
    uint8_t tag[TUVO_INFO_TAG_MAX_BYTES];
    size_t tag_size = 0;
    uint64_t offset = 0;
    // The size needed is reported even on refusal, so a caller can learn it and come back with a
    // larger buffer.
    EXPECT_EQ(tuvo_encoder_get_info_tag(enc.get(), tag, 10, &tag_size, &offset), TUVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_GT(tag_size, 10u);
    ASSERT_EQ(tuvo_encoder_get_info_tag(enc.get(), tag, sizeof tag, &tag_size, &offset), TUVO_OK);
    std::memcpy(mp3.data() + offset, tag, tag_size);
    EXPECT_EQ(mp3, encode_cpp(s, pcm));
}

// The calls run while each table is being filled, top to bottom, as a braced list guarantees. Rows
// therefore depend on those above: "start" must close the first table, and in the second the null
// checks must come before "flush". The loops merely compare the collected results.
TEST(CapiEncoder, CallsOutOfOrderOrOutOfRangeAreRefusedByName) {
    Encoder enc(tuvo_encoder_create());
    tuvo_encoder* e = enc.get();
    uint8_t out[TUVO_FLUSH_BYTES];
    size_t n = 0;
    // Two stereo frames, hence the frame count of 2 in the encode rows.
    const int16_t pcm[4] = {};
    struct Case {
        const char* what;
        int got, expected;
    };
    const Case before_start[] = {
        {"encode before start", tuvo_encoder_encode_s16(e, pcm, 2, out, sizeof out, &n), TUVO_ERR_BAD_STATE},
        {"flush before start", tuvo_encoder_flush(e, out, sizeof out, &n), TUVO_ERR_BAD_STATE},
        {"info tag before flush", tuvo_encoder_get_info_tag(e, out, sizeof out, &n, nullptr), TUVO_ERR_BAD_STATE},
        {"rate 0", tuvo_encoder_set_input(e, 0, 2), TUVO_ERR_INVALID_ARGUMENT},
        {"3 channels", tuvo_encoder_set_input(e, 44100, 3), TUVO_ERR_INVALID_ARGUMENT},
        {"rate mode 4", tuvo_encoder_set_rate_mode(e, 4), TUVO_ERR_INVALID_ARGUMENT},
        {"bitrate 321", tuvo_encoder_set_bitrate(e, 321), TUVO_ERR_INVALID_ARGUMENT},
        {"VBR level 10", tuvo_encoder_set_vbr_level(e, 10), TUVO_ERR_INVALID_ARGUMENT},
        {"quality -1", tuvo_encoder_set_quality(e, -1), TUVO_ERR_INVALID_ARGUMENT},
        {"threads 0", tuvo_encoder_set_threads(e, 0), TUVO_ERR_INVALID_ARGUMENT},
        {"threads above the most", tuvo_encoder_set_threads(e, TUVO_MAX_THREADS + 1), TUVO_ERR_INVALID_ARGUMENT},
        {"the most threads", tuvo_encoder_set_threads(e, TUVO_MAX_THREADS), TUVO_OK},
        {"channel mode 6", tuvo_encoder_set_channel_mode(e, 6), TUVO_ERR_INVALID_ARGUMENT},
        {"output rate 44000", tuvo_encoder_set_output_rate(e, 44000), TUVO_ERR_INVALID_ARGUMENT},
        {"lowpass -2", tuvo_encoder_set_lowpass(e, -2), TUVO_ERR_INVALID_ARGUMENT},
        {"info tag 2", tuvo_encoder_set_info_tag(e, 2), TUVO_ERR_INVALID_ARGUMENT},
        {"tag field 99", tuvo_encoder_set_tag(e, 99, "x"), TUVO_ERR_INVALID_ARGUMENT},
        {"null tag text", tuvo_encoder_set_tag(e, TUVO_TAG_TITLE, nullptr), TUVO_ERR_INVALID_ARGUMENT},
        {"year without number", tuvo_encoder_set_tag(e, TUVO_TAG_YEAR, "soon"), TUVO_ERR_INVALID_ARGUMENT},
        {"genre 148", tuvo_encoder_set_tag(e, TUVO_TAG_GENRE, "148"), TUVO_ERR_INVALID_ARGUMENT},
        {"free genre", tuvo_encoder_set_tag(e, TUVO_TAG_GENRE, "Chiptune"), TUVO_OK},
        {"track of total", tuvo_encoder_set_tag(e, TUVO_TAG_TRACK, "3/12"), TUVO_OK},
        {"cover that is no image", tuvo_encoder_set_cover_art(e, out, 64), TUVO_ERR_UNSUPPORTED},
        {"null handle", tuvo_encoder_set_quality(nullptr, 2), TUVO_ERR_INVALID_ARGUMENT},
        {"start", tuvo_encoder_start(e), TUVO_OK},
    };
    // Comparing names instead of numbers makes a failure print both statuses in words.
    for (const Case& c : before_start) EXPECT_STREQ(tuvo_status_name(c.got), tuvo_status_name(c.expected)) << c.what;
    const Case after_start[] = {
        {"setting after start", tuvo_encoder_set_quality(e, 2), TUVO_ERR_BAD_STATE},
        {"threads after start", tuvo_encoder_set_threads(e, 2), TUVO_ERR_BAD_STATE},
        {"second start", tuvo_encoder_start(e), TUVO_ERR_BAD_STATE},
        {"null output", tuvo_encoder_encode_s16(e, pcm, 2, nullptr, 0, &n), TUVO_ERR_INVALID_ARGUMENT},
        {"null input", tuvo_encoder_encode_s16(e, nullptr, 2, out, sizeof out, &n), TUVO_ERR_INVALID_ARGUMENT},
        {"no input", tuvo_encoder_encode_s16(e, nullptr, 0, out, sizeof out, &n), TUVO_OK},
        {"flush", tuvo_encoder_flush(e, out, sizeof out, &n), TUVO_OK},
        {"encode after flush", tuvo_encoder_encode_s16(e, pcm, 2, out, sizeof out, &n), TUVO_ERR_BAD_STATE},
        {"second flush", tuvo_encoder_flush(e, out, sizeof out, &n), TUVO_ERR_BAD_STATE},
    };
    for (const Case& c : after_start) EXPECT_STREQ(tuvo_status_name(c.got), tuvo_status_name(c.expected)) << c.what;
    // A value that is no status still yields a string, not null.
    EXPECT_STREQ(tuvo_status_name(12345), "unknown status");
}

TEST(CapiEncoder, WithoutTheInfoTagTheStreamHasNoPlaceholder) {
    const StereoPcm pcm = make_signal(Signal::tones, 44100, 0.5);
    Settings s;
    const Bytes with_tag = encode_c(s, pcm, kS16);
    Encoder enc(tuvo_encoder_create());
    // The one setting made here. The size comparison below thus relies on a new encoder's defaults
    // matching those of Settings: 44100 Hz, stereo, CBR, 128.
    ASSERT_EQ(tuvo_encoder_set_info_tag(enc.get(), 0), TUVO_OK);
    ASSERT_EQ(tuvo_encoder_start(enc.get()), TUVO_OK);
    Bytes out(1 << 20);
    size_t a = 0, b = 0;
    const auto v = interleaved<int16_t>(pcm, 2, 0, size_t(pcm.frames()), as_s16);
    ASSERT_EQ(tuvo_encoder_encode_s16(enc.get(), v.data(), size_t(pcm.frames()), out.data(), out.size(), &a), TUVO_OK);
    // Writes directly behind the a bytes of the encode call, so out holds the stream in one piece.
    ASSERT_EQ(tuvo_encoder_flush(enc.get(), out.data() + a, out.size() - a, &b), TUVO_OK);
    // The frame length is 144 * 128000 / 44100 = 417.96, cut to 417 without the padding byte.
    EXPECT_EQ(a + b + 417, with_tag.size());  // one 128 kbit/s frame at 44.1 kHz
    // The first byte of a frame's sync word: the stream opens with audio, with no tag before it.
    EXPECT_EQ(out[0], 0xFF);
    size_t n = 0;
    EXPECT_EQ(tuvo_encoder_get_info_tag(enc.get(), out.data(), out.size(), &n, nullptr), TUVO_ERR_NO_INFO_TAG);
}

// ---- decoder -------------------------------------------------------------------

struct Decoded {
    // Interleaved, two values per frame.
    std::vector<int16_t> pcm;
    // The status that ended the latest read loop. A stream decoded to its end leaves
    // TUVO_NEED_MORE_INPUT here; TUVO_OK remains only if nothing was fed.
    int last = TUVO_OK;
    int errors = 0;
};

// Feeds one slice, then reads until the decoder has no more to give, before feeding the next. With
// one-byte slices most feeds complete no frame and the first read already asks for more.
Decoded decode(const Bytes& mp3, size_t slice, bool gapless = true) {
    Decoder dec(tuvo_decoder_create());
    // Must come before the first read, after which the decoder refuses the change.
    EXPECT_EQ(tuvo_decoder_set_gapless(dec.get(), gapless ? 1 : 0), TUVO_OK);
    Decoded d;
    int16_t frame[TUVO_DECODER_MAX_SAMPLES];
    for (size_t at = 0; at < mp3.size() && d.last != TUVO_ERR_STREAM_FATAL; at += slice) {
        EXPECT_EQ(tuvo_decoder_feed(dec.get(), mp3.data() + at, std::min(slice, mp3.size() - at)), TUVO_OK);
        size_t frames = 0;
        // TUVO_ERR_STREAM is recoverable, so it is counted and reading goes on; every other status
        // but TUVO_OK ends the loop. The room is given in samples, not bytes, hence sizeof frame /
        // 2 for 16-bit values.
        while ((d.last = tuvo_decoder_read_s16(dec.get(), frame, sizeof frame / 2, &frames)) == TUVO_OK ||
               d.last == TUVO_ERR_STREAM) {
            d.errors += d.last == TUVO_ERR_STREAM;
            d.pcm.insert(d.pcm.end(), frame, frame + 2 * frames);
        }
    }
    return d;
}

TEST(CapiDecoder, TrimsToTheEncodersInputInAnySlicing) {
    const StereoPcm pcm = make_signal(Signal::mix, 44100, 1.0);
    const Bytes mp3 = encode_c(Settings{44100, 2, TUVO_RATE_CBR, 256}, pcm, kS16);
    const Decoded whole = decode(mp3, mp3.size());
    EXPECT_EQ(whole.pcm.size(), 2 * size_t(pcm.frames()));
    EXPECT_EQ(whole.errors, 0);
    // A frame at 256 kbit/s is about 835 bytes, so the slices of 1 and 7 cut inside headers and
    // those of 1000 straddle frame borders.
    for (size_t slice : {1, 7, 1000}) EXPECT_EQ(decode(mp3, slice).pcm, whole.pcm) << "slices of " << slice;
    const Decoded untrimmed = decode(mp3, mp3.size(), false);
    // Whole frames: the encoder's delay and padding and the decoder's delay are kept.
    EXPECT_EQ(untrimmed.pcm.size() % (2 * 1152), 0u);
    EXPECT_GT(untrimmed.pcm.size(), whole.pcm.size());

    Decoder dec(tuvo_decoder_create());
    tuvo_stream_info info{};
    EXPECT_EQ(tuvo_decoder_get_info(dec.get(), &info), TUVO_NEED_MORE_INPUT);
    ASSERT_EQ(tuvo_decoder_feed(dec.get(), mp3.data(), mp3.size()), TUVO_OK);
    int16_t frame[TUVO_DECODER_MAX_SAMPLES];
    size_t frames = 0;
    // The room must be the full TUVO_DECODER_MAX_SAMPLES; one less is an argument error. The
    // refusal does no harm to the stream, and the next read succeeds.
    EXPECT_EQ(tuvo_decoder_read_s16(dec.get(), frame, TUVO_DECODER_MAX_SAMPLES - 1, &frames),
              TUVO_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(tuvo_decoder_read_s16(dec.get(), frame, TUVO_DECODER_MAX_SAMPLES, &frames), TUVO_OK);
    EXPECT_EQ(tuvo_decoder_set_gapless(dec.get(), 0), TUVO_ERR_BAD_STATE);
    ASSERT_EQ(tuvo_decoder_get_info(dec.get(), &info), TUVO_OK);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.layer, 3);
    // The MPEG version times ten: 10 for version 1 here, 20 for version 2 in the 22050 Hz test.
    EXPECT_EQ(info.mpeg_version, 10);
    EXPECT_EQ(info.bitrate_kbps, 256);
    EXPECT_EQ(info.frame_samples, 1152);
    // Counts the encoder's input, without delay or padding, which is what the trim above relies
    // on.
    EXPECT_EQ(info.total_frames, pcm.frames());
    EXPECT_EQ(info.encoder_delay, 576);
}

TEST(CapiDecoder, FloatOutputIsTheSixteenBitOutputScaled) {
    const StereoPcm pcm = make_signal(Signal::tones, 22050, 0.5);
    const Bytes mp3 = encode_c(Settings{22050, 2, TUVO_RATE_CBR, 64}, pcm, kS16);
    const Decoded s16 = decode(mp3, mp3.size());
    // Gapless is left at its default. Matching the size of the trimmed 16-bit output shows that
    // trimming is on unless switched off.
    Decoder dec(tuvo_decoder_create());
    ASSERT_EQ(tuvo_decoder_feed(dec.get(), mp3.data(), mp3.size()), TUVO_OK);
    std::vector<float> out;
    float frame[TUVO_DECODER_MAX_SAMPLES];
    size_t frames = 0;
    // Any status but TUVO_OK ends the loop, a stream error included; the size check below would
    // then fail.
    while (tuvo_decoder_read_float(dec.get(), frame, TUVO_DECODER_MAX_SAMPLES, &frames) == TUVO_OK)
        out.insert(out.end(), frame, frame + 2 * frames);
    ASSERT_EQ(out.size(), s16.pcm.size());
    // Allows one 16-bit step, since the integer output has lost its fraction to rounding.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i] * 32768.0f, s16.pcm[i], 1.0f) << i;
    tuvo_stream_info info{};
    ASSERT_EQ(tuvo_decoder_get_info(dec.get(), &info), TUVO_OK);
    EXPECT_EQ(info.mpeg_version, 20);
    EXPECT_EQ(info.frame_samples, 576);
}

TEST(CapiDecoder, DamagedDataIsSkippedAndResetStartsANewStream) {
    const StereoPcm pcm = make_signal(Signal::tones, 44100, 1.0);
    const Bytes mp3 = encode_c(Settings{44100, 2, TUVO_RATE_CBR, 128}, pcm, kS16);
    const Decoded clean = decode(mp3, mp3.size());
    Bytes damaged = mp3;
    // Overwrites 300 bytes with a fixed pattern, so each run sees the same damage. A frame here is
    // about 417 bytes, so at most two are hit directly.
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 300; ++i) damaged[i] = uint8_t(i * 37);
    const Decoded d = decode(damaged, 512);
    // The decoder got past the damage and ran out of input, rather than stopping on a fatal error.
    EXPECT_EQ(d.last, TUVO_NEED_MORE_INPUT);
    EXPECT_LT(d.pcm.size(), clean.pcm.size());
    // More than half survives, so decoding must have resumed behind the damage in the middle.
    EXPECT_GT(d.pcm.size(), clean.pcm.size() / 2);

    // Reset forgets a stream cut off in the middle of a frame.
    Decoder dec(tuvo_decoder_create());
    ASSERT_EQ(tuvo_decoder_feed(dec.get(), damaged.data(), damaged.size() / 2 + 100), TUVO_OK);
    int16_t frame[TUVO_DECODER_MAX_SAMPLES];
    size_t frames = 0;
    // Drains what can be decoded so that the decoder carries real state into the reset. The loop
    // may end on missing input or on an error; either will do.
    while (tuvo_decoder_read_s16(dec.get(), frame, TUVO_DECODER_MAX_SAMPLES, &frames) == TUVO_OK) {}
    ASSERT_EQ(tuvo_decoder_reset(dec.get()), TUVO_OK);
    ASSERT_EQ(tuvo_decoder_feed(dec.get(), mp3.data(), mp3.size()), TUVO_OK);
    std::vector<int16_t> again;
    while (tuvo_decoder_read_s16(dec.get(), frame, TUVO_DECODER_MAX_SAMPLES, &frames) == TUVO_OK)
        again.insert(again.end(), frame, frame + 2 * frames);
    // Full equality shows that no sample or partial frame from the first stream leaks in, and that
    // the info tag of the new stream is read and its trim applied afresh.
    EXPECT_EQ(again, clean.pcm);
}

}  // namespace
