/*
 * tuvo: MPEG audio encoder (Layer III) and decoder (Layer I/II/III) -- the C interface.
 *
 * Everything a program needs to encode PCM to MP3 and to decode MPEG audio back to PCM,
 * through two opaque handles: tuvo_encoder and tuvo_decoder. The library never keeps a
 * pointer the caller passed in after the call returns, never allocates memory the caller
 * must free (except the handles, released by their destroy calls) and never ends the
 * process. Handles are independent: any number may be used at once, each from one thread
 * at a time. The encoder's errors and the decoder's notes on damaged input are written to
 * the standard error stream; nothing else is.
 *
 * Encoding:
 *
 *     tuvo_encoder* enc = tuvo_encoder_create();
 *     tuvo_encoder_set_input(enc, 44100, 2);          settings, before tuvo_encoder_start
 *     tuvo_encoder_set_rate_mode(enc, TUVO_RATE_VBR);
 *     tuvo_encoder_start(enc);                         settles the configuration
 *     while (...) tuvo_encoder_encode_s16(enc, pcm, frames, out, out_size, &written);
 *     tuvo_encoder_flush(enc, out, out_size, &written);
 *     tuvo_encoder_get_info_tag(enc, ...);             optional: the seekable header frame
 *     tuvo_encoder_destroy(enc);
 *
 * Decoding:
 *
 *     tuvo_decoder* dec = tuvo_decoder_create();
 *     tuvo_decoder_feed(dec, bytes, size);
 *     while ((r = tuvo_decoder_read_s16(dec, pcm, TUVO_DECODER_MAX_SAMPLES, &frames)) == TUVO_OK ||
 *            r == TUVO_ERR_STREAM) ...                 then feed more, until the stream ends
 *     tuvo_decoder_destroy(dec);
 *
 * Terms used below: a "frame" of PCM is one sample for every channel; counts of PCM are
 * given in frames unless a name says "samples". Interleaved PCM holds the channels of a
 * frame side by side (left, right); planar PCM is one array per channel. Every call that
 * can fail returns a tuvo_status; a null handle gives TUVO_ERR_INVALID_ARGUMENT.
 */
#ifndef TUVO_TUVO_H
#define TUVO_TUVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(TUVO_STATIC)
#ifdef TUVO_BUILDING_LIBRARY
#define TUVO_API __declspec(dllexport)
#else
#define TUVO_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TUVO_API __attribute__((visibility("default")))
#else
#define TUVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- versions and status codes ------------------------------------------------------- */

/* The version of the program this library comes from, e.g. "3.97 (beta)". Static storage. */
TUVO_API const char* tuvo_version(void);

typedef enum tuvo_status {
    TUVO_OK = 0,
    /* Decoder: no complete frame is buffered; feed more bytes. Not an error. */
    TUVO_NEED_MORE_INPUT = 1,
    /* A null handle or pointer, or a value outside the range the call documents. */
    TUVO_ERR_INVALID_ARGUMENT = -1,
    /* Memory could not be allocated; the handle is unchanged. */
    TUVO_ERR_NO_MEMORY = -2,
    /* The call is not allowed in the handle's present state (a setting after
       tuvo_encoder_start, encoding before it or after the flush, ...). */
    TUVO_ERR_BAD_STATE = -3,
    /* The settings cannot be used together (e.g. a sample rate the encoder cannot
       reach; reported by tuvo_encoder_start), or data of a kind the call does not take. */
    TUVO_ERR_UNSUPPORTED = -4,
    /* The output buffer cannot take the bytes due. Nothing was consumed and nothing is
       lost: call again with a buffer of the size the call documents. */
    TUVO_ERR_BUFFER_TOO_SMALL = -5,
    /* The encoder's analysis failed (psychoacoustic model or loudness analysis). */
    TUVO_ERR_ENCODER = -6,
    /* Decoder: damaged or unsupported data was skipped. Decoding goes on with the next
       call; some PCM is missing from the output. */
    TUVO_ERR_STREAM = -7,
    /* Decoder: the stream cannot be decoded further (a condition the decoder cannot
       recover from). The handle only accepts tuvo_decoder_reset and tuvo_decoder_destroy
       now. */
    TUVO_ERR_STREAM_FATAL = -8,
    /* tuvo_encoder_get_info_tag: no info tag is available (switched off, the output
       rate's frames are too small for it, or no frame was encoded). */
    TUVO_ERR_NO_INFO_TAG = -9
} tuvo_status;

