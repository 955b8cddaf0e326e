// Batch mode's messages: what the command line's options warn about is said
// once for the batch, not again for every file.
#include "cli/cli_support.h"

#include <string>

namespace {

using namespace tuvo_cli;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class BatchMessages : public CliFixture {};

TEST_F(BatchMessages, OptionWarningsAreShownOnce) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_file(path(name), tone_wav(8000, 1, 8000));
    // More words than TUVOOPT has room for: the rest is dropped with a warning.
    std::string many;
    for (int i = 0; i < 300; ++i) many += i ? " -q5" : "-q5";
    RunOptions o;
    o.tuvoopt = many.c_str();
    const RunResult r =
        run({"-d", "--phone", "--jobs", "2", "--out-dir", "out", "--batch", "a.wav", "b.wav", "c.wav"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(path("out/c.mp3")));
    for (const char* warning : {"-d is obsolete", "--phone is deprecated", "TUVOOPT holds more words than fit"})
        EXPECT_EQ(occurrences(r.err, warning), 1u) << warning << " in\n" << r.err;
}

}  // namespace
