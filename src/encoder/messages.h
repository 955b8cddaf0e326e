// The library's report routines: the caller's routine when one is set, else
// the standard error stream (flushed after each report).
#pragma once
#include <cstdarg>

#include "tuvo/encoder.h"

namespace tuvo::enc {

struct EncoderState;

#if defined(__GNUC__)
#define TUVO_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TUVO_PRINTF_LIKE(fmt, args)
#endif

// Through the routines of the settled configuration.
void report_message(const EncoderState& st, const char* format, ...) TUVO_PRINTF_LIKE(2, 3);
void report_debug(const EncoderState& st, const char* format, ...) TUVO_PRINTF_LIKE(2, 3);
void report_error(const EncoderState& st, const char* format, ...) TUVO_PRINTF_LIKE(2, 3);

// Through the routines of these settings (the caller's record before init, the settled configuration after).
void report_message(const EncoderSettings& s, const char* format, ...) TUVO_PRINTF_LIKE(2, 3);
void report_debug(const EncoderSettings& s, const char* format, ...) TUVO_PRINTF_LIKE(2, 3);
void report_error(const EncoderSettings& s, const char* format, ...) TUVO_PRINTF_LIKE(2, 3);

// Common path: `fn` when set, else vfprintf to stderr and flush.
void report_v(ReportFn fn, const char* format, std::va_list args);

}  // namespace tuvo::enc
