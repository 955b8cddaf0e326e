// FLAC input: libFLAC's stream decoder reads through the sound reader, so
// pipes and the signature already consumed work as for the other readers.
#include "frontend/readers/flac.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/pcm.h"
#include "frontend/readers/text.h"
#include "frontend/sound_in.h"

#ifdef TUVO_HAVE_FLAC
#include <FLAC/stream_decoder.h>
#endif

namespace tuvo::fe {

namespace {
bool probe_flac(uint32_t magic) { return magic == fourcc("fLaC"); }
}  // namespace

#ifdef TUVO_HAVE_FLAC

// The state behind one open FLAC stream, shared by the libFLAC callbacks through their user
// pointer. The decoder keeps that pointer, so the object must stay at one address while the
// decoder lives, and the rd and opt it points to must outlive its use.
struct FlacInput {
    FLAC__StreamDecoder* decoder = nullptr;
    SoundReader* rd = nullptr;
    const FrontEndOptions* opt = nullptr;
    std::string path;
    size_t signature_left = 4;  // the signature bytes the probe consumed, given back first
    long base = -1;             // where the stream starts in a file that can seek, else -1

    bool have_info = false;
    unsigned rate = 0, channels = 0, bits = 0;
    uint64_t total = 0;  // 0 = unknown

    // The channels grow and shrink together, so queue[0] stands for the length of each of them and
    // one queue_pos serves them all.
    std::vector<int32_t> queue[kMaxStoredChannels];  // decoded, left-justified
    size_t queue_pos = 0;
    uint64_t decoded = 0;  // samples per channel the decoder has delivered
    bool stream_errors = false;
    std::string first_error;    // what and where, for the closing message
    // The start value equals no real position, so an error before the first sample is reported
    // too.
    uint64_t last_error_at = ~uint64_t(0);  // one warning per position

