// The sampling settings read from kirun.metro: keys, the two cards, labels
// resolved against the network's elements, the hand-off geometry, the report
// and the swapping pairs against the geometry's labels.
#include <gtest/gtest.h>

#include "GeometrySet.h"
#include "MetroTestUtil.h"
#include "NNMetropolis.h"
#include "Property.h"
#include "TestUtil.h"

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

using namespace testutil;
using namespace metrotest;

namespace
{

// The name is taken relative to the metro folder of the test data, and the whole text is returned,
// so the golden comparisons below cover every character, line ends included.
std::string metroData(const std::string& name)
{
    return readFile(std::string(TEST_DATA_DIR) + "/metro/" + name);
}

// The ten keys, in the order of the template.
struct Keys
{
    int maxSteps, numGeoms, unknownGeoms;
    double temperature, upperEnergy, lowerEnergy;
    int withShift;
    double shiftCoord;
    int shiftInit;
    double shiftCoordInit;
};

// The expected values are held as double and cast to real before the comparison. An exact match
// then holds in both precisions: 0.2 read as a float equals (real) 0.2 but not the double 0.2. The
// input text is printed on a failure to tell the cases apart.
void expectKeys(const NNMetropolis& m, const Keys& k, const std::string& what)
{
    EXPECT_EQ(m.getMaxSteps(), k.maxSteps) << what;
    EXPECT_EQ(m.getNumGeoms(), k.numGeoms) << what;
    EXPECT_EQ(m.getUnknownGeoms(), k.unknownGeoms) << what;
    EXPECT_EQ(m.getTemperature(), (real) k.temperature) << what;
    EXPECT_EQ(m.getUpperEnergy(), (real) k.upperEnergy) << what;
    EXPECT_EQ(m.getLowerEnergy(), (real) k.lowerEnergy) << what;
    EXPECT_EQ(m.getWithShift(), k.withShift) << what;
    EXPECT_EQ(m.getShiftCoord(), (real) k.shiftCoord) << what;
    EXPECT_EQ(m.getShiftInit(), k.shiftInit) << what;
    EXPECT_EQ(m.getShiftCoordInit(), (real) k.shiftCoordInit) << what;
}

// The smallest input shared by the tests: two atoms with two different labels, no vacancy and no
// other key, so whatever else a test finds set comes from the defaults.
const std::string FE_O = card(" Fe1 0.0 0.0 0.0\n O 1.0 1.0 1.0\n", 2);

}

TEST(MetropolisSettings, KeysWithoutCaseTheLastOneWinning)
{
    ScopedTempDir tmp;
    Property property;
    const std::string TEMPLATE = metroData("template_si_float.metro");
    // The first case holds no key at all and so pins the defaults. The second gives maxSteps
    // twice, 5 and then 7, and expects 7; its commented #GEOMETRY line must not open a card. The
    // third shows that the template's key lines state the same values as the defaults.
    const struct
    {
        std::string metro;
        Keys keys;
    } cases[] = {
        {FE_O, {100000, 1000, 1, 300.0, 5.0, 5.0, 1, 0.2, 1, 0.1}},
        {"MAXSTEPS 5\nmaxsteps 7 extra words\n  # comment\n! another\n#GEOMETRY\n\n   \nNumGeoms 3\n"
         "unknownGeoms -3\nwithShift 0\nshiftInit 0\nSHIFTCOORD 0.5\nshiftCoordInit 2e-1\ntemperature 1.5e3\n"
         "upperEnergy 0.25\nlowerEnergy 7\nsWaPpInG\n 1\n Fe1 O\n" + FE_O,
         {7, 3, -3, 1500.0, 0.25, 7.0, 0, 0.5, 0, 0.2}},
        // The template's own lines.
        {TEMPLATE.substr(0, TEMPLATE.find("GEOMETRY")) + FE_O,
         {100000, 1000, 1, 300.0, 5.0, 5.0, 1, 0.2, 1, 0.1}},
    };
    for (const auto& c : cases)
    {
        // A new object for each case keeps the values of one case from hiding a key that the next
        // one fails to set.
        NNMetropolis m(&property);
        readFiles(&m, c.metro);
        expectKeys(m, c.keys, c.metro);
    }
}

