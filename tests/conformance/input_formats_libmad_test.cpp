// Every readable input variant (see input_variants.h), encoded by the
// program and decoded by libmad as an independent black box: the tones come
// back at their frequencies in both channels.
#include <gtest/gtest.h>

#include "input_variants.h"
#include "conformance/mp3_check.h"

TEST(InputFormatsLibmad, EveryVariantDecodesToItsTones) {
    const tuvo::test::TempDir dir("tuvo_formats_mad");
    ASSERT_FALSE(dir.path().empty());
    for (const variants::Variant& v : variants::readable()) {
        SCOPED_TRACE(v.name);
        const std::string in = dir.file(std::string("in.") + v.extension), out = dir.file("out.mp3");
        tuvo::test::write_file(in, v.bytes);
        std::string error;
        const std::vector<uint8_t> mp3 = mp3check::run_tuvo("-b 320", in, out, &error);
        ASSERT_FALSE(mp3.empty()) << error;
        const tuvo::test::MadDecoded d = tuvo::test::decode_mad(mp3);
        EXPECT_EQ(d.errors, 0) << d.first_error;
        ASSERT_EQ(d.channels, 2);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_GT(d.ch[ch].size(), variants::kFrames / 2);
            EXPECT_NEAR(variants::peak_hz(d.ch[ch]), variants::kTone[ch], 5.0) << "channel " << ch;
        }
    }
}
