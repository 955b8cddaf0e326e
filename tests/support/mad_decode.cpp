/*
 * Drives libmad over a whole stream held in memory. Each pass of the loop decodes one frame,
 * records its header, synthesises its PCM and hands both to the callback; errors are counted and
 * decoding goes on while libmad can recover. decode_mad is the same loop with a callback that
 * collects the samples.
 */
#include "support/mad_decode.h"

#include "support/mp3_stream.h"

namespace tuvo::test {

namespace {

MadFrame frame_info(const mad_header& h, const mad_stream& stream) {
    MadFrame f;
    f.bitrate_kbps = static_cast<int>(h.bitrate / 1000);
    f.rate = static_cast<int>(h.samplerate);
    f.padding = (h.flags & MAD_FLAG_PADDING) ? 1 : 0;
    f.crc = (h.flags & MAD_FLAG_PROTECTION) ? 1 : 0;
    f.mode = h.mode;
    // Both pointers move with the next decode call, so the length has to be taken before it.
    f.bytes = static_cast<int>(stream.next_frame - stream.this_frame);
    f.mpeg25 = (h.flags & MAD_FLAG_MPEG_2_5_EXT) ? 1 : 0;
    f.lsf = (h.flags & MAD_FLAG_LSF_EXT) ? 1 : 0;
    f.free_format = (h.flags & MAD_FLAG_FREEFORMAT) ? 1 : 0;
    return f;
}

}  // namespace

MadDecoded decode_mad_frames(std::vector<uint8_t> bytes,
                             const std::function<void(const MadFrame&, const mad_pcm&)>& on_frame) {
    MadDecoded d;
    const size_t len = bytes.size();
    const bool tag_in_front = id3v2_size(bytes.data(), len) > 0;
    // libmad reads a little past a frame to decode it, so without these zero bytes the last frame
    // would be lost.
    bytes.resize(len + MAD_BUFFER_GUARD, 0);
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, bytes.data(), len + MAD_BUFFER_GUARD);
    for (;;) {
        if (mad_frame_decode(&frame, &stream) == -1) {
            if (stream.error == MAD_ERROR_BUFLEN) break;
            if (stream.this_frame >= bytes.data() + len) break;  // the guard bytes are no frame
            // libmad reports one loss of sync at byte 0 when a tag stands there, then searches on
            // for the first frame; that report is not counted.
            if (tag_in_front && stream.error == MAD_ERROR_LOSTSYNC && d.frames.empty() &&
                stream.this_frame == bytes.data())
                continue;
            if (d.errors++ == 0)
                d.first_error = std::string(mad_stream_errorstr(&stream)) + " at byte " +
                                std::to_string(stream.this_frame - bytes.data()) + ", frame " +
                                std::to_string(d.frames.size());
            if (!MAD_RECOVERABLE(stream.error)) break;
            continue;
        }
        d.frames.push_back(frame_info(frame.header, stream));
        // The synthesis filter carries state from frame to frame, and synth.pcm is overwritten by
        // the next frame, so a callback must copy what it keeps.
        mad_synth_frame(&synth, &frame);
        d.channels = synth.pcm.channels;
        d.rate = static_cast<int>(synth.pcm.samplerate);
        on_frame(d.frames.back(), synth.pcm);
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return d;
}

MadDecoded decode_mad(std::vector<uint8_t> bytes) {
    std::vector<float> ch[2];
    // Samples are scaled from libmad's unit range, so 0.5 becomes 16384; a mono stream leaves the
    // second channel empty.
    MadDecoded d = decode_mad_frames(std::move(bytes), [&](const MadFrame&, const mad_pcm& pcm) {
        for (int c = 0; c < pcm.channels && c < 2; ++c)
            for (int i = 0; i < pcm.length; ++i)
                ch[c].push_back(static_cast<float>(mad_f_todouble(pcm.samples[c][i]) * 32768.0));
    });
    d.ch[0] = std::move(ch[0]);
    d.ch[1] = std::move(ch[1]);
    return d;
}

}  // namespace tuvo::test
