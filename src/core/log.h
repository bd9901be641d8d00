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

// Length of the valid UTF-8 sequence that begins at p[0] (2 to 4 bytes, of
// the n there: the shortest form, no surrogate, at most U+10FFFF), its code
// point in *code_point; 0 when p[0] begins none (ASCII included). Pure.
inline size_t utf8_sequence(const unsigned char* p, size_t n, uint32_t* code_point) {
    const unsigned char c = p[0];
    size_t length;
    uint32_t value, least;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, value = c & 0x1Fu, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, value = c & 0x0Fu, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, value = c & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (n < length) return 0;
    for (size_t i = 1; i < length; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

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
