// DFT runs through the adapter: on the real pw.x through the platform
// layer (the smallest cells), and on the scriptable fake for the outputs
// that real runs do not give on demand.
#include <gtest/gtest.h>

#include "EspressoTestUtil.h"

#include <cmath>
#include <sstream>

using namespace testutil;
using namespace drivertest;

namespace
{

// What pw.x printed, read by the test on its own: the last '!' energy line
// and the force lines after it (Ry, Ry/bohr).
struct Printed
{
    // Stays 0 when the output has no energy line.
    double energy = 0.0;
    std::vector<double> forces;
};

// One pass over the output: before the force heading each '!' line overwrites the energy, so the
// last one counts; after it the force lines are collected until "Total force".
Printed printedResults(const std::string& output)
{
    Printed printed;
    std::istringstream in(output);
    std::string line;
    bool inForces = false;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
        {
            w.push_back(word);
        }
        // In "! total energy = -15.8 Ry" the number is the fifth word. Only the first character is
        // compared, so a line that starts with "!!" matches too.
        if (!inForces && !w.empty() && w[0][0] == '!' && w.size() >= 5)
        {
            printed.energy = std::stod(w[4]);
        }
        inForces = inForces || line.find("Forces acting on atoms") != std::string::npos;
        // A line such as "atom 1 type 1 force = 0.1 0.0 0.0" has nine words, with the sign at
        // index 5 and the components at 6 to 8.
        if (inForces && w.size() == 9 && w[0] == "atom" && w[5] == "=")
        {
            for (int k = 6; k < 9; ++k)
            {
                printed.forces.push_back(std::stod(w[k]));
            }
        }
        if (inForces && line.find("Total force") != std::string::npos)
        {
            break;
        }
    }
    return printed;
}

// The record pwscf.kirun: total energy (Ry) and forces (Ry/bohr).
Printed recordResults(const std::string& record)
{
    // The fields are found by order alone, and line breaks do not matter to the stream: count,
    // flag, energy, nine numbers passed over, then for each atom a label, four numbers, the three
    // forces and five more numbers passed over.
    Printed result;
    std::istringstream in(record);
    int numAtoms = 0;
    int flag = 0;
    in >> numAtoms >> flag >> result.energy;
    double skip;
    for (int i = 0; i < 9; ++i)
    {
        in >> skip;
    }
    for (int i = 0; i < numAtoms; ++i)
    {
        std::string label;
        double x, y, z, e, fx, fy, fz;
        in >> label >> x >> y >> z >> e >> fx >> fy >> fz;
        for (int k = 0; k < 5; ++k)
        {
            in >> skip;
        }
        result.forces.insert(result.forces.end(), {fx, fy, fz});
    }
    return result;
}

// The members set up each test: tmp is constructed first and destroyed last, so both variables are
// restored before the temporary directory goes.
class EspressoRun : public ::testing::Test
{
protected:
    ScopedTempDir tmp;
    ScopedEnv pseudo{"ESPRESSO_PSEUDO", "/usr/share/espresso/pseudo"};
    ScopedEnv threads{"OMP_NUM_THREADS", "1"};

    // Runs in "run" below the temporary directory and ends the capture before returning, so that
    // failure messages of the caller are seen.
    bool calculate(ESPRESSO* espresso, bool omittingError, std::string* out = nullptr)
    {
        CaptureStdout capture;
        const bool result = espresso->calculate("run", omittingError);
        const std::string text = capture.text();
        if (out != nullptr)
        {
            *out = text;
        }
        return result;
    }