    ~FlacInput() {
        if (decoder) FLAC__stream_decoder_delete(decoder);
    }
};

namespace {

// Feeds the decoder. It must see the stream from its signature, which the probe has taken, so
// those four bytes are supplied first and src_read follows, including any replayed bytes.
FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    size_t given = 0;
    // signature_left counts down from 4 to 1, which picks 'f', 'L', 'a', 'C' in turn, even if the
    // decoder asks for fewer than four bytes at once.
    for (; given < *bytes && f.signature_left > 0; ++given, --f.signature_left)
        buffer[given] = FLAC__byte("fLaC"[4 - f.signature_left]);
    given += src_read(*f.rd, buffer + given, *bytes - given);
    *bytes = given;
    // A short count is a valid answer; just a read that gives nothing has to be told apart as end
    // or error.
    if (given > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    return std::ferror(f.rd->stream) ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                                     : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// A file that can seek lets the decoder seek too (for the parts of --segments).
// The stream's offsets count from its signature, which the probe has read.
FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    // With the stream starting at byte 128 of the file, offset 1000 is file position 1128.
    if (::fseeko(f.rd->stream, off_t(f.base) + off_t(offset), SEEK_SET) != 0)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    // From here the bytes come from the file itself, signature included, so supplying it again
    // would shift the data.
    f.signature_left = 0;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    const off_t at = ::ftello(f.rd->stream);
    if (at < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = FLAC__uint64(at - off_t(f.base)) - f.signature_left;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    const int64_t size = stream_size(f.rd->stream);
    // Covers the -1 of a failed stream_size as well, as base is not negative when this callback is
    // installed.
    if (size < f.base) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = FLAC__uint64(size - f.base);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

// Signature bytes still to be given count as input, even if the file itself is at its end.
FLAC__bool on_eof(const FLAC__StreamDecoder*, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    return f.signature_left == 0 && std::feof(f.rd->stream);
}

// Receives one decoded block and appends it to the queues, from which read_flac takes blocks of
// its own size.
FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    const unsigned channels = frame->header.channels;
    const unsigned bits = frame->header.bits_per_sample;
    // The queues and the channel setup were fixed from the stream information, so a frame with
    // another channel count cannot be taken. The bit range keeps the shift below between 0 and 31.
    if (channels != f.channels || bits < 1 || bits > 32) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const unsigned n = frame->header.blocksize;
    for (unsigned ch = 0; ch < channels; ++ch) {
        std::vector<int32_t>& q = f.queue[ch];
        // Left-justifies to 32 bits: a 16-bit sample of 1 becomes 65536. The shift is done
        // unsigned because shifting a negative int left was undefined before C++20.
        for (unsigned i = 0; i < n; ++i) q.push_back(int32_t(uint32_t(buffer[ch][i]) << (32 - bits)));
    }
    f.decoded += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Takes one "NAME=value" entry; names match in any case and an entry without '=' is ignored. The
// first non-empty value for a field wins, including one already in tags.
void take_comment(const std::string& entry, InputTags& tags, std::string& track_total) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    std::string key = entry.substr(0, eq);
    for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string value = trim_text(entry.substr(eq + 1));
    auto set = [&](std::string& field) {
        if (field.empty()) field = value;
    };
    if (key == "TITLE") set(tags.title);
    else if (key == "ARTIST") set(tags.artist);
    else if (key == "ALBUM") set(tags.album);
    else if (key == "DATE" || key == "YEAR") set(tags.year);
    else if (key == "TRACKNUMBER") set(tags.track);
    else if (key == "TRACKTOTAL" || key == "TOTALTRACKS") set(track_total);
    else if (key == "GENRE") set(tags.genre);
    else if (key == "COMMENT" || key == "DESCRIPTION") set(tags.comment);
}

// Runs inside the decoder's metadata pass in open_flac, which then relies on the fields set here.
void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
        f.have_info = true;
        f.rate = m->data.stream_info.sample_rate;
        f.channels = m->data.stream_info.channels;
        f.bits = m->data.stream_info.bits_per_sample;
        f.total = m->data.stream_info.total_samples;
    } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        std::string total;
        const auto& vc = m->data.vorbis_comment;
        for (FLAC__uint32 i = 0; i < vc.num_comments; ++i)
            take_comment(std::string(reinterpret_cast<const char*>(vc.comments[i].entry), vc.comments[i].length),
                         f.rd->tags, total);
        InputTags& t = f.rd->tags;
        // Joined after the loop because the entries may come in any order: track "3" and total
        // "12" give "3/12", while "3/10" is left as it is.
        if (!total.empty() && !t.track.empty() && t.track.find('/') == std::string::npos) t.track += "/" + total;
    }
}

const char* error_text(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "lost sync";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "bad frame header";
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "frame CRC mismatch";
        default: return "unreadable data";
    }
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
    FlacInput& f = *static_cast<FlacInput*>(user);
    f.stream_errors = true;
    // One damaged spot can raise several errors before the next good frame; decoded does not move
    // meanwhile, so just the first is reported.
    if (f.last_error_at == f.decoded) return;  // the decoder's search for the next frame goes on
    f.last_error_at = f.decoded;
    char where[160];
    // At 44100 Hz an error after sample 88200 reads as 2.000 s; a rate of 0 gives 0 instead of a
    // division by zero.
    std::snprintf(where, sizeof where, "%s after sample %llu (%.3f s)", error_text(status),
                  static_cast<unsigned long long>(f.decoded), f.rate ? double(f.decoded) / f.rate : 0.0);
    // Kept whatever the quiet level, as finish_flac names it in the closing message.
    if (f.first_error.empty()) f.first_error = where;
    if (info_allowed(*f.opt))
        std::fprintf(stderr, "Warning: '%s': FLAC stream error: %s; decoding goes on\n", f.path.c_str(), where);
}

