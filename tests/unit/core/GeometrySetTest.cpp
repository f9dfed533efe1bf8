// Data sets: reader, labels, unit conversions, preparation, statistics,
// reference-energy fit and the set report.
#include "DataTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>

namespace
{

// Runs GeometrySet through reading, preparation and reporting, and compares the results with
// values worked out in the tests. Input is written to a temporary directory or taken from stored
// data, read into a set, and then handed with a Property to the preparation step, whose printed
// text is captured. Reading fills the geometries and the table of kinds; preparation then shifts
// the energies in place, so a test that needs raw totals must take them first. The fit tests
// mostly skip the reader and hand over geometries built in memory together with their kind names
// and counts.
const char* const LATTICE_BOHR = "12.0 0.0 0.0\n0.5 11.0 0.0\n-0.3 0.2 13.0\n";

// Columns run label, position, energy, force, charge, then an electrostatic energy and force. With
// charges on, the reader subtracts those last four values from the energy and force, so the zero
// defaults make a line read the same either way.
std::string atomLine(const char* label, double x, double y, double z, double e, double fx, double fy, double fz,
                     double q = 0, double ee = 0, double efx = 0, double efy = 0, double efz = 0)
{
    char line[512];
    snprintf(line, sizeof(line), "%s %.10f %.10f %.10f %.12f %.10f %.10f %.10f %.6f %.10f %.10f %.10f %.10f\n",
             label, x, y, z, e, fx, fy, fz, q, ee, efx, efy, efz);
    return line;
}

// Atomic energies take the build's energy factor, totals the double one.
#ifdef KIRUN_DOUBLE
const double ETOL = 1.0e-9;
#else
// The single and double energy factors differ by about 2.0e-8 eV per Ry. A set of atoms summing to
// 49 Ry would therefore drift from its total by about 1e-6 eV in the single build.
const double ETOL = 1.0e-6;
#endif

// Follows the conversion step by step so that results can be compared with EXPECT_EQ. The first
// narrowing matters: 0.3 has no exact binary form, and multiplying the unrounded double could
// change the last bit of a single result.
real converted(double value, real factor)
{
    return (real) ((double) (real) value * (double) factor);
}

// The argument also selects the descriptor: a positive cutoff gives the many-body one with that
// radius, while zero or less gives the Chebyshev one.
Property cutoffProperty(real cutoff)
{
    Property property;
    if (cutoff > 0)
    {
        PropertyTestAccess::setDataSetCutoffs(&property, SYMM_FUNC_MANYBODY, cutoff, 1, 1, cutoff, cutoff);
    }
    else
    {
        // The sixes here do not ask for neighbour lists. StatisticsShiftAndCutoffChoice relies on
        // this branch leaving the atoms with zero neighbours.
        PropertyTestAccess::setDataSetCutoffs(&property, SYMM_FUNC_CHEBYSHEV, 6, 0, 0, 6, 6);
    }
    return property;
}

// Returns what the preparation prints. In these tests showing 0 prints nothing, 1 gives the full
// report and 2 the brief one. The set is changed as a side effect, its energies being shifted, so
// the call is not a mere query.
std::string prepared(GeometrySet& set, const Property& property, int showing, bool withCharge = false)
{
    datatest::StdoutCapture capture;
    set.haveReadGeometrySet(&property, withCharge, nullptr, showing);
    return capture.finish();
}

// A geometry of the given composition (counts per kind) and total energy.
Geometry* composed(const std::vector<int>& counts, double totEnergy)
{
    const real lattice[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};
    // The atom count is the sum over the kinds, so the two loops below set each index once. Counts
    // {1, 1, 0} give two atoms, of kinds 0 and 1, and kind 2 stays empty.
    const int natom = std::accumulate(counts.begin(), counts.end(), 0);
    Geometry* geometry = new Geometry(lattice, natom, false);
    int iatom = 0;
    for (size_t k = 0; k < counts.size(); ++k)
    {
        for (int n = 0; n < counts[k]; ++n, ++iatom)
        {
            // Atoms get zero energy and force, and the geometry is built with its KIRUN flag off.
            // The total set below is thus the sole energy information, which is the situation the
            // reference-energy fit has to handle.
            geometry->setAtom(iatom, (int) k, 1, (real) (0.01 * iatom), 0, 0, 0, 0, 0, 0.0, 0);
        }
    }
    geometry->setTotEnergy(totEnergy);
    return geometry;
}

// Adds up the atoms per kind over the geometries: {1, 1, 0}, {2, 2, 0} and {4, 4, 0} give {7, 7,
// 0}. The first row fixes the number of kinds, so the input must not be empty and no row may be
// longer than the first.
std::vector<int> totals(const std::vector<std::vector<int>>& comps)
{
    std::vector<int> mults(comps[0].size(), 0);
    for (const auto& c : comps)
        for (size_t k = 0; k < c.size(); ++k) mults[k] += c[k];
    return mults;
}

}

