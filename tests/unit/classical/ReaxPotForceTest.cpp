// ReaxFF evaluator: forces of every term alone and of the total against
// central differences of the energy, and the net force, on clusters of the
// shipped force fields, on fixtures for the four combinations of van der
// Waals shielding and inner wall, on periodic cells and on configurations
// that reach every region of the lone-pair count.
#include "ReaxPotTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace reaxtest;

namespace
{

#ifdef KIRUN_DOUBLE
const double STEP = 1.0e-5;
const double FORCE_TOLERANCE = 1.0e-6;
const double NET_TOLERANCE = 1.0e-10;
#else
// positions and forces are single precision; the energies stay double, and
// a step of 2^-14 A keeps the shifted positions exact (below 16 A)
const double STEP = 1.0 / 16384.0;
const double FORCE_TOLERANCE = 1.0e-4;
const double NET_TOLERANCE = 1.0e-6;
#endif

struct TermCase
{
    const char* name;
    int terms;
};

const TermCase TERMS[] = {
    {"total", REAX_TERM_ALL},
    {"bond", REAX_TERM_BOND},
    {"lone pair", REAX_TERM_LONE_PAIR},
    {"over-coordination", REAX_TERM_OVER_COORD},
    {"under-coordination", REAX_TERM_UNDER_COORD},
    {"van der Waals", REAX_TERM_VDW},
};

// Every term alone and the total: forces agree with central differences and
// sum to zero. (A term may vanish: C and H have no lone-pair energy.)
void expectForcesOfEveryTerm(ReaxPot& pot, const Config& config, const std::string& label)
{
    for (const TermCase& term : TERMS)
    {
        SCOPED_TRACE(label + ", " + term.name);
        pot.selectTerms(term.terms);
        const ForceCheck check = checkForces(pot, config, STEP);
        if (term.terms == REAX_TERM_ALL)
        {
            EXPECT_GT(check.maxForce, 0.0);
        }
        EXPECT_LE(check.maxError, FORCE_TOLERANCE * check.maxForce);
        EXPECT_LE(check.netForce, NET_TOLERANCE * check.maxForce);
    }
    pot.selectTerms(REAX_TERM_ALL);
}

struct ClusterCase
{
    const char* name;
    std::string file;
    std::vector<int> atomNums;
    unsigned seed;
};

// Bonded random clusters, atoms 1.0 to 1.7 A from a neighbour.
TEST(ReaxPotForceTest, ClustersOfTheShippedForceFields)
{
    const ClusterCase cases[] = {
        {"C/H/O", CHO, {C, C, C, H, H, H, H, O, O, H, C, O, H, H}, 7},
        {"C/H/O, oxygen-rich", CHO, {O, O, C, O, H, O, H, O, C, H}, 11},
        {"C/H/O/Fe", FE_O_C_H, {FE, O, C, FE, H, O, H, C, FE, O, H, H}, 5},
        {"C/H with inner wall", CI_CH, {C, C, H, C, H, H, C, H, H, H, C, H}, 3},
    };
    for (const ClusterCase& c : cases)
    {
        ReaxPot pot(ZERO, ONE, c.file.c_str());
        expectForcesOfEveryTerm(pot, randomCluster(c.atomNums, 1.0, 1.7, c.seed), c.name);
    }
}

TEST(ReaxPotForceTest, ShieldingAndInnerWallCombinations)
{
    testutil::ScopedTempDir dir;
    const Config cluster = randomCluster({C, O, H, C, H, O, H, C, H, H}, 0.9, 1.6, 21);
    for (int shielding = 0; shielding <= 1; ++shielding)
    {
        for (int innerWall = 0; innerWall <= 1; ++innerWall)
        {
            testutil::writeFile("ffield.reax", choWithSwitches(shielding != 0, innerWall != 0));
            ReaxPot pot(ZERO, ONE, "ffield.reax");
            ASSERT_EQ(pot.getParam()->shielding, shielding != 0);
            ASSERT_EQ(pot.getParam()->innerWall, innerWall != 0);
            expectForcesOfEveryTerm(pot, cluster,
                                    std::string("shielding ") + (shielding ? "on" : "off") + ", inner wall "
                                        + (innerWall ? "on" : "off"));
        }
    }
}

// A triclinic cell whose carbon bonds to its own images along a, and a
// dense cell of 24 atoms, both periodic.
TEST(ReaxPotForceTest, PeriodicCells)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());

    Config chain;
    const double triclinic[9] = {1.45, 0.0, 0.0, 0.6, 2.7, 0.0, 0.3, 0.8, 3.1};
    std::copy(triclinic, triclinic + 9, chain.lattice);
    chain.add(C, 0.1, 0.2, 0.3);
    chain.add(H, 0.4, 1.1, 0.5);
    chain.add(O, 0.9, 1.9, 2.0);
    expectForcesOfEveryTerm(pot, chain, "triclinic cell with self-image bonds");

    const double cube[9] = {5.6, 0.0, 0.0, 0.0, 5.6, 0.0, 0.0, 0.0, 5.6};
    std::vector<int> atomNums;
    for (int i = 0; i < 24; ++i)
    {
        atomNums.push_back(i % 3 == 0 ? C : (i % 3 == 1 ? H : O));
    }
    expectForcesOfEveryTerm(pot, randomCell(cube, atomNums, 1.0, 17), "dense periodic cell");
}

// Configurations whose atoms reach every region of the lone-pair count:
// flat, tapered and stepped, on both sides of zero.
TEST(ReaxPotForceTest, RegionsOfTheLonePairCount)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());
    const ReaxParam& param = *pot.getParam();

    std::vector<Config> configs;
    for (double r : {1.15, 1.3, 1.45, 1.7, 2.1})
    {
        Config dimer = cubicBox(30.0);
        dimer.add(C, 10.0, 10.0, 10.0);
        dimer.add(C, 10.0 + r, 10.1, 9.9);
        configs.push_back(dimer);
    }
    // crowded clusters: over-coordinated atoms
    configs.push_back(randomCluster({O, C, O, H, C, O, O, C, H, O, C, O}, 0.85, 1.1, 2));
    configs.push_back(randomCluster({H, C, H, H, C, H, H, O, H, H, C, H}, 0.8, 1.1, 18));

    bool seen[5] = {false, false, false, false, false};
    for (size_t k = 0; k < configs.size(); ++k)
    {
        expectForcesOfEveryTerm(pot, configs[k], "configuration " + std::to_string(k));

        evaluate(pot, configs[k]);
        for (int i = 0; i < pot.getNumWorkAtoms(); ++i)
        {
            const double x = pot.getDeltaE(i);
            const double ax = std::fabs(x);
            const int side = x < 0.0 ? 0 : 1;
            if (ax < param.r1_lp)
            {
                seen[4] = true;
            }
            else if (ax < param.r2_lp)
            {
                seen[side] = true;
            }
            else
            {
                seen[2 + side] = true;
            }
        }
    }
    EXPECT_TRUE(seen[0]) << "tapered, below zero";
    EXPECT_TRUE(seen[1]) << "tapered, above zero";
    EXPECT_TRUE(seen[2]) << "stepped, below zero";
    EXPECT_TRUE(seen[3]) << "stepped, above zero";
    EXPECT_TRUE(seen[4]) << "flat";
}

}
