// Bad input from the update server: the body of the update list as the
// update check reads it (at most 512 bytes, zero-terminated as the fetch
// leaves it): the time line with the master time, the sv and cv lines with
// host and path. Whatever the body, every text read from it ends inside
// its field and nothing is taken from a list without a time line.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "update/updater.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A text field must end inside itself.
void check_text(const char* field, size_t size) {
    check(memchr(field, '\0', size) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UPDATE_LIST_CAPACITY) return 0;
    char body[UPDATE_LIST_CAPACITY + 1];
    memcpy(body, data, size);
    body[size] = '\0';

    UpdateList list;
    memset(&list, 0xA5, sizeof list);  // nothing of a previous list may show through
    update_list_parse(&list, body);
    if (!list.has_time) {
        check(!list.time_has_digits && !list.has_server && !list.has_client);
        return 0;
    }
    check_text(list.server_host, sizeof list.server_host);
    check_text(list.server_path, sizeof list.server_path);
    check_text(list.client_host, sizeof list.client_host);
    check_text(list.client_path, sizeof list.client_path);
    if (!list.has_server) check(list.server_host[0] == '\0' && list.server_path[0] == '\0');
    if (!list.has_client) check(list.client_host[0] == '\0' && list.client_path[0] == '\0');
    if (!list.time_has_digits) check(list.time == 0);

    // The same lines as the keyed-line search finds them, over the exact span.
    char value[KEYED_TEXT_SIZE];
    if (find_keyed_line_n(value, "time", '=', body, size)) check_text(value, sizeof value);
    check(find_keyed_line_n(value, "time", '=', body, size) == list.has_time);
    return 0;
}
