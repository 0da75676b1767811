/* Prints MERLOX_StatusText of each status read from stdin, one "status<TAB>text"
 * line each, so that check_status_texts.py can compare the header's texts with the
 * bindings' as each of them gives them, not as their sources spell them. */
#include <stdio.h>

#include "merlox.h"

int main(void) {
  unsigned long status;
  while (scanf("%lu", &status) == 1)
    printf("%lu\t%s\n", status, MERLOX_StatusText((uint32_t)status));
  return 0;
}
