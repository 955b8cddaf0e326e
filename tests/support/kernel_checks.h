// What kernel tests share: bit-exact comparison of results, and an encoder set
// up at CBR 128 whose state supplies band tables and granule records.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "encoder/state.h"
#include "tuvo/encoder.h"

namespace tuvo::test {

// Same bits, not just equal values: -0 against +0 and NaN payloads count.
template <typename T>
bool same_bits(const T* a, const T* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}
inline bool same_bits(float a, float b) { return same_bits(&a, &b, 1); }

struct Cbr128Encoder {
    EncoderParams* gfp = enc_create();
    Cbr128Encoder() {
        enc_set_bitrate_kbps(*gfp, 128);
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~Cbr128Encoder() { enc_close(*gfp); }
    Cbr128Encoder(const Cbr128Encoder&) = delete;
    Cbr128Encoder& operator=(const Cbr128Encoder&) = delete;
    enc::EncoderState& st() { return *gfp->state; }
};

}  // namespace tuvo::test
