// Descriptor values at the points where they are known in closed form:
// cutoff values, neighbour rows, single neighbours, collinear and opposite
// neighbours, hat edges, atoms without neighbours, and the factory's choices.
#include "DataTestUtil.h"
#include "SymmFuncFactory.h"
#include "SymmFuncTestUtil.h"

#include <gtest/gtest.h>

using namespace sftest;

namespace
{

// The edge of 30 is far larger than the offsets of at most 6 and the cutoff of 6.5, so no periodic
// image of an atom comes within reach of the centre.
const double BIG_CELL[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};

// The centre atom at (5, 5, 5) with neighbours at the given offsets.
std::unique_ptr<Geometry> star(const std::vector<std::array<double, 4>>& offsets, double cutoff, int centreElem = 0)
{
    // The centre goes in first, so it is atom 0, the index that the tests pass on.
    std::vector<Atom> atoms{{centreElem, 5, 5, 5}};
    for (const auto& o : offsets)
    {
        // An offset holds the element number and then dx, dy, dz: {1, 0, 3, 0} puts an atom of
        // element 1 at (5, 8, 5).
        atoms.push_back({(int) o[0], 5 + o[1], 5 + o[2], 5 + o[3]});
    }
    return makeGeometry(BIG_CELL, atoms, cutoff);
}

// Both buffers are filled with 7 beforehand, so a slot that calculate() leaves unwritten cannot
// pass for a zero result.
std::vector<real> valuesOf(SymmFunc* sf, const Geometry* g, int iatom, std::vector<real>* diff = nullptr)
{
    std::vector<real> data(sf->getNumBasis(), (real) 7);
    if (diff != nullptr)
    {
        // The derivatives take 3 rows of getNumBasis() values for the atom itself, followed by the
        // same block for each neighbour; hence the + 1.
        diff->assign((size_t) 3 * (g->getNumNeighbors(iatom) + 1) * sf->getNumBasis(), (real) 7);
    }
    sf->calculate(g, iatom, data.data(), diff != nullptr ? diff->data() : nullptr);
    return data;
}

// Reference forms of the two cutoffs, independent of the code under test. Both are 0 from rc on;
// at r = 3 and rc = 6 the cosine form gives 0.5 and the tanh form 0.098686.
double cutCos(double r, double rc) { return r < rc ? 0.5 * (std::cos(M_PI * r / rc) + 1.0) : 0.0; }
double cutTanh(double r, double rc) { return r < rc ? std::pow(std::tanh(1.0 - r / rc), 3) : 0.0; }

// real may be single or double precision, so the tolerance follows the build.
const double EPS = IS_DOUBLE ? 1e-12 : 2e-6;

}

