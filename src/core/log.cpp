// The log sink: one process-wide host function, called without a lock.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/text_scan.h"

namespace {
// Null until log_set_callback stores a function; log_message drops its text while it is null.
std::atomic<LogCallback> g_log_callback{nullptr};

// How the text at text[i] is written: *span bytes, escaped or as they are.
bool escaped_at(const unsigned char* text, size_t length, size_t i, size_t* span) {
    const unsigned char c = text[i];
    *span = 1;
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    uint32_t code_point = 0;
    const size_t n = utf8_sequence(text + i, length - i, &code_point);
    if (n == 0) return true;  // no part of valid UTF-8
    *span = n;
    return code_point <= 0x9F;  // a C1 control
}
}  // namespace

size_t log_escape(char* out, size_t capacity, const char* text, size_t length) {
    if (capacity == 0) return 0;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    for (size_t i = 0; i < length;) {
        size_t span = 1;
        const bool escaped = escaped_at(t, length, i, &span);
        const size_t need = escaped ? 4 * span : span;
        if (n + need > capacity - 1) break;
        for (size_t k = 0; k < span; k++, i++) {
            if (!escaped) {
                out[n++] = text[i];
                continue;
            }
            out[n++] = '\\';
            out[n++] = 'x';
            hex_byte(out + n, t[i]);
            n += 2;
        }
    }
    out[n] = '\0';
    return n;
}

void log_set_callback(LogCallback callback) { g_log_callback.store(callback); }

void log_message(const char* format, ...) {
    char buffer[LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    LogCallback callback = g_log_callback.load();
    if (!callback) return;
    size_t length = strlen(buffer);
    // The text's own line end stays; a cut text has none.
    bool line_end = n >= 0 && static_cast<size_t>(n) == length && length > 0 &&
                    buffer[length - 1] == '\n';
    size_t body = line_end ? length - 1 : length;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
    size_t i = 0;
    size_t span = 1;
    while (i < body && !escaped_at(b, body, i, &span)) i += span;
    if (i >= body) {
        callback(buffer);
        return;
    }
    char escaped[LOG_BUFFER_SIZE];
    size_t m = log_escape(escaped, sizeof escaped - (line_end ? 1 : 0), buffer, body);
    if (line_end) {
        escaped[m++] = '\n';
        escaped[m] = '\0';
    }
    callback(escaped);
}
