/*
 * Turns metadata text of several encodings into UTF-8; the Latin-1 and UTF-16 converters both
 * build their bytes through append_utf8. Bytes of undeclared encoding go through a strict validity
 * check first and are reread as Latin-1 when it fails. The functions share no state, and trimming
 * is a separate step that works on plain bytes.
 */
#include "frontend/readers/text.h"

namespace tuvo::fe {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool is_valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = uint8_t(s[i]);
        int follow = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + follow, so a sequence cut off by the end of the
        // string fails here, before the loop could read past it.
        if (i + size_t(follow) >= s.size()) return false;
        for (int k = 1; k <= follow; ++k) {
            const uint8_t d = uint8_t(s[i + size_t(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point allowed for each count of continuation bytes, which rejects overlong
        // forms: C0 80 decodes to 0 with follow 1, below 0x80.
        static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[follow] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += size_t(follow) + 1;
    }
    return true;
}

std::string latin1_to_utf8(const std::string& s) {
    std::string out;
    for (char ch : s) append_utf8(out, uint8_t(ch));
    return out;
}

std::string utf8_or_latin1(const std::string& s) { return is_valid_utf8(s) ? s : latin1_to_utf8(s); }

std::string utf16_to_utf8(const uint8_t* p, size_t bytes, bool big_endian) {
    std::string out;
    auto unit = [&](size_t i) { return big_endian ? uint32_t((p[i] << 8) | p[i + 1]) : uint32_t(p[i] | (p[i + 1] << 8)); };
    // An odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A lone surrogate uses up just its own unit, so the next one is still decoded.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        append_utf8(out, u);
    }
    return out;
}

std::string trim_text(const std::string& s) {
    // Without a zero byte, find gives npos and substr keeps everything.
    std::string t = s.substr(0, s.find('\0'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

}  // namespace tuvo::fe
