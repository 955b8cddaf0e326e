#include "frontend/help.h"

#include <cstdio>
#include <string>

#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

constexpr int kTerminalWidth = 80;

void pause_or_blank(std::FILE* out, bool pause) {
    if (pause) {
        std::fflush(out);
        std::getchar();
    } else {
        std::fputs("\n", out);
    }
}

void print_usage_header(std::FILE* out, const char* program) {
    std::fprintf(out,
                 "usage: %s [options] <infile> [outfile]\n\n"
                 "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n",
                 program);
}

}  // namespace

std::string version_banner_text(std::string_view features, std::string_view version,
                                std::string_view web_address) {
    const std::string f(features), v(version), u(web_address);
    const bool one_line = f.size() + v.size() + u.size() + 16 <= kTerminalWidth ||
                          u.size() + 2 > kTerminalWidth;
    std::string text = "TUVO ";
    if (!f.empty()) text += f + " ";
    text += "version " + v;
    if (one_line) {
        text += " (" + u + ")\n\n";
    } else {
        // Right-align the address in a 78-column field on a line of its own.
        text += "\n";
        text.append(static_cast<size_t>(kTerminalWidth - 2) - u.size(), ' ');
        text += "(" + u + ")\n\n";
    }
    return text;
}

void print_version_banner(std::FILE* out) {
    const std::string text = version_banner_text(enc_get_features_string(), enc_get_version_string(),
                                                 enc_get_web_address());
    std::fputs(text.c_str(), out);
}

void print_usage_lines(std::FILE* out, const char* program) {
    std::fprintf(out,
                 "usage: %s [options] <infile> [outfile]\n\n"
                 "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
                 "Try:\n"
                 "     \"%s --help\"           for general usage information\n"
                 " or:\n"
                 "     \"%s --preset help\"    for information on suggested predefined settings\n"
                 " or:\n"
                 "     \"%s --longhelp\"\n"
                 "  or \"%s -?\"              for a complete options list\n\n",
                 program, program, program, program, program);
}

void print_short_usage(std::FILE* out, const char* program) {
    print_version_banner(out);
    print_usage_lines(out, program);
}

void print_help(std::FILE* out, const char* program, int vbr_level) {
    print_version_banner(out);
    std::fprintf(out,
                 "usage: %s [options] <infile> [outfile]\n\n"
                 "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
                 "RECOMMENDED:\n"
                 "    tuvo -V2 input.wav output.mp3\n\n",
                 program);
    std::fprintf(out,
                 "OPTIONS:\n"
                 "    -b bitrate      set the bitrate, default 128 kbps\n"
                 "    -h              higher quality, but a little slower.  Recommended.\n"
                 "    -f              fast mode (lower quality)\n"
                 "    -V n            quality setting for VBR.  default n=%i\n"
                 "                    0=high quality,bigger files. 9=smaller files\n",
                 vbr_level);
    std::fputs("    --preset type   type must be \"medium\", \"standard\", \"extreme\", \"insane\",\n"
               "                    or a value for an average desired bitrate and depending\n"
               "                    on the value specified, appropriate quality settings will\n"
               "                    be used.\n"
               "                    \"--preset help\" gives more information on these\n\n",
               out);
    std::fputs("    --longhelp      full list of options\n\n", out);
}

