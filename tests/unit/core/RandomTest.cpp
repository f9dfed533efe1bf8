/*
 * Checks the Lebedev table of directions on the unit sphere and the random draws, some of which
 * pick from it. The fourth column holds the summed weight of the rows before, so a uniform number
 * selects a row by where it falls between these sums. The table, the row selection and the
 * Gaussian transform are tested with fixed inputs, and the generators by averages over many draws.
 */
#include <gtest/gtest.h>

#include "Lebedev.h"
#include "Random.h"

#include <cmath>
#include <vector>

// The last row is closed with 1.0, so the differences telescope to a total weight of 1.
static double weightOf(int row)
{
    const double next = row + 1 < LEBEDEV_POINTS ? lebedevGrids[row + 1][3] : 1.0;
    return next - lebedevGrids[row][3];
}

TEST(Lebedev, TableShapeAndStatedValues)
{
    EXPECT_EQ(lebedevGrids[0][3], 0.0);
    EXPECT_NEAR(lebedevGrids[1][3], 0.00300679674945393, 1e-16);
    EXPECT_NEAR(lebedevGrids[349][0], -0.3780091898744867, 1e-16);
    EXPECT_NEAR(lebedevGrids[349][1], -0.9074658265305127, 1e-16);
    EXPECT_NEAR(lebedevGrids[349][2], -0.1833434647041659, 1e-16);
    EXPECT_NEAR(lebedevGrids[349][3], 0.997167812596079, 1e-15);

    // Axes first, then the cube diagonals with the x sign changing fastest.
    const double axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int i = 0; i < 6; ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(lebedevGrids[i][k], axes[i][k]) << "row " << i;
        }
        EXPECT_NEAR(weightOf(i), 0.00300679674945393, 1e-15);
    }
    const double c = 1.0 / sqrt(3.0);
    for (int i = 0; i < 8; ++i)
    {
        // The bits of i choose the signs: i = 5 is binary 101 and gives -c, c, -c.
        const double sx = (i & 1) ? -c : c;
        const double sy = (i & 2) ? -c : c;
        const double sz = (i & 4) ? -c : c;
        EXPECT_NEAR(lebedevGrids[6 + i][0], sx, 1e-15);
        EXPECT_NEAR(lebedevGrids[6 + i][1], sy, 1e-15);
        EXPECT_NEAR(lebedevGrids[6 + i][2], sz, 1e-15);
    }

    for (int i = 0; i < LEBEDEV_POINTS; ++i)
    {
        const double* p = lebedevGrids[i];
        EXPECT_NEAR(p[0] * p[0] + p[1] * p[1] + p[2] * p[2], 1.0, 1e-14) << "row " << i;
        // A positive weight means the sums rise strictly, so each row owns an interval and can be
        // drawn.
        EXPECT_GT(weightOf(i), 0.0) << "row " << i;
    }
}

// For n below 2 the loop does not run and the result is 1. The exact averages need this, since an
// exponent of 0 asks for n = -1.
static double doubleFactorial(int n)
{
    double value = 1.0;
    for (int k = n; k > 1; k -= 2)
    {
        value *= k;
    }
    return value;
}

// Every monomial x^a y^b z^c of degree up to 31 averages exactly over the grid.
TEST(Lebedev, IntegratesPolynomialsUpToDegree31)
{
    int checked = 0;
    for (int a = 0; a <= 31; ++a)
    {
        for (int b = 0; a + b <= 31; ++b)
        {
            for (int c = 0; a + b + c <= 31; ++c)
            {
                double sum = 0.0;
                for (int i = 0; i < LEBEDEV_POINTS; ++i)
                {
                    const double* p = lebedevGrids[i];
                    // pow(0, 0) is 1, so points with a zero coordinate still count when that
                    // exponent is 0.
                    sum += weightOf(i) * pow(p[0], a) * pow(p[1], b) * pow(p[2], c);
                }

                double exact = 0.0;
                if (a % 2 == 0 && b % 2 == 0 && c % 2 == 0)
                {
                    // Average over the sphere for even exponents: x^2 gives 1 / 3 and x^2 y^2
                    // gives 1 / 15. With an odd exponent, opposite signs cancel and the average is
                    // 0.
                    exact = doubleFactorial(a - 1) * doubleFactorial(b - 1) * doubleFactorial(c - 1)
                          / doubleFactorial(a + b + c + 1);
                }
                ASSERT_NEAR(sum, exact, 1e-14) << "x^" << a << " y^" << b << " z^" << c;
                ++checked;
            }
        }
    }
    // The loops visit 34 * 33 * 32 / 6 = 5984 monomials, so this fails if their bounds shrink by
    // mistake.
    EXPECT_GT(checked, 5000);

    // Degree 32 is beyond the grid: some monomial must miss.
    double worst = 0.0;
    for (int a = 0; a <= 32; a += 2)
    {
        const int b = 32 - a;
        double sum = 0.0;
        for (int i = 0; i < LEBEDEV_POINTS; ++i)
        {
            sum += weightOf(i) * pow(lebedevGrids[i][0], a) * pow(lebedevGrids[i][1], b);
        }
        const double exact = doubleFactorial(a - 1) * doubleFactorial(b - 1) / doubleFactorial(33);
        worst = fmax(worst, fabs(sum - exact));
    }
    // The limit is a hundred times the tolerance used above, so rounding alone cannot pass for a
    // real miss.
    EXPECT_GT(worst, 1e-12);
}

