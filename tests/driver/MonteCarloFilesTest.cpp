// A run's records, restart file and work tree, writer by writer: the files
// and console rows against golden texts, the restart file read back, the
// counters of a resume, the copies, and the loop's formulas.
#include <gtest/gtest.h>

#include "DriverCommon.h"
#include "DriverRandom.h"
#include "EspressoTestUtil.h"
#include "MonteCarloProbe.h"
#include "Property.h"
#include "RecordsTestUtil.h"

#include <sys/stat.h>

#include <cmath>
#include <regex>

using namespace testutil;
using namespace drivertest;

namespace
{

// The times of the console rows and of the wall-time report, which the
// goldens hold as <time>.
std::string maskTimes(const std::string& text)
{
    // A match needs exactly two decimals and a unit letter that ends the word, so 12.34s becomes
    // <time>, while a volume such as 160.10 with no letter after it stays and is still compared
    // with the golden.
    return std::regex_replace(text, std::regex("[0-9]+\\.[0-9][0-9][smhd]\\b"), "<time>");
}

// A run's state on the three atoms, with values of every sign and size.
struct RunState
{
    std::unique_ptr<ESPRESSO> espresso;
    MonteCarloProbe loop;

    // A RunState has to be made after the ScopedTempDir. The directory listing in the first test
    // finds espresso.in and espresso.sh, which that test does not write itself, so making the
    // state leaves files in the current directory.
    RunState()
    {
        this->espresso = adapterOf(RECORDS_INPUT);
        // This comes before the assignments below, which index the arrays of three atoms and add
        // to the coordinates already there.
        this->loop.setUpFrom(*this->espresso);
        this->loop.energyCurr = -646.1234567890123;
        this->loop.kineticCurr = 0.0581234567890123;
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                // Atom 1 has zero x and y velocities to match its two fixed components. The others
                // all differ, for example 1.5, 1.81 and 2.12 for atom 0 and 0.1, 0.41 and 0.72 for
                // atom 2, so a swapped row or column shows.
                this->loop.velocities[i][j] = (i == 1 && j < 2) ? 0.0 : 1.5 - 0.7 * i + 0.31 * j;
                // The shift is negative in x, zero in y and positive in z, and grows with the
                // atom: atom 2 moves by -0.003, 0 and 0.003. The coordinates therefore differ from
                // those of the input, and a reader that left the input's values in place would be
                // noticed.
                this->loop.coordsCurr[i][j] += 1.0e-3 * (i + 1) * (j - 1);
            }
        }
        this->loop.cellCurr[0][1] = -1.0e-3;
    }
};

}

