/*
 * Checks how MyTimer formats a total and how it accumulates time. The format tests feed a known
 * number of seconds through addMilliseconds, so they need no waiting and can compare exact text.
 * The other tests sleep for real while driving start, record, stop and reset; since a sleep may
 * last longer than asked, growth is checked against lower bounds, and exact equality is kept for
 * totals that must not change.
 */
#include <gtest/gtest.h>

#include "MyTimer.h"

#include <string>
#include <thread>

// Each call uses a new timer, so no time carries over from one row to the next.
static std::string shortText(double seconds)
{
    MyTimer timer;
    timer.addMilliseconds(seconds * 1000.0);
    char str[256];
    timer.toShortString(str);
    return str;
}

static std::string longText(double seconds)
{
    MyTimer timer;
    timer.addMilliseconds(seconds * 1000.0);
    char str[256];
    timer.toLongString(str);
    return str;
}

TEST(MyTimer, ShortTextFormats)
{
    // The unit is chosen before rounding: 86399 s is 23.9997 h, still under a day, and prints as
    // "24.00h", while 86400 s switches to "01.00d".
    const struct
    {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "00.00s"},
        {5.0, "05.00s"},
        {9.99, "09.99s"},
        {9.996, "10.00s"},
        {12.3, "12.30s"},
        {59.9, "59.90s"},
        {60.0, "01.00m"},
        {90.0, "01.50m"},
        {1800.0, "30.00m"},
        {3599.0, "59.98m"},
        {3600.0, "01.00h"},
        {7200.0, "02.00h"},
        {86399.0, "24.00h"},
        {86400.0, "01.00d"},
        {2 * 86400.0, "02.00d"},
        {150 * 86400.0, "150.00d"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(shortText(c.seconds), c.text) << c.seconds << " s";
    }
}

TEST(MyTimer, LongTextFormats)
{
    EXPECT_EQ(longText(0.0), "0d 0h 0m 0.00s");
    EXPECT_EQ(longText(3600.0 + 120.0 + 3.5), "0d 1h 2m 3.50s");
    EXPECT_EQ(longText(59.99), "0d 0h 0m 59.99s");
    EXPECT_EQ(longText(86400.0 * 3 + 3600.0 * 23 + 60.0 * 59 + 1.25), "3d 23h 59m 1.25s");
}

TEST(MyTimer, StatesAndAccumulation)
{
    MyTimer timer;
    // With no start before them, stop and record must add nothing.
    timer.stop();
    EXPECT_EQ(timer.getMilliseconds(), 0.0);
    timer.record();
    EXPECT_EQ(timer.getMilliseconds(), 0.0);

    timer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    timer.start();  // keeps the first instant
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    timer.record();
    const double first = timer.getMilliseconds();
    // The bound covers both sleeps. Had the second start replaced the first instant, only about 30
    // ms would be counted.
    EXPECT_GE(first, 60.0);

    // record() keeps running: stop adds the rest of the interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer.stop();
    const double second = timer.getMilliseconds();
    EXPECT_GE(second, first + 20.0);
    EXPECT_DOUBLE_EQ(timer.getSeconds(), second / 1000.0);

    // Stopped: time does not grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer.stop();
    // A second stop has no open interval to add, so the total is compared exactly.
    EXPECT_EQ(timer.getMilliseconds(), second);

    // A second cycle accumulates.
    timer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    timer.stop();
    EXPECT_GE(timer.getMilliseconds(), second + 10.0);

    // reset on a running timer stops it and clears the total.
    timer.start();
    timer.reset();
    EXPECT_EQ(timer.getMilliseconds(), 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The interval opened before reset must be gone; otherwise this stop would add the 5 ms sleep.
    timer.stop();
    EXPECT_EQ(timer.getMilliseconds(), 0.0);
}

TEST(MyTimer, RunningIntervalIsNotInTheText)
{
    MyTimer timer;
    timer.addMilliseconds(1500.0);
    timer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char str[256];
    // Counting the open 20 ms would give at least 1.52 s, so "01.50s" shows that the text uses the
    // stored total.
    timer.toShortString(str);
    EXPECT_STREQ(str, "01.50s");
}
