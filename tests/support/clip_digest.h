// Pins a whole encode's bytes: the SHA-256 of a test clip encoded with given
// settings through the library, as tests of the search paths the golden
// digests do not reach compare it with a recorded value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/encode_job.h"
#include "support/sha256.h"
#include "support/wav.h"

namespace tuvo::test {

// The digest of the encode of the clip's first `seconds` (its first and last
// channels as left and right); empty when the clip cannot be read.
inline std::string clip_encode_digest(const std::string& clip, double seconds,
                                      std::function<void(EncoderParams&)> settings) {
    Pcm wav;
    if (!read_wav16(std::string(TUVO_SHARED_DIR) + "/testaudio/" + clip, wav, seconds)) return {};
    StereoPcm pcm;
    for (size_t i = 0; i < wav.frames(); ++i) {
        pcm.left.push_back(static_cast<int16_t>(wav.ch[0][i]));
        pcm.right.push_back(static_cast<int16_t>(wav.ch[wav.channels - 1][i]));
    }
    EncodeSetup setup;
    setup.channels = wav.channels;
    setup.input_rate = wav.rate;
    setup.settings = std::move(settings);
    EncodeJob job(setup, pcm);
    Sha256 sha;
    for (const std::vector<uint8_t>& file : job.run().files) sha.update(file.data(), file.size());
    return sha.hex();
}

}  // namespace tuvo::test
