// The status pages' growing text and the escapers of outside text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "status/status.h"

namespace {

bool grow(StatusText* t, size_t extra) {
    if (t->failed) return false;
    if (t->length + extra + 1 <= t->capacity) return true;
    size_t capacity = t->capacity ? t->capacity : 4096;
    while (capacity < t->length + extra + 1) capacity *= 2;
    char* grown = static_cast<char*>(realloc(t->data, capacity));
    if (!grown) {
        t->failed = true;
        return false;
    }
    t->data = grown;
    t->capacity = capacity;
    return true;
}

// A control byte: C0, DEL, or C1 when read as Latin-1.
bool is_control(unsigned char c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

const char HEX[] = "0123456789abcdef";

}  // namespace

void text_reset(StatusText* t) {
    t->length = 0;
    t->failed = false;
    if (t->data) t->data[0] = '\0';
}

void text_free(StatusText* t) {
    free(t->data);
    *t = StatusText{};
}

void text_append(StatusText* t, const char* s, size_t n) {
    if (!grow(t, n)) return;
    memcpy(t->data + t->length, s, n);
    t->length += n;
    t->data[t->length] = '\0';
}

void text_puts(StatusText* t, const char* s) { text_append(t, s, strlen(s)); }

void text_uint(StatusText* t, uint64_t v) {
    char digits[20];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    text_append(t, digits + sizeof digits - n, n);
}

void text_int(StatusText* t, int64_t v) {
    if (v < 0) {
        text_append(t, "-", 1);
        text_uint(t, static_cast<uint64_t>(-(v + 1)) + 1);
        return;
    }
    text_uint(t, static_cast<uint64_t>(v));
}

void text_printf(StatusText* t, const char* format, ...) {
    char piece[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n < 0) {
        t->failed = true;
        return;
    }
    if (static_cast<size_t>(n) < sizeof piece) {
        text_append(t, piece, static_cast<size_t>(n));
        return;
    }
    // Longer than the piece buffer: written straight into the text.
    if (!grow(t, static_cast<size_t>(n))) return;
    va_start(args, format);
    vsnprintf(t->data + t->length, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    t->length += static_cast<size_t>(n);
}

namespace {

// The escapers write straight into room reserved for the worst case (six
// bytes for one input byte), so a page of long hostile names costs one
// pass over each name.
constexpr size_t ESCAPE_WORST = 6;

enum EscapeFormat { ESCAPE_HTML, ESCAPE_JSON, ESCAPE_LABEL };

char* put(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

char* put_hex(char* at, const char* prefix, unsigned char c) {
    at = put(at, prefix);
    *at++ = HEX[c >> 4];
    *at++ = HEX[c & 15];
    return at;
}

void escape(StatusText* t, const char* s, EscapeFormat format) {
    const size_t n = strlen(s);
    if (!grow(t, n * ESCAPE_WORST)) return;
    char* at = t->data + t->length;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        const unsigned char c = *p;
        if (c >= 0xA0) {
            *at++ = static_cast<char>(0xC0 | (c >> 6));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
            continue;
        }
        if (is_control(c)) {
            if (format == ESCAPE_HTML) {
                at = put_hex(at, "\\x", c);
            } else if (format == ESCAPE_JSON) {
                at = put_hex(at, "\\u00", c);
            } else if (c == '\n') {
                at = put(at, "\\n");
            } else {
                at = put_hex(at, "\\\\x", c);
            }
            continue;
        }
        if (format == ESCAPE_HTML) {
            switch (c) {
                case '&': at = put(at, "&amp;"); continue;
                case '<': at = put(at, "&lt;"); continue;
                case '>': at = put(at, "&gt;"); continue;
                case '"': at = put(at, "&quot;"); continue;
                case '\'': at = put(at, "&#39;"); continue;
                default: break;
            }
        } else if (c == '"' || c == '\\') {
            *at++ = '\\';
        }
        *at++ = static_cast<char>(c);
    }
    t->length = static_cast<size_t>(at - t->data);
    t->data[t->length] = '\0';
}

}  // namespace

void text_html(StatusText* t, const char* s) { escape(t, s, ESCAPE_HTML); }
void text_json(StatusText* t, const char* s) { escape(t, s, ESCAPE_JSON); }
void text_label(StatusText* t, const char* s) { escape(t, s, ESCAPE_LABEL); }
