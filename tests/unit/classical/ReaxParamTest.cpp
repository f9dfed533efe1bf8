// The ReaxFF parameter reader on the published files of Debian's lammps-data
// and on edits of ffield.reax.cho that it must accept: element lists,
// switches, values checked by hand, mixing, the taper and the element map.
#include "ReaxParam.h"
#include "ReaxTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace reaxtest;

namespace
{

// Pointers to data members let one loop visit many fields of a ReaxParam: p.*member gives a vector
// with one value per element, a table indexed by two elements, or a single number. The lists below
// are grouped by these three shapes.
typedef std::vector<double> ReaxParam::*ElemMember;
typedef ReaxPairTable ReaxParam::*PairMember;
typedef double ReaxParam::*ScalarMember;

// A failed comparison names only the position in this list, so "element array 9" means Val. A
// field that is not listed is not compared by sameParameters, so a new per-element array has to be
// added here to be covered.
const ElemMember ELEM_MEMBERS[] = {
    &ReaxParam::mass, &ReaxParam::r_atom_sigma, &ReaxParam::r_atom_pi, &ReaxParam::r_atom_pipi,
    &ReaxParam::p_boc3_atom, &ReaxParam::p_boc4_atom, &ReaxParam::p_boc5_atom,
    &ReaxParam::p_over2, &ReaxParam::p_over5, &ReaxParam::Val, &ReaxParam::Val_e,
    &ReaxParam::Val_boc, &ReaxParam::Val_ang, &ReaxParam::p_lp2, &ReaxParam::n_lp_opt,
    &ReaxParam::D_vdw_atom, &ReaxParam::alpha_vdw_atom, &ReaxParam::gammaw_atom, &ReaxParam::r_vdw_atom,
    &ReaxParam::p_core1_atom, &ReaxParam::p_core2_atom, &ReaxParam::p_core3_atom,
};

// This list serves two checks: sameParameters compares these tables between two parameter sets,
// and the test of the shipped files requires each to be symmetric. A table whose [i][j] and [j][i]
// may differ therefore cannot be added here without changing that test.
const PairMember PAIR_MEMBERS[] = {
    &ReaxParam::r_pair_sigma, &ReaxParam::r_pair_pi, &ReaxParam::r_pair_pipi,
    &ReaxParam::p_bo1, &ReaxParam::p_bo2, &ReaxParam::p_bo3, &ReaxParam::p_bo4, &ReaxParam::p_bo5,
    &ReaxParam::p_bo6, &ReaxParam::De_sigma, &ReaxParam::De_pi, &ReaxParam::De_pipi,
    &ReaxParam::p_be1, &ReaxParam::p_be2, &ReaxParam::ovc_corr, &ReaxParam::v13_corr,
    &ReaxParam::p_boc3, &ReaxParam::p_boc4, &ReaxParam::p_boc5, &ReaxParam::p_over1,
    &ReaxParam::D_vdw, &ReaxParam::alpha_vdw, &ReaxParam::gammaw, &ReaxParam::r_vdw,
    &ReaxParam::p_core1, &ReaxParam::p_core2, &ReaxParam::p_core3,
};

// The pair tables of the bond section, which are never mixed.
const PairMember BOND_MEMBERS[] = {
    &ReaxParam::p_bo1, &ReaxParam::p_bo2, &ReaxParam::p_bo3, &ReaxParam::p_bo4, &ReaxParam::p_bo5,
    &ReaxParam::p_bo6, &ReaxParam::De_sigma, &ReaxParam::De_pi, &ReaxParam::De_pipi,
    &ReaxParam::p_be1, &ReaxParam::p_be2, &ReaxParam::ovc_corr, &ReaxParam::v13_corr, &ReaxParam::p_over1,
};

// The switches, the taper coefficients and the element map are not in this list, because
// sameParameters compares them separately.
const ScalarMember SCALAR_MEMBERS[] = {
    &ReaxParam::rcut_bond, &ReaxParam::rcut_vdw, &ReaxParam::BO_cut, &ReaxParam::p_boc1, &ReaxParam::p_boc2,
    &ReaxParam::p_over3, &ReaxParam::p_over4, &ReaxParam::p_over6, &ReaxParam::p_over7, &ReaxParam::p_over8,
    &ReaxParam::r1_lp, &ReaxParam::r2_lp, &ReaxParam::lambda_lp, &ReaxParam::swa_vdw, &ReaxParam::swb_vdw,
    &ReaxParam::p_vdw,
};

// Equality without a tolerance, except that two NaN values count as equal. A mixed value can be
// NaN when it is the square root of a negative product, and two sets that agree in this must still
// compare as the same.
bool sameValue(double a, double b)
{
    // NaN compares unequal even to itself, so the first comparison alone would report a difference
    // between two identical tables.
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Every member of the two parameter sets agrees; reports the first that
// does not.
::testing::AssertionResult sameParameters(const ReaxParam& a, const ReaxParam& b)
{
    // This comes first because the loops below index the arrays of both sets up to a.numElems.
    // With unequal counts they could read past the end of the smaller set.
    if (a.numElems != b.numElems || a.atomNums != b.atomNums)
    {
        return ::testing::AssertionFailure() << "elements differ";
    }
    if (a.shielding != b.shielding || a.innerWall != b.innerWall)
    {
        return ::testing::AssertionFailure() << "switches differ";
    }
    // The values are compared exactly: an edit that only changes the layout of the file has to
    // lead to the very same numbers, not merely to close ones.
    for (size_t k = 0; k < sizeof(SCALAR_MEMBERS) / sizeof(SCALAR_MEMBERS[0]); ++k)
    {
        if (!sameValue(a.*SCALAR_MEMBERS[k], b.*SCALAR_MEMBERS[k]))
        {
            return ::testing::AssertionFailure() << "scalar " << k << " differs";
        }
    }
    // The taper is a polynomial of degree seven, hence eight coefficients, stored by rising power
    // of r.
    for (int k = 0; k < 8; ++k)
    {
        if (!sameValue(a.Tap_vdw[k], b.Tap_vdw[k]))
        {
            return ::testing::AssertionFailure() << "Tap_vdw[" << k << "] differs";
        }
    }
    for (size_t k = 0; k < sizeof(ELEM_MEMBERS) / sizeof(ELEM_MEMBERS[0]); ++k)
    {
        for (int i = 0; i < a.numElems; ++i)
        {
            if (!sameValue((a.*ELEM_MEMBERS[k])[i], (b.*ELEM_MEMBERS[k])[i]))
            {
                return ::testing::AssertionFailure() << "element array " << k << " differs at " << i;
            }
        }
    }
    for (size_t k = 0; k < sizeof(PAIR_MEMBERS) / sizeof(PAIR_MEMBERS[0]); ++k)
    {
        for (int i = 0; i < a.numElems; ++i)
        {
            for (int j = 0; j < a.numElems; ++j)
            {
                if (!sameValue((a.*PAIR_MEMBERS[k])[i][j], (b.*PAIR_MEMBERS[k])[i][j]))
                {
                    return ::testing::AssertionFailure() << "pair table " << k << " differs at " << i << "," << j;
                }
            }
        }
    }
    // Entry z of the map belongs to atomic number z + 1, so carbon, number 6, is at index 5. The
    // message adds the one back and reports the atomic number.
    for (int z = 0; z < REAX_NUM_ATOM_NUMS; ++z)
    {
        if (a.atomNumMap[z] != b.atomNumMap[z])
        {
            return ::testing::AssertionFailure() << "element map differs at " << z + 1;
        }
    }
    return ::testing::AssertionSuccess();
}

// Reads ffield.reax.cho after an edit, in a directory of its own.
std::unique_ptr<ReaxParam> readEdited(const Edit& edit, double rcut = -1.0)
{
    // The directory object has to outlive the constructor call in the return statement, which
    // opens the file by its relative name. The result is built before the local object is
    // destroyed, and the callers use it after the directory object is gone.
    testutil::ScopedTempDir dir;
    testutil::writeFile("ffield.reax", editedCho(edit));
    return std::unique_ptr<ReaxParam>(new ReaxParam(rcut, "ffield.reax"));
}

// The unedited reference for the edit tests. It passes the same -1.0 that readEdited uses by
// default, so both sets get the same bond cut-off and rcut_bond can be compared as well.
std::unique_ptr<ReaxParam> readCho()
{
    return std::unique_ptr<ReaxParam>(new ReaxParam(-1.0, CHO.c_str()));
}

// The taper polynomial or its m-th derivative at r, and the sum of the
// magnitudes of its terms (the scale of its rounding error).
double taper(const double* c, int m, double r, double* scale)
{
    // Terms of a power below m vanish on differentiation, so the sum starts at k = m. For m = 2
    // the term k = 5 becomes c[5] * r^3 * 5 * 4, the two factors coming from the inner loop.
    double value = 0.0;
    *scale = 0.0;
    for (int k = m; k < 8; ++k)
    {
        // At r = 0 the term k = m needs pow(0, 0), which is 1, so the result there is c[m] times m
        // factorial and the other terms are zero. The taper test relies on this when the lower
        // radius is 0.
        double term = c[k] * std::pow(r, k - m);
        for (int f = 0; f < m; ++f)
        {
            term *= (double) (k - f);
        }
        value += term;
        *scale += std::fabs(term);
    }
    return value;
}

}

// Reads each file with the default bond cut-off and checks first what the file itself decides,
// then properties that hold for any element set. The numbers of single entries are left to the two
// tests that follow.
TEST(ReaxParamShipped, ReadableFilesGiveTheirElementsSwitchesAndCutoffs)
{
    const struct
    {
        const char* file;
        // In the order of the file, since the position is the element index used in the tables: in
        // the Fe_O_C_H file carbon is 0 and iron is 3.
        std::vector<int> atomNums;
        bool shielding;
        bool innerWall;
        double swb;
        double boCut;
    } cases[] = {
        {"ffield.reax.cho", {6, 1, 8}, true, false, 10.0, 0.001},
        {"ffield.reax.Fe_O_C_H", {6, 1, 8, 26}, true, false, 10.0, 0.001},
        {"ffield.reax.budzien", {6, 1, 8, 7}, true, false, 10.0, 0.0001},
        {"ffield.reax.rdx", {6, 1, 8, 7}, true, false, 10.0, 0.0001},
        {"ffield.reax.mattsson", {6, 1, 8, 7, 16}, true, false, 10.0, 0.001},
        {"ffield.reax.AuO", {1, 8, 79}, true, false, 10.0, 0.001},
        {"ffield.ci-reax.CH", {6, 1}, true, true, 7.0, 0.001},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        ReaxParam p(-1.0, (POTENTIALS + "/" + c.file).c_str());
        const int n = (int) c.atomNums.size();
        // An assertion that ends the test, because the loops below use n, taken from the expected
        // list, to index the tables that were read.
        ASSERT_EQ(p.numElems, n);
        EXPECT_EQ(p.atomNums, c.atomNums);
        EXPECT_EQ(p.shielding, c.shielding);
        EXPECT_EQ(p.innerWall, c.innerWall);
        EXPECT_EQ(p.swa_vdw, 0.0);
        EXPECT_EQ(p.swb_vdw, c.swb);
        EXPECT_EQ(p.rcut_vdw, c.swb);
        EXPECT_EQ(p.rcut_bond, 5.0);
        EXPECT_DOUBLE_EQ(p.BO_cut, c.boCut);

        // the element map, both ways
        for (int z = -1; z <= REAX_NUM_ATOM_NUMS + 1; ++z)
        {
            // The range of z runs past both ends of the map, so -1, 0 and numbers above
            // REAX_NUM_ATOM_NUMS are asked for too. None of them is in the list, and the answer
            // must then be -1, as for a valid number the file lacks.
            int expected = -1;
            for (int k = 0; k < n; ++k)
            {
                if (c.atomNums[k] == z)
                {
                    expected = k;
                }
            }
            EXPECT_EQ(p.atomNumToElement(z), expected) << z;
        }

        // every table symmetric; every value the evaluator reads finite,
        // the van der Waals radii positive
        for (PairMember member : PAIR_MEMBERS)
        {
            const ReaxPairTable& t = p.*member;
            for (int i = 0; i < n; ++i)
            {
                for (int j = 0; j < n; ++j)
                {
                    // sameValue instead of a plain comparison, since unused entries may be NaN on
                    // both sides of the diagonal.
                    EXPECT_TRUE(sameValue(t[i][j], t[j][i])) << i << "," << j;
                }
            }
        }
        for (int i = 0; i < n; ++i)
        {
            for (int j = 0; j < n; ++j)
            {
                EXPECT_GT(p.r_vdw[i][j], 0.0);
                EXPECT_TRUE(std::isfinite(p.D_vdw[i][j]) && std::isfinite(p.alpha_vdw[i][j]));
                EXPECT_GT(p.gammaw[i][j], 0.0);
                // The three mixed 1-3 values have to be finite only for pairs whose correction is
                // switched on. With v13_corr at 0, a NaN from mixing values of opposite sign is
                // tolerated.
                if (p.v13_corr[i][j] >= 0.001)
                {
                    EXPECT_TRUE(std::isfinite(p.p_boc3[i][j]) && std::isfinite(p.p_boc4[i][j]) &&
                                std::isfinite(p.p_boc5[i][j]));
                }
                // Without an inner wall nothing is required of the core values beyond symmetry.
                // With it, p_core1 and p_core3 must be positive for every pair, while p_core2 is
                // left unchecked here.
                if (p.innerWall)
                {
                    EXPECT_GT(p.p_core1[i][j], 0.0);
                    EXPECT_GT(p.p_core3[i][j], 0.0);
                }
                // a sigma bond between two elements with sigma radii has a
                // positive pair radius
                if (p.r_atom_sigma[i] > 0.0 && p.r_atom_sigma[j] > 0.0)
                {
                    EXPECT_GT(p.r_pair_sigma[i][j], 0.0);
                }
            }
        }
    }
}

// Ties single columns of the file to the fields they fill, so a column read into the wrong field
// shows up by name. Pairs are often looked up in the opposite order to the one in the file, which
// also checks that both halves of a table are filled.
TEST(ReaxParamShipped, ChoValuesCheckedByHand)
{
    std::unique_ptr<ReaxParam> cho = readCho();
    const ReaxParam& p = *cho;
    // Element indices follow the order of the atom lines. Negative radii enter a mean as plain
    // numbers: for C-H the pi radius is 0.5 * (1.1359 - 0.1) = 0.51795, neither clipped to zero
    // nor replaced by the positive one.
    const int C = 0, H = 1, O = 2;
    const struct
    {
        const char* what;
        double value;
        double expected;
    } cases[] = {
        // general parameters
        {"p_boc1", p.p_boc1, 50.0},
        {"p_boc2", p.p_boc2, 9.5469},
        {"p_over6", p.p_over6, 1.0588},
        {"p_over7", p.p_over7, 12.1176},
        {"p_over8", p.p_over8, 13.3056},
        {"p_vdw", p.p_vdw, 1.5591},
        {"p_over4", p.p_over4, 0.6991},
        {"p_over3", p.p_over3, 50.0},
        // atom lines of C, H and O
        {"r_atom_sigma C", p.r_atom_sigma[C], 1.3825},
        {"Val C", p.Val[C], 4.0},
        {"mass H", p.mass[H], 1.008},
        {"r_vdw_atom C (twice the file's)", p.r_vdw_atom[C], 2 * 1.9133},
        {"D_vdw_atom H", p.D_vdw_atom[H], 0.0419},
        {"r_atom_pi H", p.r_atom_pi[H], -0.1},
        {"Val_e O", p.Val_e[O], 6.0},
        {"alpha_vdw_atom O", p.alpha_vdw_atom[O], 10.2127},
        {"gammaw_atom H", p.gammaw_atom[H], 5.0518},
        {"Val_ang O", p.Val_ang[O], 4.0},
        {"p_over5 C", p.p_over5[C], 33.2433},
        {"r_atom_pipi C", p.r_atom_pipi[C], 1.2104},
        {"p_lp2 O", p.p_lp2[O], 1.0003},
        {"p_boc4_atom C", p.p_boc4_atom[C], 8.6991},
        {"p_boc3_atom O", p.p_boc3_atom[O], 3.3754},
        {"p_boc5_atom H", p.p_boc5_atom[H], 0.7571},
        {"p_over2 H", p.p_over2[H], -15.7683},
        {"Val_boc O", p.Val_boc[O], 4.0},
        {"n_lp_opt O", p.n_lp_opt[O], 2.0},
        {"n_lp_opt C", p.n_lp_opt[C], 0.0},
        // the bond C-C, both lines
        {"De_sigma C-C", p.De_sigma[C][C], 156.5953},
        {"De_pi C-C", p.De_pi[C][C], 100.0397},
        {"De_pipi C-C", p.De_pipi[C][C], 80.0},
        {"p_be1 C-C", p.p_be1[C][C], -0.8157},
        {"p_bo5 C-C", p.p_bo5[C][C], -0.4591},
        {"v13_corr C-C", p.v13_corr[C][C], 1.0},
        {"p_bo6 C-C", p.p_bo6[C][C], 37.7369},
        {"p_over1 C-C", p.p_over1[C][C], 0.4235},
        {"p_be2 C-C", p.p_be2[C][C], 0.4527},
        {"p_bo3 C-C", p.p_bo3[C][C], -0.1},
        {"p_bo4 C-C", p.p_bo4[C][C], 9.2605},
        {"p_bo1 C-C", p.p_bo1[C][C], -0.075},
        {"p_bo2 C-C", p.p_bo2[C][C], 6.8316},
        {"ovc_corr C-C", p.ovc_corr[C][C], 1.0},
        // the bond H-O, written "2 3", read at both orders
        {"De_sigma O-H", p.De_sigma[O][H], 180.4373},
        {"p_bo2 H-O", p.p_bo2[H][O], 5.0451},
        {"ovc_corr O-H", p.ovc_corr[O][H], 0.0},
        // off-diagonal values as given, radii twice the file's
        {"D_vdw C-H", p.D_vdw[C][H], 0.1219},
        {"r_vdw H-C", p.r_vdw[H][C], 2 * 1.4},
        {"alpha_vdw O-C", p.alpha_vdw[O][C], 9.8442},
        {"r_pair_sigma C-H", p.r_pair_sigma[C][H], 1.1203},
        {"r_pair_pi C-O", p.r_pair_pi[C][O], 1.1342},
        {"r_pair_pipi O-C", p.r_pair_pipi[O][C], 1.0621},
        // -1 in the off-diagonal line: the mean of the element radii
        {"r_pair_pi C-H", p.r_pair_pi[C][H], 0.5 * (1.1359 - 0.1)},
        {"r_pair_pipi H-O", p.r_pair_pipi[H][O], 0.5 * (-0.1 + 0.9088)},
        // no off-diagonal line: means and square roots of the element values
        {"r_pair_sigma H-H", p.r_pair_sigma[H][H], 0.7853},
        {"r_vdw H-H", p.r_vdw[H][H], 2 * 1.5904},
        {"D_vdw O-O", p.D_vdw[O][O], 0.0904},
        {"gammaw C-H", p.gammaw[C][H], std::sqrt(2.1346 * 5.0518)},
        {"p_boc3 C-O", p.p_boc3[C][O], std::sqrt(34.7289 * 3.3754)},
        {"p_boc4 H-C", p.p_boc4[H][C], std::sqrt(8.6991 * 1.9771)},
        {"p_boc5 O-O", p.p_boc5[O][O], 0.2702},
        // lone-pair constants
        {"r1_lp", p.r1_lp, 1.5},
        {"r2_lp", p.r2_lp, 2.3},
        {"lambda_lp", p.lambda_lp, 0.8},
    };
    for (const auto& c : cases)
    {
        // EXPECT_DOUBLE_EQ allows a few units in the last place, which the doubled and mixed
        // values need, as the reader may do the same arithmetic in another order.
        EXPECT_DOUBLE_EQ(c.value, c.expected) << c.what;
    }
}

// Covers the branches that ffield.reax.cho does not reach: elements heavier than the limit for the
// valency rule, a repulsive inner wall, and the Si and C file used by this project's other tests.
TEST(ReaxParamShipped, HeavyElementsInnerWallAndProjectFile)
{
    // heavier than 21: the 1-3 valency is the file's, lighter ones take the
    // angle valency
    ReaxParam fe(-1.0, (POTENTIALS + "/ffield.reax.Fe_O_C_H").c_str());
    // Iron is element 3 of this file. Its two valencies differ, 6 and 3, so the pair of checks
    // shows that the value of the file was kept and not overwritten by the angle valency.
    EXPECT_EQ(fe.Val_boc[3], 6.0);
    EXPECT_EQ(fe.Val_ang[3], 3.0);
    EXPECT_EQ(fe.n_lp_opt[3], 0.0);
    // a missing pi radius mixed with a present one
    EXPECT_DOUBLE_EQ(fe.r_pair_pi[3][0], 0.5 * (-1.0 + 1.1341));
    ReaxParam au(-1.0, (POTENTIALS + "/ffield.reax.AuO").c_str());
    EXPECT_EQ(au.Val_boc[2], 6.2998);

    // the inner wall, mixed from the element values
    ReaxParam ch(2.5, (POTENTIALS + "/ffield.ci-reax.CH").c_str());
    // A positive cut-off given to the constructor is taken as it is, in place of the default of 5.
    EXPECT_EQ(ch.rcut_bond, 2.5);
    // Core values mix as geometric means: sqrt(1.8737 * 1.4730) is about 1.661. The diagonal entry
    // checked below is simply the element's own value.
    EXPECT_DOUBLE_EQ(ch.p_core1[0][1], std::sqrt(1.8737 * 1.4730));
    EXPECT_DOUBLE_EQ(ch.p_core2[1][0], std::sqrt(0.9340 * 0.2395));
    EXPECT_DOUBLE_EQ(ch.p_core3[1][1], 9.1813);
    EXPECT_DOUBLE_EQ(ch.r_vdw[0][1], 2 * 1.4571);

    // this project's own Si and C file
    ReaxParam sic(-1.0, TEST_DATA_DIR "/ffield.reax.SiC");
    ASSERT_EQ(sic.numElems, 2);
    // Carbon is element 0 and silicon 1 here, while the test potentials in PotentialTestUtil.h
    // list Si before C. Code that uses both has to go through the atomic number and not carry an
    // index over.
    EXPECT_EQ(sic.atomNums, std::vector<int>({6, 14}));
    EXPECT_EQ(sic.atomNumToElement(14), 1);
    EXPECT_TRUE(sic.shielding);
    EXPECT_TRUE(sic.innerWall);
    EXPECT_EQ(sic.rcut_vdw, 7.0);
    EXPECT_EQ(sic.mass[1], 28.0855);
    EXPECT_GT(sic.De_sigma[0][1], 0.0);
    // The two kinds of radius mix differently. The bond radius is the arithmetic mean, 1.89685,
    // whereas the van der Waals radius is twice the geometric mean, 2 * 2.52488 or about 5.05.
    // Exchanging the rules would give plausible but wrong numbers.
    EXPECT_DOUBLE_EQ(sic.r_pair_sigma[0][1], 0.5 * (1.5807 + 2.2130));
    EXPECT_DOUBLE_EQ(sic.r_vdw[1][0], 2 * std::sqrt(2.1339 * 2.9875));
    EXPECT_DOUBLE_EQ(sic.p_core1[1][1], 2.6232);
    // The first line of the file has to keep its warning, so that the parameters are not mistaken
    // for a fitted potential. Rewording that line makes this check fail.
    EXPECT_NE(readLines(TEST_DATA_DIR "/ffield.reax.SiC").at(0).find("NOT a fitted ReaxFF potential"),
              std::string::npos);
}

// Checks the coefficients twice: by the eight conditions at the ends, which determine a polynomial
// of degree seven, and by comparison with the closed form in between. The second lower radius
// matters because with 0 many of the terms in it drop out.
TEST(ReaxParamTaper, OneAtTheLowerRadiusZeroAtTheUpperSmoothAtBoth)
{
    for (double swa : {0.0, 1.5})
    {
        SCOPED_TRACE(swa);
        char line[64];
        // Both radii, 0 and 1.5, are exact in binary and in four decimals, so the value read back
        // can be compared without a tolerance below.
        snprintf(line, sizeof(line), "%.4f !Lower Taper-radius (swa)", swa);
        std::unique_ptr<ReaxParam> p = readEdited(setLine(generalLine(11), line));
        const double a = p->swa_vdw;
        const double b = p->swb_vdw;
        ASSERT_EQ(a, swa);
        ASSERT_EQ(b, 10.0);
        const double* c = p->Tap_vdw;

        // Tap(a) = 1, Tap(b) = 0, first to third derivatives zero at both
        const struct
        {
            int m;
            double r;
            double expected;
        } ends[] = {{0, a, 1.0}, {0, b, 0.0}, {1, a, 0.0}, {1, b, 0.0}, {2, a, 0.0}, {2, b, 0.0},
                    {3, a, 0.0}, {3, b, 0.0}};
        for (const auto& e : ends)
        {
            double scale = 0.0;
            const double value = taper(c, e.m, e.r, &scale);
            // The tolerance follows the size of the terms, not of the result, because large terms
            // cancel. With a = 0 the terms at r = b are 1, 35, 84, 70 and 20 in size, so the scale
            // is 210 and the tolerance 2.1e-11. At r = a = 0 only c[m] is left, and for a
            // derivative the check passes only if that coefficient is exactly zero.
            EXPECT_NEAR(value, e.expected, 1e-13 * scale) << "derivative " << e.m << " at " << e.r;
        }

        // the closed form 1 - 35x^4 + 84x^5 - 70x^6 + 20x^7, x = (r - a) / (b - a),
        // over the whole range and below a, where it is applied as well
        for (double r = 0.0; r <= b; r += 0.25)
        {
            // For a = 1.5 and r = 0, x is -1.5 / 8.5, about -0.18, and the polynomial must still
            // agree there. At x = 0.5 the closed form gives 1 - 2.1875 + 2.625 - 1.09375 + 0.15625
            // = 0.5. The step of 0.25 is exact in binary, so the loop does reach r = b.
            const double x = (r - a) / (b - a);
            const double expected = 1.0 - 35 * std::pow(x, 4) + 84 * std::pow(x, 5) - 70 * std::pow(x, 6) +
                                    20 * std::pow(x, 7);
            double scale = 0.0;
            const double value = taper(c, 0, r, &scale);
            // The added 1 keeps the tolerance from shrinking with the scale, since the closed form
            // on the other side has rounding errors of its own.
            EXPECT_NEAR(value, expected, 1e-13 * (scale + 1.0)) << r;
        }
    }
}

// Each edit changes the text but none of the numbers the reader uses, so the result must equal the
// unedited set in full. The cases also show where reading ends: from the angle count line on, the
// content may be malformed, over-long or absent.
TEST(ReaxParamEdits, AcceptedEditsLeaveTheParametersAsTheyAre)
{
    std::unique_ptr<ReaxParam> cho = readCho();
    std::string exact = "   50.0000";
    // The line keeps the file's own value of p_boc1, 50, and is filled up with blanks to 1023
    // characters. Only its length is tested, so the parameters must not change.
    exact.resize(1023, ' ');
    const struct
    {
        const char* what;
        Edit edit;
    } cases[] = {
        {"a comment line of 5000 characters", setLine(0, std::string(5000, 'c'))},
        {"a line of 1023 characters", setLine(generalLine(0), exact)},
        {"lower-case symbols", both(setToken(atomLine(1, 1), 0, "c"),
                                    both(setToken(atomLine(2, 1), 0, "h"), setToken(atomLine(3, 1), 0, "o")))},
        {"symbols with markers", both(setToken(atomLine(1, 1), 0, "C_1"), setToken(atomLine(3, 1), 0, "O2"))},
        {"comments after the values",
         both(setLine(atomLine(2, 1), readLines(CHO).at(atomLine(2, 1)) + " ! hydrogen 1.0"),
              setLine(bondLine(1, 2), readLines(CHO).at(bondLine(1, 2)) + " n.u."))},
        {"tabs and line ends of another system",
         [](Lines& l) {
             // An edit works on the lines in place. This one turns each blank into a tab, in
             // headers and comments too, and puts a carriage return at the end of each line, so
             // the last value of a line may be followed directly by it.
             for (std::string& line : l)
             {
                 for (char& ch : line)
                 {
                     if (ch == ' ') ch = '\t';
                 }
                 line += "\r";
             }
         }},
        {"malformed angle section", setLine(ANGLE_COUNT_LINE, "eighteen ! Nr of angles")},
        {"sections cut behind the off-diagonal lines", keepLines(ANGLE_COUNT_LINE)},
        {"over-long line in the angle section", setLine(ANGLE_COUNT_LINE + 3, std::string(3000, '7'))},
        {"headers of any content", both(setLine(ATOM_COUNT_LINE + 1, ""), setLine(BOND_COUNT_LINE + 1, "1 2 3"))},
    };
    for (const auto& c : cases)
    {
        std::unique_ptr<ReaxParam> p = readEdited(c.edit);
        EXPECT_TRUE(sameParameters(*p, *cho)) << c.what;
    }
}

// Each block starts again from the unedited file and has its own parameter set, so the edits do
// not add up. Where an edit removes lines it also changes the count in front of them, because the
// reader finds the next section by that count.
TEST(ReaxParamEdits, AcceptedEditsThatChangeValues)
{
    // element indices; the edits count atoms of the file from 1
    const int C = 0, H = 1, O = 2;
    std::unique_ptr<ReaxParam> cho = readCho();

    // no bonds: the bond tables stay zero, the 1-3 values are still mixed,
    // and neither p_boc2 nor the sign of p_boc3 matters without corrections
    {
        // The 12 lines dropped are two for each of the six pairs of three elements. Hydrogen's
        // p_boc3 is made negative, so its products with the other elements are negative too. That
        // is why the check of the mixed value below uses C and O.
        std::unique_ptr<ReaxParam> p = readEdited(both(
            both(setToken(generalLine(1), 0, "0.0"), setToken(atomLine(2, 3), 4, "-3.3517")),
            both(setToken(BOND_COUNT_LINE, 0, "0"), dropLines(bondLine(1, 1), 12))));
        for (PairMember member : BOND_MEMBERS)
        {
            for (int i = 0; i < 3; ++i)
            {
                for (int j = 0; j < 3; ++j)
                {
                    EXPECT_EQ((p.get()->*member)[i][j], 0.0);
                }
            }
        }
        EXPECT_DOUBLE_EQ(p->p_boc3[C][O], std::sqrt(34.7289 * 3.3754));
        // The off-diagonal value is still found, which shows that the reader went on correctly
        // from an empty bond section to the next one.
        EXPECT_EQ(p->r_vdw[C][H], 2 * 1.4);
    }

    // no off-diagonal lines: every van der Waals value and bond radius mixed
    {
        std::unique_ptr<ReaxParam> p =
            readEdited(both(setToken(OFFDIAG_COUNT_LINE, 0, "0"), dropLines(offDiagLine(1), 3)));
        // Mixing gives about 0.0881 here, clearly different from the 0.1219 of the dropped line,
        // so a value left over from the file would not pass.
        EXPECT_DOUBLE_EQ(p->D_vdw[C][H], std::sqrt(0.1853 * 0.0419));
        EXPECT_DOUBLE_EQ(p->r_vdw[H][C], 2 * std::sqrt(1.9133 * 1.5904));
        EXPECT_DOUBLE_EQ(p->alpha_vdw[O][H], std::sqrt(10.2127 * 9.3557));
        EXPECT_DOUBLE_EQ(p->r_pair_sigma[C][O], 0.5 * (1.3825 + 1.2477));
        EXPECT_DOUBLE_EQ(p->r_pair_pipi[O][C], 0.5 * (1.2104 + 0.9088));
        // Bond energies come from the bond section alone and must not change when the off-diagonal
        // lines are gone.
        EXPECT_EQ(p->De_sigma[C][O], cho->De_sigma[C][O]);
    }

    // a general section of 31 entries leaves p_over4 and p_over3 zero
    {
        // Entries 32 to 39 are removed. p_vdw and BO_cut stand among the first 31 and so must keep
        // their values, while the two overcoordination constants checked first lie in the removed
        // part.
        std::unique_ptr<ReaxParam> p = readEdited(both(setToken(1, 0, "31"), dropLines(generalLine(31), 8)));
        EXPECT_EQ(p->p_over4, 0.0);
        EXPECT_EQ(p->p_over3, 0.0);
        EXPECT_EQ(p->p_vdw, cho->p_vdw);
        EXPECT_EQ(p->BO_cut, cho->BO_cut);
    }

    // the first element decides the switches for all: shielding off, and an
    // element without gamma(w) is fine then
    {
        // Carbon's value of 0.5 is positive and still counts as off, so the switch is not a plain
        // test for zero. Hydrogen's 0 would spoil the mixed value under shielding, but is accepted
        // once the first element has turned it off.
        std::unique_ptr<ReaxParam> p =
            readEdited(both(setToken(atomLine(1, 2), 1, "0.5"), setToken(atomLine(2, 2), 1, "0.0")));
        EXPECT_FALSE(p->shielding);
        EXPECT_FALSE(p->innerWall);
    }

    // an inner wall on for every element
    {
        // The last three numbers of each line are the core values, in the order p_core1, p_core2,
        // p_core3. For C and H the first mixes to sqrt(1.0 * 0.8), about 0.894, and for O and H
        // the second to sqrt(0.2 * 0.05) = 0.1.
        std::unique_ptr<ReaxParam> p = readEdited(
            both(setLine(atomLine(1, 4), "-2.8983 2.5 1.0564 4.0 2.9663 1.0 0.1 10.0"),
                 both(setLine(atomLine(2, 4), "-15.7683 2.1488 1.0338 1.0 2.8793 0.8 0.05 9.0"),
                      setLine(atomLine(3, 4), "-3.6141 2.7025 1.0493 4.0 2.9225 1.2 0.2 11.0"))));
        EXPECT_TRUE(p->innerWall);
        EXPECT_DOUBLE_EQ(p->p_core1[C][H], std::sqrt(1.0 * 0.8));
        EXPECT_DOUBLE_EQ(p->p_core2[O][H], std::sqrt(0.2 * 0.05));
        EXPECT_DOUBLE_EQ(p->p_core3[O][O], 11.0);
    }

    // a light element takes its angle valency for the 1-3 correction
    {
        // The edited 3.0 is the file's own 1-3 valency of carbon. It is ignored, and the result
        // stays at the angle valency of 4, the opposite of what the iron file shows for a heavy
        // element.
        std::unique_ptr<ReaxParam> p = readEdited(setToken(atomLine(1, 4), 3, "3.0"));
        EXPECT_EQ(p->Val_boc[C], 4.0);
    }

    // the bond cut-off: positive as given, otherwise 5
    for (double rcut : {3.25, 0.0, -2.0})
    {
        // The edit does nothing, so only the constructor argument varies: 3.25 is kept, while 0
        // and -2 both give 5.
        std::unique_ptr<ReaxParam> p = readEdited([](Lines&) {}, rcut);
        EXPECT_EQ(p->rcut_bond, rcut > 0.0 ? rcut : 5.0);
    }
}
