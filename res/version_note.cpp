// The product name and version in a section of its own, so that standard
// tools read them from the executable: readelf -p .zorvane_version zorvane
#include "res/version_config.h"

[[gnu::section(".zorvane_version"), gnu::used]]
extern const char kZorvaneVersionNote[] = ZORVANE_PRODUCT_NAME " " ZORVANE_VERSION_TEXT;
