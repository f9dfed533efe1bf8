/*
 * Adds up running time in milliseconds and formats the sum as text. start() begins an interval,
 * and stop() or record() adds the time since then. An interval still open is left out of the texts
 * and the getters.
 */
#include "MyTimer.h"

#include <cstdio>

MyTimer::MyTimer() : started(false), start_time(), milliseconds(0.0)
{
}

MyTimer::~MyTimer()
{
}

static double intervalMilliseconds(std::chrono::system_clock::time_point from,
                                   std::chrono::system_clock::time_point to)
{
    // Whole microseconds are kept and the rest is cut: 1234567 ns gives 1234 us, so 1.234 ms.
    const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    const long long micros = nanos / 1000LL;
    return ((double) micros) / 1000.0;
}

void MyTimer::start()
{
    // A second start keeps the first begin.
    if (this->started)
    {
        return;
    }
    this->started = true;
    this->start_time = std::chrono::system_clock::now();
}

void MyTimer::stop()
{
    if (!this->started)
    {
        return;
    }
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    this->started = false;
    this->milliseconds += intervalMilliseconds(this->start_time, now);
}

void MyTimer::record()
{
    if (!this->started)
    {
        return;
    }
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    this->milliseconds += intervalMilliseconds(this->start_time, now);
    // The same time point closes one interval and opens the next, so no time is lost or counted
    // twice.
    this->start_time = now;
}

void MyTimer::reset()
{
    this->started = false;
    this->milliseconds = 0.0;
}

void MyTimer::toShortString(char* str) const
{
    const double x = this->milliseconds / 1000.0;

    double value;
    char unit;
    if (x < 60.0)
    {
        value = x;
        unit = 's';
    }
    else if (x < 3600.0)
    {
        value = x / 60.0;
        unit = 'm';
    }
    else if (x < 86400.0)
    {
        value = x / 3600.0;
        unit = 'h';
    }
    else
    {
        value = x / 86400.0;
        unit = 'd';
    }

    // One integer digit gets a leading zero: 90 s gives 1.5 and "01.50m". The limit is 9.995
    // because %.2f rounds larger values to 10.00.
    if (value < 9.995)
    {
        snprintf(str, 256, "0%.2f%c", value, unit);
    }
    else
    {
        snprintf(str, 256, "%.2f%c", value, unit);
    }
}

void MyTimer::toLongString(char* str) const
{
    double x = this->milliseconds / 1000.0;

    int days = 0;
    int hours = 0;
    int minutes = 0;
    while (x >= 86400.0)
    {
        x -= 86400.0;
        days++;
    }
    while (x >= 3600.0)
    {
        x -= 3600.0;
        hours++;
    }
    while (x >= 60.0)
    {
        x -= 60.0;
        minutes++;
    }

    // For example, 90061.5 s gives "1d 1h 1m 1.50s".
    snprintf(str, 256, "%dd %dh %dm %.2fs", days, hours, minutes, x);
}

void MyTimer::stopAndShowWallTime(bool print)
{
    this->stop();
    if (print)
    {
        char str[256];
        this->toLongString(str);
        printf("  * Wall time: %s.\n\n", str);
        fflush(stdout);
    }
}
