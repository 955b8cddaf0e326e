/*
 * Reads and writes files whole in binary mode, with the byte-vector versions going through the
 * string ones, and keeps a temporary folder that is deleted with its contents.
 */
#include "support/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tuvo::test {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    // Closing flushes what is still buffered, so a late write failure shows in the state tested
    // next.
    f.close();
    return bool(f);
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    return write_file(path, std::string(bytes.begin(), bytes.end()));
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "_XXXXXX";
    // mkdtemp fills in the X's in place; on failure path_ stays empty.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

bool TempDir::remove() {
    if (path_.empty()) return true;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // Cleared even after a failure, so a second call, such as the destructor's, does nothing.
    path_.clear();
    return !ec;
}

}  // namespace tuvo::test
