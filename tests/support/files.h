// Whole files in and out, for tests that build inputs and read back outputs,
// and the byte fields read out of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tuvo::test {

// The file's bytes; empty when it is missing or unreadable.
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// False when the file could not be written whole.
bool write_file(const std::string& path, const std::string& bytes);
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A fresh folder under /tmp, removed with all it holds when it goes (also
// when a failed assertion leaves the test early).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tuvo_test");
    ~TempDir() { remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }  // empty when no folder could be made
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // False when something could not be removed.
    bool remove();

private:
    std::string path_;
};

inline uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}

inline uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

}  // namespace tuvo::test
