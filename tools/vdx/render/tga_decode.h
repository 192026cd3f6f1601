/* TGA decoding (uncompressed and run-length, true colour, grey and colour
 * mapped), from memory. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The image's size from its header; 0 when the bytes are no TGA image. */
int tgaSize(const unsigned char *bytes, int size, int *width, int *height);
/* The pixels as 8-bit RGB, rows from the top; null on failure. */
unsigned char *tgaDecodeRgb(const unsigned char *bytes, int size, int *width, int *height);
void tgaFree(unsigned char *pixels);
/* Why the last call failed. */
const char *tgaFailure(void);

#ifdef __cplusplus
}
#endif