TEST(RecordWriters, FilesAndConsoleRowsAsTheGoldens)
{
    ScopedTempDir tmp;
    RunState state;
    MonteCarloProbe& loop = state.loop;
    loop.createTimers();

    CaptureStdout capture;
    // RunState changes only the loop's own arrays, so the adapter is given the same cell and
    // coordinates before it is passed to the trajectory writer.
    state.espresso->setCell(loop.cellCurr.data());
    state.espresso->setCoords(loop.coordsCurr.data());
    loop.writeXYZFile(state.espresso.get(), false);
    // The flag asks for appending: the call with false starts movra.xyz, and this one adds a
    // second frame to it.
    loop.writeXYZFile(state.espresso.get(), true);

    loop.printMolecularDynamics(0, 0.0581234567890123, -646.1234567890123);
    loop.printMolecularDynamics(1, 0.0412345678901234, -646.1001234567890);

    MonteCarlo::printHybridMonteCarloHead(false);
    loop.printHybridMonteCarlo(1, 0.0412345678901234, -646.1001234567890, 0.0, -646.0998765432100, 160.1, 0.87,
                               0.4567890123, true);
    loop.printHybridMonteCarlo(2, 0.0398765432109876, -640.0, 7.0, -646.0912345678901, 160.1, 0.87, -1.0, false);
    MonteCarlo::printHybridMonteCarloHead(true);
    // These rows pass negative step numbers and belong to the head printed with true, so the
    // console golden covers both table forms and both signs of the step.
    loop.printHybridMonteCarlo(-3, 0.0398765432109876, -646.1012345678901, -0.0123456789, -646.0912345678901,
                               160.2345678, 0.8712345678, 1.0, true);
    loop.printHybridMonteCarlo(-4, 0.0398765432109876, -646.1012345678901, 0.0234567891, -646.0912345678901,
                               160.2345678, 0.8712345678, -1.0, false);

    loop.printAprioriNpHDynamics(0.0581234567890123, -646.1234567890123, loop.cellCurr.data(), 160.1234567,
                                 0.8723456789);

    // No loop has run, so the averages are put in by hand before the writer needs them. A rate of
    // 2/3 has no finite decimal form, which makes the golden fix the rounding as well.
    loop.acceptedRate = 2.0 / 3.0;
    loop.maeEnergy = 1.234567890123e-3;
    loop.volume = 160.1030070000001;
    loop.density = 0.8738822819527897;
    loop.writePerTrainFile(1, 2.0, 1.0e-3, 4.5e-2, -1.0);
    loop.writePerTrainFile(2, 4.0, 9.87654321e-4, 3.3e-2, 1.5e-3);

    loop.showWallTimes(true);
    const std::string console = maskTimes(capture.text());
    // This comes last because writing the restart file is the commit that clears the mark of a
    // piece in progress; the listing below would otherwise find movra.journal. The console text is
    // already taken, so nothing printed here can reach the golden.
    loop.writeRestartFile(1, -1, 4, 10, 0, 0.0, true);

    EXPECT_EQ(console, golden("records/console.txt"));
    for (const char* name : {"movra.xyz", "movra.fpmd", "movra.per_dft", "movra.per_train"})
    {
        EXPECT_EQ(readFile(name), golden(std::string("records/") + name)) << name;
    }
    // Nothing but the records after the commit: no temporary, no mark.
    EXPECT_EQ(listDirectory("."), (std::vector<std::string>{"espresso.in", "espresso.sh", "movra.fpmd",
                                                             "movra.per_dft", "movra.per_train", "movra.restart",
                                                             "movra.xyz"}));
}

TEST(RecordWriters, FilesWrittenAnewStartOverAndAppendsFollow)
{
    ScopedTempDir tmp;
    RunState state;
    CaptureStdout capture;
    writeFile("movra.fpmd", "an older table\n");
    writeFile("movra.per_dft", "an older table\n");
    writeFile("movra.per_train", "an older table\n");
    writeFile("movra.xyz", "an older trajectory\n");

    // The step numbered 1 (and the MD step 0, the period 1, the initial
    // frame) starts its file anew with the head line; later ones append.
    state.loop.printMolecularDynamics(0, 0.1, -1.0);
    state.loop.printHybridMonteCarlo(1, 0.1, -1.0, 0.0, -1.0, 1.0, 1.0, 1.0, true);
    state.loop.writePerTrainFile(1, 1.0, 0.1, 0.1, -1.0);
    state.loop.writeXYZFile(state.espresso.get(), false);
    for (const char* name : {"movra.fpmd", "movra.per_dft", "movra.per_train"})
    {
        EXPECT_EQ(readFile(name)[0], '#') << name;
        // Two lines are the head and one row. An older table that survived would make it three.
        EXPECT_EQ(splitLines(readFile(name)).size(), 2u) << name;
    }
    // A frame begins with its atom count, so a file that still held the older trajectory would
    // begin with "an" instead of 3.
    EXPECT_EQ(readFile("movra.xyz").substr(0, 2), "3\n");

    // A resumed run whose first step is numbered 2 appends, without a head.
    writeFile("movra.per_dft", "rows of step 1\n");
    state.loop.printHybridMonteCarlo(2, 0.1, -1.0, 0.0, -1.0, 1.0, 1.0, 1.0, true);
    // The kept row and the new one make two lines; a head written again would make three.
    EXPECT_EQ(splitLines(readFile("movra.per_dft")).size(), 2u);
    EXPECT_EQ(splitLines(readFile("movra.per_dft"))[0], "rows of step 1");
}

