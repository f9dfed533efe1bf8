// Malformed data files and other user errors of the data road: each ends
// with its own "[STOP] ..." line and exit status 1, run in a child process.
#include "DataTestUtil.inc"

#include <functional>

namespace
{

// Each of the three cell rows ends in its own line feed, so atom lines can be appended to the text
// directly.
const char* const LATTICE = "10.0 0.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n";

// Builds a complete atom line of thirteen fields: label, position, energy, three force components
// and five zeros. Only the label and x vary. The buffer holds 255 characters, so a very long label
// would cost the line its end and its line feed.
std::string atomLine(const std::string& label, double x)
{
    char line[256];
    snprintf(line, sizeof(line), "%s %.4f 1.0 1.0 -7.9 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n", label.c_str(), x);
    return line;
}

// Puts together a header, the cell and one atom line per label. The count goes into the header
// without being compared with the labels, which is how truncated files are made: block(2, {"Si"})
// announces two atoms and supplies one. A header that is passed in replaces the generated one
// entirely, so count is then ignored and the header must bring its own line feed.
std::string block(int count, const std::vector<std::string>& labels, const std::string& header = "")
{
    std::string text = header.empty() ? std::to_string(count) + " 0 -15.8\n" : header;
    text += LATTICE;
    for (size_t i = 0; i < labels.size(); ++i)
    {
        // Atoms are spaced along x at 1.0, 1.7, 2.4 and so on, so no two share a position.
        text += atomLine(labels[i], 1.0 + 0.7 * (double) i);
    }
    return text;
}

// One row of the table of malformed files. The content is a function, so its text is built only
// when the loop reaches the row.
struct ErrorCase
{
    const char* name;
    std::function<std::string()> content;  // data file; "" means no file at all
    const char* options;
    const char* message;                   // "%s" is the file name
};

// Uses the message itself as the format. A message without "%s", such as one that names an
// element, comes out unchanged because printf-style functions ignore surplus arguments. A literal
// percent sign in a message would have to be doubled.
std::string expectedLine(const char* message, const std::string& file)
{
    char text[1024];
    snprintf(text, sizeof(text), message, file.c_str());
    return std::string("[STOP] ") + text;
}

}

