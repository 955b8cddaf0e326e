// Metadata chunks of WAVE and AIFF files: LIST/INFO, ID3v2 chunks and the
// AIFF text chunks, gathered into the input's tags.
#pragma once

#include <cstdint>
#include <vector>

#include "frontend/input_tags.h"
#include "frontend/readers/chunks.h"

namespace tuvo::fe {

// Takes the chunk when it holds metadata (the body is consumed then; false
// when the stream ended inside it). Returns whether the chunk was taken.
bool take_metadata_chunk(ChunkWalker& w, const Chunk& c, bool riff, InputTags& tags, int quiet_level, bool* ok);

// The sub-chunks of a LIST chunk of form type INFO.
void read_info_list(const std::vector<uint8_t>& body, InputTags& tags);

// On a seekable stream: walks the chunks that follow `data_end` for
// metadata, then returns to the current position. False after a read error
// (the tags may be incomplete).
bool scan_metadata_after(SoundReader& rd, uint64_t data_end, bool odd_data, bool riff, int quiet_level);

}  // namespace tuvo::fe