/* The name of a status, e.g. "TUVO_ERR_BUFFER_TOO_SMALL"; "unknown status" for any other
   value. Static storage. */
TUVO_API const char* tuvo_status_name(int status);

/* ---- encoder --------------------------------------------------------------------------- */

typedef struct tuvo_encoder tuvo_encoder;

typedef enum tuvo_rate_mode {
    TUVO_RATE_CBR = 0,    /* constant bitrate: tuvo_encoder_set_bitrate (default 128 kbit/s) */
    TUVO_RATE_ABR = 1,    /* average bitrate: tuvo_encoder_set_bitrate is the target */
    TUVO_RATE_VBR = 2,    /* variable bitrate, quality by tuvo_encoder_set_vbr_level */
    TUVO_RATE_VBR_NEW = 3 /* the faster variable-bitrate method, same levels */
} tuvo_rate_mode;

typedef enum tuvo_channel_mode {
    /* Default: joint stereo for two channels, mono for one. */
    TUVO_CHANNELS_AUTO = 0,
    TUVO_STEREO = 1,
    TUVO_JOINT_STEREO = 2,
    /* Joint stereo with mid/side coding in every frame. */
    TUVO_MID_SIDE = 3,
    TUVO_DUAL_CHANNEL = 4,
    /* Two input channels are mixed down. */
    TUVO_MONO = 5
} tuvo_channel_mode;

typedef enum tuvo_tag_field {
    TUVO_TAG_TITLE = 0,
    TUVO_TAG_ARTIST = 1,
    TUVO_TAG_ALBUM = 2,
    /* The leading number of the text, 1 .. 9999. */
    TUVO_TAG_YEAR = 3,
    TUVO_TAG_COMMENT = 4,
    /* "N" or "N/M": N 1 .. 255, the total M N .. 9999. */
    TUVO_TAG_TRACK = 5,
    /* A genre of the standard list by name or number 0 .. 147, or any other text (kept
       in the version 2 tag). */
    TUVO_TAG_GENRE = 6
} tuvo_tag_field;

/* The most bytes one encoded frame takes. */
#define TUVO_MAX_FRAME_BYTES 2880
/* The most bytes tuvo_encoder_flush writes: give it a buffer of this size. */
#define TUVO_FLUSH_BYTES 16384
/* The most bytes of the info-tag frame (tuvo_encoder_get_info_tag). */
#define TUVO_INFO_TAG_MAX_BYTES 2880
/* The most threads one encoder takes (tuvo_encoder_set_threads). */
#define TUVO_MAX_THREADS 256

/* A new encoder with the default settings: 44100 Hz stereo input, CBR 128 kbit/s,
   quality 3, channel mode automatic, output rate chosen from the input rate and
   bitrate, automatic lowpass, no highpass, info tag on, no ID3 tag.
   Returns NULL when out of memory. Release with tuvo_encoder_destroy. */
TUVO_API tuvo_encoder* tuvo_encoder_create(void);

/* Releases the encoder and everything it holds. NULL is allowed and does nothing. */
TUVO_API void tuvo_encoder_destroy(tuvo_encoder* enc);

/* Settings. Each may be made only before tuvo_encoder_start (TUVO_ERR_BAD_STATE after),
   returns TUVO_OK when the value is stored and TUVO_ERR_INVALID_ARGUMENT when it is
   outside the documented range (the setting keeps its old value). Whether the settings
   fit together (rates, bitrates) is checked by tuvo_encoder_start. */

/* sample_rate: input sample rate in Hz, 1 .. 768000; channels: 1 or 2. */
TUVO_API int tuvo_encoder_set_input(tuvo_encoder* enc, int sample_rate, int channels);
/* A tuvo_rate_mode. */
TUVO_API int tuvo_encoder_set_rate_mode(tuvo_encoder* enc, int mode);
/* kbit/s, 8 .. 320: the CBR rate (the nearest bitrate the output sample rate has is
   used), or the ABR target. Unused by VBR. Below 256 kbit/s CBR and ABR scale the input
   by 0.95 .. 0.98 for headroom, as the tuvo program does. */