TEST(RestartFile, ReadBackExactly)
{
    ScopedTempDir tmp;
    RunState state;
    // The energy sum has more digits than a double can hold, so the literal is rounded to the
    // nearest double. The exact comparison after reading holds only if the file carries enough
    // digits, 17 significant ones in general, to give that same double back.
    state.loop.writeRestartFile(3, -1, 1234, 40, 17, 0.1234567890123456789, true);

    MonteCarloProbe other;
    // The second loop starts from the input's state, which lacks the shifts and velocities of
    // RunState. The equalities below therefore show that the values came from the file.
    other.setUpFrom(*state.espresso);
    int counters[5] = {0, 0, 0, 0, 0};
    double errorEnergy = 0.0;
    bool lammpsRestart = false;
    ASSERT_TRUE(other.readRestartFile(&counters[0], &counters[1], &counters[2], &counters[3], &counters[4],
                                      &errorEnergy, &lammpsRestart));
    EXPECT_EQ(std::vector<int>(counters, counters + 5), (std::vector<int>{3, -1, 1234, 40, 17}));
    EXPECT_EQ(errorEnergy, 0.1234567890123456789);
    EXPECT_TRUE(lammpsRestart);
    // Exact equality is meant here and in the loop below, with no tolerance: a resumed run has to
    // go on from the very state that was saved.
    EXPECT_EQ(other.energyCurr, state.loop.energyCurr);
    EXPECT_EQ(other.kineticCurr, state.loop.kineticCurr);
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            EXPECT_EQ(other.cellCurr[i][j], state.loop.cellCurr[i][j]);
            EXPECT_EQ(other.coordsCurr[i][j], state.loop.coordsCurr[i][j]);
            EXPECT_EQ(other.velocities[i][j], state.loop.velocities[i][j]);
        }
    }
    EXPECT_EQ(other.volume, state.loop.volume);
    EXPECT_EQ(other.density, state.loop.density);
    // Reading back would also pass if writer and reader changed their format together. The golden
    // fixes the layout itself, so that restart files already on disk stay readable.
    EXPECT_EQ(readFile("movra.restart"), golden("records/movra.restart"));
}