TEST(ElementLabels, CutRuleAndAtomicNumbers)
{
    // Together the cases pin a cut at the first character that is not a letter, and after two
    // letters at the latest: "O_a" gives "O", "Abc" gives "Ab". A label that starts with a digit
    // becomes empty.
    const std::vector<std::pair<const char*, const char*>> cuts = {
        {"Fe12", "Fe"}, {"O_a", "O"}, {"Na+", "Na"}, {"C1", "C"}, {"Cu", "Cu"}, {"Abc", "Ab"}, {"12", ""},
        {"S:1", "S"}, {"C#", "C"}, {"N*", "N"}, {"H-", "H"}, {"B~x", "B"}, {"Ga", "Ga"}, {"K", "K"},
    };
    for (const auto& item : cuts)
    {
        // The cut is made in place, so the literal has to be copied into a writable buffer of the
        // label size first.
        char label[ELEMENT_NAME_SIZE];
        snprintf(label, sizeof(label), "%s", item.first);
        GeometrySet::toRealElementName(label);
        EXPECT_STREQ(label, item.second) << item.first;
    }

    // The lookup takes uncut labels and ignores case, so "Fe12", "fe" and "FE" all give 26. The
    // reader still keeps such labels apart as different kinds, as ForceFilterKindsAndReferenceSet
    // shows.
    const std::vector<std::pair<const char*, int>> numbers = {
        {"H", 1}, {"Fe12", 26}, {"fe", 26}, {"FE", 26}, {"Si", 14}, {"C1", 6}, {"Ga", 31}, {"N", 7}, {"Pu", 94},
        {"O_a", 8}, {"Na+", 11},
    };
    for (const auto& item : numbers)
    {
        EXPECT_EQ(GeometrySet::elementToAtomNum(item.first), item.second) << item.first;
    }
    // The table is indexed by atomic number minus one: Si, number 14, sits at 13. Checking both
    // ends and one inner entry catches a shifted or shortened table.
    EXPECT_STREQ(ALL_ELEMENTS[0], "H");
    EXPECT_STREQ(ALL_ELEMENTS[13], "Si");
    EXPECT_STREQ(ALL_ELEMENTS[NUM_ALL_ELEMENTS - 1], "Pu");
}

TEST(DataReader, UnitFactorsOfTheBuild)
{
#ifdef KIRUN_DOUBLE
    EXPECT_EQ((double) LENGTH_FACTOR, 0.52917720859);
    EXPECT_EQ((double) ENERGY_FACTOR, 13.605691930242388);
    EXPECT_EQ((double) FORCE_FACTOR, 13.605691930242388 / 0.52917720859);
    EXPECT_NEAR((double) FORCE_FACTOR, 25.71103159657035, 1e-13);
#else
    // Widening a single value to double is exact, so each comparison accepts just one single
    // value. The force factor here is about 1.3e-6 above the double build's, so a value merely
    // close to that one would fail.
    EXPECT_EQ((double) LENGTH_FACTOR, 0.529177188873291);
    EXPECT_EQ((double) ENERGY_FACTOR, 13.605691909790039);
    EXPECT_EQ((double) FORCE_FACTOR, 25.71103286743164);
#endif
}

