// The sampling settings as a user meets them: the template of --metro-temp,
// a missing kirun.metro written and used, and every refusal of a bad
// kirun.metro or kirun.gdist, read by the settings reader as the sampling
// mode reads them (the metro_settings program).
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace testutil;

namespace
{

// Callers pass the bare file name with its suffix and extension, since the templates differ by
// precision while the default report does not.
std::string metroData(const std::string& name)
{
    return readFile(std::string(TEST_DATA_DIR) + "/metro/" + name);
}

const std::string GAN_SMALL = std::string(TEST_DATA_DIR) + "/gan-small.train";

// The order matters: runInEach takes entry 0 for the single precision runs, on one rank and on
// three, and entry 1 for the double precision run. Swapping the entries would make the labels of
// RUN_KINDS wrong.
const Program READERS[2] = {
    {"metro_settings", METRO_SETTINGS_BIN, false},
    {"metro_settings_d", METRO_SETTINGS_D_BIN, true},
};

// Histogram file of a network of Fe and O (only its names are read here).
const std::string GDIST = "2 3 1000\nFe 1.0 -1.0\nO 1.0 -1.0\n";

// A cubic cell with an edge of 10, on which the limit cases below depend: a shiftCoord of 10.5 is
// refused as larger than this cell. The text ends with a newline, so atom lines can follow it
// directly.
const std::string LATTICE = " 10.0 0.0 0.0\n 0.0 10.0 0.0\n 0.0 0.0 10.0\n";

// A GEOMETRY card of an Fe1 atom, an O atom and a vacancy.
const std::string CARD = "GEOMETRY\n 3\n" + LATTICE + " Fe1 0.0 0.0 0.0\n O 1.0 1.0 1.0\n X 5.0 5.0 5.0\n";

// The count is given apart from the entries so that a case can announce more atoms than it lists,
// such as 3 or 1000000000 with two atom lines. The entries bring their own leading spaces and
// final newline, and further cards can be appended to the result.
std::string card(const std::string& entries, int count)
{
    return "GEOMETRY\n " + std::to_string(count) + "\n" + LATTICE + entries;
}

std::string listing()
{
    // The -a option makes hidden files count too, so a stray dot file changes the result; the
    // price is that "." and ".." are part of the expected text.
    return run("ls -a").out;
}

// The three runs of every stop case: one rank in each precision, and three
// ranks.
const char* const RUN_KINDS[3] = {"float", "double", "float at 3 ranks"};

// Runs the programs with args in each directory, all directories at once;
// three results per directory, in the order of RUN_KINDS.
std::vector<RunResult> runInEach(const std::vector<std::string>& dirs, const Program* programs, const std::string& args)
{
    // The list is flat: result k belongs to directory k / 3 and to run kind k % 3. Result 7, for
    // example, is the double precision run in the third directory (7 / 3 = 2, 7 % 3 = 1). The
    // callers rely on this when they look up their case.
    std::vector<std::string> commands;
    for (const std::string& dir : dirs)
    {
        // The directory is changed inside each command and not in the test process, whose single
        // working directory could not serve several runs at once. With && the program does not
        // start at all if the directory cannot be entered.
        const std::string cd = "cd " + quote(dir) + " && ";
        commands.push_back(cd + plainCommand(programs[0].path, args));
        commands.push_back(cd + plainCommand(programs[1].path, args));
        // The three runs of a directory share its files and may overlap, so this helper suits runs
        // that stop before they replace an input; a run that rewrote kirun.metro could change what
        // its neighbours read.
        commands.push_back(cd + mpiCommand(programs[0].path, 3, args));
    }
    return runAll(commands);
}

}