TEST(RestartFile, ReaderTakesItsFormatsAndRefusesDamage)
{
    ScopedTempDir tmp;
    RunState state;
    state.loop.writeRestartFile(2, 7, 57, 20, 5, 0.25, true);
    const std::vector<std::string> lines = splitLines(readFile("movra.restart"));
    const size_t numLines = 6 + 2 * 3;

    // The file with line 1 replaced and cut after n lines (0: all of them).
    auto variant = [&](const std::string& first, size_t n) {
        // The first line is kept for every n, so n = 1 gives that line alone and n = 12 ends with
        // the last velocity.
        std::string text = first + "\n";
        for (size_t i = 1; i < lines.size() && (n == 0 || i < n); ++i)
        {
            text += lines[i] + "\n";
        }
        return text;
    };
    struct Case
    {
        const char* name;
        std::string text;
        const char* counters;  // null: refused
    };
    // The seventh value may be absent, or be a word such as yes, and then reads as 0. If it starts
    // as a number it has to be a whole one, so 1.5 refuses the file. The first six are required.
    // The line padded with 600 blanks is refused for its length although its values are good.
    std::vector<Case> cases = {
        {"seven values", variant("2 7 57 20 5 2.5e-01 1", 0), "2 7 57 20 5 0.25 1"},
        {"without the lines after the velocities", variant("2 7 57 20 5 0.25 0", numLines), "2 7 57 20 5 0.25 0"},
        {"six values of an older file", variant("2 7 57 20 5 0.25", numLines), "2 7 57 20 5 0.25 0"},
        {"a word after six values", variant("2 7 57 20 5 0.25 yes", 0), "2 7 57 20 5 0.25 0"},
        {"five values", variant("2 7 57 20 5", 0), nullptr},
        {"a damaged seventh value", variant("2 7 57 20 5 0.25 1.5", 0), nullptr},
        {"a damaged counter", variant("2 7x 57 20 5 0.25 1", 0), nullptr},
        {"an energy sum that is no number", variant("2 7 57 20 5 nan 1", 0), nullptr},
        {"an over-long line", variant("2 7 57 20 5 0.25 1" + std::string(600, ' '), 0), nullptr},
    };
    // Damage in the lines that follow: energies, cell, atom count, atoms.
    const std::pair<size_t, const char*> damages[] = {
        {1, "-646.1 nan"}, {3, "0.0 5.43"}, {5, "4"}, {5, "3.0"}, {8, "1.0 2.0 3.0e999"}, {11, "1.0 2.0"}};
    for (const auto& damage : damages)
    {
        // Each case damages one line of an otherwise good file, so a refusal can be traced to that
        // line. A count of 4 does not fit the three atoms, 3.0 is no integer although its value is
        // right, and 3.0e999 overflows a double.
        std::vector<std::string> edited = lines;
        edited[damage.first] = damage.second;
        std::string text;
        for (const std::string& line : edited)
        {
            text += line + "\n";
        }
        cases.push_back({damage.second, text, nullptr});
    }
    // Cut after every line before the last velocity.
    for (size_t n = 1; n < numLines; ++n)
    {
        cases.push_back({"truncated", variant(lines[0], n), nullptr});
    }

    for (const Case& c : cases)
    {
        writeFile("movra.restart", c.text);
        MonteCarloProbe other;
        other.setUpFrom(*state.espresso);
        int v[5];
        double error = 0.0;
        bool restart = false;
        CaptureStdout capture;
        const bool ok = other.readRestartFile(&v[0], &v[1], &v[2], &v[3], &v[4], &error, &restart);
        capture.text();
        if (c.counters == nullptr)
        {
            EXPECT_FALSE(ok) << c.name;
            // After a refusal the outputs are not looked at: v has no initial values, and the
            // reader need not have set them.
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(driver_format("%d %d %d %d %d %g %d", v[0], v[1], v[2], v[3], v[4], error, restart ? 1 : 0),
                  c.counters)
            << c.name;
    }

    remove("movra.restart");
    CaptureStdout capture;
    MonteCarloProbe other;
    other.setUpFrom(*state.espresso);
    int v[5];
    double error = 0.0;
    bool restart = false;
    EXPECT_FALSE(other.readRestartFile(&v[0], &v[1], &v[2], &v[3], &v[4], &error, &restart));
    EXPECT_EQ(capture.text(), "\ncannot open the file: movra.restart\n\n");
}

// A step of -1 means that the period is trained: the next period starts at step 0 with its sums
// cleared. A step below the period's last one moves on by one, and the last one becomes -1, as
// training remains. The last step is initialTrain in period 0 and dftSteps later. In period 0 the
// sums are cleared and the length returns to the setting, so 7 becomes 10; with initialTrain 0 the
// run goes straight to period 1. Later periods keep a length that was read if nnpStepsAuto is on
// and the length is not 0.
TEST(RestartFile, ResumeMovesTheCountersOnToTheNextPiece)
{
    ScopedTempDir tmp;
    struct Case
    {
        int initialTrain;
        int dftSteps;
        int nnpStepsAuto;
        int read[5];  // trainStep dftStep nnpSteps numAccepted errorEnergy (x1000)
        int after[5];
    };
    // The setting nnpSteps is 10.
    const Case cases[] = {
        {3, 50, 1, {0, -1, 0, 0, 0}, {1, 0, 10, 0, 0}},      // period 0 trained
        {3, 50, 1, {0, 0, 0, 0, 0}, {0, 1, 10, 0, 0}},       // after the initial calculation
        {5, 50, 1, {0, 3, 7, 2, 5}, {0, 4, 10, 0, 0}},       // MD continues
        {3, 50, 1, {0, 3, 0, 0, 0}, {0, -1, 10, 0, 0}},      // period 0 still to be trained
        {0, 50, 1, {0, 3, 0, 0, 0}, {1, 0, 10, 0, 0}},       // no MD: period 1
        {0, 50, 1, {0, 0, 0, 0, 0}, {1, 0, 10, 0, 0}},
        {3, 50, 1, {2, -1, 20, 30, 40}, {3, 0, 20, 0, 0}},   // period trained
        {3, 50, 1, {2, 10, 20, 3, 4}, {2, 11, 20, 3, 4}},    // next step
        {3, 50, 1, {2, 49, 20, 3, 4}, {2, 50, 20, 3, 4}},
        {3, 50, 1, {2, 50, 20, 3, 4}, {2, -1, 20, 3, 4}},    // statistics and training remain
        {3, 50, 1, {2, 10, 0, 3, 4}, {2, 11, 10, 3, 4}},     // no length read
        {3, 50, 0, {2, 10, 20, 3, 4}, {2, 11, 10, 3, 4}},    // no adapted length
        {3, 50, 0, {2, -1, 20, 3, 4}, {3, 0, 10, 0, 0}},
    };
    for (const Case& c : cases)
    {
        // The maximum of 100 lies above every length in the table, the largest being 20, so no
        // case depends on a cap.
        writeFile("movra.prop", driver_format("restart 0\ninitialTrain %d\ndftSteps %d\nnnpSteps 10\nnnpStepsAuto %d\n"
                                              "nnpStepsMax 100\n",
                                              c.initialTrain, c.dftSteps, c.nnpStepsAuto));
        Property property;
        {
            CaptureStdout capture;
            property.readProperty("movra.prop");
        }
        int v[4] = {c.read[0], c.read[1], c.read[2], c.read[3]};
        // The table holds the energy sum as an integer in thousandths, so 4 stands for 0.004. The
        // expected side is divided in the same way, and both are compared as text.
        double error = c.read[4] / 1000.0;
        MonteCarlo::updateRestartData(&v[0], &v[1], &v[2], &v[3], &error, &property);
        const std::string got = driver_format("%d %d %d %d %g", v[0], v[1], v[2], v[3], error);
        const std::string want = driver_format("%d %d %d %d %g", c.after[0], c.after[1], c.after[2], c.after[3],
                                               c.after[4] / 1000.0);
        EXPECT_EQ(got, want) << "read " << c.read[0] << " " << c.read[1] << " with initialTrain " << c.initialTrain;
    }
}

TEST(FileCopies, CopiesAsTheyAreAndNeverInPlace)
{
    ScopedTempDir tmp;
    const std::string longLine = std::string(5000, 'x') + "\n";
    // The length 27 has to be given, because a string made from the pointer alone would end at the
    // NUL. The long line, the NUL and the missing line end are all things that a copy made line by
    // line through a fixed buffer could damage.
    const std::string text = "line one\n" + longLine + std::string("no line end, a NUL \0 inside", 27);
    writeFile("src", text);

    // Anew, also over an older file, through a temporary that does not stay.
    writeFile("dst", "older contents that are longer than the new ones ... ... ... ...\n");
    // The third argument asks for appending, the fourth says that the source is required. The
    // older text is longer than this call's first line, and the comparison below would find any
    // rest of it.
    EXPECT_TRUE(MonteCarlo::copyFile("src", "dst", false, true));
    EXPECT_EQ(readFile("dst"), text);
    EXPECT_TRUE(MonteCarlo::copyFile("src", "dst", true, true));
    EXPECT_EQ(readFile("dst"), text + text);

    CaptureStdout capture;
    // A missing optional file: true, nothing made; a required one: false,
    // before the destination is made.
    EXPECT_TRUE(MonteCarlo::copyFile("missing", "made", false, false));
    EXPECT_FALSE(MonteCarlo::copyFile("missing", "made", true, true));
    EXPECT_FALSE(fileExists("made"));
    // A destination that cannot be written leaves what stood there.
    makeDirectory("dir");
    EXPECT_FALSE(MonteCarlo::copyFile("src", "dir", true, true));
    EXPECT_FALSE(MonteCarlo::copyFile("src", "nodir/dst", false, true));
    // Four calls give three messages: the missing optional file is passed over in silence.
    EXPECT_EQ(capture.text(), "\ncannot open the file: missing\n\n"
                              "\ncannot open the file: dir\n\n"
                              "\ncannot open the file: nodir/dst\n\n");
    EXPECT_EQ(listDirectory("."), (std::vector<std::string>{"dir", "dst", "src"}));
}

TEST(FileCopies, TrainingDataAppendedFromTheStepRecord)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", "earlier\n");
    // This makes movra_dat/period.0, which has to exist before the directory of step 3 can be made
    // inside it.
    ASSERT_TRUE(MonteCarlo::initializePeriod(0));
    makeDirectory(MonteCarlo::dftPath(0, 3));
    writeFile(MonteCarlo::dftPath(0, 3) + "/pwscf.kirun", "record of step 3\n");
    MonteCarlo loop;
    // Before the first write the append notes the length of each file that the piece may change.
    // "earlier" with its line end has 8 bytes, hence the 8 for kirun.train in the journal below; a
    // file that does not exist yet is noted as -1.
    EXPECT_TRUE(loop.appendTrainingData(0, 3));
    EXPECT_EQ(readFile("kirun.train"), "earlier\nrecord of step 3\n");
    // The append marked the piece as in progress.
    EXPECT_EQ(readFile("movra.journal"), "after 0\nlength kirun.train 8\nlength movra.xyz -1\n"
                                         "length movra.fpmd -1\nlength movra.per_dft -1\n"
                                         "length movra.per_train -1\n");

    // A missing record fails the piece, which the caller ends with a stop:
    // the piece's writes so far are cut back, and the mark goes.
    CaptureStdout capture;
    EXPECT_FALSE(loop.appendTrainingData(0, 4));
    EXPECT_EQ(capture.text(), "\ncannot open the file: movra_dat/period.0/dft.4/pwscf.kirun\n\n");
    // The record of step 3 is gone too, although its append succeeded. Both appends belong to one
    // piece, and the cut goes back to the 8 bytes noted at its start.
    EXPECT_EQ(readFile("kirun.train"), "earlier\n");
    EXPECT_FALSE(fileExists("movra.journal"));
}

