// Option parser fed from memory. The first byte picks the mode: bit 0 the
// TUVOOPT path, bit 1 words built from the option table. Otherwise the rest
// is one TUVOOPT string or a word vector separated by NUL bytes; in table
// mode each pair of bytes picks an option of the table and an argument, so
// every option (new ones included) is reached without guessing its name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <strings.h>
#include <vector>

#include "frontend/option_table.h"
#include "frontend/options.h"
#include "tuvo/encoder.h"

namespace {

void free_encoder(tuvo::EncoderParams* gfp) {
    if (gfp->handle_tuning_table[0]) std::fclose(gfp->handle_tuning_table[0]);
    gfp->handle_tuning_table[0] = nullptr;
    delete gfp;
}

// Arguments worth trying: empty, numbers at the edges, files, dashes.
const char* const kArguments[] = {"",     "0",          "1",    "-1", "4",  "9",     "320",       "44.1",  "x",
                                  "4x",   "2147483648", "nan",  "-",  "--", "a.wav", "b.mp3",     "c.ogg", "standard",
                                  "fast", "cbr",        "help", "j",  "f",  "2,5",   "/nonexist", "-V2",   "3/12"};

// One word of the option at table index `entry`; `variant` picks among its
// names and their spelling in upper case.
std::string option_word(const tuvo::fe::OptionSpec& spec, uint8_t variant) {
    if (spec.letter) return std::string("-") + spec.letter;
    std::vector<std::string> names;
    tuvo::fe::for_each_long_name(spec, [&](std::string_view n) { names.emplace_back(n); });
    std::string word = "--" + names[variant % names.size()];
    if (variant & 0x80)
        for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return word;
}

std::vector<std::string> table_words(const uint8_t* data, size_t size) {
    const auto table = tuvo::fe::option_table();
    std::vector<std::string> words{"tuvo"};
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t pick = data[i], arg = data[i + 1];
        if (pick >= 0xf0) {  // a file name or an argument on its own
            words.emplace_back(kArguments[arg % std::size(kArguments)]);
            continue;
        }
        const tuvo::fe::OptionSpec& spec = table[pick % table.size()];
        words.push_back(option_word(spec, arg));
        if (spec.arg != tuvo::fe::ArgKind::none) words.emplace_back(kArguments[arg % std::size(kArguments)]);
    }
    return words;
}

std::vector<std::string> nul_separated_words(const std::string& text) {
    std::vector<std::string> words{"tuvo"};
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\0', start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return words;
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
    const bool table_mode = data[0] & 2;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> words;
    if (table_mode) {
        words = table_words(data + 1, size - 1);
        if (env_mode) {
            // The same words as one TUVOOPT value.
            std::string value;
            for (size_t i = 1; i < words.size(); ++i) value += (i > 1 ? " " : "") + words[i];
            words = tuvo::fe::split_env_words(value);
        }
    } else if (env_mode) {
        words = tuvo::fe::split_env_words(text);
    } else {
        words = nul_separated_words(text);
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
    const int result = tuvo::fe::parse_arguments(*gfp, opt, static_cast<int>(words.size()), argv.data(),
                                                 env_mode ? 0 : tuvo::fe::kMaxNogapFiles, &nogap_count);
    // Whatever the words, the parser keeps its length rules and its promises.
    const auto too_long = [](const std::string& path) {
        return path.size() >= static_cast<size_t>(tuvo::fe::kPathBufferSize);
    };
    if (too_long(opt.input_path) || opt.nogap_inputs.size() > static_cast<size_t>(tuvo::fe::kMaxNogapFiles) ||
        nogap_count > tuvo::fe::kMaxNogapFiles)
        __builtin_trap();
    for (const std::string& input : opt.batch_inputs)
        if (too_long(input)) __builtin_trap();
    if (result == tuvo::fe::kParseOk) {
        // A batch that parsed has inputs and no single-file names; --threads is at least 1, --jobs never negative.
        if (opt.batch && (opt.batch_inputs.empty() || !opt.input_path.empty() || !opt.output_path.empty()))
            __builtin_trap();
        if (opt.threads < 1 || opt.jobs < 0) __builtin_trap();
    }
    free_encoder(gfp);
    return 0;
}
