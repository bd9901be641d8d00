// The log sink: the host's function that receives every report, and
// log_message, the only way anything is reported.
// Threads: log_set_callback is called once by initialize before any other
// thread starts; log_message is called from every thread without a lock, so
// the host's function must accept concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/portable.h"

// Host function that receives every report; its return value is ignored.
typedef int(KORVANE_CDECL* LogCallback)(const char* text);

// Size of the log buffer: at most 1023 characters and the terminating NUL.
constexpr int LOG_BUFFER_SIZE = 1024;

// ---- log.cpp ----
// Outside text as data: copies text[0, length) into out (capacity bytes,
// terminated). Valid UTF-8 stays as it is (a Cyrillic, Greek or CJK name
// reads as written); every byte below 0x20, 0x7F, every byte that is no
// part of valid UTF-8 (a Latin-1 letter among them) and the C1 controls
// U+0080 to U+009F (the bytes C2 80 to C2 9F) are written as \xNN, so that
// a line stays one line of valid UTF-8 and moves no terminal's cursor.
// Stops before an escape or a character that would not fit; returns the
// length written.
size_t log_escape(char* out, size_t capacity, const char* text, size_t length);
void log_set_callback(LogCallback callback);
// printf-style formatting into LOG_BUFFER_SIZE bytes (longer texts are cut),
// escaped as log_escape does, except a final newline, and handed to the
// host's function once. Outside text only ever as a %s argument.
void log_message(const char* format, ...) KORVANE_PRINTF_FORMAT(1, 2);