TEST(SymmFuncBase, CutoffFunctionsAtTheirKnownPoints)
{
    struct Case { bool tanh; double r, rc, fc, dfc; };
    // tanh(0.5) = 0.46212 belongs to r = rc / 2. Its cube is 0.098686 and the slope there is
    // -0.08397. At r = 0 the cosine form is flat, but the tanh form has the slope -0.1827 for rc =
    // 4.
    const double t5 = std::tanh(0.5);
    const Case cases[] = {
        {false, 6.0, 6.0, 0.0, 0.0},
        {true, 6.0, 6.0, 0.0, 0.0},
        {false, 7.0, 6.0, 0.0, 0.0},
        {true, 7.0, 6.0, 0.0, 0.0},
        {false, 3.0, 6.0, 0.5, -0.5 * M_PI / 6.0},
        {true, 3.0, 6.0, t5 * t5 * t5, -3.0 * t5 * t5 * (1.0 - t5 * t5) / 6.0},
        {false, 0.0, 6.0, 1.0, 0.0},
        {true, 0.0, 4.0, std::pow(std::tanh(1.0), 3), -3.0 * std::pow(std::tanh(1.0), 2) * (1.0 - std::pow(std::tanh(1.0), 2)) / 4.0},
    };
    for (const Case& c : cases)
    {
        // The radius comes in with each call of cutoffFunction(), so the radii 1 and 0 given to
        // the constructor have no effect on these results.
        SymmFuncChebyshev sf(1, c.tanh, false, 1, 0, (real) 1, (real) 0);
        real fc = -1, dfc = -1, fc2 = -1;
        sf.cutoffFunction(&fc, &dfc, (real) c.r, (real) c.rc);
        sf.cutoffFunction(&fc2, (real) c.r, (real) c.rc);
        EXPECT_NEAR(fc, c.fc, EPS) << c.tanh << " r " << c.r;
        EXPECT_NEAR(dfc, c.dfc, EPS) << c.tanh << " r " << c.r;
        // The overload without a slope has to return the identical value, not just a close one.
        EXPECT_EQ(fc, fc2);
    }
    EXPECT_NEAR(0.5 * std::pow(std::tanh(0.5), 3) * 2, 0.0987, 1e-4);
    EXPECT_NEAR(std::pow(std::tanh(1.0), 3), 0.4417, 1e-4);

    // a distance that is not a number gets nothing
    for (bool tanh : {false, true})
    {
        SymmFuncChebyshev sf(1, tanh, false, 1, 0, (real) 1, (real) 0);
        real fc = -1, dfc = -1;
        sf.cutoffFunction(&fc, &dfc, (real) NAN, (real) 6);
        // Every ordered comparison with NaN is false. A test of the form r < rc sends NaN to the
        // zero branch, while one that leaves early on r >= rc would let it through.
        EXPECT_EQ(fc, ZERO);
        EXPECT_EQ(dfc, ZERO);
    }

    // the slopes are the derivatives of the values
    for (bool tanh : {false, true})
    {
        SymmFuncChebyshev sf(1, tanh, false, 1, 0, (real) 1, (real) 0);
        for (double r : {0.7, 2.9, 5.3, 5.95})
        {
            // Half the width of the central difference. Single precision needs the larger 0.01, or
            // rounding would swamp the difference. Even 5.95 + 0.01 stays below the radius of 6,
            // so both points are on the smooth part.
            const double h = tol(1e-6, 1e-2);
            real fp, fm, fc, dfc;
            sf.cutoffFunction(&fp, (real) (r + h), (real) 6);
            sf.cutoffFunction(&fm, (real) (r - h), (real) 6);
            sf.cutoffFunction(&fc, &dfc, (real) r, (real) 6);
            EXPECT_NEAR(dfc, (fp - fm) / (2 * h), tol(1e-8, 2e-3)) << tanh << " r " << r;
        }
    }
}

TEST(SymmFuncBase, NeighbourRowsByRadii)
{
    std::unique_ptr<Geometry> g = star({{0, 2, 0, 0}, {0, 0, -3, 0}}, 6.5);
    SymmFuncChebyshev sf(1, true, false, 2, 2, (real) 6, (real) 6);
    // The loops below index two neighbours without further checks, so the test stops here if the
    // list has another length.
    ASSERT_EQ(g->getNumNeighbors(0), 2);

    // width is the number of values in a row: distance, dx, dy, dz, then value and slope of the
    // cutoff for rcut1, then the same two for rcut2. A negative radius leaves its part out.
    struct Case { double rcut1, rcut2; int width; bool copied; };
    // A negative rcut1 also switches off rcut2, as the second case shows with its 5.0. Radii
    // 0.00005 apart count as equal and the pair is copied; 0.001 apart they are evaluated
    // separately.
    const Case cases[] = {
        {-1.0, -1.0, 4, false},
        {-1.0, 5.0, 4, false},
        {6.0, -1.0, 6, false},
        {6.0, 6.00005, 8, true},
        {6.0, 6.001, 8, false},
        {6.0, 4.5, 8, false},
    };
    for (const Case& c : cases)
    {
        real** rows = sf.createPosNeighbor(g.get(), 0, (real) c.rcut1, (real) c.rcut2);
        for (int n = 0; n < 2; ++n)
        {
            const real* row = rows[n];
            // The first number of a neighbour entry is the atom's index. The plain coordinate
            // difference is enough here because no periodic image takes part.
            const real* q = g->getCoord(g->getNeighbors(0)[n][0]);
            const double dx = q[0] - g->getX(0), dy = q[1] - g->getY(0), dz = q[2] - g->getZ(0);
            EXPECT_NEAR(row[1], dx, EPS);
            EXPECT_NEAR(row[2], dy, EPS);
            EXPECT_NEAR(row[3], dz, EPS);
            EXPECT_NEAR(row[0], std::sqrt(dx * dx + dy * dy + dz * dz), EPS);
            if (c.width >= 6)
            {
                real fc, dfc;
                sf.cutoffFunction(&fc, &dfc, row[0], (real) c.rcut1);
                EXPECT_EQ(row[4], fc);
                EXPECT_EQ(row[5], dfc);
            }
            if (c.width == 8)
            {
                real fc, dfc;
                sf.cutoffFunction(&fc, &dfc, row[0], (real) c.rcut2);
                if (c.copied)
                {
                    // When copied, columns 6 and 7 repeat the values for rcut1 exactly, so they
                    // are not compared with the cutoff at 6.00005.
                    EXPECT_EQ(row[6], row[4]);
                    EXPECT_EQ(row[7], row[5]);
                }
                else
                {
                    EXPECT_EQ(row[6], fc);
                    EXPECT_EQ(row[7], dfc);
                    // Makes sure that the second radius was really used, also for 6.001, where the
                    // two values lie close together.
                    EXPECT_NE(row[6], row[4]);
                }
            }
            // The caller owns every row as well as the array of row pointers; the rows go first,
            // because the array is the only way to reach them.
            delete[] rows[n];
        }
        delete[] rows;
    }

    // an atom without neighbours gets an empty array
    std::unique_ptr<Geometry> lone = star({}, 6.5);
    real** none = sf.createPosNeighbor(lone.get(), 0, (real) 6, (real) 6);
    ASSERT_NE(none, nullptr);
    // There are no rows to free in this case, but the array itself still belongs to the caller.
    delete[] none;
}

