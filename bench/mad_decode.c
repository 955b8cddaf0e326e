/* Decodes an MPEG audio file with libmad (an independent decoder, used as a
 * black box) to a 16-bit WAV file, so the benchmarks can measure our streams
 * with a decoder that is not our own.
 *
 *   mad_decode IN.mp3 OUT.wav
 *
 * Nothing is trimmed: the output starts with the encoder and decoder delay
 * (and the info-tag frame, decoded as silence); callers align by correlation.
 * Samples are rounded to the nearest 16-bit value and clipped. */
#include <mad.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static int read_file(const char* path, unsigned char** data, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    size_t cap = 1 << 20, n = 0;
    unsigned char* buf = malloc(cap + MAD_BUFFER_GUARD);
    for (;;) {
        if (!buf) {
            fclose(f);
            return -1;
        }
        n += fread(buf + n, 1, cap - n, f);
        if (n < cap) break;
        cap *= 2;
        unsigned char* grown = realloc(buf, cap + MAD_BUFFER_GUARD);
        if (!grown) free(buf);
        buf = grown;
    }
    int failed = ferror(f);
    fclose(f);
    if (failed) {
        free(buf);
        return -1;
    }
    for (int i = 0; i < MAD_BUFFER_GUARD; ++i) buf[n + i] = 0;  /* lets libmad decode the last frame */
    *data = buf;
    *size = n + MAD_BUFFER_GUARD;
    return 0;
}

static int16_t to_16(mad_fixed_t v) {
    double x = mad_f_todouble(v) * 32768.0;
    if (x > 32767.0) x = 32767.0;
    if (x < -32768.0) x = -32768.0;
    return (int16_t)lround(x);
}

static void put_le(FILE* f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) fputc((int)((v >> (8 * i)) & 0xff), f);
}

static void write_header(FILE* f, uint32_t data_bytes, unsigned rate, unsigned channels) {
    fwrite("RIFF", 1, 4, f);
    put_le(f, 36 + data_bytes, 4);
    fwrite("WAVEfmt ", 1, 8, f);
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, rate * channels * 2, 4);
    put_le(f, channels * 2, 2);
    put_le(f, 16, 2);
    fwrite("data", 1, 4, f);
    put_le(f, data_bytes, 4);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN.mp3 OUT.wav\n", argv[0]);
        return 2;
    }
    unsigned char* data = NULL;
    size_t size = 0;
    if (read_file(argv[1], &data, &size) != 0) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        fprintf(stderr, "%s: cannot create %s\n", argv[0], argv[2]);
        free(data);
        return 1;
    }
    write_header(out, 0, 0, 0);  /* rewritten once the format and length are known */

    struct mad_stream stream;
    struct mad_frame frame;
    struct mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, data, size);
    unsigned rate = 0, channels = 0;
    uint32_t data_bytes = 0;
    long frames = 0;
    for (;;) {
        if (mad_frame_decode(&frame, &stream)) {
            if (MAD_RECOVERABLE(stream.error)) continue;
            break;
        }
        mad_synth_frame(&synth, &frame);
        if (frames++ == 0) {
            rate = synth.pcm.samplerate;
            channels = synth.pcm.channels;
        }
        for (unsigned i = 0; i < synth.pcm.length; ++i)
            for (unsigned ch = 0; ch < channels; ++ch) {
                put_le(out, (uint16_t)to_16(synth.pcm.samples[ch < synth.pcm.channels ? ch : 0][i]), 2);
                data_bytes += 2;
            }
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    free(data);

    if (fseek(out, 0, SEEK_SET) == 0) write_header(out, data_bytes, rate, channels);
    if (fclose(out) != 0 || frames == 0) {
        fprintf(stderr, "%s: %s\n", argv[0], frames == 0 ? "no frame decoded" : "write failed");
        return 1;
    }
    return 0;
}
