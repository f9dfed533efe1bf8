#ifndef MYTIMER_H_
#define MYTIMER_H_

#include <chrono>

// Wall-clock stopwatch that accumulates the intervals during which it ran.
class MyTimer
{
public:
    MyTimer();
    virtual ~MyTimer();

    void start();
    void stop();
    void record();
    void reset();

    // Text forms of the accumulated time; str needs 256 characters.
    void toShortString(char* str) const;
    void toLongString(char* str) const;

    // Stops the timer; with print, writes "  * Wall time: <long text>." and
    // an empty line to standard output and flushes it.
    void stopAndShowWallTime(bool print);

    double getMilliseconds() const
    {
        return this->milliseconds;
    }

    double getSeconds() const
    {
        return this->milliseconds / 1000.0;
    }

    // Adds a finished interval of the given length, as stop() does.
    void addMilliseconds(double msec)
    {
        this->milliseconds += msec;
    }

private:
    bool started;
    std::chrono::system_clock::time_point start_time;
    double milliseconds;
};

#endif
