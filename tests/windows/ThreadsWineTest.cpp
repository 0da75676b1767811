// The tools' and the simulator's waits and locks over the Win32 primitives.
#include "ThreadsCases.h"