TUVO_API int tuvo_encoder_set_bitrate(tuvo_encoder* enc, int kbps);
/* VBR quality 0 (best, largest) .. 9 (smallest); default 4. */
TUVO_API int tuvo_encoder_set_vbr_level(tuvo_encoder* enc, int level);
/* Algorithm quality 0 (best, slowest) .. 9 (fastest); default 3. */
TUVO_API int tuvo_encoder_set_quality(tuvo_encoder* enc, int quality);
/* Threads the encode may use, 1 .. TUVO_MAX_THREADS; default 1. More threads may take
   stages of the encode off the calling thread; the output is byte for byte the same
   for every count. */
TUVO_API int tuvo_encoder_set_threads(tuvo_encoder* enc, int threads);
/* A tuvo_channel_mode. TUVO_MONO mixes stereo input down; the other modes need
   two input channels to matter. */
TUVO_API int tuvo_encoder_set_channel_mode(tuvo_encoder* enc, int mode);
/* Output sample rate in Hz (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100,
   48000), or 0 to let the encoder choose (default). The input is resampled when it
   differs from the input rate. */
TUVO_API int tuvo_encoder_set_output_rate(tuvo_encoder* enc, int sample_rate);
/* Lowpass filter frequency in Hz (1 .. 50000), 0 for automatic (default), -1 for none. */
TUVO_API int tuvo_encoder_set_lowpass(tuvo_encoder* enc, int hz);
/* Highpass filter frequency in Hz (1 .. 50000), 0 or -1 for none (default). */
TUVO_API int tuvo_encoder_set_highpass(tuvo_encoder* enc, int hz);
/* 1 (default): the first frame of the stream is a placeholder for the info tag (frame
   count, seek table, encoder delay and padding for gapless playback), filled in after
   the flush by tuvo_encoder_get_info_tag. 0: no placeholder. */
TUVO_API int tuvo_encoder_set_info_tag(tuvo_encoder* enc, int on);
/* ID3 tags. Setting any field adds the tags: a version 1 tag at the end of the stream
   (emitted by the flush) and, when it is needed, a version 2.3 tag in front of the first
   frame (emitted by the first encode call): for text longer than a version 1 field holds,
   text beyond ASCII (stored as UTF-16 there, and as ISO-8859-1 with '?' for what it lacks
   in the version 1 tag), a genre outside the list, a track total or a cover picture. */

/* A tag text, UTF-8, NUL-terminated; copied. An empty text leaves the field unset.
   Returns TUVO_OK, TUVO_ERR_INVALID_ARGUMENT (unknown field, NULL text, a year or track
   without a number in range, a genre number above 147), TUVO_ERR_BAD_STATE. */
TUVO_API int tuvo_encoder_set_tag(tuvo_encoder* enc, int field, const char* utf8_text);
/* The front cover picture: `size` bytes of a JPEG or PNG image (at most 16 MiB), copied.
   A later call replaces it. Returns TUVO_OK, TUVO_ERR_INVALID_ARGUMENT (NULL data, size 0
   or above 16 MiB), TUVO_ERR_UNSUPPORTED (neither JPEG nor PNG), TUVO_ERR_NO_MEMORY,
   TUVO_ERR_BAD_STATE. */
TUVO_API int tuvo_encoder_set_cover_art(tuvo_encoder* enc, const uint8_t* data, size_t size);

/* Settles the configuration from the settings. After it only the encode, flush, info-
   tag and query calls are allowed. Returns TUVO_OK, TUVO_ERR_BAD_STATE when already
   started, or on failure (after which the encoder can only be destroyed)
   TUVO_ERR_UNSUPPORTED (the settings do not fit together), TUVO_ERR_NO_MEMORY or
   TUVO_ERR_ENCODER. */
TUVO_API int tuvo_encoder_start(tuvo_encoder* enc);

/* The settled values (after tuvo_encoder_start; 0 before): output sample rate in Hz,
   and the samples per channel of one frame (1152 or 576). */
TUVO_API int tuvo_encoder_get_output_rate(const tuvo_encoder* enc);
TUVO_API int tuvo_encoder_get_frame_samples(const tuvo_encoder* enc);

/* The output buffer size that an encode call with `frames` frames of input never
   overruns: the bytes already due (e.g. the ID3 version 2 tag, before the first call)
   plus the most that many frames can produce. 0 before tuvo_encoder_start. */
