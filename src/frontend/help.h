// Help, usage, version and table texts of the command line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tuvo::fe {

// The banner line(s) for the given feature string, version and web address;
// the address moves to its own right-aligned line when one line would pass 80
// columns.
std::string version_banner_text(std::string_view features, std::string_view version,
                                std::string_view web_address);
// The banner with the encoder library's own strings.
void print_version_banner(std::FILE* out);

// Usage lines shown after the banner (program name in five places).
void print_usage_lines(std::FILE* out, const char* program);
// Banner followed by the usage lines.
void print_short_usage(std::FILE* out, const char* program);

// --help text (banner included); vbr_level is shown as the -V default.
void print_help(std::FILE* out, const char* program, int vbr_level);

// The full option list (banner included). With pause set, the stream is
// flushed and one character is read from standard input after some sections.
void print_long_help(std::FILE* out, const char* program, int vbr_level, bool pause);

// Legal sample rates and bitrates of every MPEG version.
void print_rate_table(std::FILE* out);

// Preset description (banner included).
void print_preset_help(std::FILE* out);

// Licence conditions (printed after the banner by --version/--license).
void print_license(std::FILE* out);

}  // namespace tuvo::fe