    // The adapter's results against what pw.x printed and what it recorded.
    void expectResultsOfTheRun(const ESPRESSO& espresso)
    {
        const Printed printed = printedResults(readFile("run/espresso.out"));
        // Guards the indexing below. In a helper like this a failed ASSERT leaves only the helper,
        // and the test that called it goes on.
        ASSERT_EQ(printed.forces.size(), 3u * espresso.getNumAtoms());
        // Both sides start from the same printed digits, so only the rounding of the unit
        // conversion may differ.
        EXPECT_NEAR(espresso.getEnergy(), printed.energy * RY, 1e-12 * fabs(printed.energy * RY));
        for (int i = 0; i < espresso.getNumAtoms(); ++i)
        {
            for (int k = 0; k < 3; ++k)
            {
                // From Ry/bohr to the adapter's units. The tolerance is relative, so a component
                // printed as zero has to come back as exactly zero.
                const double expected = printed.forces[3 * i + k] * RY / BOHR;
                EXPECT_NEAR(espresso.getForces()[i][k], expected, 1e-12 * fabs(expected)) << i << " " << k;
            }
        }

        // The record carries the same, at full precision.
        const Printed record = recordResults(readFile("run/pwscf.kirun"));
        // The output has eight decimals, so rounding hides up to 5e-9; 6e-9 leaves a little room
        // above that.
        EXPECT_NEAR(record.energy, printed.energy, 6e-9);
        ASSERT_EQ(record.forces.size(), printed.forces.size());
        for (size_t k = 0; k < record.forces.size(); ++k)
        {
            EXPECT_NEAR(record.forces[k], printed.forces[k], 6e-9) << k;
        }
    }
};

}

TEST_F(EspressoRun, TemplateCellOnRealPw)
{
    // The directory goes to the front of PATH, so its pw.x is found before any other.
    const ScopedEnv path("PATH", pathWith(PLATFORM_BIN_DIR));
    TemplateFiles::templateInputOfESPRESSO("espresso.in", false);
    auto espresso = adapterOf(readFile("espresso.in"));
    ASSERT_TRUE(calculate(espresso.get(), false)) << readFile("run/espresso.err");
    EXPECT_TRUE(espresso->isConverged());
    EXPECT_FALSE(fileExists("movra.CRASH"));
    expectResultsOfTheRun(*espresso);
}

TEST_F(EspressoRun, DisplacedCellOnRealPw)
{
    const ScopedEnv path("PATH", pathWith(PLATFORM_BIN_DIR));
    auto espresso = adapterOf(BASE);
    ASSERT_TRUE(calculate(espresso.get(), false)) << readFile("run/espresso.err");
    expectResultsOfTheRun(*espresso);
    EXPECT_GT(fabs(espresso->getForces()[0][0]), 1.0);  // the displaced atom is pushed back
    // With two atoms in the cell the forces must balance, up to the numerical noise of the run.
    EXPECT_NEAR(espresso->getForces()[0][0], -espresso->getForces()[1][0], 1e-6);

    // A new geometry through the setters reaches the next run.
    const double moved[2][3] = {{0.1, 0.0, 0.0}, {1.3575, 1.3575, 1.3575}};
    // The setter takes an array of row pointers, one for each atom.
    const double* coords[2] = {moved[0], moved[1]};
    espresso->setCoords(coords);
    // Copied before the second run replaces the forces. If the new coordinates did not reach pw.x,
    // the force would not change and the last comparison would fail.
    const double before = espresso->getForces()[0][0];
    ASSERT_TRUE(calculate(espresso.get(), false));
    expectResultsOfTheRun(*espresso);
    EXPECT_LT(espresso->getForces()[0][0], before);
}

TEST_F(EspressoRun, NotConvergedOnRealPw)
{
    const ScopedEnv path("PATH", pathWith(PLATFORM_BIN_DIR));
    // Two iterations are too few to reach the threshold, so pw.x ends its self-consistency loop
    // unconverged.
    auto espresso = adapterOf(edited("  conv_thr = 1.0e-8\n", "  conv_thr = 1.0e-8\n  electron_maxstep = 2\n"));
    // The lenient run accepts the missing convergence and shows it only through isConverged; the
    // strict run below fails and writes a report.
    EXPECT_TRUE(calculate(espresso.get(), true));
    EXPECT_FALSE(espresso->isConverged());
    EXPECT_FALSE(fileExists("movra.CRASH"));

    std::string out;
    EXPECT_FALSE(calculate(espresso.get(), false, &out));
    EXPECT_FALSE(espresso->isConverged());
    EXPECT_EQ(out, "\nerror on calculated: run\n\n");
    const std::string report = readFile("movra.CRASH");
    // Position 0: the report begins with the script's section.
    EXPECT_EQ(report.find("[run/espresso.sh]\n#!/bin/sh\n"), 0u);
    EXPECT_NE(report.find("convergence NOT achieved"), std::string::npos);
}

