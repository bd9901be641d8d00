// The log sink: the host's function that receives every report, and
// log_message, the only way anything is reported.
// Threads: log_set_callback is called once by initialize before any other
// thread starts; log_message is called from every thread without a lock, so
// the host's function must accept concurrent calls.
#pragma once

#include <cstddef>

#include "core/portable.h"

// Host function that receives every report; its return value is ignored.
typedef int(KORVANE_CDECL* LogCallback)(const char* text);

// Size of the log buffer: at most 1023 characters and the terminating NUL.
constexpr int LOG_BUFFER_SIZE = 1024;

// ---- log.cpp ----
// Outside text as data: copies text[0, length) into out (capacity bytes,
// terminated) with every byte below 0x20, 0x7F, the C1 controls 0x80 to 0x9F
// and their UTF-8 forms C2 80 to C2 9F written as \xNN, so that a line stays
// one line and moves no terminal's cursor. Stops before an escape that would
// not fit; returns the length written.
size_t log_escape(char* out, size_t capacity, const char* text, size_t length);
void log_set_callback(LogCallback callback);
// printf-style formatting into LOG_BUFFER_SIZE bytes (longer texts are cut),
// escaped as log_escape does, except a final newline, and handed to the
// host's function once. Outside text only ever as a %s argument.
void log_message(const char* format, ...) KORVANE_PRINTF_FORMAT(1, 2);