TEST(MetropolisTemplate, WrittenFromTheFirstTrainingConfiguration)
{
    ScopedTempDir tmp;
    // The GaN case has to stay last: the loop over the other words below writes no training file
    // of its own and uses the kirun.train that the final round here leaves behind.
    const struct
    {
        std::string train;
        const char* golden;  // without the precision suffix
    } cases[] = {
        {metroData("si.train"), "template_si"},
        {readFile(GAN_SMALL), "template_gan"},
    };
    for (const Program& p : PROGRAMS)
    {
        for (const auto& c : cases)
        {
            // The expected text depends on the precision of the program: "template_si" becomes
            // template_si_double.metro or template_si_float.metro.
            const std::string expected = metroData(std::string(c.golden) + (p.isDouble ? "_double" : "_float") + ".metro");
            writeFile("kirun.train", c.train);
            // An existing file is replaced.
            writeFile("kirun.metro", "maxSteps 1\n");
            RunResult r = runPlain(p.path, "--metro-temp");
            EXPECT_EQ(r.status, 0) << p.name << r.err;
            // The whole output is compared, so any additional line fails the test, not only a
            // missing message.
            EXPECT_EQ(r.out, "\n  * Generate the file: kirun.metro.\n\n") << p.name;
            EXPECT_EQ(readFile("kirun.metro"), expected) << p.name << " " << c.golden;
        }

        // The other words, and several ranks: rank 0 alone writes.
        for (const char* word : {"--monte-carlo-temp", "--mc-temp"})
        {
            // Without this removal the file written for the previous word would still be there,
            // and the comparison below would pass even if this word wrote nothing.
            unlink("kirun.metro");
            RunResult r = runMpi(p.path, 3, word);
            EXPECT_EQ(r.status, 0) << p.name << " " << word << r.err;
            // The text is the same as on one rank, so a message repeated by the other two ranks
            // would show up here.
            EXPECT_EQ(r.out, "\n  * Generate the file: kirun.metro.\n\n") << p.name << " " << word;
            EXPECT_EQ(readFile("kirun.metro"), metroData(p.isDouble ? "template_gan_double.metro" : "template_gan_float.metro"));
        }
    }
    // The exact listing proves that the runs leave nothing but the training file and the template
    // in the directory, hidden files included.
    EXPECT_EQ(listing(), ".\n..\nkirun.metro\nkirun.train\n");
}

TEST(MetropolisTemplate, UnusableTrainingFileKeepsTheOldFile)
{
    ScopedTempDir tmp;
    // A settings text that differs from the templates, so that a replaced, emptied or partly
    // written file is noticed in the final comparison.
    const std::string old = "maxSteps 7\n" + CARD;
    const struct
    {
        const char* train;  // null: no training file
        const char* message;
    } cases[] = {
        {nullptr, "cannot open file: kirun.train"},
        {"", "there are no geometries: kirun.train"},
        {"\n\n", "there are no geometries: kirun.train"},
        {"2 1 -1.0\n10 0 0\n0 10 0\n0 0 10\nSi 0 0 0 -0.5\n", "cannot read the 0 -th atom of the 0 -th geometry: kirun.train"},
    };
    std::vector<std::string> dirs;
    for (const auto& c : cases)
    {
        // The size is read before the new name is added, so the first directory is case0 and the
        // number of a directory equals the index of its case.
        dirs.push_back("case" + std::to_string(dirs.size()));
        ASSERT_EQ(mkdir(dirs.back().c_str(), 0755), 0);
        writeFile(dirs.back() + "/kirun.metro", old);
        // An empty string still creates an empty file; only null leaves the file out. The two lead
        // to different messages, "there are no geometries" and "cannot open file".
        if (c.train != nullptr)
        {
            writeFile(dirs.back() + "/kirun.train", c.train);
        }
    }
    const std::vector<RunResult> results = runInEach(dirs, PROGRAMS, "--metro-temp");
    for (size_t k = 0; k < results.size(); ++k)
    {
        const auto& c = cases[k / 3];
        EXPECT_EQ(results[k].status, 1) << c.message << " " << RUN_KINDS[k % 3];
        // Here the stop message must be the entire output, and it must appear once even with three
        // ranks.
        EXPECT_EQ(results[k].out, std::string("[STOP] ") + c.message + "\n") << RUN_KINDS[k % 3];
    }
    for (const std::string& dir : dirs)
    {
        // Checked after all three runs of the directory, so a change made by one of them is enough
        // to fail.
        EXPECT_EQ(readFile(dir + "/kirun.metro"), old) << dir;
    }
    // No temporary file is left behind.
    EXPECT_EQ(run("ls -a case*").out.find("tmp"), std::string::npos);
}

