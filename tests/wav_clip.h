// Reads a 16-bit PCM WAV test clip into two float channels (mono clips give
// the same samples in both).
#pragma once
#include <string>
#include <vector>

#include "support/wav.h"

inline bool read_wav(const std::string& path, std::vector<float>& left, std::vector<float>& right) {
    tuvo::test::Pcm pcm;
    if (!tuvo::test::read_wav16(path, pcm)) return false;
    left.insert(left.end(), pcm.ch[0].begin(), pcm.ch[0].end());
    right.insert(right.end(), pcm.ch[pcm.channels - 1].begin(), pcm.ch[pcm.channels - 1].end());
    return true;
}