TEST(SymmFuncBase, AtomWithoutNeighboursGetsZeros)
{
    std::unique_ptr<Geometry> lone = star({}, 6.5);
    for (const KindCase& kind : allKindCases())
    {
        // make(2) hands over a new calculator for two elements, and the unique_ptr deletes it at
        // the end of each round.
        std::unique_ptr<SymmFunc> sf(kind.make(2));
        std::vector<real> diff;
        std::vector<real> data = valuesOf(sf.get(), lone.get(), 0, &diff);
        // Without neighbours only the block of the atom itself remains. It must be overwritten
        // with zeros, or the 7 put there by valuesOf() would show.
        ASSERT_EQ(diff.size(), (size_t) 3 * sf->getNumBasis());
        for (real v : data) EXPECT_EQ(v, ZERO) << kind.name;
        for (real v : diff) EXPECT_EQ(v, ZERO) << kind.name;
    }
}

TEST(SymmFuncChebyshevPoints, SingleNeighbourAndKnownAngles)
{
    for (bool tanh : {false, true})
        for (bool weight : {false, true})
        {
            const double rc = 6.0;
            const double fR = tanh ? cutTanh(3.0, rc) : cutCos(3.0, rc);
            EXPECT_NEAR(fR, tanh ? 0.098686 : 0.5, 1e-6);
            // With 2 elements the unweighted layout has 2 * 6 radial and 3 * 4 angular values, one
            // angular block per unordered element pair. The weighted one has a single block of
            // each, 6 + 4.
            SymmFuncChebyshev sf(2, tanh, weight, 6, 4, (real) rc, (real) rc);
            const int nrad = sf.getNumRadBasis();

            // one neighbour of element 1 at rc / 2: x = 0
            std::unique_ptr<Geometry> g = star({{1, 0, 3, 0}}, 6.5);
            std::vector<real> diff;
            std::vector<real> v = valuesOf(&sf, g.get(), 0, &diff);
            const double w = weight ? 7.0 : 1.0;
            // Unweighted, the values of element 1 follow the 6 of element 0; weighted, all
            // neighbours share the block at 0 and their terms carry a factor, 7 for this one.
            const int off = weight ? 0 : 6;
            const double expect[6] = {1, 0, -1, 0, 1, 0};
            for (int k = 0; k < 6; ++k)
            {
                EXPECT_NEAR(v[off + k], w * fR * expect[k], EPS * 10) << tanh << weight << " k " << k;
            }
            // An angular term needs two neighbours, so with one these values are exactly zero.
            for (int b = nrad; b < sf.getNumBasis(); ++b) EXPECT_EQ(v[b], ZERO);
            if (!weight)
            {
                for (int k = 0; k < 6; ++k) EXPECT_EQ(v[k], ZERO);
            }

            // opposite neighbours: T_k = 1; same direction: T_k = (-1)^k; right angle: x = 0
            struct Angle { std::vector<std::array<double, 4>> offsets; double t[4]; };
            // Only the directions set x here: 1, -1 and 0 in the three cases. The distances enter
            // through the product of the two cutoffs, so they may differ within a pair.
            const Angle angles[] = {
                {{{0, 2, 0, 0}, {0, -2, 0, 0}}, {1, 1, 1, 1}},
                {{{0, 1.5, 0, 0}, {0, 3.0, 0, 0}}, {1, -1, 1, -1}},
                {{{0, 2, 0, 0}, {0, 0, 2, 0}}, {1, 0, -1, 0}},
            };
            for (const Angle& a : angles)
            {
                std::unique_ptr<Geometry> ga = star(a.offsets, 6.5);
                std::vector<real> da;
                std::vector<real> va = valuesOf(&sf, ga.get(), 0, &da);
                const double r1 = std::sqrt(a.offsets[0][1] * a.offsets[0][1] + a.offsets[0][2] * a.offsets[0][2]);
                const double r2 = std::sqrt(a.offsets[1][1] * a.offsets[1][1] + a.offsets[1][2] * a.offsets[1][2]);
                const double f = tanh ? cutTanh(r1, rc) * cutTanh(r2, rc) : cutCos(r1, rc) * cutCos(r2, rc);
                const double wa = weight ? 31.0 : 1.0;
                for (int k = 0; k < 4; ++k)
                {
                    // Both neighbours are of element 0, so their terms are in the first angular
                    // block, which starts at nrad in either layout.
                    EXPECT_NEAR(va[nrad + k], wa * f * a.t[k], tol(1e-12, 1e-5)) << tanh << weight << " k " << k;
                }
                // For collinear neighbours the sine of the angle is 0, and a derivative taken
                // through the angle would divide by it; the results must still be finite.
                for (real d : da) EXPECT_TRUE(std::isfinite((double) d));
            }
        }

    // T_n and its slope by the trigonometric form, with the series at x = 1
    for (int n = 0; n < 8; ++n)
    {
        real t, dt;
        SymmFuncChebyshev::chebyshevTrigonometric(&t, &dt, ONE, n);
        EXPECT_NEAR(t, 1.0, EPS);
        // The slope n sin(n t) / sin(t) is 0 / 0 at x = 1 and has the limit n * n, so 9 for n = 3.
        // For n = 0 the tolerance is 0 as well, so the slope must be exactly 0.
        EXPECT_NEAR(dt, n * n, EPS * n * n);
        SymmFuncChebyshev::chebyshevTrigonometric(&t, -ONE, n);
        EXPECT_NEAR(t, n % 2 == 0 ? 1.0 : -1.0, tol(1e-12, 1e-5));

        // against the recurrence at x = 0.3
        double tm = 1, tc = 0.3, dm = 0, dc = 1;
        double tn = n == 0 ? 1 : 0.3, dn = n == 0 ? 0 : 1;
        for (int m = 2; m <= n; ++m)
        {
            // T_m = 2x T_(m-1) - T_(m-2) with 2x = 0.6, and its derivative in the line below. For
            // m = 2 they give 0.18 - 1 = -0.82 and 0.6 + 0.6 = 1.2. Both new values are computed
            // before any old one is overwritten, since the slope needs the previous T.
            const double tnew = 0.6 * tc - tm;
            const double dnew = 2 * tc + 0.6 * dc - dm;
            tm = tc; tc = tnew; dm = dc; dc = dnew;
            tn = tc; dn = dc;
        }
        SymmFuncChebyshev::chebyshevTrigonometric(&t, &dt, (real) 0.3, n);
        EXPECT_NEAR(t, tn, tol(1e-12, 1e-5));
        EXPECT_NEAR(dt, dn, tol(1e-11, 1e-4));
    }

    // a neighbour at exactly rcutRad adds nothing; a pair of elements 1 and 0
    // lands in block 1 whichever comes first
    SymmFuncChebyshev sf(2, false, false, 3, 2, (real) 6, (real) 4);
    // The distance is exactly 6, still inside the neighbour cutoff of 6.5. The atom is therefore
    // in the list, and the zero has to come from the calculator.
    std::unique_ptr<Geometry> edge = star({{1, 6, 0, 0}}, 6.5);
    for (real v : valuesOf(&sf, edge.get(), 0)) EXPECT_EQ(v, ZERO);
    for (int order = 0; order < 2; ++order)
    {
        std::unique_ptr<Geometry> g = order == 0 ? star({{1, 2, 0, 0}, {0, 0, 2.5, 0}}, 6.5)
                                                 : star({{0, 0, 2.5, 0}, {1, 2, 0, 0}}, 6.5);
        std::vector<real> v = valuesOf(&sf, g.get(), 0);
        // After 2 * 3 radial values come the pair blocks of 2 values each: (0,0) at 6, (1,0) at 8,
        // (1,1) at 10. Only the first entry of each is looked at, because T_0 = 1 is nonzero at
        // any angle while T_1 vanishes at this right angle.
        EXPECT_EQ(v[6 + 0], ZERO);
        EXPECT_NE(v[6 + 2], ZERO);
        EXPECT_EQ(v[6 + 4], ZERO);
    }
}

