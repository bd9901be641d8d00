/*
 * Fetches a page from a server on this machine, parses JSON text into a tree, and runs shell
 * commands for their output. An exchange opens a fresh TCP connection, collects bytes until the
 * peer closes, and only then splits the reply. The JSON side is a recursive descent parser: one
 * cursor moves forward through the text, each parsing step returns false on failure, and that
 * false travels straight back up to json_parse with the first error kept. The command part is
 * built only off Windows.
 */
#include "status/status_client.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// A failed connect or an incomplete send returns a reply with ok false, status 0 and empty
// strings. An empty request sends nothing and goes straight to reading.
HttpReply status_http(uint16_t port, const std::string& request, int real_timeout_ms) {
    HttpReply reply;
    NetAddress to = {0x7F000001, port};
    // The connect's time-out is scaled by the clock's time scale.
    SocketHandle s = tcp_connect(&to, 5000 * platform_time_scale());
    if (s == INVALID_SOCKET_HANDLE) return reply;
    if (!request.empty() &&
        net_send(s, request.data(), request.size()) != static_cast<int>(request.size())) {
        net_close(s);
        return reply;
    }
    std::string all;
    int waited = 0;
    // Only polls that find nothing to read are charged, at 50 ms each, so a limit of 10000 allows
    // 200 of them in total. Running out leaves ok false, but the bytes received so far are still
    // split below.
    while (waited < real_timeout_ms) {
        uint8_t readable = 0, failed = 0;
        int n = net_poll(&s, 1, &readable, &failed, 50);
        if (n <= 0) {
            waited += 50;
            continue;
        }
        char buffer[16384];
        int got = net_recv(s, buffer, sizeof buffer);
        if (got == NET_WOULD_BLOCK) continue;
        if (got <= 0) {
            // Only an orderly close by the peer marks the reply complete; another receive error
            // ends the loop with ok false.
            reply.ok = got == NET_CLOSED;
            break;
        }
        all.append(buffer, static_cast<size_t>(got));
    }
    net_close(s);
    // Without a blank line everything received goes into head and body stays empty.
    size_t end = all.find("\r\n\r\n");
    reply.head = end == std::string::npos ? all : all.substr(0, end);
    if (end != std::string::npos) reply.body = all.substr(end + 4);
    // The prefix is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at "200" and stops at
    // the space. Any other beginning leaves status 0.
    if (all.rfind("HTTP/1.1 ", 0) == 0) reply.status = atoi(all.c_str() + 9);
    return reply;
}

