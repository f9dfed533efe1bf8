// The driver's own timer texts and random numbers.
#include <gtest/gtest.h>

#include "DriverRandom.h"
#include "MyTimer.h"

#include <cmath>
#include <cstdlib>

// The short form shows the time as a fraction of its largest fitting unit: 61000 ms are 61 / 60 =
// 1.0167 minutes, hence "01.02m". The long form splits the same time into days, hours, minutes and
// seconds.
TEST(DriverTimer, TextForms)
{
    struct Case
    {
        double milliseconds;
        const char* shortText;
        const char* longText;
    };
    const Case cases[] = {
        {0.0, "00.00s", " 0d  0h  0m  0.00s"},
        {9994.0, "09.99s", " 0d  0h  0m  9.99s"},
        {59990.0, "59.99s", " 0d  0h  0m 59.99s"},
        {61000.0, "01.02m", " 0d  0h  1m  1.00s"},
        {3600000.0, "01.00h", " 0d  1h  0m  0.00s"},
        {90061500.0, "01.04d", " 1d  1h  1m  1.50s"},
        {12.0 * 86400000.0 + 13.0 * 3600000.0 + 14.0 * 60000.0 + 15250.0, "12.55d", "12d 13h 14m 15.25s"},
    };
    for (const Case& c : cases)
    {
        // A new timer for each case, because added times accumulate.
        MyTimer timer;
        timer.addMilliseconds(c.milliseconds);
        char text[MyTimer::TEXT_LENGTH];
        timer.toShortString(text);
        EXPECT_STREQ(text, c.shortText) << c.milliseconds;
        timer.toLongString(text);
        EXPECT_STREQ(text, c.longText) << c.milliseconds;
    }
}

TEST(DriverTimer, RecordKeepsRunningStopAddsOnce)
{
    MyTimer timer;
    timer.record();  // not running: nothing
    EXPECT_EQ(timer.getMilliseconds(), 0.0);
    timer.start();
    timer.record();
    const double first = timer.getMilliseconds();
    timer.stop();
    timer.stop();  // not running any more: nothing
    const double second = timer.getMilliseconds();
    // Not strictly greater: the clock may show the same reading at record and stop.
    EXPECT_GE(second, first);
    timer.reset();
    EXPECT_EQ(timer.getMilliseconds(), 0.0);
}

TEST(DriverRandom, DrawsFromTheCLibraryGenerator)
{
    random_init();  // seeded once; the test seeds again to know the draws
    ASSERT_TRUE(random_initialized);
    srand(12345);
    const double uniform = random_uniform();
    double z1 = 0.0;
    double z2 = 0.0;
    random_gaussian(&z1, &z2);

    // The same seed replays the sequence, so the draws below must keep the order of the calls
    // above: one for the uniform number, then two for the Gaussian pair.
    srand(12345);
    // This is 1 / 2^31. With a largest rand() of 2^31 - 1, u stays below 1; adding 1.0 first moves
    // x into (0, 1], so the logarithm never gets 0.
    const double scale = 1.0 / 2147483648.0;
    const double u = rand() * scale;
    const double x = (rand() + 1.0) * scale;
    const double y = (rand() + 1.0) * scale;
    EXPECT_EQ(uniform, u);
    // The Box-Muller transform, which makes two independent normal numbers from two uniform ones.
    const double r = sqrt(-2.0 * log(x));
    EXPECT_DOUBLE_EQ(z1, r * sin(2.0 * M_PI * y));
    EXPECT_DOUBLE_EQ(z2, r * cos(2.0 * M_PI * y));
    EXPECT_GE(uniform, 0.0);
    EXPECT_LT(uniform, 1.0);
}
