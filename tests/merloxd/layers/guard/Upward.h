// The layer check's fixture: the guard's layer reaching up to how it is served.
#pragma once
#include "config/Units.h"
#include "guard/Checks.h"
#include "monitoring/HttpServer.h"
