// Option parser fed from memory: the first byte picks the mode, the rest is
// either one TUVOOPT string or a word vector separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <strings.h>
#include <vector>

#include "frontend/options.h"
#include "tuvo/encoder.h"

namespace {

void free_encoder(tuvo::EncoderParams* gfp) {
    if (gfp->handle_tuning_table[0]) std::fclose(gfp->handle_tuning_table[0]);
    gfp->handle_tuning_table[0] = nullptr;
    delete gfp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The help texts are long: drop them. The parser's messages go to the
    // standard error stream; run with -close_fd_mask=2 to silence those too
    // (libFuzzer keeps its own report).
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool env_mode = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> words;
    if (env_mode) {
        words = tuvo::fe::split_env_words(text);
    } else {
        words.emplace_back("tuvo");
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = text.find('\0', start);
            words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    // "--?" waits for key presses between its sections.
    for (const std::string& w : words)
        if (strcasecmp(w.c_str(), "--?") == 0) return 0;

    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    tuvo::EncoderParams* gfp = tuvo::enc_create();
    if (!gfp) return 0;
    tuvo::fe::FrontEndOptions opt;
    int nogap_count = 0;
    tuvo::fe::parse_arguments(*gfp, opt, static_cast<int>(words.size()), argv.data(),
                              env_mode ? 0 : tuvo::fe::kMaxNogapFiles, &nogap_count);
    // Whatever the words, the parser keeps its length rules.
    if (opt.input_path.size() >= static_cast<size_t>(tuvo::fe::kPathBufferSize) ||
        opt.nogap_inputs.size() > static_cast<size_t>(tuvo::fe::kMaxNogapFiles) || nogap_count > tuvo::fe::kMaxNogapFiles)
        __builtin_trap();
    free_encoder(gfp);
    return 0;
}
