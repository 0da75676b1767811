/* The consumer's test: the library and the simulator, from the installed package's
 * MERLOX::MERLOXSIM alone. */
#include <stdio.h>

#include "merlox.h"
#include "merloxsim.h"

int main(void) {
  int32_t card;
  if (MERLOXSIM_Attach(NULL) != 0) return 1;
  card = MERLOXSIM_Plug(0x8080);
  printf("simulated card %d, %u card numbers in use\n", card, GetNumCards());
  MERLOX_CloseAll();
  MERLOXSIM_Detach();
  return 0;
}
