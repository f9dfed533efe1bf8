// The pair potential's parameter file, its table of pair energies and its
// listing: exact layouts, round trips, matching by element name and the
// messages of malformed files.
#include "ClassicalTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <functional>
#include <memory>
#include <sstream>

namespace
{

#ifdef KIRUN_DOUBLE
// Names the golden files of this build's precision: the stored text carries as many digits as the
// build's real type needs, so the two builds cannot share one expected file.
const char* const PRECISION = "double";
#else
const char* const PRECISION = "float";
#endif

using Coefs = std::array<double, 4>;

// Parameters with digits enough to show each build's precision; the pair
// lines run (0,0), (0,1), (0,2), (1,1), (1,2), (2,2).
void setGoldenParameters(ClassicalPot& pot)
{
    // Values such as this one have no short decimal form, so a writer that drops digits fails both
    // the golden file comparison and the exact round trip.
    ClassicalPotTestAccess::setB(pot, 0, -3.3333333333333335);
    ClassicalPotTestAccess::setB(pot, 1, 1.25);
    ClassicalPotTestAccess::setB(pot, 2, 0.0);
    ClassicalPotTestAccess::setPair(pot, 0, 0, {2400.123456789, -300.25, 40.1, -18.0625});
    ClassicalPotTestAccess::setPair(pot, 0, 1, {1800.0, 0.0, -25.7, -12.000001});
    ClassicalPotTestAccess::setPair(pot, 0, 2, {3100.5, -150.0, 60.0, -9.1});
    ClassicalPotTestAccess::setPair(pot, 1, 1, {900.0, 120.3, 0.0, -30.0});
    // A1 is 0 here and -5 for the pair (2,2). Both lie under the floor of 1e-4 that applies on
    // reading, and the round-trip test relies on that.
    ClassicalPotTestAccess::setPair(pot, 1, 2, {0.0, 80.0, -10.0, -20.0});
    ClassicalPotTestAccess::setPair(pot, 2, 2, {-5.0, 0.0, 0.0, -6.0});
}

std::string golden(const std::string& name)
{
    // In a float build golden("kirun_class") reads classical/kirun_class_float.txt from the test
    // data.
    return testutil::readFile(datatest::dataPath("classical/" + name + "_" + PRECISION + ".txt"));
}

std::vector<std::string> lines(const std::string& text)
{
    // getline drops the line ends, and a final newline adds no empty entry, so the size of the
    // result is the number of lines in the text.
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// Files of the working directory whose name begins with the prefix.
int filesStartingWith(const std::string& prefix)
{
    int count = 0;
    // The path is relative, so the count means something only while a ScopedTempDir is in force.
    // The order of the entries does not matter, as they are only counted.
    DIR* dir = opendir(".");
    while (dirent* entry = readdir(dir))
    {
        // A name shorter than the prefix compares unequal, so "." and ".." drop out. Both
        // "kirun.class" and "kirun.class.csv" match the prefix "kirun.class".
        count += std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// Three elements with the golden parameters, a cut-off of 4 A and the file
// name kirun.class, in a working directory of its own.
class GoldenPotential : public ::testing::Test
{
protected:
    GoldenPotential() : property(classtest::cutoffProperty((real) 4.0))
    {
        // The order of the names fixes the element indices used throughout: Ga is 0, N is 1 and Al
        // is 2, so the pair (0,2) is Ga-Al.
        classtest::namedSet(set, {"Ga", "N", "Al"});
        pot.reset(new ClassicalPot(&set, &property));
        setGoldenParameters(*pot);
        // storeParameters and printPotential take no path. They write to this name and to this
        // name with ".csv" added.
        ClassicalPotTestAccess::setFileName(*pot, "kirun.class");
    }

    // Members are built in this order and destroyed in reverse. The potential is given the
    // addresses of set and property, so it has to be declared after them and goes first; the
    // directory outlives them all.
    testutil::ScopedTempDir dir;
    GeometrySet set;
    const Property property;
    std::unique_ptr<ClassicalPot> pot;
};

}

// The parameter file and the table of one build, byte for byte; what the
// two operations print; no temporary file left behind.
TEST_F(GoldenPotential, ParameterFileAndTable)
{
    // The older content has to be replaced as a whole: if any of it survived, the comparison with
    // the golden file below would fail.
    testutil::writeFile("kirun.class", "an older file\n");
    datatest::StdoutCapture capture;
    pot->storeParameters();
    pot->printPotential();
    EXPECT_EQ(capture.finish(), "  * Store the Lennard-Jones-like parameters to the file.\n\n"
                                "  * Print the classical potential to the csv-file.\n\n");

    EXPECT_EQ(testutil::readFile("kirun.class"), golden("kirun_class"));
    // The two are the parameter file and the csv table. A temporary file left under a name that
    // begins the same way would make it three.
    EXPECT_EQ(filesStartingWith("kirun.class"), 2);

    // header, the first row, the row at the cut-off (4 A: all zero), the last
    const std::vector<std::string> table = lines(testutil::readFile("kirun.class.csv"));
    // One header and 1000 rows. This is an ASSERT because the indices below reach 1000 and would
    // run past the end of a shorter table.
    ASSERT_EQ(table.size(), 1001u);
    const std::vector<std::string> expected = lines(golden("kirun_class_csv"));
    // The golden csv file holds just the five lines picked out here, not the whole table.
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(table[0], expected[0]);
    EXPECT_EQ(table[1], expected[1]);
    EXPECT_EQ(table[399], expected[2]);
    EXPECT_EQ(table[400], expected[3]);
    EXPECT_EQ(table[1000], expected[4]);
}

// Reading back what was stored gives every value again, except A1 below the
// floor of 1e-4, which comes back as 1e-4.
TEST_F(GoldenPotential, StoreAndRestoreRoundTripWithA1Floor)
{
    // This pair lies below the floor and has to come back with A1 = 1e-4. The next one sits
    // exactly on the floor and has to come back unchanged, which pins the boundary from both
    // sides.
    ClassicalPotTestAccess::setPair(*pot, 1, 1, {5.0e-5, 120.3, 0.0, -30.0});
    ClassicalPotTestAccess::setPair(*pot, 0, 1, {1.0e-4, 0.0, -25.7, -12.000001});
    {
        // The block ends this capture before the next one starts, so the text checked later is
        // that of the restoring alone.
        datatest::StdoutCapture capture;
        pot->storeParameters();
    }

    // A second potential on the same set and property shares no coefficients with the first, so
    // equal values can only have come through the file.
    ClassicalPot back(&set, &property);
    datatest::StdoutCapture capture;
    back.initializePotential("kirun.class");
    EXPECT_EQ(capture.finish(), "  * Restore the Lennard-Jones-like parameters from the file.\n\n");

    for (int e = 0; e < 3; ++e)
    {
        // Exact equality is intended: the file has to carry enough digits to give back the very
        // same real, even for -3.3333333333333335.
        EXPECT_EQ(ClassicalPotTestAccess::b(back, e), ClassicalPotTestAccess::b(*pot, e)) << e;
    }
    for (int a = 0; a < 3; ++a)
    {
        for (int b = a; b < 3; ++b)
        {
            std::array<real, 4> stored = ClassicalPotTestAccess::pair(*pot, a, b);
            // Only A1 has a floor. For the pair (1,1) the expected A1 is max(5e-5, 1e-4) = 1e-4,
            // while 2400.12 for (0,0) stays as it is and negative A2 to A4 are kept.
            stored[0] = std::max(stored[0], (real) 1.0e-4);
            EXPECT_EQ(ClassicalPotTestAccess::pair(back, a, b), stored) << a << " " << b;
        }
    }
    EXPECT_EQ(ClassicalPotTestAccess::pair(back, 1, 2)[0], (real) 1.0e-4);  // stored as 0
    EXPECT_EQ(ClassicalPotTestAccess::pair(back, 2, 2)[0], (real) 1.0e-4);  // stored as -5
}

// Files written for other element tables: whatever matches by name is taken,
// the rest of the file is ignored and the rest of the set keeps 0.
TEST(PairPotentialFiles, PartialMatchingByElementName)
{
    struct Case
    {
        const char* name;
        // The position of a label is its element index, and b below runs parallel to it.
        std::vector<std::string> labels;
        const char* file;
        std::vector<double> b;                                // per set element
        // The first index of a key must not exceed the second, since the check visits only a <= b:
        // an entry keyed {1, 0} would never be compared.
        std::vector<std::pair<std::pair<int, int>, Coefs>> pairs;  // pairs of the set not listed stay 0
    };
    // Indices come from the set, not from the file. In the first case N leads the file but has
    // index 1, so "N Ga 30 31 32 33" fills the pair (0,1) and the In lines are passed over. In the
    // fourth case N belongs to the set but has no element line, so its B stays 0 and even "Ga N 30
    // 31 32 33" is ignored; only the Ga-Ga line counts.
    const std::vector<Case> cases = {
        {"extra element in the file, another order",
         {"Ga", "N"},
         "3\nN 2.5\nIn -7\nGa -1.5\n"
         "N N 10 11 12 13\nN In 20 21 22 23\nN Ga 30 31 32 33\nIn In 40 41 42 43\nIn Ga 50 51 52 53\nGa Ga 60 61 62 63\n",
         {-1.5, 2.5},
         {{{0, 0}, {60, 61, 62, 63}}, {{0, 1}, {30, 31, 32, 33}}, {{1, 1}, {10, 11, 12, 13}}}},
        {"set element missing from the file",
         {"Ga", "In", "N"},
         "2\nGa -1.5\nN 2.5\nGa Ga 60 61 62 63\nGa N 30 31 32 33\nN N 10 11 12 13\n",
         {-1.5, 0.0, 2.5},
         {{{0, 0}, {60, 61, 62, 63}}, {{0, 2}, {30, 31, 32, 33}}, {{2, 2}, {10, 11, 12, 13}}}},
        {"reversed pair lines, extra fields and blanks",
         {"Ga", "N"},
         "2 elements\n  Ga\t-1.5  \nN 2.5 eV\nN Ga 30 31 32 33\nN N 10 11 12 13 comment\nGa Ga 6e1 61 62 63\n",
         {-1.5, 2.5},
         {{{0, 0}, {60, 61, 62, 63}}, {{0, 1}, {30, 31, 32, 33}}, {{1, 1}, {10, 11, 12, 13}}}},
        {"pair lines naming elements without element lines",
         {"Ga", "N"},
         "1\nGa -1.5\nGa N 30 31 32 33\nIn In 1 1 1 1\nGa Ga 60 61 62 63\n",
         {-1.5, 0.0},
         {{{0, 0}, {60, 61, 62, 63}}}},
        {"the last of repeated pair lines holds",
         {"Ga", "N"},
         "2\nGa -1.5\nN 2.5\nGa N 30 31 32 33\nN Ga 70 71 72 73\n",
         {-1.5, 2.5},
         {{{0, 1}, {70, 71, 72, 73}}}},
    };

    const Property property = classtest::cutoffProperty((real) 4.0);
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        // A directory for each case keeps the file of one case out of reach of the next.
        testutil::ScopedTempDir dir;
        testutil::writeFile("kirun.class", item.file);
        GeometrySet set;
        classtest::namedSet(set, item.labels);
        ClassicalPot pot(&set, &property);
        {
            datatest::StdoutCapture capture;
            pot.initializePotential("kirun.class");
        }

        const int n = (int) item.labels.size();
        for (int e = 0; e < n; ++e)
        {
            EXPECT_EQ(ClassicalPotTestAccess::b(pot, e), (real) item.b[e]) << item.labels[e];
        }
        for (int a = 0; a < n; ++a)
        {
            for (int b = a; b < n; ++b)
            {
                // Starting from zeros also checks the pairs without a usable line: they have to
                // stay at exactly 0 and are not raised to the A1 floor, which touches only values
                // that were read.
                std::array<real, 4> expected = {0, 0, 0, 0};
                for (const auto& p : item.pairs)
                {
                    if (p.first == std::make_pair(a, b))
                    {
                        for (int m = 0; m < 4; ++m) expected[m] = (real) p.second[m];
                    }
                }
                EXPECT_EQ(ClassicalPotTestAccess::pair(pot, a, b), expected) << item.labels[a] << "-" << item.labels[b];
            }
        }
    }
}

// Restoring where possible: without the file a notice, and the parameters
// stay as they were; with it the file is read.
TEST(PairPotentialFiles, RestoreIfPossible)
{
    testutil::ScopedTempDir dir;
    GeometrySet set;
    classtest::namedSet(set, {"Ga", "N"});
    const Property property = classtest::cutoffProperty((real) 4.0);
    ClassicalPot pot(&set, &property);
    // A value found in no file here, so it shows whether a restore touched this pair.
    ClassicalPotTestAccess::setPair(pot, 0, 1, {10000, 0, 0, 0});
    ClassicalPotTestAccess::setFileName(pot, "kirun.class");

    datatest::StdoutCapture missing;
    pot.restoreParameters(true);
    EXPECT_EQ(missing.finish(), "  * CANNOT restore the Lennard-Jones-like parameters from the file.\n\n");
    EXPECT_EQ(ClassicalPotTestAccess::pair(pot, 0, 1), (std::array<real, 4>{10000, 0, 0, 0}));

    testutil::writeFile("kirun.class", "1\nN 0.5\nN N 1 2 3 4\n");
    datatest::StdoutCapture present;
    pot.restoreParameters(true);
    EXPECT_EQ(present.finish(), "  * Restore the Lennard-Jones-like parameters from the file.\n\n");
    // The file names only N, so the Ga-N pair has no line in it. A successful restore overwrites
    // what it matches and does not clear the rest: 10000 remains, while N-N, the pair (1,1), takes
    // 1 2 3 4.
    EXPECT_EQ(ClassicalPotTestAccess::pair(pot, 0, 1), (std::array<real, 4>{10000, 0, 0, 0}));
    EXPECT_EQ(ClassicalPotTestAccess::pair(pot, 1, 1), (std::array<real, 4>{1, 2, 3, 4}));
    EXPECT_EQ(ClassicalPotTestAccess::b(pot, 1), (real) 0.5);
}

// The listing in the order of the file's pair lines, with and without the
// marks of unaccepted pairs.
TEST_F(GoldenPotential, ParameterListing)
{
    bool accepted[6];
    for (int k = 0; k < 6; ++k) accepted[k] = true;
    // The flags are addressed by pairIndex, not by the position in the listing. The indices are
    // given in reverse on purpose of the check below: the mark has to appear on the Ga-Al line,
    // the pair (0,2).
    accepted[ClassicalPot::pairIndex(2, 0)] = false;

    datatest::StdoutCapture marked;
    pot->showParameters(accepted);
    // Three decimals are shown: -300.25 lies halfway between two such values and is listed as
    // -3.002e+02. The floor plays no part in the listing, so Al-Al keeps its A1 of -5.
    EXPECT_EQ(marked.finish(),
              "  Lennard-Jones-like Potential:\n"
              "\n"
              "      Ga     Ga     :   +2.400e+03 /r^12  -3.002e+02 /r^10  +4.010e+01 /r^8  -1.806e+01 /r^6\n"
              "      Ga     N      :   +1.800e+03 /r^12  +0.000e+00 /r^10  -2.570e+01 /r^8  -1.200e+01 /r^6\n"
              "      Ga     Al     :   +3.100e+03 /r^12  -1.500e+02 /r^10  +6.000e+01 /r^8  -9.100e+00 /r^6  [ERROR]\n"
              "      N      N      :   +9.000e+02 /r^12  +1.203e+02 /r^10  +0.000e+00 /r^8  -3.000e+01 /r^6\n"
              "      N      Al     :   +0.000e+00 /r^12  +8.000e+01 /r^10  -1.000e+01 /r^8  -2.000e+01 /r^6\n"
              "      Al     Al     :   -5.000e+00 /r^12  +0.000e+00 /r^10  +0.000e+00 /r^8  -6.000e+00 /r^6\n"
              "\n");

    datatest::StdoutCapture plain;
    // A null pointer stands for no verdicts at all, so no line may carry the mark.
    pot->showParameters(nullptr);
    EXPECT_EQ(plain.finish().find("[ERROR]"), std::string::npos);
}

// Malformed parameter files and misuse: each ends with its own message and
// exit status 1, in a child process.
TEST(PairPotentialFiles, BadFilesStopWithTheirMessages)
{
    const std::string longName(40, 'X');
    // Apart from its length this is a valid element line, so only the 300 blanks can be the reason
    // for its refusal.
    const std::string longLine = "Ga -1.5" + std::string(300, ' ') + "\n";
    struct Case
    {
        const char* name;
        bool exists;
        std::string content;
        // Empty means the default "labels=Ga,N", filled in by the loop below.
        std::string options;
        const char* message;  // "%s" is the file name
        int nprocs;
    };
    // The count decides how each line is read. With a count of 3, "Ga Ga 1 2 3 4" is taken as the
    // third element, and its second field is no number. With 2000000000 the lines run out after
    // two, which has to end in the plain message about missing data. "nan" needs cases of its own
    // because the C library's number parsing accepts it as a number.
    const std::vector<Case> cases = {
        {"missing file", false, "", "", "cannot open file: %s", 0},
        {"empty file", true, "", "", "cannot read #elements.", 0},
        {"zero count", true, "0\n", "", "incorrect #elements: %s", 0},
        {"count not a number", true, "two\nGa 0\nN 0\n", "", "incorrect #elements: %s", 0},
        {"set without elements", true, "1\nGa 0\nGa Ga 1 0 0 0\n", "labels=", "now, you have no elements.", 0},
        {"missing element line", true, "2\nGa 0\n", "", "cannot read element's data.", 0},
        {"huge count, few lines", true, "2000000000\nGa 0\nN 0\n", "", "cannot read element's data.", 0},
        {"element line without a value", true, "2\nGa\nN 0\n", "", "cannot read an element: %s", 0},
        {"pair line read as an element", true, "3\nGa 0\nN 0\nGa Ga 1 2 3 4\n", "", "cannot read an element: %s", 0},
        {"NaN constant", true, "1\nGa nan\nGa Ga 1 0 0 0\n", "", "cannot read an element: %s", 0},
        {"40-character element name", true, "1\n" + longName + " 0\n", "", "cannot read an element: %s", 0},
        {"300-character element line", true, "1\n" + longLine + "Ga Ga 1 0 0 0\n", "", "cannot read an element: %s", 0},
        {"short pair line", true, "1\nGa 0\nGa Ga 1 2 3\n", "", "cannot read a pair of elements: %s", 0},
        {"NaN coefficient", true, "1\nGa 0\nGa Ga 1 nan 3 4\n", "", "cannot read a pair of elements: %s", 0},
        {"40-character name in a pair line", true, "1\nGa 0\nGa " + longName + " 1 0 0 0\n", "",
         "cannot read a pair of elements: %s", 0},
        {"300-character pair line", true, "1\nGa 0\nGa Ga 1 0 0 0" + std::string(300, ' ') + "\n", "",
         "cannot read a pair of elements: %s", 0},
        {"blank line after the pairs", true, "1\nGa 0\nGa Ga 1 0 0 0\n\n", "", "cannot read a pair of elements: %s", 0},
        {"bad pair line at three ranks", true, "1\nGa 0\nGa Ga 1 0 0\n", "", "cannot read a pair of elements: %s", 3},
        {"null data set", true, "1\nGa 0\n", "null=set", "geometrySet is null.", 0},
    };

    testutil::ScopedTempDir dir;
    const std::string file = dir.path() + "/kirun.class";
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        // Removes the file of the previous case, so that a case with exists = false really finds
        // none. When there is nothing to remove the call fails, and that is ignored.
        unlink(file.c_str());
        if (item.exists)
        {
            testutil::writeFile(file, item.content);
        }
        // "labels=" is not empty, so it is passed on as it stands and gives the child a set
        // without elements.
        const std::string options = item.options.empty() ? "labels=Ga,N" : item.options;
        const datatest::ChildResult result = datatest::runChild("class", file, options, item.nprocs);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        char expected[1024];
        // Messages without "%s" leave the file name unused, which snprintf allows.
        snprintf(expected, sizeof(expected), item.message, file.c_str());
        EXPECT_EQ(datatest::lastLine(result.out), std::string("[STOP] ") + expected) << result.err;
        EXPECT_EQ(result.out.find("child finished"), std::string::npos);
        // Equal first and last positions mean that the message appears exactly once, also when
        // three ranks meet the same bad line.
        EXPECT_EQ(result.out.find("[STOP]"), result.out.rfind("[STOP]")) << result.out;
    }

    // a good file passes the same road
    testutil::writeFile(file, "2\nGa 0\nN 0\nGa Ga 1 0 0 0\nGa N 1 0 0 0\nN N 1 0 0 0\n");
    const datatest::ChildResult result = datatest::runChild("class", file, "labels=Ga,N", 2);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // This also shows that a complete run does print the marker, without which its absence in the
    // loop above would prove nothing.
    EXPECT_NE(result.out.find("child finished"), std::string::npos);
}