TEST_F(EspressoRun, MissingPseudopotentialOnRealPw)
{
    const ScopedEnv path("PATH", pathWith(PLATFORM_BIN_DIR));
    auto espresso = adapterOf(edited("Si.pz-vbc.UPF", "Nothing.UPF"));
    EXPECT_FALSE(calculate(espresso.get(), false));
    const std::string report = readFile("movra.CRASH");
    const size_t crash = report.find("[run/CRASH]\n");
    ASSERT_NE(crash, std::string::npos) << report;
    // pw.x's own words on the error, in its section.
    const size_t words = report.find("Nothing.UPF not found", crash);
    // The words must stand between the two headings. If they are missing, find gives npos, the
    // largest size_t, and the comparison fails.
    EXPECT_LT(words, report.find("[run/pwscf.kirun]\n", crash)) << report;
}

TEST_F(EspressoRun, OutputsOfTheFake)
{
    const ScopedEnv path("PATH", pathWith(FAKES_BIN_DIR));
    auto espresso = adapterOf(BASE);

    // A force block shorter than the atoms: not converged, forces 0.
    {
        // The block limits the variable to these runs, so the next block can choose another
        // output.
        const ScopedEnv output("FAKE_PW_OUTPUT", dataPath("espresso/short-forces.out"));
        EXPECT_TRUE(calculate(espresso.get(), true));
        EXPECT_FALSE(espresso->isConverged());
        EXPECT_EQ(espresso->getForces()[0][0], 0.0);
        EXPECT_FALSE(calculate(espresso.get(), false));
        const std::string report = readFile("movra.CRASH");
        EXPECT_LT(report.find("[run/espresso.out]\n"), report.find(golden("espresso/short-forces.out")));
        // Needed beside the order check above, which a missing text would also pass, since npos is
        // greater than any position.
        EXPECT_NE(report.find(golden("espresso/short-forces.out")), std::string::npos);
    }

    // Hybrid functionals: the final "!!" energy belongs to the forces.
    {
        const ScopedEnv output("FAKE_PW_OUTPUT", dataPath("espresso/hybrid.out"));
        EXPECT_TRUE(calculate(espresso.get(), false));
        EXPECT_TRUE(espresso->isConverged());
        EXPECT_NEAR(espresso->getEnergy(), -14.53944105 * RY, 1e-9);
        EXPECT_FALSE(fileExists("movra.CRASH"));
    }
}

TEST_F(EspressoRun, StaleResultsAreRemovedBeforeARun)
{
    const ScopedEnv path("PATH", pathWith(FAKES_BIN_DIR));
    // With this setting the fake leaves no record behind, so a pwscf.kirun found after the run
    // could only be the stale one.
    const ScopedEnv record("FAKE_PW_KIRUN", "missing");
    auto espresso = adapterOf(BASE);
    makeDirectory("run");
    for (const char* stale : {"pwscf.kirun", "CRASH", "espresso.out", "espresso.err"})
    {
        writeFile(std::string("run/") + stale, "of an earlier run\n");
    }
    // The script looks before pw.x runs (the fake would remove an old
    // record itself).
    writeFile("espresso.sh", "#!/bin/sh\nls pwscf.kirun CRASH espresso.out espresso.err > stale.txt 2>/dev/null\n"
                             "pw.x -in espresso.in 1> espresso.out 2> espresso.err\nexit 0\n");
    // Replaces the adapter's script, so it has to come before the run.
    ASSERT_TRUE(espresso->readShellFile("espresso.sh"));
    EXPECT_TRUE(calculate(espresso.get(), false));
    // ls prints only the names it finds and its complaints are discarded, so an empty list means
    // that all four files were gone before pw.x started. The redirections that create the new
    // outputs stand on the script's next line.
    EXPECT_EQ(readFile("run/stale.txt"), "");
    EXPECT_FALSE(fileExists("run/pwscf.kirun"));
    EXPECT_FALSE(fileExists("run/CRASH"));
    // The run counts as converged although there is no record.
    EXPECT_TRUE(espresso->isConverged());
}
