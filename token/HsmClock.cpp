/*
 * Passes time queries and waits straight to the standard library.
 */
#include "token/HsmClock.h"

#include <thread>

std::chrono::system_clock::time_point SystemHsmClock::UtcNow()
{
    return std::chrono::system_clock::now();
}

void SystemHsmClock::Sleep(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}