TEST(DataReader, HeaderFormsConversionsAndEndOfData)
{
    testutil::ScopedTempDir dir;
    std::string text;
    // The header may hold the atom count alone, the count and a flag, or both and a total energy.
    // Without a total the reader adds up the atoms, here -1.0 - 2.0 - 3.5 = -6.5 Ry; the third
    // form's -10.0 takes precedence over that sum.
    const char* headers[] = {"3\n", "3 0\n", "3 0 -10.0\n"};
    for (const char* header : headers)
    {
        text += header;
        text += LATTICE_BOHR;
        text += atomLine("Si", 1.25, 2.5, 3.75, -1.0, 0.01, -0.02, 0.03, 0.1, 0.5, 0.001, 0.002, 0.003);
        text += atomLine("C", 4.5, 5.5, 6.5, -2.0, -0.04, 0.05, -0.06, -0.2, 0.25, 0.004, 0.005, 0.006);
        text += atomLine("Si", 7.125, 8.0, 9.0, -3.5, 0.07, 0.08, 0.09, 0.3, 0.125, 0.007, 0.008, 0.009);
    }
    // blank lines may end the file
    text += "\n  \n\t\n";
    testutil::writeFile("data.train", text);

    for (bool withCharge : {false, true})
    {
        SCOPED_TRACE(withCharge ? "charges on" : "charges off");
        GeometrySet set;
        GeometrySetTestAccess::readFile(set, "data.train", withCharge);

        ASSERT_EQ(set.getNumGeometries(), 3);
        ASSERT_EQ(set.getNumElements(), 2);
        EXPECT_STREQ(set.getElementName(0), "Si");
        EXPECT_STREQ(set.getElementName(1), "C");
        EXPECT_EQ(set.getElementANum(0), 14);
        EXPECT_EQ(set.getElementANum(1), 6);
        EXPECT_EQ(set.getElementMult(0), 6);
        EXPECT_EQ(set.getElementMult(1), 3);

        // Sum of the electrostatic energy column, 0.5 + 0.25 + 0.125, which is taken off the total
        // when charges are on. These numbers and the atomic energies are exact in binary, so the
        // totals below can be compared for equality.
        const double eesum = withCharge ? 0.875 : 0.0;
        EXPECT_TRUE(set.getGeometry(0)->isWithKIRUN());
        EXPECT_TRUE(set.getGeometry(1)->isWithKIRUN());
        // A header that brings its own total clears the flag for its geometry, and one such
        // geometry is enough to clear it for the whole set.
        EXPECT_FALSE(set.getGeometry(2)->isWithKIRUN());
        EXPECT_FALSE(set.isWithKIRUN());
        EXPECT_EQ(set.getGeometry(0)->doubleTotEnergy(), (-6.5 - eesum) * 13.605691930242388);
        EXPECT_EQ(set.getGeometry(1)->doubleTotEnergy(), (-6.5 - eesum) * 13.605691930242388);
        EXPECT_EQ(set.getGeometry(2)->doubleTotEnergy(), (-10.0 - eesum) * 13.605691930242388);

        const Geometry* g = set.getGeometry(2);
        const real* l = g->getLattice();
        // The lattice is stored row by row, one cell vector after the other, so index 3 is the x
        // component of the second vector and index 6 that of the third.
        EXPECT_EQ(l[0], converted(12.0, LENGTH_FACTOR));
        EXPECT_EQ(l[3], converted(0.5, LENGTH_FACTOR));
        EXPECT_EQ(l[6], converted(-0.3, LENGTH_FACTOR));
        EXPECT_EQ(l[8], converted(13.0, LENGTH_FACTOR));

        EXPECT_EQ(g->getElement(1), 1);
        EXPECT_EQ(g->getAtomNum(1), 6);
        EXPECT_EQ(g->getX(1), converted(4.5, LENGTH_FACTOR));
        EXPECT_EQ(g->getZ(2), converted(9.0, LENGTH_FACTOR));
        EXPECT_EQ(g->doubleEnergy(1), (-2.0 - (withCharge ? 0.25 : 0.0)) * (double) ENERGY_FACTOR);
        // The electrostatic force is subtracted in real before the unit conversion. Writing 0.045
        // here instead could differ in the last bit of a single build and break the exact
        // comparison.
        const real fy = withCharge ? (real) 0.05 - (real) 0.005 : (real) 0.05;
        EXPECT_EQ(g->getFy(1), (real) ((double) fy * (double) FORCE_FACTOR));
        // Charges are stored without conversion, and they are kept even when the set is read with
        // charges off.
        EXPECT_EQ(g->getCharge(1), (real) -0.2);
        EXPECT_EQ(g->getCharge(2), (real) 0.3);
    }
}

