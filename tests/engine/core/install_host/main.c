/* Smallest useful host: links the installed libbrel and calls into it. */
#include <stdio.h>
#include <string.h>

#include <brel.h>

int main(void) {
  int32_t major = 0, minor = 0, patch = 0;
  char digest[41];
  brel_getVersion(&major, &minor, &patch);
  if (major != 3 || minor != 0 || patch != 8)
    return 1;
  if (sha1_str("", digest) != 0 || strcmp(digest, "da39a3ee5e6b4b0d3255bfef95601890afd80709")) {
    return 2;
  }
  if (brel_open(BREL_ROLE_CLIENT, 7) != NULL)
    return 3;
  printf("install host: brel %d.%d.%d\n", (int)major, (int)minor, (int)patch);
  return 0;
}
