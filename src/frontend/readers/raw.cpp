// Headerless PCM: what -r, a .raw name and data without a known signature give.
#include "frontend/readers/pcm.h"
#include "frontend/readers/byte_source.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

int open_raw(FrontEndOptions& opt, SoundReader& rd, const std::string&) {
    opt.input_format = InputFormat::raw;
    rd.pcm.bits = opt.raw_bitwidth;
    rd.pcm.big_endian = !opt.swap_bytes;
    if (info_allowed(opt))
        std::fprintf(stderr, "Assuming raw pcm input file%s", opt.swap_bytes ? " : Forcing byte-swapping\n" : "\n");
    return 1;
}

}  // namespace

const ContainerReader kRawReader{"raw PCM", nullptr, open_raw, read_pcm_block};

}  // namespace tuvo::fe