TEST(DataReader, ForceFilterKindsAndReferenceSet)
{
    testutil::ScopedTempDir dir;
    // largest force magnitudes 0.5 and 0.6 Ry/bohr (as read)
    std::string text = "2 0 -3.0\n" + std::string(LATTICE_BOHR)
                     + atomLine("Fe1", 1, 1, 1, -1.5, 0.3, 0.4, 0.0, 0, 0, 0.3, 0.4, 0.0)
                     + atomLine("Fe2", 3, 3, 3, -1.5, 0.1, 0.0, 0.0);
    text += "2 0 -3.0\n" + std::string(LATTICE_BOHR)
          + atomLine("Fe1", 1, 1, 1, -1.5, 0.0, 0.6, 0.0, 0, 0, 0.0, 0.6, 0.0)
          + atomLine("fe", 3, 3, 3, -1.5, 0.1, 0.0, 0.0);
    text += "2 0 -3.0\n" + std::string(LATTICE_BOHR)
          + atomLine("Fe2", 1, 1, 1, -1.5, 0.0, 0.0, 0.1) + atomLine("fe", 3, 3, 3, -1.5, 0.1, 0.0, 0.0);
    testutil::writeFile("data.train", text);

    // The first block's largest force, from (0.3, 0.4, 0), lies exactly on this limit and is kept,
    // so the limit is inclusive. The second block's 0.6 is above it and is rejected.
    const real limit = converted((double) (real) 0.5, FORCE_FACTOR);
    // The leading atoms of the first two blocks carry an electrostatic force equal to their whole
    // force. With charges on the difference is zero, yet the second block must still be rejected:
    // the filter looks at the force as read, before the subtraction.
    for (bool withCharge : {false, true})
    {
        GeometrySet set;
        set.setMaxForce(limit);
        GeometrySetTestAccess::readFile(set, "data.train", withCharge);
        EXPECT_EQ(set.getNumGeometries(), 2);
        EXPECT_EQ(GeometrySetTestAccess::rejected(set), 1);
        // Fe1, Fe2 and fe are three kinds of one atomic number; fe came with a
        // kept geometry, so nothing is left without atoms
        ASSERT_EQ(set.getNumElements(), 3);
        EXPECT_STREQ(set.getElementName(2), "fe");
        EXPECT_EQ(set.getElementANum(0), 26);
        EXPECT_EQ(set.getElementANum(2), 26);
        // Atoms of the rejected block are not counted. Fe1 remains from the first block, Fe2 from
        // the first and third, and fe from the third, which gives 1, 2 and 1.
        EXPECT_EQ(set.getElementMult(0), 1);
        EXPECT_EQ(set.getElementMult(1), 2);
        EXPECT_EQ(set.getElementMult(2), 1);
    }

    // cut labels: one kind Fe
    GeometrySet regular;
    // Cutting the labels merges Fe1 and Fe2 but does not change case, so fe stays a separate kind.
    // No force limit is set here, so all three blocks count: two Fe in the first and one in each
    // of the others make 4.
    regular.setRegularElements(true);
    GeometrySetTestAccess::readFile(regular, "data.train", false);
    ASSERT_EQ(regular.getNumElements(), 2);
    EXPECT_STREQ(regular.getElementName(0), "Fe");
    EXPECT_STREQ(regular.getElementName(1), "fe");
    EXPECT_EQ(regular.getElementMult(0), 4);

    // a testing set takes the reference's table and may lack some kinds
    testutil::writeFile("test.train", "1 0 -1.5\n" + std::string(LATTICE_BOHR) + atomLine("Fe2", 1, 1, 1, -1.5, 0, 0, 0));
    GeometrySet testing;
    testing.setRefGeometrySet(&regular);
    GeometrySet reference;
    GeometrySetTestAccess::readFile(reference, "data.train", false);
    // The later call replaces the earlier reference, and it must come before the read because the
    // reader takes its table of kinds from the reference. The test expects three kinds, not the
    // two of the set with cut labels.
    testing.setRefGeometrySet(&reference);
    GeometrySetTestAccess::readFile(testing, "test.train", false);
    ASSERT_EQ(testing.getNumElements(), 3);
    EXPECT_EQ(testing.getElementMult(0), 0);
    EXPECT_EQ(testing.getElementMult(1), 1);
    EXPECT_EQ(testing.getElementMult(2), 0);
    // Read on its own, the file would make Fe2 kind 0. Index 1 shows that the number comes from
    // the reference's table, which keeps kinds comparable between the two sets.
    EXPECT_EQ(testing.getGeometry(0)->getElement(0), 1);

    // the first block alone, unfiltered, whatever follows
    testutil::writeFile("first.train", text.substr(text.find("2 0 -3.0\n", 1)) + "garbage\n1 0\n");
    GeometrySet first;
    first.setMaxForce((real) 1.0e-3);
    first.readFirstGeometry("first.train", false);
    EXPECT_EQ(first.getNumGeometries(), 1);
    EXPECT_EQ(GeometrySetTestAccess::rejected(first), 0);
}

TEST(DataReader, AcceptsUpTo127Kinds)
{
    testutil::ScopedTempDir dir;
    std::string text = "127 0 -1.0\n" + std::string(LATTICE_BOHR);
    for (int k = 0; k < 127; ++k)
    {
        // Kinds are told apart by the whole label, so C0 to C126 make 127 kinds of the same
        // element. With regular elements switched on they would fall together into C.
        const std::string label = "C" + std::to_string(k);
        text += atomLine(label.c_str(), 0.1 * k, 0, 0, -0.01, 0, 0, 0);
    }
    testutil::writeFile("kinds.train", text);
    GeometrySet set;
    GeometrySetTestAccess::readFile(set, "kinds.train", false);
    EXPECT_EQ(set.getNumElements(), 127);
    EXPECT_STREQ(set.getElementName(126), "C126");
}

// The reference data sets, read by the build under test.
TEST(DataReader, ReadsTheSharedDataSets)
{
    struct Case
    {
        const char* file;
        int geometries;
        int atoms;
        std::vector<std::string> kinds;
        bool withKIRUN;
    };
    // Both gan files average 64 atoms per geometry (57600 / 900 and 12800 / 200). They expect the
    // KIRUN flag set, while both sic files expect it clear.
    const std::vector<Case> cases = {
        {"sic-dft/kirun.train", 765, 8202, {"Si", "C"}, false},
        {"sic-dft/kirun.test", 200, 2072, {"Si", "C"}, false},
        {"gan-classical/kirun.train", 900, 57600, {"Ga", "N"}, true},
        {"gan-classical/kirun.test", 200, 12800, {"Ga", "N"}, true},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.file);
        GeometrySet set;
        set.readGeometrySet(datatest::sharedPath(item.file).c_str(), false);
        ASSERT_EQ(set.getNumGeometries(), item.geometries);
        ASSERT_EQ(set.getNumElements(), (int) item.kinds.size());
        int atoms = 0;
        for (int k = 0; k < set.getNumElements(); ++k)
        {
            EXPECT_EQ(set.getElementName(k), item.kinds[k]);
            // The atom total is rebuilt from the per-kind counts, so an atom booked under no kind
            // would show up as a shortfall.
            atoms += set.getElementMult(k);
        }
        EXPECT_EQ(atoms, item.atoms);
        EXPECT_EQ(set.isWithKIRUN(), item.withKIRUN);
    }
}