TEST(SymmFuncBehlerPoints, OppositeNeighboursShiftsAndG3Range)
{
    // Two radial and two angular parameter sets for one element give 6 functions: 0 and 1 radial,
    // 2 and 3 angular with lambda = +1, 4 and 5 with lambda = -1.
    const real eta1[2] = {(real) 0.5, (real) 0.8};
    const real rs1[2] = {(real) 2.0, (real) 0.0};
    const real eta2[2] = {(real) 0.05, (real) 0.1};
    const real zeta[2] = {(real) 1.0, (real) 3.0};
    const real rs2[2] = {(real) 0.0, (real) 0.5};
    const double rc = 6.0;

    for (bool g4 : {false, true})
        for (bool tanh : {false, true})
        {
            SymmFuncBehler sf(1, tanh, false, 2, 2, (real) rc, (real) rc);
            sf.setRadiusData(eta1, rs1);
            sf.setAngleData(g4, eta2, zeta, rs2);
            auto fcut = [&](double r) { return tanh ? cutTanh(r, rc) : cutCos(r, rc); };

            // G2 with Rs at the distance: the cutoff alone
            std::unique_ptr<Geometry> one = star({{0, 2, 0, 0}}, 6.5);
            std::vector<real> diff;
            std::vector<real> v = valuesOf(&sf, one.get(), 0, &diff);
            EXPECT_NEAR(v[0], fcut(2.0), EPS);
            real fc, dfc;
            sf.cutoffFunction(&fc, &dfc, (real) 2, (real) rc);
            // At r = Rs the Gaussian is 1 and its own slope is 0, so only the slope of the cutoff
            // is left. The neighbour lies along +x, and its block starts after the 3 rows of the
            // centre.
            EXPECT_NEAR(diff[3 * sf.getNumBasis()], dfc, EPS);  // entry 0, x row, function 0

            // opposite neighbours: lambda = +1 gets nothing, lambda = -1 gets 2 w E F
            // same direction: lambda = -1 gets nothing
            for (int sameSide = 0; sameSide < 2; ++sameSide)
            {
                const double r1 = 2.0, r2 = sameSide ? 3.0 : 2.0;
                std::unique_ptr<Geometry> g = star({{0, r1, 0, 0}, {0, sameSide ? r2 : -r2, 0, 0}}, 6.5);
                std::vector<real> d2;
                std::vector<real> va = valuesOf(&sf, g.get(), 0, &d2);
                const double r3 = sameSide ? r2 - r1 : r1 + r2;
                for (int k = 0; k < 2; ++k)
                {
                    // G3 also includes the distance r3 between the two neighbours, in the exponent
                    // and as a third cutoff; G4 leaves it out. For opposite neighbours and k = 0
                    // the sum is 4 + 4 = 8 for G4 and 8 + 16 = 24 for G3.
                    double s = (r1 - rs2[k]) * (r1 - rs2[k]) + (r2 - rs2[k]) * (r2 - rs2[k]);
                    double f = fcut(r1) * fcut(r2);
                    if (!g4)
                    {
                        s += (r3 - rs2[k]) * (r3 - rs2[k]);
                        f *= fcut(r3);
                    }
                    const double e = std::exp(-eta2[k] * s);
                    const int plus = 2 + k, minus = 2 + 2 + k;
                    if (sameSide)
                    {
                        // The angle factor 2^(1 - zeta) (1 + lambda cos)^zeta is 2 for both sets:
                        // 1 * 2 for zeta = 1 and 0.25 * 8 for zeta = 3. For the other lambda the
                        // bracket is 0.
                        EXPECT_NEAR(va[plus], 2.0 * e * f, tol(1e-12, 1e-5));
                        EXPECT_EQ(va[minus], ZERO);
                    }
                    else
                    {
                        EXPECT_EQ(va[plus], ZERO);
                        EXPECT_NEAR(va[minus], 2.0 * e * f, tol(1e-12, 1e-5));
                    }
                }
                for (real d : d2) EXPECT_TRUE(std::isfinite((double) d));
            }

            // zeta = 1 at a right angle: P = 1 for both lambdas
            std::unique_ptr<Geometry> right = star({{0, 2, 0, 0}, {0, 0, 2.5, 0}}, 6.5);
            std::vector<real> vr = valuesOf(&sf, right.get(), 0);
            // Functions 2 and 4 are the same parameter set with lambda +1 and -1; at a right angle
            // the cosine is 0 and lambda drops out.
            EXPECT_NEAR(vr[2], vr[4], tol(1e-14, 1e-7));
            double s = 4.0 + 6.25, f = fcut(2.0) * fcut(2.5);
            if (!g4)
            {
                // The squared distance between the neighbours is 4 + 6.25 = 10.25, and Rs is 0 for
                // this set, so it adds to the exponent unchanged.
                s += 6.25 + 4.0;
                f *= fcut(std::sqrt(10.25));
            }
            EXPECT_NEAR(vr[2], std::exp(-0.05 * s) * f, tol(1e-12, 1e-6));
        }

    // G3: a pair at least rcutAng apart adds nothing, although both are inside
    SymmFuncBehler g3(1, false, false, 2, 2, (real) 6, (real) 5);
    g3.setRadiusData(eta1, rs1);
    g3.setAngleData(false, eta2, zeta, rs2);
    // The neighbours are each 3 from the centre, inside 5, but 6 from one another, so the third
    // cutoff alone makes the angular functions zero.
    std::unique_ptr<Geometry> far = star({{0, 3, 0, 0}, {0, -3, 0, 0}}, 6.5);
    std::vector<real> vf = valuesOf(&g3, far.get(), 0);
    for (int b = 2; b < 6; ++b) EXPECT_EQ(vf[b], ZERO);
}

