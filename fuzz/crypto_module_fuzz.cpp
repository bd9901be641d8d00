// Module files: laying out any bytes as a PE image and walking its
// relocation blocks must never read or write outside the file or the image.
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ModuleImage image;
    if (!module_image_from_bytes(data, size, &image)) return 0;
    uint32_t checksum = 0;
    (void)module_image_checksum(&image, &checksum);
    (void)code_end(&image);
    module_image_free(&image);
    return 0;
}