TEST(DataPreparation, StatisticsShiftAndCutoffChoice)
{
    GeometrySet set;
    set.setMinEDev((real) 0.05);
    set.readGeometrySet(datatest::dataPath("gan-small.train").c_str(), false);
    // Taken before preparation, while the energies are still as read: each total must already
    // equal the sum over its atoms.
    std::vector<double> sums(set.getNumGeometries());
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        for (int i = 0; i < set.getGeometry(g)->getNumAtoms(); ++i) sums[g] += set.getGeometry(g)->doubleEnergy(i);
        EXPECT_NEAR(sums[g], set.getGeometry(g)->doubleTotEnergy(), ETOL);
    }

    const Property property = cutoffProperty((real) 4.5);
    const std::string report = prepared(set, property, 1);
    // These geometries have energies per atom, so no reference energies need to be presumed from
    // the totals. SmallCases expects the opposite for a geometry set with totals alone.
    EXPECT_EQ(report.find("Presumed"), std::string::npos);
    EXPECT_FALSE(GeometrySetTestAccess::presumed(set));

    // every kind's energies sum to zero, totals stay the sums of the atoms
    std::vector<double> perKind(set.getNumElements(), 0.0);
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        double sum = 0;
        for (int i = 0; i < geometry->getNumAtoms(); ++i)
        {
            // Preparation subtracts a kind's mean from each of its atoms, so the sum per kind ends
            // near zero. The total must be shifted by the same amounts, which the check after the
            // inner loop confirms.
            perKind[geometry->getElement(i)] += geometry->doubleEnergy(i);
            sum += geometry->doubleEnergy(i);
            // neighbour lists at the many-body radius
            for (int k = 0; k < geometry->getNumNeighbors(i); ++k)
            {
                const NeighborEntry& e = geometry->getNeighbors(i)[k];
                const real* l = geometry->getLattice();
                real d2 = 0;
                for (int c = 0; c < 3; ++c)
                {
                    // An entry holds the neighbour's atom index and three image numbers. The image
                    // lies at that atom's position plus the numbers times the three lattice rows.
                    const real d = geometry->getCoord(e[0])[c] + e[1] * l[c] + e[2] * l[3 + c] + e[3] * l[6 + c]
                                 - geometry->getCoord(i)[c];
                    d2 += d * d;
                }
                EXPECT_LT(d2, (real) (4.5 * 4.5));
            }
        }
        EXPECT_NEAR(sum, geometry->doubleTotEnergy(), ETOL);
        // Without this check, empty lists would let the distance test above pass without testing
        // anything.
        EXPECT_GT(geometry->getNumNeighbors(0), 0);
    }
    for (double value : perKind) EXPECT_NEAR(value, 0.0, 1e-8);

    // spreads are clamped from below
    for (int k = 0; k < set.getNumElements(); ++k)
    {
        EXPECT_GE(set.getElementEDev(k), (real) 0.05);
        EXPECT_LE(GeometrySetTestAccess::eMin(set, k), GeometrySetTestAccess::eMax(set, k));
        EXPECT_LE(GeometrySetTestAccess::fMin(set, k), GeometrySetTestAccess::fMax(set, k));
    }

    // no lists when no descriptor asks for a radius
    GeometrySet bare;
    bare.readGeometrySet(datatest::dataPath("gan-small.train").c_str(), false);
    prepared(bare, cutoffProperty(0), 0);
    EXPECT_EQ(bare.getGeometry(0)->getNumNeighbors(0), 0);
}