// Runs the child's "read" action on one bad file after another and compares the last line it
// prints. Each row needs a child of its own, because the stop ends the process.
TEST(DataFileErrors, EachMalformedFileStopsWithItsMessage)
{
    // All thirteen fields are present and valid; only the blanks make the line too long. It has 54
    // characters of data and 1000 blanks, 1054 in all, against the limit of 1023.
    const std::string longLine = "Si 1.0 1.0 1.0 -7.9 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0" + std::string(1000, ' ') + "\n";
    // The labels C0 to C127 all differ, so a single geometry brings 128 kinds. The expected
    // message is the one about the number of kinds, not the one about an unresolved element.
    std::vector<std::string> manyKinds;
    for (int k = 0; k < 128; ++k)
    {
        manyKinds.push_back("C" + std::to_string(k));
    }

    // Geometries and atoms are counted from 0 in the messages, so a fault in the second block is
    // reported for "the 1 -th geometry". The empty file holds a lone line feed because an empty
    // string already means that no file is written. Infinite values share the NaN messages. The
    // short atom line has twelve fields, one fewer than a full one.
    const std::vector<ErrorCase> cases = {
        {"missing file", [] { return std::string(); }, "", "cannot open file: %s"},
        {"empty file", [] { return std::string("\n"); }, "", "there are no geometries: %s"},
        {"truncated atoms", [] { return block(2, {"Si"}); }, "", "too less lines: %s"},
        {"truncated lattice", [] { return std::string("1 0 -7.9\n10 0 0\n0 10 0\n"); }, "", "too less lines: %s"},
        {"truncated second block", [] { return block(1, {"Si"}) + block(3, {"Si", "Si"}); }, "", "too less lines: %s"},
        {"zero atoms", [] { return block(0, {}); }, "", "#atoms of the 0 -th geometry is not positive: %s"},
        {"negative atoms in second block", [] { return block(1, {"Si"}) + block(-4, {"Si"}); }, "",
         "#atoms of the 1 -th geometry is not positive: %s"},
        {"huge count", [] { return block(2000000000, {"Si", "Si"}); }, "", "too less lines: %s"},
        {"short atom line", [] { return block(2, {"Si"}) + "Si 1.0 2.0 3.0 -7.9 0 0 0 0 0 0 0\n"; }, "",
         "cannot read the 1 -th atom of the 0 -th geometry: %s"},
        {"short lattice line", [] { return std::string("1 0 -7.9\n10 0\n0 10 0\n0 0 10\n") + atomLine("Si", 1); }, "",
         "cannot read lattice of the 0 -th geometry: %s"},
        {"NaN total energy", [] { return block(1, {"Si"}, "1 0 nan\n"); }, "",
         "NaN at the total energy of the 0 -th geometry: %s"},
        {"infinite total energy", [] { return block(1, {"Si"}, "1 0 -inf\n"); }, "",
         "NaN at the total energy of the 0 -th geometry: %s"},
        {"NaN lattice", [] { return block(1, {"Si"}) + "1 0 -7.9\n10 0 0\n0 nan 0\n0 0 10\n" + atomLine("Si", 1); }, "",
         "NaN at the lattice of the 1 -th geometry: %s"},
        {"NaN position", [] { return block(1, {"Si"}, "2 0 -15.8\n") + "Si nan 1 1 -7.9 0 0 0 0 0 0 0 0\n"; }, "",
         "NaN at the 1 -th atom of the 0 -th geometry: %s"},
        {"infinite electrostatic force", [] { return std::string("1 0 -7.9\n") + LATTICE + "Si 1 1 1 -7.9 0 0 0 0 0 0 0 inf\n"; }, "",
         "NaN at the 0 -th atom of the 0 -th geometry: %s"},
        {"unknown label", [] { return block(2, {"Si", "Xx"}); }, "", "cannot resolve the atomic number of the element: Xx"},
        {"numeric label", [] { return block(1, {"12"}); }, "", "cannot resolve the atomic number of the element: 12"},
        {"numeric label, cut", [] { return block(1, {"12"}); }, "regular=1", "cannot resolve the atomic number of the element: 12"},
        {"unknown label, cut", [] { return block(2, {"Si", "Qx_1"}); }, "regular=1",
         "cannot resolve the atomic number of the element: Qx_1"},
        {"too many kinds", [manyKinds] { return block(128, manyKinds); }, "", "too much kinds of elements: %s"},
        {"over-long line", [longLine] { return std::string("1 0 -7.9\n") + LATTICE + longLine; }, "",
         "too long line (over 1023 characters) at the 0 -th geometry: %s"},
        {"over-long header line", [] { return std::string(1100, '1') + "\n"; }, "",
         "too long line (over 1023 characters) at the 0 -th geometry: %s"},
        {"over-long label", [] { return block(1, {"Siliconxx"}); }, "",
         "too long name of element at the 0 -th atom of the 0 -th geometry: %s"},
        {"kind only in rejected geometries", [] {
             // C occurs only in the second geometry, which carries a force of 3.0 where the first
             // has 0.01 to 0.03. Under maxForce=10 that geometry is expected to be rejected, which
             // leaves C as a kind without atoms.
             return block(1, {"Si"}) + std::string("1 0 -7.9\n") + LATTICE + "C 1 1 1 -7.9 3.0 0 0 0 0 0 0 0\n";
         }, "maxForce=10", "there are no atoms of C: %s"},
        {"kind outside the reference set", [] { return block(2, {"Si", "C"}); }, "ref=reference.train",
         "incorrect kind of element: %s"},
        {"first block broken for readFirstGeometry", [] { return block(2, {"Si"}); }, "single=1", "too less lines: %s"},
    };

    testutil::ScopedTempDir dir;
    // Written under a relative name but passed to the child with the directory in front, so this
    // relies on the scope having made its directory the current one. The reference contains Si
    // alone, which puts C outside it.
    testutil::writeFile("reference.train", block(1, {"Si"}));

    for (const ErrorCase& item : cases)
    {
        SCOPED_TRACE(item.name);
        const std::string file = dir.path() + "/case.train";
        // All rows share one file name. Without the removal, a row with empty content would find
        // the file of the row before it.
        unlink(file.c_str());
        const std::string content = item.content();
        if (!content.empty())
        {
            testutil::writeFile(file, content);
        }

        std::string options = item.options;
        // The directory is known only at run time, so "ref=" in the table is just a marker. The
        // whole option string is replaced, and any other option beside it would be lost.
        if (options.find("ref=") != std::string::npos)
        {
            options = "ref=" + dir.path() + "/reference.train";
        }

        const datatest::ChildResult result = datatest::runChild("read", file, options);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        // Only the last line has to match, so output that the child prints before it stops does
        // not disturb the comparison.
        EXPECT_EQ(datatest::lastLine(result.out), expectedLine(item.message, file)) << result.err;
        EXPECT_EQ(result.out.find("child finished"), std::string::npos);
    }
}

// Here the action provokes the stop, not the file. The messages contain no file name and are
// therefore compared as they stand, without expectedLine.
TEST(DataFileErrors, GeometryAndSetMisuseStops)
{
    struct Case
    {
        const char* action;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"lattice-null", "lattice is null."},
        {"atoms-zero", "number of atoms is not positive."},
        {"atom-index", "index of atom is out of range."},
        {"volume-zero", "volume of lattice is zero."},
        {"cutoff-zero", "cutoff radius is not positive for detecting neighbors."},
        {"coulomb-cutoff", "cannot calculate short-coulomb, because cutoff is not positive."},
        {"obj-null", "obj is null."},
        {"too-many-images", "too many periodic images for detecting neighbors."},
        {"set-geometry-index", "index of geometry is out of range."},
        {"set-element-index", "index of element is out of range."},
        {"property-null", "property is null."},
    };

    // The same readable data file serves every action, so a stop cannot be blamed on damaged
    // input.
    const std::string file = datatest::dataPath("sic-small.train");
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.action);
        const datatest::ChildResult result = datatest::runChild(item.action, file, "");
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(datatest::lastLine(result.out), std::string("[STOP] ") + item.message) << result.err;
    }
}

