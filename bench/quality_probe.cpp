// Encodes one file as the tuvo executable does (the front end's own option
// parser, reader and encode loop, so every option works) and prints, as one
// JSON object, what only the encoder knows: the mean over granules of the
// scalefactor bands whose noise exceeds the allowed masking.
//
//   quality_probe [tuvo options] IN OUT.mp3
//
// The MP3 written is the one the executable writes for the same arguments.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frontend/driver.h"
#include "frontend/frontend.h"
#include "frontend/options.h"
#include "frontend/sound_in.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::fe;

namespace {

struct EncoderDeleter {
    void operator()(EncoderParams* gfp) const { enc_close(*gfp); }
};

// The executable's messages would mix with the JSON on standard output.
std::vector<const char*> quiet_arguments(int argc, char** argv) {
    std::vector<const char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, "--quiet");
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    EncoderParams* raw = enc_create();
    if (!raw) {
        std::fprintf(stderr, "quality_probe: out of memory\n");
        return 1;
    }
    std::unique_ptr<EncoderParams, EncoderDeleter> gfp(raw);
    FrontEndOptions opt;
    const std::vector<const char*> args = quiet_arguments(argc, argv);
    if (parse_arguments(*gfp, opt, static_cast<int>(args.size()), args.data(), 0, nullptr) != kParseOk ||
        opt.input_path.empty() || opt.output_path.empty() || opt.output_path == "-") {
        std::fprintf(stderr, "usage: quality_probe [tuvo options] IN OUT.mp3\n");
        return 1;
    }
    enc_set_count_bands_over_mask(*gfp, 1);
    auto rd = std::make_unique<SoundReader>();
    if (const int r = open_input(*gfp, opt, *rd, opt.input_path); r < 0) return -r;
    std::FILE* out = open_output(opt.output_path, false);
    if (!out) {
        std::fprintf(stderr, "quality_probe: cannot create %s\n", opt.output_path.c_str());
        return 1;
    }
    if (enc_init_params(*gfp) < 0) {
        std::fprintf(stderr, "quality_probe: the encoder refused these settings\n");
        return 1;
    }
    if (const int r = encode_file(*gfp, opt, *rd, out, false, opt.input_path, opt.output_path); r != 0)
        return r < 0 ? -r : r;
    enc_write_info_tag(*gfp, out);
    const bool failed = std::fclose(out) != 0;
    close_input(opt, *rd);
    if (failed) {
        std::fprintf(stderr, "quality_probe: writing %s failed\n", opt.output_path.c_str());
        return 1;
    }
    std::printf("{\"output_rate\": %d, \"lowpass_hz\": %d, \"frames\": %d, \"mean_bands_over_mask\": %.4f}\n",
                enc_get_output_rate(*gfp), enc_get_lowpass_hz(*gfp), enc_get_frames_encoded(*gfp),
                enc_get_mean_bands_over_mask(*gfp));
    return 0;
}