TEST(SymmFuncManyBodyPoints, HatsEdgesAndEqualElementPairs)
{
    // default grid: 1.03 A shares 17 and 18
    SymmFuncManyBody grid(1, false, 100, 10, (real) 0, (real) 6);
    // With 100 hats up to 6 the step is 0.06, and 1.03 / 0.06 = 17.17. Hat 17 is centred 0.01 away
    // at 1.02 and gives 0.933, hat 18 is 0.05 away and gives 0.067.
    std::unique_ptr<Geometry> one = star({{0, 1.03, 0, 0}}, 6.5);
    std::vector<real> v = valuesOf(&grid, one.get(), 0);
    EXPECT_NEAR(v[17], 0.5 * std::cos(M_PI / 6) + 0.5, tol(1e-10, 1e-5));
    EXPECT_NEAR(v[18], 0.0670, 1e-4);
    EXPECT_NEAR(v[17] + v[18], 1.0, tol(1e-12, 1e-6));
    for (int b = grid.getNum2BodyBasis(); b < grid.getNumBasis(); ++b) EXPECT_EQ(v[b], ZERO);

    // below the inner radius (step 0.5, inner radius 2)
    SymmFuncManyBody inner(1, false, 8, 0, (real) 2, (real) 6);
    EXPECT_EQ(inner.getNumBasis(), 8);
    struct Case { double r; double hat0, hat1; };
    // The expected values follow (r - 2) / 0.5 cut towards zero, with that hat and the next one
    // active. At 1.75, -0.5 becomes 0, so hats 0 and 1 both count and each gives 0.5. At 1.25,
    // -1.5 becomes -1 and only hat 0 exists; at 0.75 neither does.
    const Case cases[] = {{1.75, 0.5, 0.5}, {1.25, 0.5, 0.0}, {0.75, 0.0, 0.0}};
    for (const Case& c : cases)
    {
        std::unique_ptr<Geometry> g = star({{0, c.r, 0, 0}}, 6.5);
        std::vector<real> vi = valuesOf(&inner, g.get(), 0);
        EXPECT_NEAR(vi[0], c.hat0, tol(1e-12, 1e-6)) << c.r;
        EXPECT_NEAR(vi[1], c.hat1, tol(1e-12, 1e-6)) << c.r;
    }

    // just below the outer radius: the last hat alone, near 0; at it: nothing
    std::unique_ptr<Geometry> outer = star({{0, 5.999, 0, 0}}, 6.5);
    std::vector<real> vo = valuesOf(&grid, outer.get(), 0);
    // Hat 99 is centred at 5.94, so 5.999 lies 0.059 of its 0.06 half-width away and the value is
    // about 0.0007. The next hat would be centred on the outer radius and does not exist.
    EXPECT_GT(vo[99], ZERO);
    EXPECT_LT(vo[99], 1e-3);
    for (int b = 0; b < 99; ++b) EXPECT_EQ(vo[b], ZERO);
    std::unique_ptr<Geometry> at = star({{0, 6.0, 0, 0}}, 6.5);
    for (real x : valuesOf(&grid, at.get(), 0)) EXPECT_EQ(x, ZERO);

    // two neighbours of one element at 1.0 and 4.0 A, 4.5 A apart: the same
    // values in both list orders, every product of active hats counted
    const double c = -3.25 / 8.0;
    const std::array<double, 4> near{0, 1.0, 0, 0};
    // The law of cosines fixes the angle: 1 + 16 - 2 * 1 * 4 * c = 20.25 gives c = -3.25 / 8.
    const std::array<double, 4> farther{0, 4.0 * c, 4.0 * std::sqrt(1 - c * c), 0};
    std::unique_ptr<Geometry> ab = star({near, farther}, 6.5);
    std::unique_ptr<Geometry> ba = star({farther, near}, 6.5);
    ASSERT_EQ(ab->getNumNeighbors(0), 2);
    const bool swapped = ab->getNeighbors(0)[0][0] != ba->getNeighbors(0)[0][0];
    EXPECT_TRUE(swapped);
    std::vector<real> vab = valuesOf(&grid, ab.get(), 0);
    std::vector<real> vba = valuesOf(&grid, ba.get(), 0);
    // The hats for neighbour pairs use the coarser grid of 10, so their step is 6 / 10 = 0.6.
    auto hat = [](double r, int k) { return 0.5 * std::cos(M_PI * (r - k * 0.6) / 0.6) + 0.5; };
    const int base = grid.getNum2BodyBasis();
    double sum = 0.0;
    for (int b = base; b < grid.getNumBasis(); ++b)
    {
        EXPECT_NEAR(vab[b], vba[b], tol(1e-14, 1e-7)) << b;
        sum += vab[b];
    }
    // The sum is 1 only if the pair is entered once; counting it in both orders would double it.
    EXPECT_NEAR(sum, 1.0, tol(1e-12, 1e-5));  // the hats of each distance sum to 1
    // The distances 4.5, 4.0 and 1.0 divided by 0.6 are 7.5, 6.67 and 1.67, so each falls between
    // two hats and eight products are nonzero.
    for (int k3 : {7, 8})
        for (int k1 : {6, 7})
            for (int k2 : {1, 2})
            {
                // For equal elements only k1 >= k2 is stored, 10 * 11 / 2 = 55 places for each k3,
                // so the larger distance supplies k1. With k3 = 7, k1 = 6, k2 = 1 the place is
                // base + 385 + 21 + 1, and the value is 0.25 * 0.25 * 0.5 = 0.03125.
                const int pos = base + 55 * k3 + k1 * (k1 + 1) / 2 + k2;
                EXPECT_NEAR(vab[pos], hat(4.0, k1) * hat(1.0, k2) * hat(4.5, k3), tol(1e-10, 1e-5));
            }
}

