#ifndef MYTIMER_H_
#define MYTIMER_H_

#include <chrono>

// Wall-clock stopwatch that accumulates the intervals during which it ran,
// in milliseconds of microsecond resolution.
class MyTimer
{
public:
    MyTimer();
    virtual ~MyTimer();

    void start();   // starts an interval unless running
    void stop();    // adds the running interval and stops
    void record();  // adds the running interval and starts a new one at once
    void reset();   // stopped, nothing accumulated

    // Text forms of the accumulated time; str needs TEXT_LENGTH characters.
    // Short: "%.2fs", "%.2fm", "%.2fh" or "%.2fd" with a leading zero below
    // 9.995; long: "%2dd %2dh %2dm %5.2fs".
    static const int TEXT_LENGTH = 64;
    void toShortString(char* str) const;
    void toLongString(char* str) const;

    double getMilliseconds() const
    {
        return this->milliseconds;
    }

    // Adds a finished interval of the given length, as stop() does.
    void addMilliseconds(double msec)
    {
        this->milliseconds += msec;
    }

private:
    bool started;
    std::chrono::system_clock::time_point startTime;
    double milliseconds;

    void addInterval(std::chrono::system_clock::time_point now);
};

#endif
