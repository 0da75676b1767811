// The layer check's fixture: includes that follow the layers, and one outside merloxd.
#pragma once
#include "Clock.h"
#include "config/Units.h"
#include "platform/Probes.h"