TEST(WorkTree, PeriodDirectoriesAndThePotentialCopy)
{
    ScopedTempDir tmp;
    CaptureStdout capture;
    EXPECT_TRUE(MonteCarlo::initializePeriod(0));
    EXPECT_TRUE(isDirectory("movra_dat/period.0"));
    EXPECT_FALSE(MonteCarlo::initializePeriod(1));  // no ffield.kirun yet
    writeFile("ffield.kirun", "potential\n");
    // The same period can be set up again after a failure, now that there is a potential to copy.
    // Period 0 needed none.
    EXPECT_TRUE(MonteCarlo::initializePeriod(1));
    EXPECT_EQ(readFile("movra_dat/period.1/ffield.kirun"), "potential\n");
    writeFile("movra_dat/period.2", "a file in the way\n");
    EXPECT_FALSE(MonteCarlo::initializePeriod(2));
    EXPECT_EQ(capture.text(), "\ncannot open the file: ffield.kirun\n\n"
                              "\ncannot mkdir: movra_dat/period.2\n\n");
    EXPECT_EQ(MonteCarlo::nnpPath(3, 12), "movra_dat/period.3/nnp.12");
    EXPECT_EQ(MonteCarlo::trainPath(3), "movra_dat/period.3/train");

    EXPECT_FALSE(MonteCarlo::haveExitFile());
    // The file's presence is the whole request, so it may be empty. Asking also removes it, as the
    // last check shows, so one request stops one run and does not stop the resumed run at once.
    writeFile("movra.EXIT", "");
    EXPECT_TRUE(MonteCarlo::haveExitFile());
    EXPECT_FALSE(fileExists("movra.EXIT"));
}