TEST(DataPreparation, ReportsAndTestingSetShift)
{
    testutil::ScopedTempDir dir;
    // one C atom: its spread is the lower clamp
    std::string text = testutil::readFile(datatest::dataPath("sic-small.train"));
    testutil::writeFile("set.train", text);

    GeometrySet set;
    set.setMaxForce((real) 6.0);
    set.setMinEDev((real) 0.01);
    set.setAsHDNNP(true);
    set.readGeometrySet("set.train", false);
    const std::string full = prepared(set, cutoffProperty(6), 1);
    // The full report is compared byte for byte with a stored one, so a change in a number, a
    // format or a setting above that reaches the text makes this fail.
    EXPECT_EQ(full, testutil::readFile(datatest::dataPath("sic-small.report")));

    GeometrySet brief;
    brief.readGeometrySet("set.train", false);
    const std::string shortReport = prepared(brief, cutoffProperty(6), 2);
    EXPECT_EQ(shortReport,
              "  Geometry Set:\n"
              "    Total Geometries    = 6\n"
              "    Accepted Geometries = 6\n"
              "    Rejected Geometries = 0\n"
              "    Number of Atoms     = 56\n"
              "    Number of Elements  = 2\n"
              "    List of Elements:\n"
              "        Si    ->       44 atoms\n"
              "        C     ->       12 atoms\n"
              "\n");

    GeometrySet silent;
    silent.readGeometrySet("set.train", false);
    EXPECT_EQ(prepared(silent, cutoffProperty(6), 0), "");

    // a testing set is shifted by the training set's means
    testutil::writeFile("test.train", text.substr(0, text.find("8 0", 10)));
    GeometrySet testing;
    // The reference must be prepared already, as it was for the full report above, because the
    // shift uses its means.
    testing.setRefGeometrySet(&set);
    testing.readGeometrySet("test.train", false);
    const double before = testing.getGeometry(0)->doubleTotEnergy();
    prepared(testing, cutoffProperty(6), 0);
    ASSERT_EQ(testing.getNumElements(), 2);
    EXPECT_EQ(testing.getElementMult(1), 0);
    // A kind that is in the table but has no atoms in the testing set reports 0 for its range and
    // spread. SmallCases expects the lower clamp for an empty kind of a set without a reference.
    EXPECT_EQ(GeometrySetTestAccess::eMax(testing, 1), 0.0);
    EXPECT_EQ(testing.doubleElementEDev(1), 0.0);
    // Only Si is present, so the total moves by eight times the training mean of Si. Using the
    // testing set's own mean would give a different result.
    EXPECT_NEAR(testing.getGeometry(0)->doubleTotEnergy(), before - 8 * set.doubleElementEAve(0), 1e-9);
}

// A lone atom of a kind gets the lower clamp as its spread; without a
// reference potential nothing is removed or printed.
TEST(DataPreparation, SingleAtomKindAndNoReferenceFile)
{
    testutil::ScopedTempDir dir;
    std::string text = "3\n" + std::string(LATTICE_BOHR) + atomLine("Si", 1, 1, 1, -7.9, 0.01, 0, 0)
                     + atomLine("Si", 4, 4, 4, -7.7, 0, 0.02, 0) + atomLine("C", 7, 7, 7, -11.2, 0, 0, 0.03);
    text += "2\n" + std::string(LATTICE_BOHR) + atomLine("Si", 1, 2, 1, -7.8, 0.01, 0, 0)
          + atomLine("Si", 4, 5, 4, -7.6, 0, 0.02, 0);
    testutil::writeFile("lone.train", text);

    GeometrySet set;
    set.setMinEDev((real) 0.0625);
    set.readGeometrySet("lone.train", false);
    const std::string report = prepared(set, cutoffProperty(5), 1);
    EXPECT_EQ(report.find("Remove"), std::string::npos);
    EXPECT_EQ(report.find("Presumed"), std::string::npos);
    ASSERT_EQ(set.getNumElements(), 2);
    // 0.0625 is a power of two and exact in both builds, so the clamp can be compared for
    // equality.
    EXPECT_EQ(set.doubleElementEDev(1), 0.0625);
    EXPECT_NEAR(set.doubleElementEAve(1), -11.2 * (double) ENERGY_FACTOR, 1e-9);
    EXPECT_NEAR(set.doubleElementEAve(0), -7.75 * (double) ENERGY_FACTOR, 1e-9);
    // The spread divides by the number of atoms, not by one less. The Si energies lie 0.15, 0.05,
    // 0.05 and 0.15 Ry from the mean of -7.75, so the variance is 0.05 / 4 = 0.0125 and the spread
    // about 0.112 Ry, or 1.52 eV.
    EXPECT_NEAR(set.doubleElementEDev(0), sqrt(0.0125) * (double) ENERGY_FACTOR, 1e-6);
    EXPECT_NEAR(GeometrySetTestAccess::fMax(set, 1), 0.03 * (double) FORCE_FACTOR, 1e-5);
    EXPECT_NEAR(GeometrySetTestAccess::fMin(set, 0), 0.01 * (double) FORCE_FACTOR, 1e-5);
    EXPECT_EQ(GeometrySetTestAccess::qMax(set, 0), 0);
}