TEST(MetropolisSettings, MissingFileIsWrittenFromTheTemplateAndUsed)
{
    ScopedTempDir tmp;
    for (const Program& p : READERS)
    {
        for (int nprocs : {1, 3})
        {
            // The missing settings file is what this test is about, so it is removed before each
            // run; otherwise only the first run would have to write it, and the later ones would
            // read that result.
            unlink("kirun.metro");
            // Removed as well, so that the file read at the end of the round must come from this
            // run and not from an earlier one.
            unlink(".metropolis.geom");
            writeFile("kirun.train", readFile(GAN_SMALL));
            // The histogram file names Ga and N because the geometry now comes from the GaN
            // training set; a label that is not among these names would be refused, as the cases
            // of the next test show.
            writeFile("kirun.gdist", "2 3 1000\nGa 1.0 -1.0\nN 1.0 -1.0\n");
            RunResult r = runMpi(p.path, nprocs, "");
            EXPECT_EQ(r.status, 0) << p.name << r.err;
            // One stored report serves both precisions and both rank counts, so the report must
            // not depend on either.
            EXPECT_EQ(r.out, metroData("report_default.out")) << p.name;
            EXPECT_EQ(readFile("kirun.metro"),
                      metroData(p.isDouble ? "template_gan_double.metro" : "template_gan_float.metro"));
            // Twenty characters are exactly the first line with its newline: 2 for "16", 1 for
            // "0", 14 for the last number, 2 spaces and the line end. The rest of the file is not
            // compared.
            EXPECT_EQ(readFile(".metropolis.geom").substr(0, 20), "16 0 0.00000000e+00\n") << p.name;
        }
    }
}