TEST(LoopFormulas, VelocitiesOfTheTemperatureWithFixedComponentsAtRest)
{
    ScopedTempDir tmp;
    RunState state;
    MonteCarloProbe& loop = state.loop;
    // Three atoms have 9 components, of which 2 are fixed on atom 1, leaving 7.
    ASSERT_EQ(loop.numFrees, 7);
    const bool* const* fixeds = state.espresso->getFixeds();
    for (double temperature : {300.0, 1.0, 5000.0})
    {
        const double beta = MonteCarlo::BETA_PER_KELVIN / temperature;
        loop.createVelocities(beta, fixeds);
        const double kinetic = loop.getKineticEnergy();
        // Each free component carries 1/(2 beta) on average. The velocities are random, but they
        // are scaled to give this sum exactly, which is why the tolerance covers rounding only and
        // not a statistical spread.
        const double target = loop.numFrees / (2.0 * beta);
        EXPECT_NEAR(kinetic, target, 1.0e-12 * target) << temperature;
        // The two Boltzmann constants differ in their last digits.
        EXPECT_NEAR(loop.toTemperature(kinetic), temperature / (MonteCarlo::BETA_PER_KELVIN * 8.61733326e-5),
                    1.0e-12 * temperature);
        EXPECT_EQ(loop.velocities[1][0], 0.0);
        EXPECT_EQ(loop.velocities[1][1], 0.0);
        EXPECT_NE(loop.velocities[1][2], 0.0);
    }

    // Unscaled without a positive beta: each atom takes two Gaussian pairs,
    // the first pair and the first value of the second, over sqrt(m).
    srand(4242);
    loop.createVelocities(0.0, fixeds);
    // The same seed replays the draws that createVelocities has just used, so the loop below can
    // compute each velocity again and compare it exactly.
    srand(4242);
    for (int i = 0; i < 3; ++i)
    {
        double z[4];
        random_gaussian(&z[0], &z[1]);
        // The fourth value is not used but has to be drawn, and the fixed components of atom 1 use
        // up their values as well. Skipping either would shift the random sequence for the atoms
        // that follow.
        random_gaussian(&z[2], &z[3]);
        for (int j = 0; j < 3; ++j)
        {
            const double expected = fixeds[i][j] ? 0.0 : z[j] / sqrt(loop.masses[i]);
            EXPECT_EQ(loop.velocities[i][j], expected) << i << " " << j;
        }
    }
}

