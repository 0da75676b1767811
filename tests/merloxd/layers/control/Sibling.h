// The layer check's fixture: control/ and monitoring/ stand side by side.
#pragma once
#include "guard/Guard.h"
#include "monitoring/Metrics.h"