TEST(SymmFuncFactory, KindsFromTheSettings)
{
    SymmFuncFactory factory;

    Property unknown;
    PropertyTestAccess::setDataSetCutoffs(&unknown, 4, (real) 6, 50, 30, (real) 6, (real) 6);
    // A kind the factory does not know gives a null pointer, so callers have to check the result
    // before they use it.
    EXPECT_EQ(factory.get(2, &unknown), nullptr);

    // many-body ignores element weighting
    Property manyBody;
    PropertyTestAccess::setDataSetCutoffs(&manyBody, SYMM_FUNC_MANYBODY, (real) 6, 50, 30, (real) 6, (real) 6);
    // Weighting and the tanh cutoff are both switched on here, yet the many-body calculator must
    // report both as off.
    PropertyTestAccess::setDescriptorOptions(&manyBody, 1, 1, 100, 10, (real) 0, 0);
    std::unique_ptr<SymmFunc> mb(factory.get(2, &manyBody));
    ASSERT_NE(dynamic_cast<SymmFuncManyBody*>(mb.get()), nullptr);
    EXPECT_FALSE(mb->isElemWeight());
    EXPECT_FALSE(mb->isTanhCutFunc());
    // Two elements give 2 * 100 two-body values. The three-body ones are 550 for each of the two
    // equal pairs and 10 * 10 * 10 for the mixed pair, so 200 + 1100 + 1000 = 2300.
    EXPECT_EQ(mb->getNumBasis(), 2300);

    // Chebyshev: 3 elements, 50 and 30 orders
    for (int weight : {1, 0})
    {
        Property cheb;
        PropertyTestAccess::setDataSetCutoffs(&cheb, SYMM_FUNC_CHEBYSHEV, (real) 6, 50, 30, (real) 6, (real) 5);
        PropertyTestAccess::setDescriptorOptions(&cheb, weight, 0, 100, 10, (real) 0, 0);
        std::unique_ptr<SymmFunc> sf(factory.get(3, &cheb));
        SymmFuncChebyshev* c = dynamic_cast<SymmFuncChebyshev*>(sf.get());
        ASSERT_NE(c, nullptr);
        // Weighted, it is 50 + 30. Unweighted, 3 elements give 3 * 50 radial and 6 pairs * 30
        // angular values, 150 + 180 = 330.
        EXPECT_EQ(c->getNumBasis(), weight ? 80 : 330);
        EXPECT_EQ(c->isElemWeight(), weight != 0);
        EXPECT_FALSE(c->isTanhCutFunc());
        EXPECT_EQ(c->getRcutAng(), (real) 5);
    }

    // Behler: 2 elements, 8 radial and 4 angular sets; without angular sets
    // only the radial arrays are needed
    const real eta1[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const real rs1[8] = {0, 1, 2, 3, 4, 5, 0, 0};
    const real eta2[4] = {(real) 0.1, (real) 0.1, (real) 0.1, (real) 0.1};
    const real zeta[4] = {1, 2, 4, 8};
    const real rs2[4] = {0, 0, 0, 0};
    for (int weight : {1, 0})
    {
        Property behler;
        PropertyTestAccess::setDataSetCutoffs(&behler, SYMM_FUNC_BEHLER, (real) 6, 8, 4, (real) 6, (real) 6);
        PropertyTestAccess::setDescriptorOptions(&behler, weight, 1, 100, 10, (real) 0, 1);
        PropertyTestAccess::setBehlerArrays(&behler, eta1, rs1, eta2, zeta, rs2);
        std::unique_ptr<SymmFunc> sf(factory.get(2, &behler));
        SymmFuncBehler* b = dynamic_cast<SymmFuncBehler*>(sf.get());
        ASSERT_NE(b, nullptr);
        // Each angular set counts twice, once per lambda: 8 + 2 * 4 = 16 weighted. Unweighted, 2 *
        // 8 radial and 3 pairs * 8 angular values make 40.
        EXPECT_EQ(b->getNumBasis(), weight ? 16 : 40);
        EXPECT_TRUE(b->getAngleMod());
        EXPECT_TRUE(b->isTanhCutFunc());
    }
    Property radial;
    PropertyTestAccess::setDataSetCutoffs(&radial, SYMM_FUNC_BEHLER, (real) 6, 8, 0, (real) 6, (real) -1);
    // With 0 angular sets the three angular arrays may be null and the angular radius negative;
    // the calculation below has to run without them.
    PropertyTestAccess::setBehlerArrays(&radial, eta1, rs1, nullptr, nullptr, nullptr);
    std::unique_ptr<SymmFunc> sf(factory.get(2, &radial));
    ASSERT_NE(sf, nullptr);
    // One neighbour of each element, so an unweighted layout would need 16 values instead of the 8
    // expected below.
    std::unique_ptr<Geometry> g = star({{1, 2, 0, 0}, {0, 0, 2, 0}}, 6.5);
    std::vector<real> v = valuesOf(sf.get(), g.get(), 0);
    EXPECT_EQ(v.size(), 8u);  // element weighting by default
}
