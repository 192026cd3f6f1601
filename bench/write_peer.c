/* The plain program an export is measured against: writes BYTES bytes from
 * memory into a new file in pieces of PIECE bytes with write(2), then fsyncs
 * and closes it, and prints the seconds that took ("write_peer: 0.123 s").
 * The memory is filled before the clock starts, as a document's arrays are
 * before an export.
 *
 *   write_peer OUTPUT BYTES [PIECE] [--no-fsync]
 *
 * PIECE defaults to 1 MiB; 0 writes everything in one write(2) call. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: write_peer OUTPUT BYTES [PIECE] [--no-fsync]\n");
    return 2;
  }
  const char *path = argv[1];
  size_t bytes = (size_t)strtoull(argv[2], NULL, 10);
  size_t piece = argc > 3 ? (size_t)strtoull(argv[3], NULL, 10) : (size_t)1 << 20;
  int sync = !(argc > 4 && strcmp(argv[4], "--no-fsync") == 0);
  if (piece == 0)
    piece = bytes;
  char *data = malloc(bytes ? bytes : 1);
  if (!data) {
    fprintf(stderr, "write_peer: out of memory\n");
    return 1;
  }
  for (size_t i = 0; i < bytes; ++i)
    data[i] = (char)(i * 2654435761u >> 24);

  double start = now();
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    perror("write_peer: opening");
    return 1;
  }
  size_t at = 0;
  while (at < bytes) {
    size_t n = bytes - at < piece ? bytes - at : piece;
    ssize_t done = write(fd, data + at, n);
    if (done < 0) {
      if (errno == EINTR)
        continue;
      perror("write_peer: writing");
      return 1;
    }
    at += (size_t)done;
  }
  if ((sync && fsync(fd) != 0) || close(fd) != 0) {
    perror("write_peer: closing");
    return 1;
  }
  printf("write_peer: %.3f s\n", now() - start);
  free(data);
  return 0;
}