TEST(ReferenceEnergyFit, SmallCases)
{
    const Property property = cutoffProperty(0);

    // one kind
    {
        const std::vector<std::vector<int>> comps = {{2}, {3}, {5}};
        const std::vector<double> energies = {-10.1, -14.8, -25.3};
        std::vector<Geometry*> geoms;
        for (size_t g = 0; g < comps.size(); ++g) geoms.push_back(composed(comps[g], energies[g]));
        GeometrySet set;
        set.setAsHDNNP(true);
        set.setMinEDev((real) 1.0e-4);
        GeometrySetTestAccess::adopt(set, geoms, {"Si"}, totals(comps));
        prepared(set, property, 0);
        // Least squares for E = n * mean gives the sum of n * E over the sum of n * n. Here that
        // is -191.1 / (4 + 9 + 25), about -5.029.
        const double mean = (2 * -10.1 + 3 * -14.8 + 5 * -25.3) / 38.0;
        double c = 0;
        for (size_t g = 0; g < 3; ++g)
        {
            const double r = energies[g] - comps[g][0] * mean;
            // Each squared residual is weighted by the atom count, and the sum is then divided by
            // the same 38. This gives a spread of about 0.0988, well above the clamp of 1.0e-4, so
            // the formula itself is tested.
            c += comps[g][0] * r * r;
        }
        EXPECT_NEAR(set.doubleElementEAve(0), mean, 1e-12);
        EXPECT_NEAR(set.doubleElementEDev(0), std::max(1.0e-4, sqrt(c / 38.0)), 1e-9);
        EXPECT_TRUE(GeometrySetTestAccess::presumed(set));
    }

    // AB in every geometry: equal means, half the energy per formula unit;
    // a kind without atoms gets 0 and the lower clamp
    {
        const std::vector<std::vector<int>> comps = {{1, 1, 0}, {2, 2, 0}, {4, 4, 0}};
        const std::vector<double> energies = {-9.0, -18.2, -35.9};
        std::vector<Geometry*> geoms;
        for (size_t g = 0; g < comps.size(); ++g) geoms.push_back(composed(comps[g], energies[g]));
        GeometrySet set;
        set.setAsHDNNP(true);
        set.setMinEDev((real) 0.25);
        GeometrySetTestAccess::adopt(set, geoms, {"Ga", "N", "C"}, totals(comps));
        prepared(set, property, 0);
        // With a fixed 1:1 ratio the fit determines just the sum of the two means, (-9.0 - 36.4 -
        // 143.6) / 21 = -9.0. Splitting it evenly, -4.5 each, is the solution of smallest norm.
        const double perUnit = (1 * -9.0 + 2 * -18.2 + 4 * -35.9) / 21.0;
        EXPECT_NEAR(set.doubleElementEAve(0), perUnit / 2, 1e-10);
        EXPECT_NEAR(set.doubleElementEAve(1), perUnit / 2, 1e-10);
        EXPECT_EQ(set.doubleElementEAve(2), 0.0);
        EXPECT_EQ(set.doubleElementEDev(2), (double) (real) 0.25);
    }

    // totals exactly linear in the composition: zero residuals
    {
        const std::vector<std::vector<int>> comps = {{1, 3}, {4, 1}, {2, 2}, {5, 7}};
        std::vector<Geometry*> geoms;
        // For {1, 3} the total is -3.25 - 22.5 = -25.75. Four geometries with different ratios
        // determine both means, so the fit must return the two coefficients, and the spreads fall
        // back to the clamp.
        for (const auto& c : comps) geoms.push_back(composed(c, -3.25 * c[0] - 7.5 * c[1]));
        GeometrySet set;
        set.setAsHDNNP(true);
        set.setMinEDev((real) 0.125);
        GeometrySetTestAccess::adopt(set, geoms, {"Si", "C"}, totals(comps));
        prepared(set, property, 0);
        EXPECT_NEAR(set.doubleElementEAve(0), -3.25, 1e-10);
        EXPECT_NEAR(set.doubleElementEAve(1), -7.5, 1e-10);
        EXPECT_EQ(set.doubleElementEDev(0), 0.125);
        EXPECT_EQ(set.doubleElementEDev(1), 0.125);
        for (int g = 0; g < set.getNumGeometries(); ++g)
        {
            EXPECT_NEAR(set.getGeometry(g)->doubleTotEnergy(), 0.0, 1e-9);
        }
    }
}

// LAPACK's symmetric eigensolver, called through its Fortran interface: each argument is a pointer
// and the matrix is overwritten. It returns the eigenvalues in ascending order.
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                       double* w, double* work, const int* lwork, int* info);

