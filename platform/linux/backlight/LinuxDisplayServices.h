#pragma once

#include "DisplayServices.h"

#include <memory>

// The program's display services: the backlights under /sys, with systemd-logind on the system
// bus for the writes the user may not make directly. Without a system bus, those writes fail and
// the direct ones still work. Call once the QCoreApplication exists. Never null.
std::unique_ptr<DisplayServices> makeLinuxDisplayServices();
