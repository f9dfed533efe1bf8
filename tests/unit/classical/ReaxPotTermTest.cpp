// ReaxFF evaluator, term by term: the lone-pair count, energies in closed
// form (isolated atoms, an untapered Morse minimum, a dimer's bond energy),
// the bond energy of a negative sigma part, pairs without a bond entry, and
// the continuity of the energy at the cut-offs of every readable shipped
// force field.
#include "ReaxPotTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace reaxtest;

namespace
{

#ifdef KIRUN_DOUBLE
const double ENERGY_TOLERANCE = 1.0e-12;
const double FORCE_TOLERANCE = 1.0e-6;
#else
const double ENERGY_TOLERANCE = 1.0e-6;
const double FORCE_TOLERANCE = 1.0e-4;
#endif

double lonePairNumber(double x, double* dN)
{
    return reax_lone_pair_number(x, 1.5, 2.3, 0.8, dN);
}

TEST(ReaxPotTermTest, LonePairNumberTable)
{
    struct Row
    {
        double x;
        double N;
    };
    const Row rows[] = {
        {-5.0, 2.0}, {-4.0, 1.5}, {-3.0, 1.0}, {-2.5, 0.964777}, {-2.0, 0.378489},
        {-1.5, 0.0}, {-0.7, 0.0}, {0.0, 0.0}, {1.4999, 0.0},
        {2.0, -0.378489}, {4.0, -1.5},
    };
    for (const Row& row : rows)
    {
        double dN = 0.0;
        EXPECT_NEAR(lonePairNumber(row.x, &dN), row.N, 1.0e-6) << "x = " << row.x;
    }

    struct Slope
    {
        double x;
        double dN;
    };
    const Slope slopes[] = {{-4.0, -4.5}, {-2.0, -4.532933}, {2.0, -4.532933}, {0.3, 0.0}};
    for (const Slope& slope : slopes)
    {
        double dN = 0.0;
        lonePairNumber(slope.x, &dN);
        EXPECT_NEAR(dN, slope.dN, 1.0e-6) << "x = " << slope.x;
    }
}

// N is odd, continuous with its derivative at the ends of the taper, and dN
// is its exact derivative everywhere else.
TEST(ReaxPotTermTest, LonePairNumberIsSmooth)
{
    for (double b : {-2.3, -1.5, 1.5, 2.3})
    {
        double dBelow = 0.0, dAbove = 0.0;
        const double below = lonePairNumber(b - 1.0e-12, &dBelow);
        const double above = lonePairNumber(b + 1.0e-12, &dAbove);
        EXPECT_NEAR(below, above, 1.0e-10) << "at " << b;
        EXPECT_NEAR(dBelow, dAbove, 1.0e-8) << "at " << b;
    }

    const double h = 1.0e-6;
    for (double x = -6.0; x <= 6.0; x += 0.0937)
    {
        double dN = 0.0, unused = 0.0;
        const double N = lonePairNumber(x, &dN);
        const double fd = (lonePairNumber(x + h, &unused) - lonePairNumber(x - h, &unused)) / (2.0 * h);
        EXPECT_NEAR(dN, fd, 1.0e-7) << "x = " << x;
        EXPECT_NEAR(lonePairNumber(-x, &unused), -N, 1.0e-12) << "x = " << x;
    }
}

// A single atom: lone-pair and under-coordination energies without bonds.
TEST(ReaxPotTermTest, IsolatedAtoms)
{
    const double rate = 0.5;
    ReaxPot pot(ZERO, (real) rate, CHO.c_str());
    struct Row
    {
        int atomNum;
        double energy;  // kcal/mol
    };
    const Row rows[] = {{C, -2.496377971403}, {O, -2.472998259873}, {H, 0.0}};
    for (const Row& row : rows)
    {
        Config config = cubicBox(30.0);
        config.add(row.atomNum, 3.0, -4.0, 45.0);
        const double expected = row.energy * REAX_KCAL_TO_EV * rate;
        const Evaluation e = evaluate(pot, config);
        EXPECT_NEAR(energyOf(pot, config), expected, 1.0e-12 * 0.1) << row.atomNum;
        EXPECT_NEAR(e.total, expected, ENERGY_TOLERANCE * 0.1) << row.atomNum;
        EXPECT_EQ(e.forces, std::vector<real>(3, ZERO));
    }
}

// Without shielding and inner wall the untapered pair energy is minimal,
// -D, at r_vdw; there the force comes from the taper alone.
TEST(ReaxPotTermTest, UntaperedMorseMinimum)
{
    testutil::ScopedTempDir dir;
    testutil::writeFile("ffield.reax", choWithSwitches(false, false));
    ReaxPot pot(ZERO, ONE, "ffield.reax");
    pot.selectTerms(REAX_TERM_VDW);
    const ReaxParam& p = *pot.getParam();

    const int iC = p.atomNumToElement(C);
    const int iO = p.atomNumToElement(O);
    const double R = p.r_vdw[iC][iO];
    const double D = p.D_vdw[iC][iO];
    auto taper = [&](double r, double* dTap) {
        double tap = 0.0;
        *dTap = 0.0;
        for (int k = 7; k >= 0; --k)
        {
            tap = tap * r + p.Tap_vdw[k];
            if (k > 0)
            {
                *dTap = *dTap * r + k * p.Tap_vdw[k];
            }
        }
        return tap;
    };

    auto untapered = [&](double r, double* force) {
        Config config = cubicBox(40.0);
        config.add(C, 0.0, 0.0, 0.0);
        config.add(O, r, 0.0, 0.0);
        double dTap = 0.0;
        const double tap = taper((double) (real) r, &dTap);
        *force = (double) evaluate(pot, config).forces[3];
        return energyOf(pot, config) / REAX_KCAL_TO_EV / tap;
    };

    double force = 0.0, unused = 0.0;
    EXPECT_NEAR(untapered(R, &force), -D, 1.0e-12 * D);
    EXPECT_GT(untapered(R - 0.05, &unused), -D);
    EXPECT_GT(untapered(R + 0.05, &unused), -D);

    // dE/dr = dTap (-D) on the O atom along +x: F = D dTap
    double dTap = 0.0;
    taper(R, &dTap);
    EXPECT_NEAR(force, D * dTap * REAX_KCAL_TO_EV, FORCE_TOLERANCE * std::fabs(D * dTap * REAX_KCAL_TO_EV));
}

// The bond energy of an H2 dimer, from the numbers of ffield.reax.cho: the
// sigma bond order with the 1-3 correction of both atoms (H-H has no
// over-coordination correction and no pi bonds).
TEST(ReaxPotTermTest, DimerBondEnergyByHand)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());
    pot.selectTerms(REAX_TERM_BOND);

    const double r = 0.75;
    const double cut = 0.1 / 100.0;
    const double sigma = (1.0 + cut) * std::exp(-0.0593 * std::pow(r / 0.7853, 4.8358)) - cut;
    const double delta = -1.0 + sigma;  // uncorrected deviation; Val_boc = Val = 1
    const double x4 = std::exp(-3.3517 * (1.9771 * sigma * sigma - delta) + 0.7571);
    const double f4 = 1.0 / (1.0 + x4);
    const double BO = sigma * f4 * f4;
    const double energy = -156.0973 * BO * std::exp(-0.1377 * (1.0 - std::pow(BO, 2.9907)));

    Config config = cubicBox(30.0);
    config.add(H, 1.0, 1.0, 1.0);
    config.add(H, 1.0 + r, 1.0, 1.0);
    EXPECT_NEAR(energyOf(pot, config), energy * REAX_KCAL_TO_EV, 1.0e-12 * std::fabs(energy));

    const Evaluation e = evaluate(pot, config);
    EXPECT_NEAR(e.energies[0], 0.5 * energy * REAX_KCAL_TO_EV, ENERGY_TOLERANCE * std::fabs(energy));
    EXPECT_NEAR(e.energies[1], e.energies[0], ENERGY_TOLERANCE * std::fabs(energy));
}