TEST(Random, LebedevRowSelection)
{
    EXPECT_EQ(random_lebedev_row(0.0), 0);
    EXPECT_EQ(random_lebedev_row(0.999), LEBEDEV_POINTS - 1);
    // A draw just below 1 must still give the last row, not one past the end.
    EXPECT_EQ(random_lebedev_row(0.9999999995), LEBEDEV_POINTS - 1);
    for (int i = 1; i < LEBEDEV_POINTS; ++i)
    {
        // A value equal to a cumulative weight selects that row.
        ASSERT_EQ(random_lebedev_row(lebedevGrids[i][3]), i);
        // The closest double below the boundary belongs to the row before, so intervals include
        // their lower end and exclude their upper one.
        ASSERT_EQ(random_lebedev_row(std::nextafter(lebedevGrids[i][3], 0.0)), i - 1);
    }
}

TEST(Random, GaussianEndPoints)
{
    real z1, z2;
    // The largest integer stands for u = 1, where the radius sqrt(-2 ln u) is 0 whatever the
    // angle.
    random_gauss_from(2147483647, 0, &z1, &z2);
    EXPECT_EQ(z1, 0);
    EXPECT_EQ(z2, 0);

    random_gauss_from(0, 2147483647, &z1, &z2);
    // Input 0 stands for u = 2^-31 rather than 0, which keeps the logarithm finite and limits the
    // radius to about 6.56. Taking the length of the pair removes the angle from the check.
    const double largest = sqrt(2.0 * 31.0 * log(2.0));
    EXPECT_NEAR(sqrt((double) z1 * z1 + (double) z2 * z2), largest, 1e-4);

    double d1, d2;
    random_gauss_double_from(2147483647, 12345, &d1, &d2);
    EXPECT_EQ(d1, 0.0);
    EXPECT_EQ(d2, 0.0);
    random_gauss_double_from(0, 1073741823, &d1, &d2);  // phi = pi
    EXPECT_NEAR(d1, 0.0, 1e-8);
    EXPECT_NEAR(d2, -largest, 1e-12);
}

TEST(Random, DrawProperties)
{
    const int n = 200000;
    double sum = 0.0, sum2 = 0.0;
    double gsum = 0.0, gsum2 = 0.0, gprod = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const real u = random_real();
        ASSERT_GE(u, 0);
        // The upper end is allowed here but not for the double draw: in single precision a value
        // just below 1 can round to 1.
        ASSERT_LE(u, 1);
        const double ud = random_real_double();
        ASSERT_GE(ud, 0.0);
        ASSERT_LT(ud, 1.0);
        sum += ud;
        sum2 += ud * ud;

        double z1, z2;
        random_gauss_double(&z1, &z2);
        gsum += z1 + z2;
        gsum2 += z1 * z1 + z2 * z2;
        gprod += z1 * z2;
    }
    // The limits are several standard errors wide, so chance rarely fails them: for the uniform
    // mean the error is 0.289 / sqrt(200000), about 0.00065, against 0.005.
    EXPECT_NEAR(sum / n, 0.5, 0.005);
    EXPECT_NEAR(sum2 / n - 0.25, 1.0 / 12.0, 0.002);
    EXPECT_NEAR(gsum / (2 * n), 0.0, 0.01);
    EXPECT_NEAR(gsum2 / (2 * n), 1.0, 0.01);
    // A mean product near 0 shows that the two values of a pair are uncorrelated.
    EXPECT_NEAR(gprod / n, 0.0, 0.01);

    // Directions: unit vectors whose mean is the centre of the sphere and whose
    // second moments are isotropic.
    double mean[3] = {0, 0, 0};
    double xx = 0.0;
    for (int i = 0; i < n; ++i)
    {
        double v[3];
        random_lebedev_double(v);
        ASSERT_NEAR(v[0] * v[0] + v[1] * v[1] + v[2] * v[2], 1.0, 1e-12);
        real w[3];
        random_lebedev(w);
        ASSERT_NEAR((double) w[0] * w[0] + (double) w[1] * w[1] + (double) w[2] * w[2], 1.0, 1e-6);
        for (int k = 0; k < 3; ++k)
        {
            mean[k] += v[k];
        }
        xx += v[0] * v[0];
    }
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(mean[k] / n, 0.0, 0.01);
    }
    // The squares of the three components sum to 1, so without a preferred axis each averages 1 /
    // 3.
    EXPECT_NEAR(xx / n, 1.0 / 3.0, 0.01);
}
