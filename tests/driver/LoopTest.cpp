// The hybrid Monte Carlo loop as a user runs it (movra --calc), on the
// fakes of pw.x and lammps and a scripted trainer: whole runs with golden
// console output and records, what the records say about each step, and
// the failure table with its messages and crash reports.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "LoopTestUtil.h"
#include "MonteCarlo.h"
#include "Property.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

using namespace testutil;
using namespace looptest;

namespace
{

const double BETA_300K = 11604.518124438882 / 300.0;

struct Scenario
{
    const char* name;
    const char* settings;
    Plan plan;
    bool fcc;
    bool fixedAtom;
    // Before the run: extra files of the working directory.
    std::function<void(Workspace*)> prepare;
    const char* settingsFile;
};

void seedPotential(Workspace*)
{
    writeFile("ffield.kirun", "potential of networks 0\n");
}

// Records a user had before the run, and the networks trained on them.
void seedTraining(Workspace*)
{
    writeFile("kirun.train", "2 0 -1.5000000000000000e+01\n10.0 0.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n"
                             "Si 0.0 0.0 0.0 -7.5 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n"
                             "Si 1.0 1.0 1.0 -7.5 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n");
    writeFile("kirun.data", "networks 0 seeded\n");
    writeFile("ffield.kirun", "potential of networks 0\n");
}

const Scenario SCENARIOS[] = {
    {"fpmd_mixed",
     "restart        1\ninitialTrain   2\nrefreshTrain   1\nacceptedOnly   0\nnnpSteps       4\n"
     "nnpStepsAuto   1\ndftSteps       4\ntrainSteps     2\ntimeStep       0.500\ntemperature    300.0\n\n"
     "nphMethod      none\nnphBoxType     tri\n",
     {2, {"ARUA", "RRAR"}, false, false}, false, true, nullptr, "movra.prop"},
    {"no_fpmd",
     "restart        1\ninitialTrain   0\nrefreshTrain   1\nacceptedOnly   0\nnnpSteps       3\n"
     "nnpStepsAuto   0\ndftSteps       3\ntrainSteps     2\ntimeStep       0.250\ntemperature    300.0\n\n"
     "nphMethod      none\n",
     {0, {"AAR", "RRA"}, false, false}, false, false, seedPotential, "movra.prop"},
    {"accepted_only",
     "initialTrain   2\nacceptedOnly   1\nnnpSteps       4\ndftSteps       4\ntrainSteps     2\n"
     "timeStep       0.500\nnphMethod      none\n",
     {2, {"ARUR", "UAAR"}, false, false}, false, false, nullptr, "movra.prop"},
    {"apriori",
     "initialTrain   1\nnnpSteps       5\nnnpStepsAuto   0\ndftSteps       2\ntrainSteps     2\n"
     "nphMethod      apriori\nnphBoxType     iso\nnphPressure    10.0\n",
     {1, {"RA", "AR"}, true, true}, false, false, nullptr, "movra.prop"},
    {"asnptmc_tri",
     "initialTrain   1\nnnpSteps       5\ndftSteps       2\ntrainSteps     2\n"
     "nphMethod      asNptMC\nnphBoxType     tri\nnphPressure    1.0\nnphPresDamp    250.0\n",
     {1, {"AR", "RA"}, false, true}, true, false, nullptr, "movra.prop"},
    {"refresh_off",
     "initialTrain   1\nrefreshTrain   0\nnnpSteps       4\ndftSteps       2\ntrainSteps     1\nnphMethod      none\n",
     {1, {"AR"}, false, false}, false, false, seedTraining, "refresh.prop"},
    // Rates exactly at the thresholds and the bounds: 2/5 = nnpStepUp
    // doubles (2 -> 4, 4 -> 6 at the bound), 5/5 keeps the bound, 1/5 =
    // nnpStepDown halves (6 -> 3), 0/5 halves to the setting (3 -> 2).
    {"nnp_steps",
     "initialTrain   0\nacceptedOnly   0\nnnpSteps       2\nnnpStepsMax    6\nnnpStepUp      0.4\n"
     "nnpStepDown    0.2\ndftSteps       5\ntrainSteps     5\ntimeStep       0.500\nnphMethod      none\n",
     {0, {"AARRR", "AARRR", "AAAAA", "ARRRR", "RRRRR"}, false, false}, false, false, seedPotential, "movra.prop"},
};

// The columns of the table rows of a file (head lines left out).
std::vector<std::vector<std::string>> tableRows(const std::string& file)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : splitLines(readFile(file)))
    {
        if (!line.empty() && line[0] != '#')
        {
            rows.push_back(splitWords(line));
        }
    }
    return rows;
}

