// Encodes a 2 s mono sine with libtuvo from planar float PCM (VBR level 2), writes the info tag
// over its placeholder, decodes to float with libtuvo's decoder and checks that the round
// trip has the input's length and an SNR above 30 dB. Exit status 0 when all holds.
#include <tuvo/tuvo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRate = 48000;
// Two seconds, 96000 frames.
constexpr size_t kFrames = 2 * kRate;

// Ends the whole process on failure, so callers go on without testing a status themselves.
void check(int status, const char* what) {
    if (status == TUVO_OK) return;
    std::fprintf(stderr, "%s: %s\n", what, tuvo_status_name(status));
    std::exit(1);
}

std::vector<uint8_t> encode(const std::vector<float>& pcm) {
    tuvo_encoder* enc = tuvo_encoder_create();
    if (enc == nullptr) std::exit(1);
    check(tuvo_encoder_set_input(enc, kRate, 1), "set_input");
    check(tuvo_encoder_set_rate_mode(enc, TUVO_RATE_VBR), "set_rate_mode");
    check(tuvo_encoder_set_vbr_level(enc, 2), "set_vbr_level");
    check(tuvo_encoder_start(enc), "start");
    std::vector<uint8_t> mp3;
    size_t written = 0;
    // The planar call takes an array of channel pointers; with one channel, the address of a
    // single pointer serves as that array.
    const float* plane = pcm.data();
    mp3.resize(tuvo_encoder_output_bound(enc, pcm.size()));
    check(tuvo_encoder_encode_float_planar(enc, &plane, pcm.size(), mp3.data(), mp3.size(), &written), "encode");
    // Keeps the encoded bytes and adds room for the flush. Resizing may move the buffer, so data()
    // is read again afterwards.
    mp3.resize(written + TUVO_FLUSH_BYTES);
    size_t flushed = 0;
    check(tuvo_encoder_flush(enc, mp3.data() + written, TUVO_FLUSH_BYTES, &flushed), "flush");
    mp3.resize(written + flushed);
    uint8_t tag[TUVO_INFO_TAG_MAX_BYTES];
    size_t tag_size = 0;
    uint64_t offset = 0;
    check(tuvo_encoder_get_info_tag(enc, tag, sizeof tag, &tag_size, &offset), "get_info_tag");
    // Overwrites bytes already in the stream, so its length and the position of the audio stay the
    // same.
    std::memcpy(mp3.data() + offset, tag, tag_size);
    tuvo_encoder_destroy(enc);
    return mp3;
}

std::vector<float> decode(const std::vector<uint8_t>& mp3) {
    tuvo_decoder* dec = tuvo_decoder_create();
    if (dec == nullptr) std::exit(1);
    check(tuvo_decoder_feed(dec, mp3.data(), mp3.size()), "feed");
    std::vector<float> pcm;
    float frame[TUVO_DECODER_MAX_SAMPLES];
    size_t frames = 0;
    int r;
    // One feed supplies the entire stream, then frames are drained until the status is no longer
    // TUVO_OK. The append copies one float per frame, which relies on the stream being mono.
    while ((r = tuvo_decoder_read_float(dec, frame, TUVO_DECODER_MAX_SAMPLES, &frames)) == TUVO_OK)
        pcm.insert(pcm.end(), frame, frame + frames);
    // Running out of input is the normal end here; another status is reported as an error.
    if (r != TUVO_NEED_MORE_INPUT) check(r, "read");
    tuvo_stream_info info{};
    check(tuvo_decoder_get_info(dec, &info), "get_info");
    if (info.channels != 1 || info.sample_rate != kRate) std::exit(1);
    tuvo_decoder_destroy(dec);
    return pcm;
}

}  // namespace

int main() {
    std::vector<float> input(kFrames);
    for (size_t i = 0; i < kFrames; ++i) input[i] = 0.4f * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / kRate));
    const std::vector<uint8_t> mp3 = encode(input);
    const std::vector<float> output = decode(mp3);
    double signal = 0.0, noise = 0.0;
    // Samples are compared at equal indices with no search for a delay, so even a small shift in
    // the decoded output would pull the SNR down.
    for (size_t i = 0; i < kFrames && i < output.size(); ++i) {
        signal += double(input[i]) * input[i];
        noise += (double(output[i]) - input[i]) * (double(output[i]) - input[i]);
    }
    // The signal sum is about 0.4 * 0.4 / 2 * 96000 = 7680, so 30 dB allows a noise sum of about
    // 7.68. The substitute for zero noise avoids a division by zero.
    const double snr = 10.0 * std::log10(signal / (noise > 0.0 ? noise : 1e-18));
    std::printf("libtuvo %s (static, C++): %zu bytes of MP3, %zu of %zu frames back, SNR %.1f dB\n", tuvo_version(),
                mp3.size(), output.size(), kFrames, snr);
    // The loop above stops at the shorter length, so a missing or surplus frame is caught only by
    // this size test.
    return output.size() == kFrames && snr > 30.0 ? 0 : 1;
}