// Connection: close matters because status_http takes the server's close as the end of the reply;
// it does not look at Content-Length.
HttpReply status_get(uint16_t port, const std::string& path) {
    return status_http(port,
                       "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// ---- JSON ----

namespace {

// Lives as long as the program, so operator[] can return a reference to it and lookups of absent
// keys can be chained.
const Json NULL_JSON;

// Holds the text by reference, so the string must outlive the reader. The cursor i never passes
// s.size().
struct Reader {
    const std::string& s;
    size_t i = 0;
    std::string error;

    // Keeps the first message only, with the cursor's offset at that moment. It returns false so
    // that callers can fail and return in one statement.
    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at " + std::to_string(i);
        return false;
    }
    void blank() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    }
    // compare clips at the end of the text, so a cut-off word such as "tru" is a mismatch and not
    // an overrun. What follows the word is left to the caller to check.
    bool literal(const char* word) {
        size_t n = strlen(word);
        if (s.compare(i, n, word) != 0) return fail("bad literal");
        i += n;
        return true;
    }
    // Writes one code point as 1 to 4 bytes: 0x20AC becomes E2 82 AC. string() joins surrogate
    // pairs before calling it.
    static void put_utf8(std::string* out, uint32_t c) {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Reads exactly four hex digits in either case, leaving the cursor after them.
    bool hex4(uint32_t* out) {
        if (i + 4 > s.size()) return fail("short \\u");
        *out = 0;
        for (int k = 0; k < 4; k++) {
            char c = s[i++];
            int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (v < 0) return fail("bad \\u digit");
            *out = *out * 16 + static_cast<uint32_t>(v);
        }
        return true;
    }
    // Appends the decoded text to *out, which callers pass in empty, and leaves the cursor just
    // past the closing quote.
    bool string(std::string* out) {
        if (i >= s.size() || s[i] != '"') return fail("string expected");
        i++;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20) return fail("raw control byte in string");
            if (c == '\\') {
                if (++i >= s.size()) return fail("short escape");
                char e = s[i++];
                switch (e) {
                    case '"':
                        *out += '"';
                        break;
                    case '\\':
                        *out += '\\';
                        break;
                    case '/':
                        *out += '/';
                        break;
                    case 'b':
                        *out += '\b';
                        break;
                    case 'f':
                        *out += '\f';
                        break;
                    case 'n':
                        *out += '\n';
                        break;
                    case 'r':
                        *out += '\r';
                        break;
                    case 't':
                        *out += '\t';
                        break;
                    case 'u': {
                        uint32_t c1 = 0;
                        if (!hex4(&c1)) return false;
                        if (c1 >= 0xD800 && c1 < 0xDC00) {
                            uint32_t c2 = 0;
                            // A high surrogate must be followed at once by a second escape holding
                            // a low one. For D83D and DE00 the sum is 0x10000 + (0x3D << 10) +
                            // 0x200 = 0x1F600.
                            if (s.compare(i, 2, "\\u") != 0) return fail("lone surrogate");
                            i += 2;
                            if (!hex4(&c2) || c2 < 0xDC00 || c2 >= 0xE000)
                                return fail("bad surrogate");
                            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                        } else if (c1 >= 0xDC00 && c1 < 0xE000) {
                            return fail("lone surrogate");
                        }
                        put_utf8(out, c1);
                        break;
                    }
                    default:
                        return fail("bad escape");
                }
                continue;
            }
            // UTF-8 sequence, checked.
            size_t extra = c < 0x80             ? 0
                           : (c & 0xE0) == 0xC0 ? 1
                           : (c & 0xF0) == 0xE0 ? 2
                           : (c & 0xF8) == 0xF0 ? 3
                                                : 9;
            // 9 marks a byte that cannot start a sequence, such as a stray continuation byte.
            // Leads C0 and C1 are refused because they could only encode values below 0x80, which
            // must take one byte.
            if (extra == 9 || (extra == 1 && c < 0xC2)) return fail("bad UTF-8 lead");
            if (i + extra >= s.size()) return fail("short UTF-8");
            for (size_t k = 1; k <= extra; k++)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return fail("bad UTF-8");
            out->append(s, i, extra + 1);
            i += extra + 1;
        }
        return fail("unterminated string");
    }
    // Walks the JSON grammar first and hands strtod only the matched span, since strtod alone
    // would also take forms such as "inf" or hex.
    bool number(double* out) {
        size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
            return fail("digit expected");
        // A zero may only stand alone before the fraction or exponent: "0.5" passes, "01" fails.
        if (s[i] == '0' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))
            return fail("leading zero");
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
        if (i < s.size() && s[i] == '.') {
            i++;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
                return fail("fraction");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i])))
                return fail("exponent");
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
        }
        *out = strtod(s.substr(start, i - start).c_str(), nullptr);
        return true;
    }
    // *out must be a fresh Json, because strings and containers are appended to and "false" relies
    // on the default of boolean. On failure it may be left partly filled.
    bool value(Json* out, int depth) {
        // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays parse if the
        // innermost is empty, while a value inside that one fails.
        if (depth > 64) return fail("too deep");
        blank();
        if (i >= s.size()) return fail("value expected");
        char c = s[i];
        if (c == '{') {
            out->type = Json::OBJECT;
            i++;
            blank();
            // The empty object is settled here because the loop below demands a member each time
            // round, which is also what rejects a trailing comma.
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            while (true) {
                blank();
                std::pair<std::string, Json> member;
                if (!string(&member.first)) return false;
                blank();
                if (i >= s.size() || s[i] != ':') return fail("colon expected");
                i++;
                if (!value(&member.second, depth + 1)) return false;
                // Members keep their order in the text, and repeated keys are all stored.
                out->members.push_back(std::move(member));
                blank();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    i++;
                    return true;
                }
                return fail("comma or } expected");
            }
        }
        if (c == '[') {
            out->type = Json::ARRAY;
            i++;
            blank();
            // Needed before the loop, which expects an item first: in "[1,]" the bracket after the
            // comma reaches number() and fails with "digit expected at 3".
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            while (true) {
                Json item;
                if (!value(&item, depth + 1)) return false;
                out->items.push_back(std::move(item));
                blank();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    i++;
                    return true;
                }
                return fail("comma or ] expected");
            }
        }
        if (c == '"') {
            out->type = Json::STRING;
            return string(&out->text);
        }
        if (c == 't') {
            out->type = Json::BOOL;
            out->boolean = true;
            return literal("true");
        }
        if (c == 'f') {
            out->type = Json::BOOL;
            return literal("false");
        }
        if (c == 'n') {
            out->type = Json::NUL;
            return literal("null");
        }
        // Any other character lands here, so an unknown word is reported as a missing digit.
        out->type = Json::NUMBER;
        return number(&out->number);
    }
};

}  // namespace

// The first match wins: {"a":1,"a":2} gives 1 for "a". A value that is not an object has no
// members and yields the null value, so an absent key and an explicit null look alike.
const Json& Json::operator[](const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return m.second;
    return NULL_JSON;
}

bool json_parse(const std::string& text, Json* out, std::string* error) {
    Reader r{text, 0, {}};
    *out = Json{};
    bool ok = r.value(out, 0);
    if (ok) {
        // Blanks may follow the value but nothing else: "1 2" fails with "trailing bytes at 2".
        r.blank();
        if (r.i != text.size()) ok = r.fail("trailing bytes");
    }
    // error may be null, and it is left untouched on success.
    if (!ok && error) *error = r.error;
    return ok;
}

// The command runners start Linux programs (a browser, promtool).
#if !defined(_WIN32)
std::string run_command(const std::string& command, int* code) {
    std::string out;
    // The pipe carries standard output only; a command must add 2>&1 to have its errors captured.
    // code must not be null.
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *code = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // Closed after reading to the end, so the command can write everything before its exit status
    // is collected. A shell ended by a signal gives -1.
    int status = pclose(p);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The shell's own lookup decides through its exit status, and a pipe that cannot be opened gives
// -1 and so counts as absent.
bool program_present(const std::string& name) {
    int code = 0;
    run_command("command -v " + name + " >/dev/null 2>&1", &code);
    return code == 0;
}
#endif