// The energies (eV) of the records of kirun.train, in file order: each
// record is its head line (atoms, flag, energy in Ry), three cell lines and
// one line per atom.
std::vector<double> recordEnergies(const std::string& text)
{
    std::vector<double> energies;
    const std::vector<std::string> lines = splitLines(text);
    for (size_t i = 0; i < lines.size();)
    {
        const std::vector<std::string> words = splitWords(lines[i]);
        const int numAtoms = words.size() == 3 ? std::atoi(words[0].c_str()) : 0;
        energies.push_back(words.size() == 3 ? std::strtod(words[2].c_str(), nullptr) * RY_TO_EV : NAN);
        i += numAtoms > 0 ? 4 + (size_t) numAtoms : 1;
    }
    return energies;
}

// The settings value of a key of a scenario (its default otherwise).
int intSetting(const char* settings, const char* key, int fallback)
{
    for (const std::string& line : splitLines(settings))
    {
        const std::vector<std::string> words = splitWords(line);
        if (words.size() >= 2 && words[0] == key)
        {
            return std::atoi(words[1].c_str());
        }
    }
    return fallback;
}

void PrintTo(const Scenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

class LoopScenario : public ::testing::TestWithParam<Scenario>
{
};

}

// A whole run: its console and records as golden files, and what they
// must say about every step of the plan.
TEST_P(LoopScenario, RunsThePlan)
{
    const Scenario& scenario = GetParam();
    ScopedTempDir tmp;
    Workspace workspace(scenario.fcc, scenario.fixedAtom);
    workspace.settings(scenario.settings, scenario.settingsFile);
    workspace.plan(scenario.plan);
    if (scenario.prepare)
    {
        scenario.prepare(&workspace);
    }
    const bool refresh = intSetting(scenario.settings, "refreshTrain", 1) != 0;
    const std::string seeded = !refresh && fileExists("kirun.train") ? readFile("kirun.train") : "";
    if (refresh)
    {
        writeFile("kirun.train", "left from an earlier run\n");
        writeFile("kirun.data", "networks of an earlier run\n");
    }

    const std::string args = std::string("--calc ") +
                             (std::string(scenario.settingsFile) == "movra.prop" ? "" : scenario.settingsFile);
    const RunResult result = runLoop(args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(drivertest::lastLine(result.out), "");
    EXPECT_NE(result.out.find("\n  All periods have been done.\n\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    expectGolden(std::string(scenario.name) + ".txt",
                 "==> console <==\n" + normalizeConsole(result.out) + recordsText());

    const Plan& plan = scenario.plan;
    const bool acceptedOnly = intSetting(scenario.settings, "acceptedOnly", 0) != 0;
    const bool enthalpy = std::string(scenario.settings).find("asNptMC") != std::string::npos;

    // Every Monte Carlo step once, in order, accepted as planned; P is 1,
    // 0 or -1 (no convergence).
    const auto rows = tableRows("movra.per_dft");
    std::vector<double> expectedRecords;
    if (!seeded.empty())
    {
        expectedRecords = recordEnergies(seeded);
    }
    if (plan.initialTrain > 0 || !acceptedOnly)
    {
        expectedRecords.push_back(workspace.energyOf("period.0/dft.0"));
    }
    for (int s = 1; s <= plan.initialTrain; ++s)
    {
        expectedRecords.push_back(workspace.energyOf("period.0/dft." + std::to_string(s)));
    }
    size_t row = 0;
    for (size_t p = 1; p <= plan.periods.size(); ++p)
    {
        if (plan.apriori)
        {
            expectedRecords.push_back(workspace.energyOf("period." + std::to_string(p) + "/dft.0"));
        }
        for (size_t s = 1; s <= plan.periods[p - 1].size(); ++s, ++row)
        {
            const char outcome = plan.periods[p - 1][s - 1];
            const std::string key = "period." + std::to_string(p) + "/dft." + std::to_string(s);
            ASSERT_LT(row, rows.size());
            EXPECT_EQ(rows[row][0], std::to_string(row + 1)) << key;
            EXPECT_EQ(rows[row][9], outcome == 'A' ? "1" : "0") << key;
            EXPECT_EQ(std::strtod(rows[row][8].c_str(), nullptr), outcome == 'A' ? 1.0 : outcome == 'R' ? 0.0 : -1.0)
                << key;
            if (!enthalpy)
            {
                EXPECT_EQ(std::strtod(rows[row][3].c_str(), nullptr), 0.0) << key;
            }
            if (outcome == 'A' || (outcome == 'R' && !acceptedOnly))
            {
                expectedRecords.push_back(workspace.energyOf(key));
            }
        }
    }
    EXPECT_EQ(rows.size(), row);

    const std::vector<double> records = recordEnergies(readFile("kirun.train"));
    ASSERT_EQ(records.size(), expectedRecords.size());
    for (size_t i = 0; i < records.size(); ++i)
    {
        EXPECT_NEAR(records[i], expectedRecords[i], 1.0e-6) << "record " << i + 1;
    }

    // An unconverged step adds nothing, and says so when it would have.
    const size_t unconverged = (size_t) std::count_if(rows.begin(), rows.end(), [](const std::vector<std::string>& r) {
        return std::strtod(r[8].c_str(), nullptr) < 0.0;
    });
    size_t notes = 0;
    for (size_t at = result.out.find("  * SCF is not converged: no training data from this step.\n");
         at != std::string::npos; at = result.out.find("  * SCF is not converged", at + 1))
    {
        ++notes;
    }
    EXPECT_EQ(notes, acceptedOnly ? 0 : unconverged);

    // One training per period (period 0 only with MD), each on all the
    // records so far, as the chain of networks shows.
    const std::vector<std::string> chain = splitLines(readFile("kirun.data"));
    const size_t trainings = (plan.initialTrain > 0 ? 1 : 0) + plan.periods.size();
    EXPECT_EQ(chain.size(), trainings + (seeded.empty() ? 0 : 1));
    EXPECT_EQ(readFile("ffield.kirun"), "potential of networks " + std::to_string(chain.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Plans, LoopScenario, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// After a rejected step the next trajectory starts from the state before
// it, with velocities drawn anew at the temperature; after an accepted one
// it goes on from the trajectory's own end (LAMMPS's restart file).
TEST(Loop, RejectionRestoresTheStateAndDrawsVelocities)
{
    ScopedTempDir tmp;
    Workspace workspace(false, true);
    workspace.settings("initialTrain   1\nnnpSteps       4\ndftSteps       4\ntrainSteps     1\nnphMethod      none\n");
    workspace.plan({1, {"ARUA"}, false, false});
    const RunResult result = runLoop();
    ASSERT_EQ(result.status, 0) << result.out;

    auto section = [](const std::string& dat, const std::string& name) {
        const size_t begin = dat.find(" " + name + "\n");
        const size_t end = dat.find("\n\n", begin + name.size() + 3);
        return dat.substr(begin, end - begin);
    };
    const std::string dir = "movra_dat/period.1/nnp.";
    const std::string dat2 = readFile(dir + "2/dat.lammps");
    const std::string dat3 = readFile(dir + "3/dat.lammps");
    const std::string dat4 = readFile(dir + "4/dat.lammps");
    EXPECT_NE(readFile(dir + "2/inp.lammps").find("read_restart   ../../../lammps.restart\n"), std::string::npos);
    for (const char* n : {"3", "4"})
    {
        EXPECT_NE(readFile(dir + n + "/inp.lammps").find("read_data      ./dat.lammps\n"), std::string::npos) << n;
    }
    EXPECT_EQ(section(dat3, "Atoms"), section(dat2, "Atoms"));
    EXPECT_EQ(section(dat4, "Atoms"), section(dat2, "Atoms"));
    EXPECT_NE(section(dat3, "Velocities"), section(dat2, "Velocities"));
    EXPECT_NE(section(dat4, "Velocities"), section(dat3, "Velocities"));

    // Drawn velocities carry numFrees / (2 beta) (the first atom is fixed
    // in z, so numFrees is 5), and zero in the fixed component.
    for (const std::string* dat : {&dat3, &dat4})
    {
        const std::vector<std::string> lines = splitLines(section(*dat, "Velocities"));
        ASSERT_EQ(lines.size(), 4u);
        double kinetic = 0.0;
        for (int i = 0; i < 2; ++i)
        {
            const std::vector<std::string> w = splitWords(lines[2 + i]);
            for (int k = 1; k <= 3; ++k)
            {
                const double v = std::strtod(w[k].c_str(), nullptr);
                kinetic += 0.5 * 28.0855 * 0.00010364269 * v * v;
            }
            if (i == 0)
            {
                EXPECT_EQ(std::strtod(w[3].c_str(), nullptr), 0.0);
            }
        }
        EXPECT_NEAR(kinetic, 5.0 / (2.0 * BETA_300K), 1.0e-12);
    }
    // The fixed component stays through the MD of period 0.
    for (const std::string& line : splitLines(readFile("movra.xyz")))
    {
        if (line.compare(0, 8, "  Si    ") == 0 && line.find("  0.000000 ") == 9)
        {
            EXPECT_EQ(splitWords(line)[3], "0.000000") << line;
        }
    }
}

// Stop requests: after an MD step of period 0, after a Monte Carlo step and
// after a period's training; the one during the last training is not
// looked at (the run ends as done and the next run deletes the file). A
// resumed MD equals the uninterrupted one, also when the output of its last
// step is gone (that calculation is run again).
TEST(Loop, StopsAndResumes)
{
    const char* settings = "initialTrain   3\nnnpSteps       4\ndftSteps       2\ntrainSteps     2\nnphMethod      none\n";
    const Plan plan = {3, {"AR", "RA"}, false, false};

    std::string referenceFpmd;
    {
        ScopedTempDir tmp;
        Workspace workspace;
        workspace.settings(settings);
        workspace.plan(plan);
        ASSERT_EQ(runLoop().status, 0);
        referenceFpmd = readFile("movra.fpmd");
    }

    ScopedTempDir tmp;
    Workspace workspace;
    workspace.settings(settings);
    workspace.plan(plan);
    workspace.addWords("pw", "period.0/dft.1", "stop=yes");
    workspace.addWords("pw", "period.1/dft.1", "stop=yes");
    workspace.addWords("train", "period.1/train", "stop=yes");
    workspace.addWords("train", "period.2/train", "stop=yes");

    std::string consoles;
    const char* const ends[] = {"  Exited by user.", "  Exited by user.", "  Exited by user.",
                                "  All periods have been done.", "  All periods have been done."};
    for (int k = 0; k < 5; ++k)
    {
        if (k == 1)
        {
            // The output of the last completed MD step is gone: the resumed
            // MD computes its forces again.
            ASSERT_EQ(remove("movra_dat/period.0/dft.1/espresso.out"), 0);
        }
        const RunResult result = runLoop();
        ASSERT_EQ(result.status, 0) << result.out;
        const std::vector<std::string> lines = splitLines(result.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], ends[k]) << "run " << k + 1 << "\n" << result.out;
        EXPECT_EQ(fileExists("movra.EXIT"), k == 3) << "run " << k + 1;
        consoles += "==> console of run " + std::to_string(k + 1) + " <==\n" + normalizeConsole(result.out);
    }
    EXPECT_EQ(readFile("movra.fpmd"), referenceFpmd);
    expectGolden("stop_requests.txt", consoles + recordsText());
}

// The fatal failures of the loop: the message, status 1, and the crash
// report of the failing program's run with its files in their order.
TEST(Loop, FailureTable)
{
    struct Case
    {
        const char* name;
        Plan plan;
        const char* settings;
        std::function<void(Workspace*)> prepare;
        const char* stop;   // the last line
        const char* crash;  // the first heading of movra.CRASH, or null for none
    };
    const char* base = "initialTrain   1\nnnpSteps       4\ndftSteps       2\ntrainSteps     1\nnphMethod      none\n";
    const char* apriori = "initialTrain   1\nnnpSteps       4\ndftSteps       2\ntrainSteps     1\nnphMethod      apriori\n";
    const Plan plan = {1, {"AR"}, false, false};
    const Plan aprioriPlan = {1, {"AR"}, true, false};
    const std::string restart = "0 1 0 0 0 0.0 0\n-2.1e+02 7.0e-02\n3.8 0 0\n0 3.8 0\n0 0 3.8\n2\n"
                                "0 0 0\n1.9 1.9 1.9\n0 0 0\n0 0 0\n";

    const Case cases[] = {
        {"initial DFT crashes", plan, base,
         [](Workspace* w) { w->addWords("pw", "period.0/dft.0", "FAKE_PW_CRASH=error"); },
         "[STOP] error in Quantum ESPRESSO.", "[movra_dat/period.0/dft.0/espresso.sh]"},
        {"MD step does not converge", plan, base,
         [](Workspace* w) { w->addWords("pw", "period.0/dft.1", "FAKE_PW_SCF=no"); },
         "[STOP] error in Quantum ESPRESSO.", "[movra_dat/period.0/dft.1/espresso.sh]"},
        {"Monte Carlo DFT crashes (CRASH)", plan, base,
         [](Workspace* w) { w->addWords("pw", "period.1/dft.2", "FAKE_PW_CRASH=error"); },
         "[STOP] error in Quantum ESPRESSO.", "[movra_dat/period.1/dft.2/espresso.sh]"},
        {"Monte Carlo DFT without any SCF iteration", plan, base,
         [](Workspace* w) {
             writeFile("nothing.out", "     Error: a pseudopotential cannot be read\n");
             w->addWords("pw", "period.1/dft.1", "FAKE_PW_OUTPUT=" + drivertest::currentDirectory() + "/nothing.out");
         },
         "[STOP] error in Quantum ESPRESSO.", "[movra_dat/period.1/dft.1/espresso.sh]"},
        {"a-priori DFT does not converge", aprioriPlan, apriori,
         [](Workspace* w) { w->addWords("pw", "period.1/dft.0", "FAKE_PW_SCF=no"); },
         "[STOP] error in Quantum ESPRESSO.", "[movra_dat/period.1/dft.0/espresso.sh]"},
        {"record missing", plan, base,
         [](Workspace* w) { w->addWords("pw", "period.1/dft.1", "FAKE_PW_KIRUN=missing"); },
         "[STOP] error in appending training data.", nullptr},
        {"lammps fails", plan, base,
         [](Workspace* w) { w->addWords("lammps", "period.1/nnp.2", "FAKE_LAMMPS_STATUS=1"); },
         "[STOP] error in LAMMPS.", "[movra_dat/period.1/nnp.2/lammps.sh]"},
        {"lammps gives no number", plan, base,
         [](Workspace* w) { w->addWords("lammps", "period.1/nnp.1", "FAKE_LAMMPS_PE=nan,nan"); },
         "[STOP] error in LAMMPS.", "[movra_dat/period.1/nnp.1/lammps.sh]"},
        {"a-priori lammps fails", aprioriPlan, apriori,
         [](Workspace* w) { w->addWords("lammps", "period.1/nnp.0", "FAKE_LAMMPS_STATUS=1"); },
         "[STOP] error in LAMMPS.", "[movra_dat/period.1/nnp.0/lammps.sh]"},
        {"trainer fails", plan, base, [](Workspace* w) { w->addWords("train", "period.0/train", "status=1"); },
         "[STOP] error in Marlovan.", "[movra_dat/period.0/train/kirun.sh]"},
        {"no potential for period 1",
         {0, {"AR"}, false, false},
         "initialTrain   0\nacceptedOnly   1\nnnpSteps       4\ndftSteps       2\ntrainSteps     1\n", nullptr,
         "[STOP] error in initializing period.", nullptr},
        {"every component fixed", plan, base,
         [](Workspace*) {
             std::string input = readFile("espresso.in");
             input.replace(input.find("Si  0.0 0.0 0.0\n"), 16, "Si  0.0 0.0 0.0  0 0 0\n");
             input.replace(input.find("Si  1.9000 1.9000 1.9000\n"), 25, "Si  1.9000 1.9000 1.9000  0 0 0\n");
             writeFile("espresso.in", input);
         },
         "[STOP] too less mobile atoms.", nullptr},
        {"restart of another atom count", plan, base,
         [restart](Workspace*) {
             std::string text = restart;
             text.replace(text.find("\n2\n"), 3, "\n3\n");
             writeFile("movra.restart", text);
         },
         "[STOP] error in reading restart file.", nullptr},
        {"restart with a negative step count", plan, base,
         [restart](Workspace*) { writeFile("movra.restart", "0 1 -4 0 0 0.0 0\n" + restart.substr(restart.find('\n') + 1)); },
         "[STOP] reading restart is broken.", nullptr},
        {"restart of a flat cell", plan, base,
         [restart](Workspace*) {
             std::string text = restart;
             text.replace(text.find("0 0 3.8\n"), 8, "0 0 0\n");
             writeFile("movra.restart", text);
         },
         "[STOP] volume is not positive.", nullptr},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedTempDir tmp;
        Workspace workspace;
        workspace.settings(c.settings);
        workspace.plan(c.plan);
        if (c.prepare)
        {
            c.prepare(&workspace);
        }
        const RunResult result = runLoop();
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(drivertest::lastLine(result.out), c.stop) << result.out;
        if (c.crash == nullptr)
        {
            EXPECT_FALSE(fileExists("movra.CRASH"));
            continue;
        }
        ASSERT_TRUE(fileExists("movra.CRASH")) << result.out;
        const std::string report = readFile("movra.CRASH");
        EXPECT_EQ(report.compare(0, strlen(c.crash) + 1, std::string(c.crash) + "\n"), 0) << report;
    }

    // Only a program can hand the loop no settings.
    ScopedTempDir tmp;
    const RunResult result = drivertest::runHelper("loop-without-settings");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "[STOP] property is null.\n");
}

// What the loop makes of a DFT run of a Monte Carlo step that gives no
// energy: an SCF that ran and did not converge rejects the step and goes
// on; a run that crashed (CRASH) or never reached the SCF stops.
TEST(Loop, DftRunsWithoutEnergy)
{
    struct Case
    {
        const char* name;
        const char* output;  // what pw.x prints (the fake's output)
        bool crashFile;
        bool fatal;
    };
    const Case cases[] = {
        {"iterations, then the end", "     iteration #  1     ecut=    12.00 Ry     beta= 0.70\n", false, false},
        {"the note of no convergence", "     convergence NOT achieved after 100 iterations: stopping\n", false, false},
        {"nothing at all", "", false, true},
        {"iterations and CRASH", "     iteration #  1     ecut=    12.00 Ry     beta= 0.70\n", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedTempDir tmp;
        Workspace workspace;
        workspace.settings("initialTrain   0\nnnpSteps       4\ndftSteps       2\ntrainSteps     1\nnphMethod      none\n");
        workspace.plan({0, {"AA"}, false, false});
        writeFile("ffield.kirun", "potential of networks 0\n");
        writeFile("canned.out", c.output);
        workspace.addWords("pw", "period.1/dft.1",
                           "FAKE_PW_KIRUN=missing FAKE_PW_OUTPUT=" + drivertest::currentDirectory() + "/canned.out" +
                               (c.crashFile ? " FAKE_PW_CRASH=error" : ""));
        const RunResult result = runLoop();
        if (c.fatal)
        {
            EXPECT_EQ(result.status, 1) << result.out;
            EXPECT_EQ(drivertest::lastLine(result.out), "[STOP] error in Quantum ESPRESSO.");
            EXPECT_TRUE(fileExists("movra.CRASH"));
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.out;
        const auto rows = tableRows("movra.per_dft");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][8], "-1.000000000000000e+00");
        EXPECT_EQ(rows[0][9], "0");
        EXPECT_EQ(rows[1][9], "1");
        EXPECT_NE(result.out.find("scf-not-converged"), std::string::npos);
        EXPECT_NE(result.out.find("  * SCF is not converged: no training data from this step.\n"), std::string::npos);
        EXPECT_FALSE(fileExists("movra.CRASH"));
    }
}

// The trajectory length after a period, at and beside the thresholds and
// the bounds; a length already beyond a bound is not pulled back.
TEST(Loop, TrajectoryLengthRule)
{
    ScopedTempDir tmp;
    writeFile("movra.prop", "nnpSteps 4\nnnpStepsMax 10\nnnpStepUp 0.5\nnnpStepDown 0.25\n");
    Property property;
    {
        drivertest::CaptureStdout quiet;
        property.readProperty("movra.prop");
    }
    struct Case
    {
        int nnpSteps;
        double rate;
        int expected;
    };
    const Case cases[] = {
        {4, 0.5, 8},  {4, 0.5 - 2.0e-8, 4}, {8, 0.9, 10}, {10, 1.0, 10}, {16, 1.0, 16},
        {8, 0.25, 4}, {8, 0.25 + 2.0e-8, 8}, {5, 0.0, 4}, {9, 0.1, 4},  {4, 0.0, 4},
        {2, 0.0, 2},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(MonteCarlo::adjustNnpSteps(c.nnpSteps, c.rate, &property), c.expected)
            << c.nnpSteps << " steps at a rate of " << c.rate;
    }
}

// An energy change that is no finite number (barostat energies whose
// difference overflows) rejects the step: min(1, exp(+inf)) would accept it.
TEST(Loop, EnergyChangeThatIsNoNumberRejects)
{
    ScopedTempDir tmp;
    Workspace workspace;
    workspace.settings("initialTrain   0\nnnpSteps       4\ndftSteps       2\ntrainSteps     1\nnphMethod      asNptMC\n");
    workspace.plan({0, {"AA"}, false, false});
    writeFile("ffield.kirun", "potential of networks 0\n");
    workspace.addWords("lammps", "period.1/nnp.1", "FAKE_LAMMPS_ECOUPLE=1.0e308,-1.0e308");
    const RunResult result = runLoop();
    ASSERT_EQ(result.status, 0) << result.out;
    const auto rows = tableRows("movra.per_dft");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "-1.000000000000000e+308");
    EXPECT_EQ(rows[0][8], "0.000000000000000e+00");
    EXPECT_EQ(rows[0][9], "0");
    EXPECT_EQ(rows[1][9], "1");
    EXPECT_EQ(tableRows("movra.per_train").at(0).at(2), "5.000000000000000e-01");
}
