// Start-up and shut-down of the library's two units, for the modules that list
// them; they live with the message texts they set (symbols/Messages.h).
#pragma once

#include "symbols/Messages.h"
