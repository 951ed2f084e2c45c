/* The program of README.md's CMake lines: it prints the tables that it
   includes as headers, each as its count and its values, and what the C++
   side found, for the test to compare. */
#include <stdio.h>

#include "data/wsine.h"
#include "sine.h"

/* The headers' types, as C sees them: bytes and 16-bit numbers. */
_Static_assert(sizeof sine[0] == 1, "sine is not of bytes");
_Static_assert(_Generic(wsine[0], uint16_t: 1, default: 0), "wsine is not of uint16_t");

unsigned long from_cplusplus(void);

int main(void) {
  unsigned i;
  printf("sine %u:", SINE_COUNT);
  for (i = 0; i < SINE_COUNT; i++)
    printf(" %u", (unsigned)sine[i]);
  printf("\nwsine %u:", WSINE_COUNT);
  for (i = 0; i < WSINE_COUNT; i++)
    printf(" %u", (unsigned)wsine[i]);
  printf("\nC++ %lu\n", from_cplusplus());
  return 0;
}