// A sigma part below zero has a zero power term: the energy stays finite
// and continuous at zero with its derivatives, which stay exact.
TEST(ReaxPotTermTest, BondEnergyOfANegativeSigmaPart)
{
    const double De[3] = {156.5953, 100.0397, 80.0};
    const double p_be1 = -0.8157;
    const double p_be2 = 0.4527;  // not an integer: a negative base has no power
    auto energy = [&](double BO, double pi, double pipi, double* dE) {
        return reax_bond_energy(BO, pi, pipi, De[0], De[1], De[2], p_be1, p_be2, dE);
    };

    double dE[3];
    for (double sigma : {-0.3, -1.0e-3, 0.2})
    {
        const double pi = 0.6, pipi = 0.1;
        const double BO = sigma + pi + pipi;
        const double E = energy(BO, pi, pipi, dE);
        EXPECT_TRUE(std::isfinite(E)) << sigma;

        const double h = 1.0e-7;
        double unused[3];
        const double fd[3] = {
            (energy(BO + h, pi, pipi, unused) - energy(BO - h, pi, pipi, unused)) / (2.0 * h),
            (energy(BO, pi + h, pipi, unused) - energy(BO, pi - h, pipi, unused)) / (2.0 * h),
            (energy(BO, pi, pipi + h, unused) - energy(BO, pi, pipi - h, unused)) / (2.0 * h),
        };
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_NEAR(dE[k], fd[k], 1.0e-6 * std::fabs(dE[k])) << sigma << " " << k;
        }
    }

    double below[3], above[3];
    const double eBelow = energy(0.7 - 1.0e-12, 0.6, 0.1, below);
    const double eAbove = energy(0.7 + 1.0e-12, 0.6, 0.1, above);
    EXPECT_NEAR(eBelow, eAbove, 1.0e-9);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(below[k], above[k], 1.0e-4 * std::fabs(above[k]));
    }
}