// Creates the decoder, runs it through the metadata and copies the stream's properties to rd. The
// state belongs to rd.flac from the start, so the error returns need no cleanup of their own.
int open_flac(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    rd.flac.reset(new FlacInput);
    FlacInput& f = *rd.flac;
    f.rd = &rd;
    f.opt = &opt;
    f.path = path;
    f.decoder = FLAC__stream_decoder_new();
    if (!f.decoder) {
        input_error(path, "is a FLAC file, and the FLAC decoder could not be made (out of memory)");
        return -1;
    }
    // libFLAC delivers STREAMINFO by default, but comments must be asked for, and that works only
    // before the decoder is initialized.
    FLAC__stream_decoder_set_metadata_respond(f.decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    // Identification reads a stream that cannot seek back through the replay.
    const long at = rd.recording ? -1 : std::ftell(rd.stream);
    // The position is just past the signature, so a plain FLAC file at position 4 has base 0.
    f.base = at >= 4 ? at - 4 : -1;
    const bool seekable = f.base >= 0;
    // libFLAC wants the seek, tell, length and eof callbacks together; with null pointers it
    // treats the stream as one that cannot seek.
    if (FLAC__stream_decoder_init_stream(f.decoder, on_read, seekable ? on_seek : nullptr, seekable ? on_tell : nullptr,
                                         seekable ? on_length : nullptr, seekable ? on_eof : nullptr, on_write,
                                         on_metadata, on_error, &f) != FLAC__STREAM_DECODER_INIT_STATUS_OK ||
        !FLAC__stream_decoder_process_until_end_of_metadata(f.decoder) || !f.have_info) {
        input_error(path, "is a FLAC file whose stream information cannot be read");
        return -1;
    }
    if (f.bits < 4 || f.bits > 32) {
        input_error(path, "is a FLAC file of %u-bit samples; 4 to 32 bits can be read", f.bits);
        return -1;
    }
    if (settle_channels(opt, rd, path, f.channels, speaker_positions(f.channels, 0)) != 0) return -1;
    rd.pcm.bits = int(f.bits);
    rd.declared_rate = f.rate;
    rd.input_rate = int(f.rate);
    rd.sample_count = f.total ? f.total : kUnknownLength;
    return 1;
}

// Decodes frames until `want` samples per channel wait (or the stream ends).
void fill_queue(FlacInput& f, size_t want) {
    // A step adds at most one frame, so it is repeated until enough waits. With 4096-sample frames
    // and reads of 1152, three reads leave 640, and the fourth decodes another frame to reach
    // 4736.
    while (f.queue[0].size() - f.queue_pos < want) {
        const FLAC__StreamDecoderState s = FLAC__stream_decoder_get_state(f.decoder);
        // At these states a decoding step succeeds without adding samples, so the loop would not
        // end without this test.
        if (s == FLAC__STREAM_DECODER_END_OF_STREAM || s == FLAC__STREAM_DECODER_ABORTED) return;
        if (!FLAC__stream_decoder_process_single(f.decoder)) {
            f.stream_errors = true;
            return;
        }
    }
}

int read_flac(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out) {
    FlacInput& f = *rd.flac;
    // What was read goes, so that the queue holds at most a block more than a read.
    if (f.queue_pos > 0) {
        for (unsigned ch = 0; ch < f.channels; ++ch)
            f.queue[ch].erase(f.queue[ch].begin(), f.queue[ch].begin() + std::ptrdiff_t(f.queue_pos));
        f.queue_pos = 0;
    }
    fill_queue(f, size_t(frame_samples));
    // Fewer samples than asked for come only when decoding has stopped; 0 tells the caller that
    // the input is over.
    const int n = int(std::min<size_t>(size_t(frame_samples), f.queue[0].size() - f.queue_pos));
    const int c = int(f.channels);
    double values[kMaxStoredChannels];
    for (int i = 0; i < n; ++i) {
        const size_t at = f.queue_pos + size_t(i);
        if (!rd.float_samples) {
            // out.ints has two channels, so a stream with more must have float_samples set to go
            // through the downmix below.
            for (int ch = 0; ch < c; ++ch) out.ints[ch][i] = f.queue[ch][at];
            continue;
        }
        // Brings left-justified 32-bit values to the 16-bit scale: 1073741824 becomes 16384.
        for (int ch = 0; ch < c; ++ch) values[ch] = f.queue[ch][at] * (1.0 / 65536.0);
        mix_to_stereo(rd.pcm.downmix, c, values, &out.floats[0][i], &out.floats[1][i]);
    }
    f.queue_pos += size_t(n);
    (void)opt;
    return n;
}

}  // namespace

