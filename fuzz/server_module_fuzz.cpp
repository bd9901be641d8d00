// Bad input from a publisher's tree or a download: a server module's file
// as korvane-host, the install step and the publishing tool read it. Whatever
// the bytes, the reader stays inside them and a result it gives is whole.
#include <cstddef>
#include <cstdint>

#include "update/server_module.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerModuleInfo info;
    int r = server_module_parse(data, size, &info);
    check(r >= SERVER_MODULE_OK && r <= SERVER_MODULE_VERSION_CONFLICT);
    if (r != SERVER_MODULE_OK) check(!info.exports_initialize && !info.has_version);
    if (info.has_version) check(info.version <= 999999999u);
    ServerModuleFormat format;
    uint16_t machine;
    server_module_native(&format, &machine);
    if (r == SERVER_MODULE_OK && server_module_fits(&info, format, machine) == SERVER_MODULE_OK)
        check(info.shared_library && info.exports_initialize && info.has_version);
    return 0;
}