// Without a bond entry a pair forms no bond at any distance: the bond-order
// terms of a C-O dimer are those of the two atoms alone, and nothing jumps
// at the bond cut-off.
TEST(ReaxPotTermTest, PairWithoutABondEntry)
{
    testutil::ScopedTempDir dir;
    // drop the C-O entry (the fourth of six) from ffield.reax.cho
    Lines lines = readLines(CHO);
    lines.at(BOND_COUNT_LINE) = withToken(lines.at(BOND_COUNT_LINE), 0, "5");
    lines.erase(lines.begin() + bondLine(4, 1), lines.begin() + bondLine(4, 1) + 2);
    testutil::writeFile("ffield.reax", joinLines(lines));

    ReaxPot pot(ZERO, ONE, "ffield.reax");
    pot.selectTerms(REAX_TERM_ALL & ~REAX_TERM_VDW);
    const double rcut = pot.getParam()->rcut_bond;

    auto dimer = [](double r) {
        Config config = cubicBox(40.0);
        config.add(C, 0.0, 0.0, 0.0);
        config.add(O, r, 0.0, 0.0);
        return config;
    };
    Config c = cubicBox(40.0);
    c.add(C, 0.0, 0.0, 0.0);
    Config o = cubicBox(40.0);
    o.add(O, 0.0, 0.0, 0.0);
    const double alone = energyOf(pot, c) + energyOf(pot, o);

    for (double r : {1.2, 2.0, rcut - 1.0e-3, rcut + 1.0e-3})
    {
        EXPECT_NEAR(energyOf(pot, dimer(r)), alone, 1.0e-12 * std::fabs(alone)) << "r = " << r;
        EXPECT_EQ(evaluate(pot, dimer(r)).forces, std::vector<real>(6, ZERO)) << "r = " << r;
    }
}

// Every readable force field of lammps-data and the project's Si-C file: a
// dimer of every pair of elements has the same energy just inside and just
// outside the bond cut-off and the van der Waals cut-off, up to what its
// force explains.
TEST(ReaxPotTermTest, EnergyIsContinuousAtTheCutOffs)
{
    const std::string files[] = {
        CHO, FE_O_C_H, CI_CH, POTENTIALS + "/ffield.reax.AuO", POTENTIALS + "/ffield.reax.budzien",
        POTENTIALS + "/ffield.reax.mattsson", POTENTIALS + "/ffield.reax.rdx",
        std::string(TEST_DATA_DIR) + "/ffield.reax.SiC",
    };
#ifdef KIRUN_DOUBLE
    const double delta = 1.0e-8;
#else
    const double delta = 1.0e-5;
#endif

    for (const std::string& file : files)
    {
        ReaxPot pot(ZERO, ONE, file.c_str());
        const ReaxParam& p = *pot.getParam();
        for (int i = 0; i < p.numElems; ++i)
        {
            for (int j = 0; j <= i; ++j)
            {
                for (double rcut : {p.rcut_bond, p.rcut_vdw})
                {
                    double energies[2];
                    double force = 0.0;
                    for (int side = 0; side < 2; ++side)
                    {
                        Config config = cubicBox(50.0);
                        config.add(p.atomNums[i], 0.0, 0.0, 0.0);
                        config.add(p.atomNums[j], rcut + (side == 0 ? -delta : delta), 0.0, 0.0);
                        energies[side] = energyOf(pot, config);
                        force = std::max(force, maxAbs(evaluate(pot, config).forces));
                    }
                    EXPECT_NEAR(energies[0], energies[1], 4.0 * delta * force + 1.0e-12 * std::fabs(energies[1]) + 1.0e-15)
                        << file << ": elements " << i << " and " << j << " at " << rcut;
                }
            }
        }
    }
}

}
