// The built-in firmware images: flash data that the build embeds, each with
// the version word of the program it holds (major << 16 | minor << 8 | patch).
#pragma once

#include <cstddef>
#include <cstdint>

struct FirmwareImage {
  const uint8_t *data;
  size_t size;
  uint32_t version;
};

// Main PIC24, boards of the standard variant and of the QRV variant.
extern const FirmwareImage firmware_image_standard;
extern const FirmwareImage firmware_image_qrv;
// KX_PIC24.
extern const FirmwareImage kx_firmware_image;
