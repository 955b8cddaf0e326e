// --verify: the encoder's output decoded by the project's decoder while the
// file is encoded, and compared with the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tuvo {
struct EncoderParams;
struct DecoderState;
}  // namespace tuvo

namespace tuvo::fe {

struct VerifyResult {
    bool ok = true;
    int64_t frames = 0;      // frames decoded
    bool compared = false;   // false: resampled input or nothing to compare
    double snr_db = 0;       // signal to noise ratio of the decoded audio
    bool silent = false;     // the input was silence (no ratio)
    std::string problem;     // why it failed ("frame 12: ...")
};

// "verify: 1234 frames, SNR 23.4 dB" or "verify FAILED: frame 12: ...".
std::string verify_text(const VerifyResult& r);

class StreamVerifier {
public:
    // After enc_init_params: rates, channels, gains and delays of the encode.
    explicit StreamVerifier(const EncoderParams& gfp);
    ~StreamVerifier();
    StreamVerifier(const StreamVerifier&) = delete;
    StreamVerifier& operator=(const StreamVerifier&) = delete;

    // The samples handed to the encoder, on the 16-bit scale.
    void add_input(const float* left, const float* right, int n);
    // The same as left-justified 32-bit values.
    void add_input(const int32_t* left, const int32_t* right, int n);
    // Bytes the encoder produced, in order.
    void add_output(const uint8_t* bytes, int n);
    // The next file of a gapless sequence: its tag and info-tag room come
    // first, then its frames continue the stream.
    void next_file();
    // After the flush: every frame the encoder counted must have come out.
    VerifyResult finish(int frames_encoded);

private:
    void decode(const uint8_t* bytes, int n);
    void walk(const uint8_t* bytes, int n);
    std::string header_problem(const uint8_t h[4]) const;
    void take_frame(const float* pcm, int samples, int channels);
    void fail(const std::string& why);

    std::unique_ptr<DecoderState> decoder_;
    int output_rate_, coded_channels_, input_channels_;
    float gain_l_, gain_r_;
    bool compare_;
    int64_t lag_;  // decoded sample index of input sample 0

    // Leading bytes that are no frames: the version 2 tag and the zeros kept
    // for the info tag.
    std::vector<uint8_t> head_;
    bool in_frames_ = false;

    // The frames read header by header, as the encoder must have laid them out.
    bool free_format_ = false;
    std::vector<uint8_t> walk_;  // bytes from the next frame's start on
    int64_t frames_walked_ = 0;

    std::vector<float> ref_[2];  // input samples from index ref_base_ on
    int64_t ref_base_ = 0;
    size_t ref_matched_ = 0;     // leading entries of ref_ already compared
    int64_t decoded_ = 0;        // decoded samples per channel so far
    double signal_ = 0, noise_ = 0;
    VerifyResult result_;
};

}  // namespace tuvo::fe
