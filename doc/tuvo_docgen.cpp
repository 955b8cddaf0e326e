// Writes the manual page and the bash completion made from the option table:
//   tuvo_docgen MAN_PAGE BASH_COMPLETION
#include <cstdio>
#include <string>

#include "frontend/option_docs.h"

namespace {

bool write_file(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "tuvo_docgen: cannot write %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tuvo_docgen MAN_PAGE BASH_COMPLETION\n");
        return 2;
    }
    const bool ok = write_file(argv[1], tuvo::fe::man_page()) && write_file(argv[2], tuvo::fe::bash_completion());
    return ok ? 0 : 1;
}
