/* Encodes a 2 s stereo sine with libtuvo (16-bit interleaved PCM, CBR), writes the info
   tag over its placeholder, decodes the stream with libtuvo's decoder and checks that
   the round trip has the input's length and an SNR above 30 dB. Built against an
   installed libtuvo with pkg-config; exit status 0 when all holds. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tuvo/tuvo.h>

#define RATE 44100
#define FRAMES (2 * RATE)
#define CHUNK 4096

static int check(int status, const char* what) {
    if (status != TUVO_OK) {
        fprintf(stderr, "%s: %s\n", what, tuvo_status_name(status));
        exit(1);
    }
    return status;
}

static int16_t input[FRAMES * 2];
/* Room for a few frames more than expected, to see a round trip that is too long. */
#define OUTPUT_FRAMES (FRAMES + 8 * 1152)
static int16_t output[OUTPUT_FRAMES * 2];
static uint8_t mp3[1 << 20];

static size_t encode(void) {
    tuvo_encoder* enc = tuvo_encoder_create();
    if (enc == NULL) exit(1);
    check(tuvo_encoder_set_input(enc, RATE, 2), "set_input");
    check(tuvo_encoder_set_rate_mode(enc, TUVO_RATE_CBR), "set_rate_mode");
    check(tuvo_encoder_set_bitrate(enc, 256), "set_bitrate");
    check(tuvo_encoder_set_tag(enc, TUVO_TAG_TITLE, "Sine"), "set_tag");
    check(tuvo_encoder_start(enc), "start");
    size_t size = 0, written = 0;
    for (size_t at = 0; at < FRAMES; at += CHUNK) {
        const size_t n = FRAMES - at < CHUNK ? FRAMES - at : CHUNK;
        if (tuvo_encoder_output_bound(enc, n) > sizeof mp3 - size) exit(1);
        check(tuvo_encoder_encode_s16(enc, input + 2 * at, n, mp3 + size, sizeof mp3 - size, &written), "encode");
        size += written;
    }
    check(tuvo_encoder_flush(enc, mp3 + size, sizeof mp3 - size, &written), "flush");
    size += written;
    uint8_t tag[TUVO_INFO_TAG_MAX_BYTES];
    size_t tag_size = 0;
    uint64_t offset = 0;
    check(tuvo_encoder_get_info_tag(enc, tag, sizeof tag, &tag_size, &offset), "get_info_tag");
    memcpy(mp3 + offset, tag, tag_size);
    tuvo_encoder_destroy(enc);
    return size;
}

/* Decodes in slices of 1000 bytes, as a stream arrives. */
static size_t decode(size_t size) {
    tuvo_decoder* dec = tuvo_decoder_create();
    if (dec == NULL) exit(1);
    size_t total = 0;
    for (size_t at = 0; at < size; at += 1000) {
        check(tuvo_decoder_feed(dec, mp3 + at, size - at < 1000 ? size - at : 1000), "feed");
        int r = TUVO_NEED_MORE_INPUT;
        size_t frames = 0;
        while (2 * total + TUVO_DECODER_MAX_SAMPLES <= sizeof output / sizeof output[0] &&
               (r = tuvo_decoder_read_s16(dec, output + 2 * total, TUVO_DECODER_MAX_SAMPLES, &frames)) == TUVO_OK)
            total += frames;
        if (r != TUVO_NEED_MORE_INPUT) check(r, "read");
    }
    tuvo_stream_info info;
    check(tuvo_decoder_get_info(dec, &info), "get_info");
    if (info.channels != 2 || info.sample_rate != RATE || info.total_frames != FRAMES) {
        fprintf(stderr, "stream info: %d channels, %d Hz, %lld frames\n", info.channels, info.sample_rate,
                (long long)info.total_frames);
        exit(1);
    }
    tuvo_decoder_destroy(dec);
    return total;
}

int main(void) {
    for (size_t i = 0; i < FRAMES; ++i) {
        input[2 * i] = (int16_t)(12000.0 * sin(2.0 * M_PI * 440.0 * (double)i / RATE));
        input[2 * i + 1] = (int16_t)(9000.0 * sin(2.0 * M_PI * 660.0 * (double)i / RATE));
    }
    const size_t size = encode();
    const size_t frames = decode(size);
    double signal = 0.0, noise = 0.0;
    for (size_t i = 0; i < 2 * FRAMES && i < 2 * frames; ++i) {
        const double d = (double)output[i] - input[i];
        signal += (double)input[i] * input[i];
        noise += d * d;
    }
    const double snr = 10.0 * log10(signal / (noise > 0.0 ? noise : 1e-9));
    printf("libtuvo %s: %zu bytes of MP3, %zu of %d frames back, SNR %.1f dB\n", tuvo_version(), size, frames, FRAMES,
           snr);
    return frames == FRAMES && snr > 30.0 ? 0 : 1;
}