void print_long_help(std::FILE* out, const char* program, int vbr_level, bool pause) {
    print_version_banner(out);
    print_usage_header(out, program);

    std::fputs("OPTIONS:\n"
               "  Input options:\n"
               "    -r              input is raw pcm\n"
               "    -x              force byte-swapping of input\n"
               "    -s sfreq        sampling frequency of input file (kHz) - default 44.1 kHz\n"
               "    --bitwidth w    input bit width is w (default 16)\n"
               "    --scale <arg>   scale input (multiply PCM data) by <arg>\n"
               "    --scale-l <arg> scale channel 0 (left) input (multiply PCM data) by <arg>\n"
               "    --scale-r <arg> scale channel 1 (right) input (multiply PCM data) by <arg>\n"
               "    --mp1input      input file is a MPEG Layer I   file\n"
               "    --mp2input      input file is a MPEG Layer II  file\n"
               "    --mp3input      input file is a MPEG Layer III file\n"
               "    --nogap <file1> <file2> <...>\n"
               "                    gapless encoding for a set of contiguous files\n"
               "    --nogapout <dir>\n"
               "                    output dir for gapless encoding (must precede --nogap)\n"
               "    --nogaptags     allow the use of VBR tags in gapless encoding\n",
               out);
    pause_or_blank(out, pause);

    std::fputs("  Operational options:\n"
               "    -a              downmix from stereo to mono file for mono encoding\n"
               "    -m <mode>       (j)oint, (s)imple, (f)orce, (d)ual-mono, (m)ono\n"
               "                    default is (j) or (s) depending on bitrate\n"
               "                    joint  = psychoacoustic choice between L/R and M/S per frame\n"
               "                    simple = plain L/R stereo\n"
               "                    force  = mid/side stereo in every frame\n"
               "                    dual-mono = two independent channels\n"
               "                    mono   = one channel (stereo input is mixed down)\n"
               "    --preset type   type must be \"medium\", \"standard\", \"extreme\", \"insane\",\n"
               "                    or a value for an average desired bitrate and depending\n"
               "                    on the value specified, appropriate quality settings will\n"
               "                    be used.\n"
               "                    \"--preset help\" gives more information on these\n"
               "    --comp <arg>    choose bitrate to achieve a compression ratio of <arg>\n"
               "    --replaygain-fast   compute RG fast but slightly inaccurately (default)\n"
               "    --replaygain-accurate   compute RG more accurately and find the peak sample\n"
               "    --noreplaygain  disable ReplayGain analysis\n"
               "    --clipdetect    enable --replaygain-accurate and print a message whether\n"
               "                    clipping occurs and how far the waveform is from full scale\n"
               "    --freeformat    produce a free format bitstream\n"
               "    --decode        input=mp3 file, output=wav\n"
               "    -t              disable writing wav header when using --decode\n",
               out);
    pause_or_blank(out, pause);

    std::fputs("  Verbosity:\n"
               "    --disptime <arg>print progress report every arg seconds\n"
               "    -S              don't print progress report, VBR histograms\n"
               "    --nohist        disable VBR histogram display\n"
               "    --silent        don't print anything on screen\n"
               "    --quiet         don't print anything on screen\n"
               "    --brief         print more useful information\n"
               "    --verbose       print a lot of useful information\n\n",
               out);

    std::fputs("  Noise shaping & psycho acoustic algorithms:\n"
               "    -q <arg>        <arg> = 0...9.  Default  -q 5 \n"
               "                    -q 0:  Highest quality, very slow \n"
               "                    -q 9:  Poor quality, but fast \n"
               "    -h              Same as -q 2.   Recommended.\n"
               "    -f              Same as -q 7.   Fast, ok quality\n",
               out);
    pause_or_blank(out, pause);

    std::fputs("  CBR (constant bitrate, the default) options:\n"
               "    -b <bitrate>    set the bitrate in kbps, default 128 kbps\n"
               "    --cbr           enforce use of constant bitrate\n\n",
               out);

    std::fputs("  ABR options:\n"
               "    --abr <bitrate> specify average bitrate desired (instead of quality)\n\n",
               out);

    std::fprintf(out,
                 "  VBR options:\n"
                 "    -v              use variable bitrate (VBR) (--vbr-old)\n"
                 "    --vbr-old       use old variable bitrate (VBR) routine\n"
                 "    --vbr-new       use new variable bitrate (VBR) routine\n"
                 "    -V n            quality setting for VBR.  default n=%i\n"
                 "                    0=high quality,bigger files. 9=smaller files\n"
                 "    -b <bitrate>    specify minimum allowed bitrate, default  32 kbps\n"
                 "    -B <bitrate>    specify maximum allowed bitrate, default 320 kbps\n"
                 "    -F              strictly enforce the -b option, for use with players that\n"
                 "                    do not support low bitrate mp3\n"
                 "    -t              disable writing the VBR informational tag\n"
                 "    -T              enable and force writing the VBR informational tag\n",
                 vbr_level);
    pause_or_blank(out, pause);

    std::fputs("  PSY related:\n"
               "    --short         use short blocks when appropriate\n"
               "    --noshort       do not use short blocks\n"
               "    --allshort      use only short blocks\n"
               "    --notemp        disable temporal masking effect\n"
               "    --kpsafejoint   safer joint stereo decisions\n"
               "    --kpmsfix <arg> mid/side switching threshold [effective 0-3.5]\n"
               "    --interch x     adjust inter-channel masking ratio\n"
               "    --kp-bass <dB>  adjust masking for scalefactor bands 0-6 long, 0-5 short\n"
               "    --kp-alto <dB>  adjust masking for scalefactor bands 7-13 long, 6-10 short\n"
               "    --kp-treble <dB> adjust masking for scalefactor bands 14-21 long, 11-12 short\n"
               "    --kp-sfb21 <dB> adjust masking for scalefactor band 21 long, 12 short\n\n",
               out);

    std::fputs("  experimental switches:\n"
               "    -X n[,m]        selects between different noise measurements\n"
               "                    n for long block, m for short. if m is omitted, m = n\n"
               "    -Y              lets the encoder leave the highest scalefactor band\n"
               "                    unpadded when that saves bits\n"
               "    -Z [n]          currently no effects\n",
               out);
    pause_or_blank(out, pause);

    std::fputs("  MP3 header/stream options:\n"
               "    -e <emp>        de-emphasis n/5/c  (obsolete)\n"
               "    -c              mark as copyright\n"
               "    -o              mark as non-original\n"
               "    -p              error protection.  adds 16 bit checksum to every frame\n"
               "    --nores         disable the bit reservoir\n"
               "    --strictly-enforce-ISO   comply as much as possible to ISO MPEG spec\n\n",
               out);

    std::fputs("  Filter options:\n"
               "    -k              keep ALL frequencies (disables all filters),\n"
               "                    can cause ringing and twinkling\n"
               "    --lowpass <freq>        frequency(kHz), lowpass filter cutoff above freq\n"
               "    --lowpass-width <freq>  frequency(kHz) - default 15% of lowpass freq\n"
               "    --highpass <freq>       frequency(kHz), highpass filter cutoff below freq\n"
               "    --highpass-width <freq> frequency(kHz) - default 15% of highpass freq\n"
               "    --resample <sfreq>  sampling frequency of output file(kHz)- default=automatic\n",
               out);
    pause_or_blank(out, pause);

    std::fputs("  ID3 tag options:\n"
               "    --tt <title>    audio/song title (max 30 chars for version 1 tag)\n"
               "    --ta <artist>   audio/song artist (max 30 chars for version 1 tag)\n"
               "    --tl <album>    audio/song album (max 30 chars for version 1 tag)\n"
               "    --ty <year>     audio/song year of issue (1 to 9999)\n"
               "    --tc <comment>  user-defined text (max 30 chars for v1 tag, 28 for v1.1)\n"
               "    --tn <track>    audio/song track number (1 to 255, creates v1.1 tag)\n"
               "    --tg <genre>    audio/song genre (name or number in list)\n"
               "    --add-id3v2     force addition of version 2 tag\n"
               "    --id3v1-only    add only a version 1 tag\n"
               "    --id3v2-only    add only a version 2 tag\n"
               "    --space-id3v1   pad version 1 tag with spaces instead of nulls\n"
               "    --pad-id3v2     pad version 2 tag with extra 128 bytes\n"
               "    --genre-list    print alphabetically sorted ID3 genre list and exit\n"
               "    --ignore-tag-errors  ignore errors in values passed for tags\n\n"
               "    Note: A version 2 tag will NOT be added unless one of the input fields\n"
               "    won't fit in a version 1 tag (e.g. the title string is longer than 30\n"
               "    characters), or the '--add-id3v2' or '--id3v2-only' options are used,\n"
               "    or output is redirected to stdout.\n",
               out);

    print_rate_table(out);
}