// Every refusal of the settings reader, each with its message and status 1,
// on one rank in both precisions and on three ranks; a hang is a failure
// (the runs have a time limit).
TEST(MetropolisSettings, BadFilesStopWithTheirMessage)
{
    ScopedTempDir tmp;
    // The refusal of this unknown key must repeat all 40 characters, which shows that the word is
    // not cut in the message.
    const std::string longWord(40, 'k');
    const std::string longLabel = "Fe12345678";  // nine characters past the element
    const struct
    {
        std::string metro;
        // Given without the "[STOP] " prefix, which is added when the output is compared.
        std::string message;
        std::string gdist;
        // It runs after kirun.metro and kirun.gdist are written, so it can remove one of them or
        // put a directory in the place of a file to make opening fail.
        const char* setup;  // shell command run in the case's directory first
    } cases[] = {
        // keys
        {"maxSteps\n" + CARD, "incorrect 'maxSteps'", GDIST, ""},
        {"MaxSteps 0\n" + CARD, "maxSteps is not positive: kirun.metro", GDIST, ""},
        {"numGeoms 1.5\n" + CARD, "incorrect 'numGeoms'", GDIST, ""},
        {"numGeoms -2\n" + CARD, "numGeoms is not positive: kirun.metro", GDIST, ""},
        {"unknownGeoms yes\n" + CARD, "incorrect 'unknownGeoms'", GDIST, ""},
        {"withShift 1e3\n" + CARD, "incorrect 'withShift'", GDIST, ""},
        {"shiftInit 99999999999\n" + CARD, "incorrect 'shiftInit'", GDIST, ""},
        {"shiftCoord abc\n" + CARD, "incorrect 'shiftCoord'", GDIST, ""},
        {"shiftCoord 0\n" + CARD, "shiftCoord is not positive: kirun.metro", GDIST, ""},
        {"shiftCoordInit\n" + CARD, "incorrect 'shiftCoordInit'", GDIST, ""},
        {"shiftCoordInit -0.1\n" + CARD, "shiftCoordInit is not positive: kirun.metro", GDIST, ""},
        // displacements beyond the cell (10 Angstrom): far beyond it every
        // atom would collapse onto the origin in the working precision
        {"shiftCoord 1e10\n" + CARD, "shiftCoord is larger than the cell: kirun.metro", GDIST, ""},
        {"shiftCoord 10.5\n" + CARD, "shiftCoord is larger than the cell: kirun.metro", GDIST, ""},
        {"shiftInit 1\nshiftCoordInit 1e12\n" + CARD, "shiftCoordInit is larger than the cell: kirun.metro", GDIST,
         ""},
        {"temperature 300K\n" + CARD, "incorrect 'temperature'", GDIST, ""},
        {"temperature nan\n" + CARD, "temperature is not positive: kirun.metro", GDIST, ""},
        {"upperEnergy x\n" + CARD, "incorrect 'upperEnergy'", GDIST, ""},
        {"upperEnergy inf\n" + CARD, "upperEnergy is not positive: kirun.metro", GDIST, ""},
        {"lowerEnergy ,\n" + CARD, "incorrect 'lowerEnergy'", GDIST, ""},
        {"lowerEnergy -INF\n" + CARD, "lowerEnergy is not positive: kirun.metro", GDIST, ""},
        {"lowerEnergy 1e999\n" + CARD, "lowerEnergy is not positive: kirun.metro", GDIST, ""},
        {"maxStep 10\n" + CARD, "unknown key word: maxStep", GDIST, ""},
        {longWord + " 1\n" + CARD, "unknown key word: " + longWord, GDIST, ""},
        {"maxSteps 10 " + std::string(300, '0') + "\n" + CARD, "too long line in file: kirun.metro", GDIST, ""},
        // the card section
        {CARD + "geometry\n", "unknown key card: geometry", GDIST, ""},
        {CARD + "\n# keys come first\nmaxSteps 5\n", "unknown key card: maxSteps", GDIST, ""},
        {"maxSteps 5\n", "unknown key card: maxSteps", GDIST, ""},
        {"maxSteps 5\n# no card\n", "unknown key card: #", GDIST, ""},
        {"maxSteps 5\n\n", "unknown key card: ", GDIST, ""},
        {"", "unknown key card: ", GDIST, ""},
        {"SWAPPING\n 1\n Fe1 O\n", "there is not GEOMETRY: kirun.metro", GDIST, ""},
        {"withShift 0\n" + CARD, "there are not atomic shift nor swapping: kirun.metro", GDIST, ""},
        // the SWAPPING card
        {CARD + "SWAPPING\n", "cannot read #swapping: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n two\n", "incorrect #swapping: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 0\n", "incorrect #swapping: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n# one pair\n 1\n Fe1 O\n", "incorrect #swapping: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 2\n Fe1 O\n", "cannot read swapping pair: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 1000000000\n Fe1 O\n O X\n", "cannot read swapping pair: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 1\n Fe1\n", "incorrect swapping pair: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 1\n Fe1 O nan\n", "incorrect swapping pair: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 1\n Fe1 " + longLabel + "\n", "incorrect swapping pair: kirun.metro", GDIST, ""},
        {CARD + "SWAPPING\n 1\n Fe1 Fe1 300\n", "same-element swapping: kirun.metro", GDIST, ""},
        // the GEOMETRY card
        {"GEOMETRY\n", "cannot read #atom: kirun.metro", GDIST, ""},
        {"GEOMETRY\n 0\n", "incorrect #atom: kirun.metro", GDIST, ""},
        {"GEOMETRY\n\n 3\n", "incorrect #atom: kirun.metro", GDIST, ""},
        {"GEOMETRY\n three\n", "incorrect #atom: kirun.metro", GDIST, ""},
        {"GEOMETRY\n 3\n 10 0 0\n 0 10 0\n", "cannot read lattice: kirun.metro", GDIST, ""},
        {"GEOMETRY\n 3\n 10 0 0\n 0 10\n", "incorrect lattice: kirun.metro", GDIST, ""},
        {"GEOMETRY\n 3\n 10 0 0\n 0 nan 0\n 0 0 10\n", "incorrect lattice: kirun.metro", GDIST, ""},
        {card(" Fe1 0 0 0\n O 1 1 1\n", 3), "cannot read atoms: kirun.metro", GDIST, ""},
        {card(" Fe1 0 0 0\n O 1 1 1\n", 1000000000), "cannot read atoms: kirun.metro", GDIST, ""},
        {card(" Fe1 0 0 0\n O 1 1\n", 2), "incorrect atoms@ 1: kirun.metro", GDIST, ""},
        {card(" Fe1 0 0 0\n O 1 inf 1\n", 2), "incorrect atoms@ 1: kirun.metro", GDIST, ""},
        {card(" Fe1 0 0 0\n\n", 2), "incorrect atoms@ 1: kirun.metro", GDIST, ""},
        {card(" " + longLabel + " 0 0 0\n", 1), "incorrect atoms@ 0: kirun.metro", GDIST, ""},
        {card(" Fe1 0 0 0\n X 1 1 1 Fix\n", 2), "cannot fix vacancy atom: kirun.metro", GDIST, ""},
        {card(" X 0 0 0\n X 1 1 1\n", 2), "there are no real atoms: kirun.metro", GDIST, ""},
        // labels against the network's elements
        {card(" Fe1 0 0 0\n Zn 1 1 1\n", 2), "the neural network does not have the element: Zn", GDIST, ""},
        {card(" Cu_a 0 0 0\n", 1), "the neural network does not have the element: Cu", GDIST, ""},
        {CARD, "cannot open file: kirun.gdist", GDIST, "rm kirun.gdist"},
        {CARD, "cannot read #elements: kirun.gdist", "", ""},
        {CARD, "incorrect #elements: kirun.gdist", "0 3 1000\n", ""},
        {CARD, "incorrect #elements: kirun.gdist", "two\nFe 1 1\nO 1 1\n", ""},
        {CARD, "cannot read name of element: kirun.gdist", "3 3 1000\nFe 1 1\nO 1 1\n", ""},
        {CARD, "incorrect name of element: kirun.gdist", "2 3 1000\nFe 1 1\n\n", ""},
        {CARD, "incorrect name of element: kirun.gdist", "2 3 1000\nFe 1 1\n" + longLabel + " 1 1\n", ""},
        {CARD, "cannot open file: .metropolis.geom", GDIST, "mkdir .metropolis.geom"},
        // swapping pairs against the labels of the geometry
        {card(" Fe1 0 0 0\n O 1 1 1\n", 2) + "SWAPPING\n 1\n Fe1 X\n",
         "a swapping element is not contained in the geometry: X", GDIST, ""},
        {CARD + "SWAPPING\n 2\n Fe1 O\n Fe2 O 500\n",
         "a swapping element is not contained in the geometry: Fe2", GDIST, ""},
        {card(" Fe1 0 0 0 fix\n O 1 1 1\n", 2) + "SWAPPING\n 1\n O Fe1\n", "all swapping atoms are fixed: Fe1", GDIST, ""},
        // the file itself
        {"", "cannot open file: kirun.train", GDIST, "rm kirun.metro"},
        {"", "cannot open file: kirun.metro", GDIST, "rm kirun.metro && mkdir kirun.metro"},
    };

    std::vector<std::string> dirs;
    for (const auto& c : cases)
    {
        dirs.push_back("case" + std::to_string(dirs.size()));
        ASSERT_EQ(mkdir(dirs.back().c_str(), 0755), 0);
        // Both files are written for every case, even with empty text, so an absent file occurs
        // only where the setup command removes it.
        writeFile(dirs.back() + "/kirun.metro", c.metro);
        writeFile(dirs.back() + "/kirun.gdist", c.gdist);
        if (c.setup[0] != '\0')
        {
            // A setup that failed would leave the case testing some other condition, so the test
            // ends here instead of going on to misleading results.
            ASSERT_EQ(run("cd " + dirs.back() + " && " + c.setup).status, 0) << c.setup;
        }
    }

    const std::vector<RunResult> results = runInEach(dirs, READERS, "");
    for (size_t k = 0; k < results.size(); ++k)
    {
        const RunResult& r = results[k];
        const std::string name = dirs[k / 3] + " (" + RUN_KINDS[k % 3] + "): " + cases[k / 3].message;
        EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
        // Only the last line is compared, since the reader may print other text before it stops.
        // Where the offending card name is empty, the message ends in a space, which has to be
        // kept.
        EXPECT_EQ(lastLine(r.out), "[STOP] " + cases[k / 3].message) << name << "\n" << r.out;
        // The first and the last occurrence coincide only if the text appears once, so a second
        // rank that repeats the message is caught. They also agree when there is none at all, a
        // case the check of the last line covers.
        EXPECT_EQ(r.out.find("[STOP]"), r.out.rfind("[STOP]")) << name;
    }

    // No temporary file is left anywhere.
    EXPECT_EQ(run("ls -a case*").out.find("tmp"), std::string::npos);
}
