/* What the per-system halves of the installer's platform layer share. */
#ifndef INSTALLER_PLATFORM_SHARED_H
#define INSTALLER_PLATFORM_SHARED_H

#include <cstddef>
#include <string>

/* The reason given for a program killed for writing more than `maxOutput` bytes. */
std::string plat_output_cap_text(size_t maxOutput);

#endif