TEST(MetropolisSettings, CardsInEitherOrder)
{
    ScopedTempDir tmp;
    Property property;
    // Seven lines give five atoms, because the two X lines are vacancies and are counted apart.
    // The word fix holds an atom in upper or lower case; another word, or none, leaves it mobile.
    const std::string geometry = card(" Fe1 0 0 0 fix\n Fe2 1 1 1 FIX\n O 2 2 2 mobile\n X 5 6 7\n"
                                      " Fe1 3 3 3 anything\n X 8 9 1.5\n O 4 4 4\n", 7);
    // The temperature after a pair is optional: without it, or with a comment in its place as in
    // the fourth line, -1 is expected. A negative number that is given, such as -5, is kept as it
    // stands, and a word after it is ignored.
    const std::string swapping = "SWAPPING\n 5\n Fe1 O\n O X 800\n Fe1 Fe2 0\n Fe2 O #X note\n O Fe2 -5 K\n";
    // The second order drops the first 9 characters of the geometry card, the word GEOMETRY and
    // its line end, and puts its own heading in front, which shows that words after the card word
    // are ignored.
    const std::string orders[] = {
        geometry + "\n# comments and blank lines between cards\n  ! too\n" + swapping,
        "withShift 0\n" + swapping + "Geometry with words after the card word\n" + geometry.substr(9),
    };
    for (const std::string& metro : orders)
    {
        NNMetropolis m(&property);
        readFiles(&m, metro);

        EXPECT_EQ(m.getNumAtoms(), 5) << metro;
        EXPECT_EQ(m.getAtomFixeds(), std::vector<int>({1, 1, 0, 0, 0}));
        // Labels are numbered in the order in which they first appear, so Fe1, Fe2, O, Fe1, O
        // become 0, 1, 2, 0, 2. The X lines take no number.
        EXPECT_EQ(m.getAtomSubElems(), std::vector<int>({0, 1, 2, 0, 2}));
        ASSERT_EQ(m.getNumSubElems(), 3);
        EXPECT_EQ(labelOf(m.getSubElemNames()[0]), "Fe1");
        EXPECT_EQ(labelOf(m.getSubElemNames()[1]), "Fe2");
        EXPECT_EQ(labelOf(m.getSubElemNames()[2]), "O");
        EXPECT_EQ(m.getNumVoidAtoms(), 2);
        // Vacancy positions lie in one flat list, three values each and in the units of the card:
        // 5 6 7 for the first, 8 9 1.5 for the second.
        EXPECT_EQ(m.getVoidAtoms(), std::vector<real>({5, 6, 7, 8, 9, (real) 1.5}));

        const char* pairs[5][2] = {{"Fe1", "O"}, {"O", "X"}, {"Fe1", "Fe2"}, {"Fe2", "O"}, {"O", "Fe2"}};
        const real temps[5] = {-1, 800, 0, -1, -5};
        // A wrong count ends the test here, since the loop below reads five entries of the arrays.
        ASSERT_EQ(m.getNumSwapElems(), 5);
        for (int k = 0; k < 5; ++k)
        {
            EXPECT_EQ(labelOf(m.getSwapElemNames()[k][0]), pairs[k][0]) << k;
            EXPECT_EQ(labelOf(m.getSwapElemNames()[k][1]), pairs[k][1]) << k;
            EXPECT_EQ(m.getSwapElemTemps()[k], temps[k]) << k;
        }
    }
}