TUVO_API size_t tuvo_encoder_output_bound(const tuvo_encoder* enc, size_t frames);

/* Encoding. Each takes `frames` frames of PCM (0 is allowed), writes the MP3 bytes that
   are ready into out[0 .. out_size) and stores their count in *written (0 is normal:
   the encoder holds about two frames of look-ahead). The input is copied; the caller
   keeps ownership of every buffer.
   With out_size >= tuvo_encoder_output_bound(enc, frames) the call never runs short.
   With less, it returns TUVO_ERR_BUFFER_TOO_SMALL when not even the bytes already due
   fit (nothing is consumed: call again with more room); otherwise it consumes all of
   the input and keeps the bytes that did not fit for the next call.
   Returns TUVO_OK, TUVO_ERR_INVALID_ARGUMENT (a NULL pointer with frames > 0, or a
   NULL out or written), TUVO_ERR_BAD_STATE (not started, or already flushed),
   TUVO_ERR_BUFFER_TOO_SMALL, TUVO_ERR_NO_MEMORY, TUVO_ERR_ENCODER.
   The channel count is the one given to tuvo_encoder_set_input. */

/* 16-bit PCM, interleaved: frames * channels values. */
TUVO_API int tuvo_encoder_encode_s16(tuvo_encoder* enc, const int16_t* pcm, size_t frames, uint8_t* out,
                                     size_t out_size, size_t* written);
/* 16-bit PCM, planar: planes[c] holds `frames` values of channel c. */
TUVO_API int tuvo_encoder_encode_s16_planar(tuvo_encoder* enc, const int16_t* const* planes, size_t frames,
                                            uint8_t* out, size_t out_size, size_t* written);
/* 32-bit PCM (full scale +-2^31), interleaved / planar. */
TUVO_API int tuvo_encoder_encode_s32(tuvo_encoder* enc, const int32_t* pcm, size_t frames, uint8_t* out,
                                     size_t out_size, size_t* written);
TUVO_API int tuvo_encoder_encode_s32_planar(tuvo_encoder* enc, const int32_t* const* planes, size_t frames,
                                            uint8_t* out, size_t out_size, size_t* written);
/* Float PCM (full scale +-1.0; larger values are clipped by the encoder's output, not
   here), interleaved / planar. */
TUVO_API int tuvo_encoder_encode_float(tuvo_encoder* enc, const float* pcm, size_t frames, uint8_t* out,
                                       size_t out_size, size_t* written);
TUVO_API int tuvo_encoder_encode_float_planar(tuvo_encoder* enc, const float* const* planes, size_t frames,
                                              uint8_t* out, size_t out_size, size_t* written);

/* Ends the stream: encodes the look-ahead, writes the remaining bytes and the ID3
   version 1 tag (when tags are set). out_size TUVO_FLUSH_BYTES is always enough; with
   less the call may return TUVO_ERR_BUFFER_TOO_SMALL with nothing lost (call again with
   more room). After a successful flush only tuvo_encoder_get_info_tag and the queries
   are allowed. Returns TUVO_OK, TUVO_ERR_INVALID_ARGUMENT, TUVO_ERR_BAD_STATE (not
   started or already flushed), TUVO_ERR_BUFFER_TOO_SMALL, TUVO_ERR_NO_MEMORY,
   TUVO_ERR_ENCODER. */
TUVO_API int tuvo_encoder_flush(tuvo_encoder* enc, uint8_t* out, size_t out_size, size_t* written);

/* The info-tag frame, after tuvo_encoder_flush: the caller writes the *frame_size bytes
   of frame over the stream it received, starting at byte *offset (the placeholder frame,
   behind any ID3 version 2 tag). A stream left with the placeholder still plays, without
   the tag's frame count and seek table. frame must hold frame_capacity bytes;
   TUVO_INFO_TAG_MAX_BYTES is always enough. offset may be NULL when the caller knows
   there is no ID3 version 2 tag (offset 0).
   Returns TUVO_OK, TUVO_ERR_INVALID_ARGUMENT, TUVO_ERR_BAD_STATE (not flushed yet),
   TUVO_ERR_NO_INFO_TAG, TUVO_ERR_BUFFER_TOO_SMALL (frame_capacity below the frame's
   size, which is stored in *frame_size). */
