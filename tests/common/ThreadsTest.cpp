// The tools' and the simulator's waits and locks over the standard library.
#include "ThreadsCases.h"
