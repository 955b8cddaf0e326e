// Runs a fuzz target's entry point on files, without libFuzzer: ctest replays
// the committed corpora and reproducers through it in every build. Arguments
// are files or folders (walked recursively). After --stream, each file is a
// bare MPEG stream and goes through the decoder target once per slice size,
// behind the byte that chooses it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Slice sizes 1, 24 and 2922 bytes.
constexpr uint8_t kSliceBytes[] = {0x00, 0x01, 0x7F};

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void run(const std::vector<uint8_t>& bytes, bool stream) {
    if (!stream) {
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        return;
    }
    for (uint8_t slice : kSliceBytes) {
        std::vector<uint8_t> input(1, slice);
        input.insert(input.end(), bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> files;
    std::vector<bool> as_stream;
    bool stream = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stream") == 0) {
            stream = true;
            continue;
        }
        const std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path()), as_stream.push_back(stream);
        } else if (std::filesystem::is_regular_file(p, ec)) {
            files.push_back(p), as_stream.push_back(stream);
        } else {
            std::fprintf(stderr, "fuzz replay: no such file or folder: %s\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "fuzz replay: nothing to run\n");
        return 1;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::fprintf(stderr, "%s\n", files[i].c_str());
        run(read_file(files[i]), as_stream[i]);
    }
    std::fprintf(stderr, "fuzz replay: %zu files ran\n", files.size());
    return 0;
}