bool flac_can_seek(const SoundReader& rd) { return rd.flac && rd.flac->base >= 0; }

// Moves decoding to an absolute sample per channel. Samples already queued belong to the old
// position and are dropped first.
int seek_flac(SoundReader& rd, uint64_t sample) {
    if (!flac_can_seek(rd)) return -1;
    FlacInput& f = *rd.flac;
    for (unsigned ch = 0; ch < f.channels; ++ch) f.queue[ch].clear();
    f.queue_pos = 0;
    // Set before the seek, because libFLAC may deliver the target's frame through on_write during
    // the call, and that adds to the count.
    f.decoded = sample;  // the decoder delivers from here on
    if (FLAC__stream_decoder_seek_absolute(f.decoder, sample)) return 0;
    // A failed seek leaves the decoder in an error state that it can leave only through a flush or
    // reset; the caller still gets -1.
    FLAC__stream_decoder_flush(f.decoder);
    return -1;
}

// Gives the closing verdict: 0 for a clean or absent stream, -1 with a message when errors
// occurred or samples are missing.
int finish_flac(const FrontEndOptions& opt, SoundReader& rd) {
    if (!rd.flac) return 0;
    FlacInput& f = *rd.flac;
    (void)opt;
    // A reader closed before the end (a part of --segments, a stop) has not come short.
    const bool at_end = FLAC__stream_decoder_get_state(f.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
    // Needs a known total: at the end of a stream that declares 100000 samples, 96000 decoded is
    // short, while a total of 0 proves nothing.
    const bool short_stream = at_end && f.total != 0 && f.decoded < f.total;
    if (!f.stream_errors && !short_stream) return 0;
    if (short_stream)
        input_error(f.path, "is a FLAC stream that ends after %llu of its %llu samples; what was decoded is encoded",
                    static_cast<unsigned long long>(f.decoded), static_cast<unsigned long long>(f.total));
    else
        input_error(f.path, "had FLAC stream errors (the first: %s); what was decoded is encoded",
                    f.first_error.empty() ? "the decoder stopped" : f.first_error.c_str());
    return -1;
}

#else  // no libFLAC in this build

// Gives the deleter below a complete type in this build too.
struct FlacInput {};

namespace {

// probe_flac exists in both builds, so a FLAC file is still recognised and gets this message.
int open_flac(FrontEndOptions&, SoundReader&, const std::string& path) {
    input_error(path, "is a FLAC file; this build of tuvo was made without FLAC support (libFLAC)");
    return -1;
}

int read_flac(const FrontEndOptions&, SoundReader&, int, const SampleTarget&) { return 0; }

}  // namespace

int finish_flac(const FrontEndOptions&, SoundReader&) { return 0; }
bool flac_can_seek(const SoundReader&) { return false; }
int seek_flac(SoundReader&, uint64_t) { return -1; }

#endif

// Defined here, where FlacInput is complete, so that the delete runs its destructor and frees the
// decoder; other files can hold the pointer without knowing the type.
void FlacInputDeleter::operator()(FlacInput* f) const { delete f; }

const ContainerReader kFlacReader{"FLAC", probe_flac, open_flac, read_flac};

}  // namespace tuvo::fe
