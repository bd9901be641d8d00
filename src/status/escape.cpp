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

// Latin-1 byte from 0xA0 as its two UTF-8 bytes.
void append_latin1(StatusText* t, unsigned char c) {
    char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    text_append(t, utf8, 2);
}

const char HEX[] = "0123456789abcdef";

void append_hex_byte(StatusText* t, const char* prefix, unsigned char c) {
    text_puts(t, prefix);
    char digits[2] = {HEX[c >> 4], HEX[c & 15]};
    text_append(t, digits, 2);
}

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

void text_html(StatusText* t, const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        unsigned char c = *p;
        switch (c) {
            case '&': text_puts(t, "&amp;"); continue;
            case '<': text_puts(t, "&lt;"); continue;
            case '>': text_puts(t, "&gt;"); continue;
            case '"': text_puts(t, "&quot;"); continue;
            case '\'': text_puts(t, "&#39;"); continue;
            default: break;
        }
        if (is_control(c)) {
            append_hex_byte(t, "\\x", c);
        } else if (c >= 0x80) {
            append_latin1(t, c);
        } else {
            char one = static_cast<char>(c);
            text_append(t, &one, 1);
        }
    }
}

void text_json(StatusText* t, const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            char escaped[2] = {'\\', static_cast<char>(c)};
            text_append(t, escaped, 2);
        } else if (is_control(c)) {
            append_hex_byte(t, "\\u00", c);
        } else if (c >= 0x80) {
            append_latin1(t, c);
        } else {
            char one = static_cast<char>(c);
            text_append(t, &one, 1);
        }
    }
}

void text_label(StatusText* t, const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            char escaped[2] = {'\\', static_cast<char>(c)};
            text_append(t, escaped, 2);
        } else if (c == '\n') {
            text_puts(t, "\\n");
        } else if (is_control(c)) {
            append_hex_byte(t, "\\\\x", c);
        } else if (c >= 0x80) {
            append_latin1(t, c);
        } else {
            char one = static_cast<char>(c);
            text_append(t, &one, 1);
        }
    }
}
