// FLAC files made in memory with libFLAC's encoder, for the reader tests.
#pragma once
#ifdef TUVO_HAVE_FLAC

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sfb {

// `samples` interleaved, `bits` significant bits each; `comments` as KEY=value.
inline std::string make_flac(const std::vector<int32_t>& samples, int channels, int bits, unsigned rate,
                             const std::vector<std::string>& comments = {}) {
    std::string out;
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, unsigned(channels));
    FLAC__stream_encoder_set_bits_per_sample(e, unsigned(bits));
    FLAC__stream_encoder_set_sample_rate(e, rate);
    FLAC__stream_encoder_set_compression_level(e, 5);
    // Counted per channel: 10000 interleaved stereo values give 5000. With no seek callback passed
    // below, the header cannot be rewritten afterwards, so this number stays as the stream's
    // length field.
    FLAC__stream_encoder_set_total_samples_estimate(e, samples.size() / size_t(channels));
    FLAC__StreamMetadata* vc = nullptr;
    if (!comments.empty()) {
        vc = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        for (const std::string& c : comments) {
            FLAC__StreamMetadata_VorbisComment_Entry entry;
            entry.length = FLAC__uint32(c.size());
            entry.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(c.data()));
            // The entry only borrows the bytes of c; the final true makes libFLAC copy them. The
            // const_cast just satisfies the field's type.
            FLAC__metadata_object_vorbiscomment_append_comment(vc, entry, true);
        }
        // The encoder holds on to vc instead of copying the block, so vc has to live until finish
        // has run.
        FLAC__stream_encoder_set_metadata(e, &vc, 1);
    }
    // Captures nothing, so it converts to the C callback type; the output string arrives through
    // user instead.
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                    void* user) {
        static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(buffer), bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    FLAC__stream_encoder_init_stream(e, write, nullptr, nullptr, nullptr, &out);
    FLAC__stream_encoder_process_interleaved(e, samples.data(), unsigned(samples.size() / size_t(channels)));
    // Pushes the last partial block through write into out, so it has to run before the delete and
    // the return.
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
    if (vc) FLAC__metadata_object_delete(vc);
    return out;
}

}  // namespace sfb

#endif
