// Text found in sound files' metadata, turned into UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tuvo::fe {

bool is_valid_utf8(const std::string& s);
std::string latin1_to_utf8(const std::string& s);
// Text of undeclared encoding: UTF-8 when it is valid UTF-8, else Latin-1.
std::string utf8_or_latin1(const std::string& s);
// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const uint8_t* p, size_t bytes, bool big_endian);
// The text up to the first zero byte, without trailing spaces.
std::string trim_text(const std::string& s);

}  // namespace tuvo::fe
