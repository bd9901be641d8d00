// Bad input from the update server: the bytes of an HTTP response as the
// fetch receives them (header search, status, Content-Length), the update
// list in its body, and a patch body with its 13-byte header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fetch gives the caller at most 200000 bytes.
    if (size > PATCH_CAPACITY) return 0;
    HttpHead head;
    if (http_parse_head(&head, data, size)) {
        if (head.header_end > size) __builtin_trap();
    }

    // The body as the update list: zero-terminated, as the fetch leaves it.
    std::vector<uint8_t> body(data, data + size);
    body.push_back(0);
    UpdateList list;
    update_list_parse(&list, reinterpret_cast<const char*>(body.data()));
    if (list.has_server && strlen(list.server_host) >= UPDATE_HOST_PATH_SIZE) __builtin_trap();

    char value[KEYED_TEXT_SIZE];
    find_keyed_line(value, "sv", '=', reinterpret_cast<const char*>(body.data()));

    PatchHeader header;
    if (patch_body_parse(&header, data, size) == PATCH_PARSE_OK) {
        if (header.data_size != size - PATCH_HEADER_SIZE) __builtin_trap();
    }
    return 0;
}
