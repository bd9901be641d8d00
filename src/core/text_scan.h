// The general text scanner: reads one span of outside text (console
// replies, the update list) in the formats the C library's scanf reads
// (whitespace in a format skips any amount, %d skips leading whitespace, a
// scanset needs one character at least), but bounded by the span and by each
// field's width, and with numbers read as 32-bit values that wrap around
// instead of overflowing. Used by the rcon, roster and sv_contact parsers and
// by the updater. Also the one UTF-8 sequence reader (the log's and the
// page's escapers) and the one table of lowercase hex digits. It includes
// nothing of any subsystem.
// Threads: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct ReplyScan {
    const char* p;
    const char* end;
};

inline ReplyScan scan_span(const char* text, size_t length) { return ReplyScan{text, text + length}; }

inline bool scan_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A blank in a format: any amount of whitespace, none included.
inline void scan_blank(ReplyScan* s) {
    while (s->p < s->end && scan_is_space(*s->p)) s->p++;
}

// A literal character of a format.
inline bool scan_char(ReplyScan* s, char c) {
    if (s->p >= s->end || *s->p != c) return false;
    s->p++;
    return true;
}

// %d and %u: optional sign and at least one digit, modulo 2^32.
inline bool scan_u32(ReplyScan* s, uint32_t* out) {
    scan_blank(s);
    bool negative = false;
    if (s->p < s->end && (*s->p == '-' || *s->p == '+')) {
        negative = *s->p == '-';
        s->p++;
    }
    if (s->p >= s->end || *s->p < '0' || *s->p > '9') return false;
    uint32_t v = 0;
    while (s->p < s->end && *s->p >= '0' && *s->p <= '9') {
        v = v * 10u + static_cast<uint32_t>(*s->p - '0');
        s->p++;
    }
    *out = negative ? 0u - v : v;
    return true;
}

inline bool scan_i32(ReplyScan* s, int32_t* out) {
    uint32_t v;
    if (!scan_u32(s, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// %*["]: one double quote at least.
inline bool scan_quotes(ReplyScan* s) {
    if (s->p >= s->end || *s->p != '"') return false;
    while (s->p < s->end && *s->p == '"') s->p++;
    return true;
}

// %W[^stop]: one to width characters other than stop, into out (width + 1
// bytes), terminated. out is written only on success.
inline bool scan_until(ReplyScan* s, char stop, char* out, size_t width) {
    const char* start = s->p;
    while (s->p < s->end && *s->p != stop && static_cast<size_t>(s->p - start) < width) s->p++;
    size_t n = static_cast<size_t>(s->p - start);
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++) out[i] = start[i];
    out[n] = '\0';
    return true;
}

// %*s: whitespace, then one non-blank character at least.
inline bool scan_skip_word(ReplyScan* s) {
    scan_blank(s);
    const char* start = s->p;
    while (s->p < s->end && !scan_is_space(*s->p)) s->p++;
    return s->p != start;
}

// A dotted IPv4 text as opposed to a host name: digits and dots in the
// pattern d.d.d.d, at most 16 characters; other characters are skipped, so
// "1a.2.3.4" passes here and fails the address conversion after it.
inline bool is_dotted_ipv4(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') length++;
    if (length < 1 || length > 16) return false;
    bool expect_digit = true;
    int counted = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (expect_digit && c >= '0' && c <= '9') {
            counted++;
            expect_digit = false;
        } else if (!expect_digit && c == '.') {
            counted++;
            expect_digit = true;
        }
    }
    return counted == 7;
}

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

// The lowercase hex digits: a byte as two of them in the log's and the
// page's \xNN escapes and in the publisher's key files and temporary names.
inline constexpr char HEX_LOWER[] = "0123456789abcdef";

inline void hex_byte(char* out, unsigned char byte) {
    out[0] = HEX_LOWER[byte >> 4];
    out[1] = HEX_LOWER[byte & 15];
}