TUVO_API int tuvo_encoder_get_info_tag(tuvo_encoder* enc, uint8_t* frame, size_t frame_capacity, size_t* frame_size,
                                       uint64_t* offset);

/* ---- decoder --------------------------------------------------------------------------- */

typedef struct tuvo_decoder tuvo_decoder;

/* Samples (all channels together) that a read call may produce from one frame:
   1152 per channel, two channels. Read buffers hold at least this many values. */
#define TUVO_DECODER_MAX_SAMPLES 2304

/* What the decoder knows of the stream, filled by tuvo_decoder_get_info. */
typedef struct tuvo_stream_info {
    int sample_rate;   /* Hz */
    int channels;      /* 1 or 2 */
    int layer;         /* 1, 2 or 3 */
    int mpeg_version;  /* 10 = MPEG-1, 20 = MPEG-2, 25 = MPEG-2.5 */
    int bitrate_kbps;  /* of the last frame; 0 for free format */
    int frame_samples; /* samples per channel of a frame: 384, 576 or 1152 */
    /* From the stream's info tag, -1 when it has none: */
    int64_t total_frames; /* PCM frames of the whole stream after the gapless trim */
    int encoder_delay;    /* samples the encoder added at the start */
    int encoder_padding;  /* samples it added at the end */
} tuvo_stream_info;

/* A new decoder. It trims the encoder's delay and padding (the decoder's own delay
   included) when the stream has an info tag that gives them, so the PCM is the
   encoder's input sample for sample; tuvo_decoder_set_gapless turns that off.
   Returns NULL when out of memory. Release with tuvo_decoder_destroy. */
TUVO_API tuvo_decoder* tuvo_decoder_create(void);

/* Releases the decoder and its buffered input. NULL is allowed and does nothing. */
TUVO_API void tuvo_decoder_destroy(tuvo_decoder* dec);

/* Forgets the stream (buffered input, stream info): the decoder starts a new stream. */
TUVO_API int tuvo_decoder_reset(tuvo_decoder* dec);

/* 1 (default): trim the delay and padding an info tag gives; 0: every decoded sample.
   Only before the first feed (TUVO_ERR_BAD_STATE after). */
TUVO_API int tuvo_decoder_set_gapless(tuvo_decoder* dec, int on);

/* Adds `size` bytes of the stream (any slice: frames may be split across calls). The
   bytes are copied. data may be NULL when size is 0. Any leading ID3 version 2 tag or
   junk is skipped. Returns TUVO_OK, TUVO_ERR_INVALID_ARGUMENT, TUVO_ERR_NO_MEMORY,
   TUVO_ERR_STREAM_FATAL (after an earlier fatal error). */
TUVO_API int tuvo_decoder_feed(tuvo_decoder* dec, const uint8_t* data, size_t size);

/* Decodes at most one frame of the bytes fed so far into pcm, interleaved, and stores
   its frames (per channel; 0 is possible, e.g. for the trimmed start) in *frames.
   capacity is the number of values pcm holds, at least TUVO_DECODER_MAX_SAMPLES.
   Call until it returns TUVO_NEED_MORE_INPUT, then feed more.
   Returns TUVO_OK (a frame was decoded), TUVO_NEED_MORE_INPUT, TUVO_ERR_STREAM (bad data
   skipped: call again), TUVO_ERR_STREAM_FATAL, TUVO_ERR_INVALID_ARGUMENT (NULL
   pointer, capacity too small). The channel count is in tuvo_decoder_get_info. */
TUVO_API int tuvo_decoder_read_s16(tuvo_decoder* dec, int16_t* pcm, size_t capacity, size_t* frames);
/* The same as float PCM, full scale +-1.0 (not clipped). */
TUVO_API int tuvo_decoder_read_float(tuvo_decoder* dec, float* pcm, size_t capacity, size_t* frames);

/* Fills *info once a frame header has been read. Returns TUVO_OK, TUVO_NEED_MORE_INPUT
   (no header yet; *info is left unchanged), TUVO_ERR_INVALID_ARGUMENT. */
TUVO_API int tuvo_decoder_get_info(const tuvo_decoder* dec, tuvo_stream_info* info);

#ifdef __cplusplus
}
#endif

#endif /* TUVO_TUVO_H */