void print_rate_table(std::FILE* out) {
    struct VersionRow {
        const char* name;
        int low_khz;
        int mid_khz;
        double high_khz;
        int table;  // index into the bitrate table: 0 MPEG-1, 1 MPEG-2 and 2.5
    };
    static constexpr VersionRow kRows[] = {
        {"1", 32, 48, 44.1, 0},
        {"2", 16, 24, 22.05, 1},
        {"2.5", 8, 12, 11.025, 1},
    };
    for (const VersionRow& row : kRows) {
        std::fprintf(out, "\nMPEG-%-3s layer III sample frequencies (kHz):  %2d  %2d  %g\nbitrates (kbps):",
                     row.name, row.low_khz, row.mid_khz, row.high_khz);
        for (int i = 1; i <= 14; ++i) std::fprintf(out, " %2i", tables::bitrate_kbps[row.table][2][i]);
    }
    std::fputs("\n", out);
    std::fflush(out);
}

void print_preset_help(std::FILE* out) {
    print_version_banner(out);
    std::fputs(
        "The presets are built to give the best quality available for a given kind\n"
        "of use. Their settings were tuned by blind listening tests, so in most\n"
        "cases they are a better choice than a hand-made combination of options.\n"
        "\n"
        "The VBR profiles give the best quality for their size:\n"
        "\n"
        "   \"--preset medium\"   transparent for most people on most music\n"
        "   \"--preset standard\" transparent for nearly everyone on nearly all music\n"
        "   \"--preset extreme\"  for very good ears and equipment; larger files\n"
        "\n"
        "The CBR 320 kbps profile is the most the format allows:\n"
        "\n"
        "   \"--preset insane\"   for when file size does not matter at all\n"
        "\n"
        "The ABR profiles aim at an average bitrate and tune the quality settings for it:\n"
        "\n"
        "   \"--preset <kbps>\"   any bitrate from 8 to 320, e.g. \"--preset 185\"\n"
        "\n"
        "Modifiers:\n"
        "\n"
        "   \"fast\" selects the faster VBR routine for the medium, standard and extreme\n"
        "          profiles, at a small cost in quality, e.g. \"--preset fast standard\".\n"
        "   \"cbr\"  turns an ABR bitrate profile into constant bitrate encoding at that\n"
        "          bitrate, e.g. \"--preset cbr 192\".\n"
        "\n"
        "Examples:\n"
        "\n"
        "   tuvo --preset fast extreme input.wav output.mp3\n"
        "   tuvo --preset standard input.wav output.mp3\n"
        "   tuvo --preset 128 input.wav output.mp3\n"
        "   tuvo --preset cbr 160 input.wav output.mp3\n"
        "\n"
        "Aliases for ABR profiles:\n"
        "\n"
        "   phone                 16 kbps, mono\n"
        "   phon+, lw, mw-eu, sw  24 kbps, mono\n"
        "   mw-us                 40 kbps, mono\n"
        "   voice                 56 kbps, mono\n"
        "   fm, radio, tape      112 kbps\n"
        "   hifi                 160 kbps\n"
        "   cd                   192 kbps\n"
        "   studio               256 kbps\n",
        out);
}

void print_license(std::FILE* out) {
    std::fputs(
        "Can I use this encoder in my own program?\n"
        "\n"
        "The encoder library may be linked into other programs, free or commercial,\n"
        "provided that the library's own source code, including any changes made to\n"
        "it, is made available to the users of those programs under the same terms\n"
        "under which it was received, and that this notice is kept.\n"
        "\n"
        "The MPEG audio decoding functions are distributed under the same conditions.\n"
        "Patents on MPEG audio coding may apply in some countries; whoever distributes\n"
        "a program using these functions is responsible for any licences required.\n",
        out);
}

}  // namespace tuvo::fe