// Many large geometries of one composition ratio (N:H = 1:3): the normal
// matrix is singular with a large norm, and its zero eigenvalue comes out
// of the decomposition as a small positive number. The fit must still be
// the minimum-norm solution.
TEST(ReferenceEnergyFit, FixedRatioSetGetsSoundFit)
{
    const double perUnit = -386.7;  // eV per NH3

    // sizes whose normal matrix shows the spurious eigenvalue above 1e-8
    std::vector<int> sizes;
    // How large the false eigenvalue comes out depends on rounding inside the linked LAPACK, so a
    // suitable set of sizes is searched for. The loop stops at the first hit and tries 400
    // candidates at most.
    for (int trial = 0; trial < 400 && sizes.empty(); ++trial)
    {
        std::vector<int> candidate;
        double sum = 0;
        for (int g = 0; g < 12; ++g)
        {
            // Spreads the sizes over 8000 to 16999. The first candidate starts 8000, 11701, 15402,
            // 10103.
            candidate.push_back(8000 + (g * 3701 + trial * 1013) % 9000);
            sum += (double) candidate.back() * candidate.back();
        }
        // Normal matrix of the rows (n, 3n). Its exact eigenvalues are 0 and 10 * sum; with sum at
        // least 7.68e8, double rounding alone is of the order of 1e-6, far above the 1e-8 looked
        // for.
        double matrix[4] = {sum, 3 * sum, 3 * sum, 9 * sum};
        double eigens[2], work[6];
        const int n = 2, lwork = 6;
        int info = 0;
        dsyev_("V", "U", &n, matrix, &n, eigens, work, &lwork, &info);
        if (info == 0 && eigens[0] > 1.0e-8)
        {
            sizes = candidate;
        }
    }
    // If no candidate shows the effect, the rest would not exercise the singular case, so the test
    // fails here.
    ASSERT_FALSE(sizes.empty());

    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<std::vector<int>> comps;
    std::vector<Geometry*> geoms;
    double sxx = 0, sxy = 0;
    for (int n : sizes)
    {
        comps.push_back({n, 3 * n});
        // The noise grows with the square root of the size: for n = 10000 it has a spread of 2 eV
        // on a total of about -3.87 million eV.
        const double energy = perUnit * n + noise(rng) * sqrt((double) n);
        geoms.push_back(composed(comps.back(), energy));
        sxx += (double) n * n;
        sxy += (double) n * energy;
    }

    GeometrySet set;
    set.setMinEDev((real) 0.01);
    GeometrySetTestAccess::adopt(set, geoms, {"N", "H"}, totals(comps));
    prepared(set, cutoffProperty(0), 0);

    // minimum-norm solution: (eN, eH) along (1, 3), eN + 3 eH = fitted energy per unit
    const double fitted = sxy / sxx;
    EXPECT_NEAR(set.doubleElementEAve(0) + 3 * set.doubleElementEAve(1), fitted, 1e-6);
    // The direction (1, 3) has squared length 10, so the means are fitted / 10 and 3 * fitted /
    // 10, and eN + 3 eH gives back fitted. For -386.7 that is about -38.67 and -116.01. Treating
    // the false eigenvalue as real would add an arbitrary amount along (3, -1), which leaves the
    // fitted energy alone but moves both means.
    EXPECT_NEAR(set.doubleElementEAve(0), fitted / 10, 1e-6);
    EXPECT_NEAR(set.doubleElementEAve(1), 3 * fitted / 10, 1e-6);
    EXPECT_LT(set.doubleElementEDev(0), 1.0);
    EXPECT_LT(set.doubleElementEDev(1), 1.0);
}

// The fit on the DFT set: the per-element means reproduce the total energies.
TEST(ReferenceEnergyFit, SicDftResidualPerAtom)
{
    GeometrySet set;
    set.setAsHDNNP(true);
    set.setMinEDev((real) 1.0e-4);
    set.readGeometrySet(datatest::sharedPath("sic-dft/kirun.train").c_str(), false);
    // the normal equations of the two kinds, solved on their own
    std::vector<double> before;
    double a = 0, b = 0, c = 0, p = 0, q = 0;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        before.push_back(geometry->doubleTotEnergy());
        double n[2] = {0, 0};
        for (int i = 0; i < geometry->getNumAtoms(); ++i) n[geometry->getElement(i)] += 1;
        // The sums form the equations a * eSi + b * eC = p and b * eSi + c * eC = q. They have to
        // be gathered before preparation, which overwrites the totals that p and q need.
        a += n[0] * n[0];
        b += n[0] * n[1];
        c += n[1] * n[1];
        p += n[0] * before.back();
        q += n[1] * before.back();
    }
    // Nonzero only if the Si to C ratio varies between geometries. With a fixed ratio the division
    // below would fail, and the minimum-norm route of the previous test would be needed.
    const double det = a * c - b * b;

    prepared(set, cutoffProperty(0), 0);

    double sum2 = 0, worst = 0;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        double fitted = 0;
        for (int i = 0; i < geometry->getNumAtoms(); ++i) fitted += set.doubleElementEAve(geometry->getElement(i));
        // after the shift the total is the residual of the fit
        EXPECT_NEAR(geometry->doubleTotEnergy(), before[g] - fitted, 1e-8);
        const double perAtom = geometry->doubleTotEnergy() / geometry->getNumAtoms();
        sum2 += perAtom * perAtom;
        worst = std::max(worst, fabs(perAtom));
    }
    const double rmse = sqrt(sum2 / set.getNumGeometries());
    printf("  sic-dft fit: E(Si) = %.6f eV, E(C) = %.6f eV, residual RMSE = %.6f eV/atom, largest %.6f eV/atom\n",
           set.doubleElementEAve(0), set.doubleElementEAve(1), rmse, worst);
    // Puts the residual into the test framework's report file, so that it can be followed from run
    // to run even while the test passes.
    RecordProperty("residual_rmse_eV_per_atom", std::to_string(rmse));
    EXPECT_NEAR(set.doubleElementEAve(0), (c * p - b * q) / det, 1e-7);
    EXPECT_NEAR(set.doubleElementEAve(1), (a * q - b * p) / det, 1e-7);
    // strained cells, vacancies and two plane-wave cut-offs: a quarter eV per atom
    EXPECT_LT(rmse, 0.3);
}