TEST(MetropolisSettings, HandOffGeometryInBohr)
{
    ScopedTempDir tmp;
    Property property;

    // Lengths of whole multiples of the Bohr radius give the same text in
    // both precisions; vacancies are left out, labels become the network's
    // element names (exactly equal ones first, then the element part).
    const std::string b1 = "0.52917720859";
    const std::string b2 = "1.05835441718";
    const std::string b4 = "2.11670883436";
    const std::string metro = "GEOMETRY\n 5\n " + b4 + " 0 0\n 0 " + b4 + " 0\n " + b1 + " " + b2 + " " + b4 +
                              "\n Fe1 0 0 0 fix\n X 1 1 1\n O " + b1 + " " + b2 + " " + b4 +
                              "\n Fe2 " + b2 + " 0 " + b1 + "\n Fe1 0 " + b4 + " 0\n";
    NNMetropolis m(&property);
    // The network knows Fe1, Fe and O. The label Fe1 is found as it is, while Fe2 has no equal and
    // falls back to Fe.
    readFiles(&m, metro, "3 3 1000\nFe1 1 1\nFe 1 1\nO 1 1\n");
    EXPECT_EQ(readFile(FILE_NAME_METRO_GEOM), metroData("handoff.geom"));

    // The data reader takes it back as the card gave it, in Angstrom.
    GeometrySet set;
    set.readFirstGeometry(FILE_NAME_METRO_GEOM, false);
    // The reader numbers elements as they first appear among the atoms, Fe1, O, Fe, which is not
    // the order in which the network lists them.
    ASSERT_EQ(set.getNumElements(), 3);
    EXPECT_STREQ(set.getElementName(0), "Fe1");
    EXPECT_STREQ(set.getElementName(1), "O");
    EXPECT_STREQ(set.getElementName(2), "Fe");
    const Geometry* geometry = set.getGeometry(0);
    ASSERT_EQ(geometry->getNumAtoms(), 4);
    EXPECT_EQ(geometry->getElement(3), 0);
    const double expected[4][3] = {{0, 0, 0}, {0.52917720859, 1.05835441718, 2.11670883436},
                                   {1.05835441718, 0, 0.52917720859}, {0, 2.11670883436, 0}};
    for (int iatom = 0; iatom < 4; ++iatom)
    {
        for (int k = 0; k < 3; ++k)
        {
            // The tolerance leaves room for the conversion to bohr and back in single precision.
            EXPECT_NEAR(geometry->getCoord(iatom)[k], expected[iatom][k], 1e-6) << iatom << " " << k;
        }
    }
    EXPECT_NEAR(geometry->getLattice()[8], 2.11670883436, 1e-6);
    EXPECT_FALSE(geometry->isWithKIRUN());

    // 10 Angstrom are about 18.897 bohr.
    readFiles(&m, FE_O);
    const std::string text = readFile(FILE_NAME_METRO_GEOM);
    // The last two digits are left open because they differ between the precisions. The leading 2
    // is the new atom count, so the second read has replaced the file of the first.
    EXPECT_TRUE(std::regex_search(text, std::regex("^2 0 0\\.00000000e\\+00\n"
                                                   "1\\.889726[0-9]{2}e\\+01 0\\.00000000e\\+00 0\\.00000000e\\+00\n")))
        << text;
}

TEST(MetropolisSettings, Reports)
{
    ScopedTempDir tmp;
    Property property;
    const struct
    {
        std::string metro;
        const char* golden;
    } cases[] = {
        {"maxSteps 500\nnumGeoms 20\nunknownGeoms 0\ntemperature 1200\nupperEnergy 0.25\nlowerEnergy 0.5\n"
         "shiftCoord 0.15\nshiftCoordInit 0.05\n" + card(" Fe1 0 0 0\n O 1 1 1\n X 5 5 5\n", 3),
         "report_shift_init.out"},
        {"shiftInit 0\n" + FE_O, "report_shift_only.out"},
        {"withShift 0\nshiftInit 1\n" + card(" Fe1 0 0 0\n Fe2 1 1 1\n O 2 2 2\n X 5 5 5\n", 4) +
         "SWAPPING\n 3\n Fe1 O\n O X 800\n Fe1 Fe2 0.0\n",
         "report_pairs_only.out"},
    };
    for (const auto& c : cases)
    {
        NNMetropolis m(&property);
        EXPECT_EQ(readFiles(&m, c.metro), metroData(c.golden)) << c.golden;
    }
}

TEST(MetropolisSettings, SwappingPairsResolvedAgainstTheLabels)
{
    ScopedTempDir tmp;
    Property property;
    NNMetropolis m(&property);
    readFiles(&m, card(" Fe1 0 0 0\n Fe2 1 1 1 fix\n O 2 2 2\n X 5 5 5\n Fe2 3 3 3\n", 5) +
                      "SWAPPING\n 5\n Fe1 O\n O Fe1\n X Fe2\n Fe2 X 500\n Fe1 Fe2\n");
    const int natomList[3] = {1, 1, 1};
    // Each entry is the label's index in order of appearance, with -1 for a vacancy. The direction
    // of a pair is kept: Fe1 O gives 0 2 and O Fe1 gives 2 0, as two separate entries.
    const std::vector<std::array<int, 2>> expected = {{0, 2}, {2, 0}, {-1, 1}, {1, -1}, {0, 1}};
    EXPECT_EQ(m.resolveSwappingElems(natomList), expected);
}

TEST(MetropolisSettings, TemplateKeepsAnExistingFile)
{
    ScopedTempDir tmp;
    Property property;
    NNMetropolis m(&property);
    writeFile("kirun.metro", "maxSteps 3\n");
    // The training file is not even looked at.
    m.templateMetropolis("kirun.metro", "no-such.train", false);
    EXPECT_EQ(readFile("kirun.metro"), "maxSteps 3\n");

    writeFile("kirun.train", metroData("si.train"));
    // With the last argument true the existing file is replaced, and this time the training file
    // is needed.
    m.templateMetropolis("kirun.metro", "kirun.train", true);
    EXPECT_EQ(readFile("kirun.metro"), metroData(sizeof(real) == sizeof(double) ? "template_si_double.metro"
                                                                                 : "template_si_float.metro"));
}
