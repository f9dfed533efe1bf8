/*
 * Measures elapsed time as a sum of intervals held in milliseconds. start() notes a starting
 * point, and stop() or record() adds the time since then, so the text forms leave out an interval
 * that is still running. Starting twice or stopping a stopped timer changes nothing.
 */
#include "MyTimer.h"

#include <cstdio>

MyTimer::MyTimer() : started(false), startTime(), milliseconds(0.0)
{
}

MyTimer::~MyTimer()
{
}

// Leaves startTime alone, so the caller must stop the timer or move the starting point, or the
// same time would be added twice.
void MyTimer::addInterval(std::chrono::system_clock::time_point now)
{
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now - this->startTime).count();
    this->milliseconds += ((double) micros) / 1000.0;
}

void MyTimer::start()
{
    if (!this->started)
    {
        this->started = true;
        this->startTime = std::chrono::system_clock::now();
    }
}

void MyTimer::stop()
{
    if (this->started)
    {
        this->addInterval(std::chrono::system_clock::now());
        this->started = false;
    }
}

void MyTimer::record()
{
    if (this->started)
    {
        // One clock reading ends the old interval and begins the new one, so no time is lost
        // between them.
        const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
        this->addInterval(now);
        this->startTime = now;
    }
}

void MyTimer::reset()
{
    this->started = false;
    this->milliseconds = 0.0;
}

void MyTimer::toShortString(char* str) const
{
    const double seconds = this->milliseconds / 1000.0;
    const double limits[3] = {60.0, 3600.0, 86400.0};
    const char units[4] = {'s', 'm', 'h', 'd'};
    const double scales[4] = {1.0, 60.0, 3600.0, 86400.0};
    int unit = 0;
    // Picks the largest unit that the time reaches: 90 s becomes 1.5 minutes, printed as "01.50m".
    while (unit < 3 && seconds >= limits[unit])
    {
        ++unit;
    }
    const double value = seconds / scales[unit];
    // From 9.995 on, rounding to two decimals gives two digits before the point, so the added zero
    // is no longer needed.
    snprintf(str, TEXT_LENGTH, value < 9.995 ? "0%.2f%c" : "%.2f%c", value, units[unit]);
}

void MyTimer::toLongString(char* str) const
{
    double seconds = this->milliseconds / 1000.0;
    int days = 0;
    int hours = 0;
    int minutes = 0;
    // Takes off whole days, then hours, then minutes: 90061.5 s gives 1d 1h 1m 1.50s.
    while (seconds >= 86400.0)
    {
        seconds -= 86400.0;
        days++;
    }
    while (seconds >= 3600.0)
    {
        seconds -= 3600.0;
        hours++;
    }
    while (seconds >= 60.0)
    {
        seconds -= 60.0;
        minutes++;
    }
    snprintf(str, TEXT_LENGTH, "%2dd %2dh %2dm %5.2fs", days, hours, minutes, seconds);
}
