// The bounded byte reader: reads little-endian integers and byte runs from
// one span of outside bytes (a packet), the way the text scanner reads text.
// A read that would pass the end of the span fails and reads nothing, so a
// length field that lies about what remains can never take a read outside
// the packet.
// Threads: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"

struct ByteReader {
    const uint8_t* p;
    const uint8_t* end;
};

inline ByteReader byte_span(const uint8_t* bytes, size_t n) {
    return ByteReader{bytes, bytes + n};
}

// The span from offset on; empty when offset lies past its end.
inline ByteReader byte_span_at(const uint8_t* bytes, size_t n, size_t offset) {
    return offset <= n ? ByteReader{bytes + offset, bytes + n} : ByteReader{bytes + n, bytes + n};
}

inline size_t bytes_left(const ByteReader* r) {
    return static_cast<size_t>(r->end - r->p);
}

inline bool read_u8(ByteReader* r, uint8_t* out) {
    if (bytes_left(r) < 1) return false;
    *out = *r->p++;
    return true;
}

inline bool read_u16_le(ByteReader* r, uint16_t* out) {
    if (bytes_left(r) < 2) return false;
    *out = load16_le(r->p);
    r->p += 2;
    return true;
}

inline bool read_u32_le(ByteReader* r, uint32_t* out) {
    if (bytes_left(r) < 4) return false;
    *out = load32_le(r->p);
    r->p += 4;
    return true;
}

// n bytes into out.
inline bool read_bytes(ByteReader* r, void* out, size_t n) {
    if (bytes_left(r) < n) return false;
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; i++) o[i] = r->p[i];
    r->p += n;
    return true;
}

inline bool skip_bytes(ByteReader* r, size_t n) {
    if (bytes_left(r) < n) return false;
    r->p += n;
    return true;
}
