/* TGA textures through the image library of Debian's libstb-dev, built here
 * for TGA alone, reading from memory only. Its functions stay private to
 * this file; the three below are the way in. */
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 65535
#include <stb/stb_image.h>

#include "tga_decode.h"

int tgaSize(const unsigned char *bytes, int size, int *width, int *height) {
  int channels = 0;
  return stbi_info_from_memory(bytes, size, width, height, &channels);
}

unsigned char *tgaDecodeRgb(const unsigned char *bytes, int size, int *width, int *height) {
  int channels = 0;
  return stbi_load_from_memory(bytes, size, width, height, &channels, 3);
}

void tgaFree(unsigned char *pixels) {
  stbi_image_free(pixels);
}

const char *tgaFailure(void) {
  const char *reason = stbi_failure_reason();
  return reason ? reason : "not a TGA image";
}