// Stops that every rank meets are printed once, by rank 0, and end the job.
TEST(DataFileErrors, CollectiveStopsAtSeveralRanks)
{
    testutil::ScopedTempDir dir;
    // Two geometries are one too few for the three ranks of the first case.
    const std::string two = dir.path() + "/two.train";
    testutil::writeFile(two, block(1, {"Si"}) + block(1, {"Si"}));

    struct Case
    {
        const char* name;
        std::string file;
        std::string options;
        int nprocs;
        // An empty message stands for "cannot open file: " followed by the data file of the row.
        std::string message;
    };
    const std::string missingClass = dir.path() + "/missing.class";
    const std::string damagedReax = dir.path() + "/damaged.reax";
    std::string reax = testutil::readFile(datatest::dataPath("ffield.reax.SiC"));
    // Swaps the 19 characters of this parameter entry for one whose value is nan, leaving the rest
    // of the force field intact. If the fixture no longer contained the text, find would return
    // npos and replace would throw, so the test could not pass with an undamaged file.
    reax.replace(reax.find("   50.0000 !p(boc1)"), 19, "   nan !p(boc1)");
    testutil::writeFile(damagedReax, reax);
    // The removal cases read a good data set, so their stops come from the file given by class=.
    // That file is either missing or the damaged copy.
    const std::vector<Case> cases = {
        {"fewer geometries than ranks", two, "", 3, "#geometries < #MPI-processes."},
        {"reader error on rank 0", dir.path() + "/missing.train", "", 2, ""},
        {"classical removal without its file", datatest::dataPath("sic-small.train"),
         "classical=1 reaxff=1 show=1 class=" + missingClass, 2, "cannot open file: " + missingClass},
        {"ReaxFF removal with a damaged file", datatest::dataPath("sic-small.train"),
         "reaxff=1 show=1 threads=4 class=" + damagedReax, 3, "cannot read a general parameter."},
        {"ReaxFF removal without its file", datatest::dataPath("sic-small.train"),
         "reaxff=1 show=1 threads=4 class=" + missingClass, 3, "cannot open file: " + missingClass},
    };

    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        const datatest::ChildResult result = datatest::runChild("read", item.file, item.options, item.nprocs);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        const std::string expected = !item.message.empty()
                                   ? std::string("[STOP] ") + item.message
                                   : "[STOP] cannot open file: " + item.file;
        EXPECT_EQ(datatest::lastLine(result.out), expected) << result.err;

        size_t count = 0;
        // Counts every occurrence in the output, even several on one line. Two ranks printing the
        // same stop would pass the last-line check above but give a count of 2 here.
        for (size_t at = result.out.find("[STOP]"); at != std::string::npos; at = result.out.find("[STOP]", at + 1))
        {
            ++count;
        }
        EXPECT_EQ(count, 1u) << result.out;
        EXPECT_EQ(result.err.find("[STOP]"), std::string::npos) << result.err;
    }
}

// The report of a prepared set is the same at 1, 2 and 4 ranks, for the
// fixtures and the shared data sets.
TEST(DataSetReport, SameAtOneTwoAndFourRanks)
{
    struct Case
    {
        std::string file;
        const char* options;
        // Empty when there is no stored report; the case then only compares the rank counts with
        // each other.
        std::string golden;
    };
    const std::vector<Case> cases = {
        {datatest::dataPath("sic-small.train"), "show=1 cutoff=6 maxForce=6 hdnnp=1 minEDev=0.01",
         datatest::dataPath("sic-small.report")},
        {datatest::sharedPath("sic-dft/kirun.train"), "show=1 cutoff=6 maxForce=10 hdnnp=1 minEDev=0.01", ""},
        {datatest::sharedPath("gan-classical/kirun.train"), "show=1 cutoff=6", ""},
    };

    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.file);
        std::string first;
        // The single-rank run has to come first, because its report is what the runs at 2 and 4
        // ranks are compared with.
        for (int nprocs : {1, 2, 4})
        {
            const datatest::ChildResult result = datatest::runChild("read", item.file, item.options, nprocs);
            ASSERT_EQ(result.status, 0) << result.out << result.err;
            const std::string report = datatest::reportOf(result.out);
            // Guards the comparison below: reports that were empty in every run would also be
            // equal.
            EXPECT_NE(report.find("  Geometry Set:\n"), std::string::npos) << report;
            if (nprocs == 1)
            {
                first = report;
                printf("%s", report.c_str());
            }
            else
            {
                EXPECT_EQ(report, first) << "at " << nprocs << " ranks";
            }
        }
        if (!item.golden.empty())
        {
            // Comparing the single-rank report is enough, since the other rank counts have already
            // been compared with it.
            EXPECT_EQ(first, testutil::readFile(item.golden));
        }
    }
}
