/* The parts of the installer's operating-system layer that every system shares. */
#include "platform.h"
#include "platform_shared.h"

#include <chrono>
#include <cstring>
#include <thread>

std::string plat_error_text(int error)
{
    return std::strerror(error);
}

void plat_sleep_seconds(int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

std::string plat_output_cap_text(size_t maxOutput)
{
    return "output longer than " + std::to_string(maxOutput) + " bytes, killed";
}
