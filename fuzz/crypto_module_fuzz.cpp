// Module files: laying out any bytes as a PE image and walking its
// relocation blocks must never read or write outside the file or the image.
// An image the layout accepts may be 64 MiB, and one relocation block may
// span all of it, so that a single input costs seconds; the target takes
// images of at most 256 KiB (larger accepted sizes differ only in the
// count, not in the checks). Sizes above the 64 MiB limit still go in, to
// be refused.
#include <cstddef>
#include <cstdint>

#include "crypto/bytes.h"
#include "crypto/crypto.h"

namespace {

constexpr uint32_t FUZZ_MAX_IMAGE_SIZE = 256u * 1024;
constexpr size_t DOS_E_LFANEW = 60;
constexpr size_t NT_SIZE_OF_IMAGE = 80;

// The image size the headers ask for, or 0 when they do not reach it.
uint32_t stated_image_size(const uint8_t* data, size_t size) {
    if (size < DOS_E_LFANEW + 4) return 0;
    uint32_t nt = load32_le(data + DOS_E_LFANEW);
    if (nt > size || size - nt < NT_SIZE_OF_IMAGE + 4) return 0;
    return load32_le(data + nt + NT_SIZE_OF_IMAGE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t stated = stated_image_size(data, size);
    if (stated > FUZZ_MAX_IMAGE_SIZE && stated <= MODULE_MAX_IMAGE_SIZE) return 0;
    ModuleImage image;
    if (!module_image_from_bytes(data, size, &image)) return 0;
    uint32_t checksum = 0;
    (void)module_image_checksum(&image, &checksum);
    (void)code_end(&image);
    module_image_free(&image);
    return 0;
}
