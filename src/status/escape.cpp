// The status pages' growing text and the escapers of outside text.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/text_scan.h"
#include "status/status.h"

namespace {

// Makes room for extra more bytes plus the closing NUL. Capacity doubles from 4096: length 4000
// with extra 200 needs 4201, so 8192 is taken. The buffer may move, so pointers into t->data from
// before the call are stale.
bool grow(StatusText* t, size_t extra) {
    if (t->failed) return false;
    if (t->length + extra + 1 <= t->capacity) return true;
    size_t capacity = t->capacity ? t->capacity : 4096;
    while (capacity < t->length + extra + 1) capacity *= 2;
    char* grown = static_cast<char*>(realloc(t->data, capacity));
    if (!grown) {
        // realloc left the old block in place, so the text so far stays valid; the flag makes
        // later appends do nothing until text_reset.
        t->failed = true;
        return false;
    }
    t->data = grown;
    t->capacity = capacity;
    return true;
}

// A control byte: C0, DEL, or C1 when read as Latin-1.
bool is_control(unsigned char c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

}  // namespace

// Keeps the buffer and its capacity for the next text; text_free gives them back.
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

void text_puts(StatusText* t, const char* s) {
    text_append(t, s, strlen(s));
}

void text_uint(StatusText* t, uint64_t v) {
    // 20 digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    size_t n = 0;
    do {
        // Digits come out last first, so they fill the array from its end: 305 puts 5, 0, 3 at 19,
        // 18, 17, and the append starts at 17. The do-while gives "0" for zero.
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    text_append(t, digits + sizeof digits - n, n);
}

void text_int(StatusText* t, int64_t v) {
    if (v < 0) {
        text_append(t, "-", 1);
        // Negating the lowest int64_t would overflow. Adding 1 before the negation and again after
        // it, unsigned, gives 9223372036854775808 for it.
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
    // vsnprintf returns the full length even when it cut the text, so 511 still fits beside the
    // NUL and 512 does not.
    if (static_cast<size_t>(n) < sizeof piece) {
        text_append(t, piece, static_cast<size_t>(n));
        return;
    }
    // Longer than the piece buffer: written straight into the text.
    if (!grow(t, static_cast<size_t>(n))) return;
    // The first vsnprintf used up args, so the list is started again.
    va_start(args, format);
    vsnprintf(t->data + t->length, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    t->length += static_cast<size_t>(n);
}

namespace {

// The escapers write straight into room reserved for the worst case (six
// bytes for one input byte, plus an 8-byte write's slack), from a table per
// format that holds each byte's replacement: a page of long hostile names
// costs one table look-up per byte. A byte from 0x80 begins a UTF-8 check;
// the table holds its Latin-1 reading for when it begins no valid sequence.
constexpr size_t ESCAPE_WORST = 6;
// A write is 8 bytes wide even when its replacement is shorter: the last of n bytes starts at
// 6(n-1) at most and ends by 6n+2.
constexpr size_t ESCAPE_SLACK = 8;

enum EscapeFormat { ESCAPE_HTML = 0, ESCAPE_JSON = 1, ESCAPE_LABEL = 2, ESCAPE_FORMATS = 3 };

// The replacements have no NUL; length says how many of the 8 bytes count.
struct EscapeTable {
    uint8_t length[256];
    char text[256][8];
};

void set_entry(EscapeTable* table, unsigned char c, const char* text, size_t n) {
    table->length[c] = static_cast<uint8_t>(n);
    memcpy(table->text[c], text, n);
}

void set_hex(EscapeTable* table, unsigned char c, const char* prefix) {
    char text[8];
    size_t n = strlen(prefix);
    memcpy(text, prefix, n);
    hex_byte(text + n, c);
    n += 2;
    set_entry(table, c, text, n);
}

EscapeTable make_table(EscapeFormat format) {
    EscapeTable table{};
    // Byte 0 ends the input string, so its entry stays empty.
    for (int b = 1; b < 256; b++) {
        const unsigned char c = static_cast<unsigned char>(b);
        // 0xE9 becomes 0xC3 0xA9.
        if (c >= 0xA0) {
            // Latin-1 as UTF-8.
            const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)),
                                  static_cast<char>(0x80 | (c & 0x3F))};
            set_entry(&table, c, utf8, 2);
        } else if (is_control(c)) {
            if (format == ESCAPE_HTML) set_hex(&table, c, "\\x");
            if (format == ESCAPE_JSON) set_hex(&table, c, "\\u00");
            if (format == ESCAPE_LABEL) {
                if (c == '\n') {
                    set_entry(&table, c, "\\n", 2);
                } else {
                    // Two backslashes go out, so a reader that turns the pair back into one sees
                    // \x1b as plain text.
                    set_hex(&table, c, "\\\\x");
                }
            }
        } else {
            const char plain = static_cast<char>(c);
            set_entry(&table, c, &plain, 1);
        }
    }
    // Must follow the loop, as these entries replace the plain ones it set.
    if (format == ESCAPE_HTML) {
        set_entry(&table, '&', "&amp;", 5);
        set_entry(&table, '<', "&lt;", 4);
        set_entry(&table, '>', "&gt;", 4);
        set_entry(&table, '"', "&quot;", 6);
        set_entry(&table, '\'', "&#39;", 5);
    } else {
        set_entry(&table, '"', "\\\"", 2);
        set_entry(&table, '\\', "\\\\", 2);
    }
    return table;
}

// Built on the first call, then shared. The initialisers must stand in enum order, since format is
// the index.
const EscapeTable& table_of(EscapeFormat format) {
    static const EscapeTable tables[ESCAPE_FORMATS] = {
        make_table(ESCAPE_HTML), make_table(ESCAPE_JSON), make_table(ESCAPE_LABEL)};
    return tables[format];
}

// On the page only: the bidirectional overrides and isolates, which would
// turn the text after a name around (U+202A to U+202E, U+2066 to U+2069).
bool is_bidi_control(uint32_t code_point) {
    return (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

// A valid UTF-8 sequence that must not be shown as it is: each of its bytes
// as the format's escape of a control byte (\xNN), except in JSON, where
// the character is one \u escape. Returns the write position after it.
char* escape_sequence(char* at, const unsigned char* p, size_t n, uint32_t code_point,
                      EscapeFormat format) {
    if (format == ESCAPE_JSON) {
        // Only C0 and C1 controls come here: four digits hold the code point.
        char text[6] = {'\\', 'u'};
        hex_byte(text + 2, static_cast<unsigned char>((code_point >> 8) & 0xFF));
        hex_byte(text + 4, static_cast<unsigned char>(code_point & 0xFF));
        memcpy(at, text, sizeof text);
        return at + sizeof text;
    }
    for (size_t k = 0; k < n; k++) {
        if (format == ESCAPE_LABEL) *at++ = '\\';
        *at++ = '\\';
        *at++ = 'x';
        hex_byte(at, p[k]);
        at += 2;
    }
    return at;
}

void escape(StatusText* t, const char* s, EscapeFormat format) {
    const size_t n = strlen(s);
    if (!grow(t, n * ESCAPE_WORST + ESCAPE_SLACK)) return;
    const EscapeTable& table = table_of(format);
    char* at = t->data + t->length;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + n;
    while (p < end) {
        if (*p < 0x80) {
            memcpy(at, table.text[*p], 8);
            at += table.length[*p];
            p++;
            continue;
        }
        // Valid UTF-8 stays UTF-8; a byte that is no part of it is read as
        // Latin-1 (the table), as WON-era game servers send names.
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(p, static_cast<size_t>(end - p), &code_point);
        if (length == 0) {
            memcpy(at, table.text[*p], 8);
            at += table.length[*p];
            p++;
        } else if (code_point <= 0x9F || (format == ESCAPE_HTML && is_bidi_control(code_point))) {
            at = escape_sequence(at, p, length, code_point, format);
            p += length;
        } else {
            memcpy(at, p, length);
            at += length;
            p += length;
        }
    }
    t->length = static_cast<size_t>(at - t->data);
    t->data[t->length] = '\0';
}

}  // namespace

// Both quote characters are replaced, so the result also fits inside a quoted attribute value.
void text_html(StatusText* t, const char* s) {
    escape(t, s, ESCAPE_HTML);
}
// Adds no surrounding quotes; the caller writes them.
void text_json(StatusText* t, const char* s) {
    escape(t, s, ESCAPE_JSON);
}
void text_label(StatusText* t, const char* s) {
    escape(t, s, ESCAPE_LABEL);
}
