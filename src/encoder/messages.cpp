// Report routines of the library.
#include "messages.h"

#include <cstdio>

#include "state.h"

namespace tuvo::enc {

// Sends the reports of all six variadic wrappers below down one path: each packs its arguments
// into a va_list and hands it here with the callback picked for its severity.
void report_v(ReportFn fn, const char* format, std::va_list args) {
    if (fn != nullptr) {
        fn(format, args);
        // Return at once, since fn may have consumed args and a va_list cannot be read twice
        // without a copy.
        return;
    }
    std::vfprintf(stderr, format, args);
    std::fflush(stderr);
}

// Expects the enclosing function's last named parameter to be called format; the caller's
// semicolon ends va_end.
#define TUVO_REPORT_BODY(fn)             \
    std::va_list args;                   \
    va_start(args, format);              \
    report_v((fn), format, args);        \
    va_end(args)

void report_message(const EncoderState& st, const char* format, ...) { TUVO_REPORT_BODY(st.cfg.report_message); }
void report_debug(const EncoderState& st, const char* format, ...) { TUVO_REPORT_BODY(st.cfg.report_debug); }
void report_error(const EncoderState& st, const char* format, ...) { TUVO_REPORT_BODY(st.cfg.report_error); }

void report_message(const EncoderSettings& s, const char* format, ...) { TUVO_REPORT_BODY(s.report_message); }
void report_debug(const EncoderSettings& s, const char* format, ...) { TUVO_REPORT_BODY(s.report_debug); }
void report_error(const EncoderSettings& s, const char* format, ...) { TUVO_REPORT_BODY(s.report_error); }

#undef TUVO_REPORT_BODY

}  // namespace tuvo::enc