TEST(LoopFormulas, VolumeAndDensityOfTheCell)
{
    ScopedTempDir tmp;
    RunState state;
    MonteCarloProbe& loop = state.loop;
    // RunState's small off-diagonal element is taken out again, which leaves the cube of edge 5.43
    // that the expected values assume.
    loop.cellCurr[0][1] = 0.0;
    double volume = 0.0;
    double density = 0.0;
    loop.evaluateVolumeDensity(&volume, &density);
    EXPECT_NEAR(volume, 5.43 * 5.43 * 5.43, 1.0e-12);
    // Three silicon atoms of 28.0855 g/mol over Avogadro's number give the mass in grams, and
    // 1.0e24 turns cubic angstroms into cubic centimetres. With a volume of 160.103 this is about
    // 0.8739 g/cm3.
    EXPECT_NEAR(density, 3.0 * 28.0855 / 6.022142e23 / (5.43 * 5.43 * 5.43) * 1.0e24, 1.0e-12);
    // A left-handed cell has the same volume.
    std::swap(loop.cellCurr[0][0], loop.cellCurr[0][1]);
    // Exchanging the first two columns turns the sign of the determinant, from about 160.103 to
    // -160.103 for the cube, so the result has to be its magnitude.
    std::swap(loop.cellCurr[1][0], loop.cellCurr[1][1]);
    double mirrored = 0.0;
    loop.evaluateVolumeDensity(&mirrored, &density);
    EXPECT_NEAR(mirrored, volume, 1.0e-12);
}

TEST(LoopFormulas, FatalStopsOfTheArraysAndTheWriters)
{
    ScopedTempDir tmp;
    writeFile("espresso.in", RECORDS_INPUT);
    TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
    // movra.restart with a flat cell.
    {
        RunState state;
        for (int j = 0; j < 3; ++j)
        {
            // The third cell vector is the sum of the other two, so all three lie in one plane and
            // the volume is zero. Writing such a cell succeeds; it is the read case below that has
            // to stop on it.
            state.loop.cellCurr[2][j] = state.loop.cellCurr[0][j] + state.loop.cellCurr[1][j];
        }
        state.loop.writeRestartFile(1, 1, 1, 10, 1, 0.0, false);
    }
    struct Case
    {
        const char* args;
        const char* message;
    };
    // The two numbers after variables are the atoms and the fixed components. Two atoms have 6
    // components: fixing 6 leaves none to move and stops, while fixing 5 leaves one and is
    // accepted.
    const Case cases[] = {
        {"variables 0 0", "[STOP] #atoms is not positive."},
        {"variables -3 0", "[STOP] #atoms is not positive."},
        {"variables 2 6", "[STOP] too less mobile atoms."},
        {"variables 2 5", "done"},
        {"xyz-null", "[STOP] espresso is null."},
        {"flat-cell", "[STOP] volume is not positive."},
        {"read", "[STOP] volume is not positive."},
    };
    for (const Case& c : cases)
    {
        // A fatal stop ends its process with status 1, so each case runs in a program of its own
        // rather than in the test. A hanging case is ended after 60 seconds, and killed 5 seconds
        // later if it is still there.
        const RunResult r = run(std::string("timeout -k 5 60 ") + MOVRA_RECORDS_BIN + " " + c.args);
        EXPECT_EQ(r.status, std::string(c.message) == "done" ? 0 : 1) << c.args;
        // Only the last line counts, since the program may print other lines before it stops.
        EXPECT_EQ(lastLine(r.out), c.message) << c.args;
    }
}
