// Whole hybrid Monte Carlo runs on the real programs, as a user starts them:
// pw.x through the layer, the lammps layer and the trainer, on eight silicon
// atoms with the DFT settings of the sic-dft set (its first configuration,
// computed again by the driver, must give that set's first record), with
// kirun.train seeded with the set's eight-atom silicon cells and kept
// (refreshTrain 0), so that the first potential is good enough for steps to
// be accepted. Period 0 (an initial DFT calculation and two MD steps), then
// two periods of five Monte Carlo steps, once at constant enthalpy (asNptMC,
// tri) and once at constant energy. Each run is asked to stop (movra --stop)
// in period 1 and resumed; the run at constant energy is also killed
// (SIGKILL to its process group, as a batch system ends a job) during a
// pw.x run of period 2 and resumed again. Every file the run leaves is
// checked for its layout and against the outputs of the programs.
//
// Which converged steps the Metropolis test accepts depends on the trained
// potential, so on every rounding of the trainer. The user's DFT script
// therefore makes the third step of each period fail to converge (two SCF
// iterations), which pw.x reports as it does in earnest: those steps are
// rejected whatever the potential. The seed of the driver's generator is
// pinned (SeedShim.cpp; the trainer's too), so the test knows every number
// the driver draws and checks each decision of the Metropolis test against
// it.
#include <gtest/gtest.h>

#include "LoopTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;
using namespace looptest;

namespace
{

const double RY = 13.605691930242388;  // eV
const int INITIAL_TRAIN = 2;
const int DFT_STEPS = 5;
const int TRAIN_STEPS = 2;
const int NNP_STEPS = 10;
const double TIME_STEP = 1.0;  // fs
const int NUM_ATOMS = 8;
const int UNCONVERGED_STEP = 3;  // of each period
const unsigned SEED = 20270104;

struct Scenario
{
    const char* name;
    const char* method;  // nphMethod
    bool kill;           // killed during a pw.x run of period 2
};

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The real programs first on PATH: the driver, the layers of pw.x and
// lammps, the trainer.
std::vector<std::string> realEnvironment()
{
    return {std::string("PATH=") + directoryOf(MOVRA_BIN) + ":" + PLATFORM_BIN_DIR + ":" + KIRUN_BIN_DIR +
                ":/usr/bin:/bin",
            "LC_ALL=C",
            "OMP_NUM_THREADS=1",
            "OPENBLAS_NUM_THREADS=1",
            "ESPRESSO_PSEUDO=/usr/share/espresso/pseudo",
            std::string("LD_PRELOAD=") + SEED_SHIM_LIB,
            "MOVRA_TEST_SEED=" + std::to_string(SEED)};
}

const double TIME_LIMIT = 280.0;

GroupRun runDriver(const std::string& console)
{
    return runGroupIn(".", console, realEnvironment(), [](double) { return false; }, TIME_LIMIT);
}

// The input of the set's first configuration with what the driver needs
// (and disk_io 'none', which keeps no wave functions in the run
// directories); the settings of the calculation stay as they are.
std::string espressoInput()
{
    std::string text = readFile(std::string(SHARED_DATA_DIR) + "/sic-dft/pw.first.in");
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"prefix='pwscf', outdir='./tmp', ", ""},
        {"tprnfor=.true.", "tprnfor=.true., tkirun=.true., disk_io='none'"},
        {"ibrav=0,", "ibrav=0, nosym=.true.,"}};
    for (const auto& edit : edits)
    {
        const size_t at = text.find(edit.first);
        if (at == std::string::npos)
        {
            throw std::runtime_error("pw.first.in has no " + edit.first);
        }
        text.replace(at, edit.first.size(), edit.second);
    }
    return text;
}

const char* const TRAINER_SETTINGS =
    "restart        1\n"
    "insituTest     0\n"
    "withCharge     0\n"
    "withClassical  0\n"
    "withHDNNP      1\n"
    "\n"
    "symmFunc       chebyshev\n"
    "numRadius      16\n"
    "numAngle       12\n"
    "rcutRadius     6.0\n"
    "rcutAngle      4.5\n"
    "\n"
    "models         2\n"
    "layers         2\n"
    "nodes          20\n"
    "activ          twtanh\n"
    "\n"
    "lbfgs          32\n"
    "epochs         200\n"
    "epochsOnlyE    20\n"
    "epochsApproxF  60\n"
    "epochsStore    200\n"
    "coefEnergy     0.1\n"
    "coefForce      1.0\n"
    "rmseEnergy     0.001\n"
    "rmseForce      0.02\n"
    "maxForce       30\n"
    "endProperty\n";

std::string driverSettings(const char* method)
{
    std::ostringstream out;
    out << "restart        1\n"
        << "initialTrain   " << INITIAL_TRAIN << "\n"
        << "refreshTrain   0\n"
        << "acceptedOnly   0\n"
        << "nnpSteps       " << NNP_STEPS << "\n"
        << "nnpStepsAuto   1\n"
        << "dftSteps       " << DFT_STEPS << "\n"
        << "trainSteps     " << TRAIN_STEPS << "\n"
        << "timeStep       1.000\n"
        << "temperature    300.0\n"
        << "\n"
        << "nphMethod      " << method << "\n"
        << "nphBoxType     tri\n"
        << "nphPressure    1.0\n"
        << "nphPresDamp    250.0\n";
    return out.str();
}

// One configuration of a data file: its text, total energy (Ry), cell
// (bohr) and per atom x y z (bohr) and fx fy fz (Ry/bohr).
struct Record
{
    std::string text;
    double energy = 0.0;
    std::vector<double> cell;
    std::vector<double> atoms;
};

std::vector<Record> recordsOf(const std::string& data)
{
    std::vector<Record> records;
    const std::vector<std::string> lines = splitLines(data);
    for (size_t i = 0; i < lines.size();)
    {
        const std::vector<std::string> head = splitWords(lines[i]);
        if (head.size() != 3 || std::stoi(head[0]) != NUM_ATOMS || i + 4 + NUM_ATOMS > lines.size())
        {
            ADD_FAILURE() << "not a block of " << NUM_ATOMS << " atoms at line " << i + 1 << ": " << lines[i];
            break;
        }
        Record record;
        record.energy = std::stod(head[2]);
        for (size_t k = i; k < i + 4 + NUM_ATOMS; ++k)
        {
            record.text += lines[k] + "\n";
            const std::vector<std::string> words = splitWords(lines[k]);
            if (k > i && k < i + 4)
            {
                for (const std::string& w : words)
                {
                    record.cell.push_back(std::stod(w));
                }
            }
            else if (k >= i + 4)
            {
                EXPECT_EQ(words.size(), 13u) << lines[k];
                for (size_t w = 1; w < 8 && w < words.size(); ++w)
                {
                    if (w != 4)  // the atomic-energy column
                    {
                        record.atoms.push_back(std::stod(words[w]));
                    }
                }
            }
        }
        records.push_back(record);
        i += 4 + NUM_ATOMS;
    }
    return records;
}

double maxDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
    {
        return INFINITY;
    }
    double most = 0.0;
    for (size_t k = 0; k < a.size(); ++k)
    {
        most = std::max(most, std::fabs(a[k] - b[k]));
    }
    return most;
}

// A row of fixed-width fields: widths[0] for the first field, then one per
// field; every field a number. Empty when the line has another layout.
std::vector<double> fixedRow(const std::string& line, const std::vector<size_t>& widths)
{
    size_t total = 0;
    for (size_t w : widths)
    {
        total += w;
    }
    std::vector<double> values;
    if (line.size() != total)
    {
        return values;
    }
    size_t at = 0;
    for (size_t w : widths)
    {
        const std::string field = line.substr(at, w);
        at += w;
        char* end = nullptr;
        const double value = strtod(field.c_str(), &end);
        if (end == field.c_str() || *end != '\0' || field.back() == ' ' || !std::isfinite(value))
        {
            return {};
        }
        values.push_back(value);
    }
    return values;
}

// %5d and then count fields of " %23.15e" (the exponent of two digits).
std::vector<double> tableRow(const std::string& line, size_t count, size_t lastWidth = 0)
{
    static const std::regex number(" +-?[0-9]\\.[0-9]{15}e[-+][0-9]{2}");
    std::vector<size_t> widths = {5};
    widths.insert(widths.end(), count, 24);
    if (lastWidth > 0)
    {
        widths.push_back(lastWidth);
    }
    const std::vector<double> values = fixedRow(line, widths);
    for (size_t k = 0; k < count && !values.empty(); ++k)
    {
        if (!std::regex_match(line.substr(5 + 24 * k, 24), number))
        {
            return {};
        }
    }
    return values;
}

struct Step
{
    int period;
    int step;
    double kinetic, dft, barostat, nnp, temperature, volume, density, prob;
    bool accepted;
};

std::string stepDirectory(const std::string& kind, int period, int step)
{
    return "movra_dat/period." + std::to_string(period) + "/" + kind + "." + std::to_string(step);
}

// The Monte Carlo steps whose rows a console shows, in order.
std::vector<int> stepsOfConsole(const std::string& console)
{
    static const std::regex row("^ +([0-9]+) +[-0-9].*");
    std::vector<int> steps;
    bool inTable = false;
    for (const std::string& line : splitLines(console))
    {
        if (line.compare(0, 31, "  >>> Monte Carlo Calculation, ") == 0)
        {
            inTable = true;
        }
        else if (line.compare(0, 25, "  Accepted Geometries -> ") == 0 || line == "  Exited by user.")
        {
            inTable = false;
        }
        std::smatch m;
        if (inTable && std::regex_match(line, m, row))
        {
            steps.push_back(std::stoi(m[1]));
        }
    }
    return steps;
}

// The potential energy of the last thermo row of a LAMMPS log (the row
// before the line that begins "Loop").
double lastPotential(const std::string& log)
{
    const std::vector<std::string> lines = splitLines(log);
    for (size_t k = 1; k < lines.size(); ++k)
    {
        if (lines[k].compare(0, 4, "Loop") == 0)
        {
            const std::vector<std::string> words = splitWords(lines[k - 1]);
            return words.size() > 3 ? std::stod(words[3]) : NAN;
        }
    }
    return NAN;
}

// The last epoch line of a training report: RMSE(E) and RMSE(F).
std::pair<double, double> lastErrors(const std::string& report)
{
    std::pair<double, double> errors(NAN, NAN);
    for (const std::string& line : splitLines(report))
    {
        const std::vector<std::string> words = splitWords(line);
        if (line.compare(0, 4, "  #.") == 0 && words.size() >= 6 && words[2] == "RMSE(E):" &&
            words[4] == "RMSE(F):")
        {
            errors = {std::stod(words[3]), std::stod(words[5])};
        }
    }
    return errors;
}

double volumeOf(const std::vector<double>& c)
{
    return std::fabs(c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
                     c[2] * (c[3] * c[7] - c[4] * c[6]));
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string firstLine(const std::string& path)
{
    const std::vector<std::string> lines = splitLines(readFile(path));
    return lines.empty() ? "" : lines[0];
}

class RealLoop : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(RealLoop, StopsResumesAndRecordsEveryStep)
{
    const Scenario scenario = GetParam();
    const bool enthalpy = std::string(scenario.method) == "asNptMC";
    ScopedTempDir tmp;

    // The user's files: the templates, then the system's own input, settings
    // and data. The DFT script asks for a stop after the second step of
    // period 1, as the user would from another shell (this run is the same
    // each time), and lets the SCF of the third step of each period stop
    // after two iterations.
    ASSERT_EQ(run(std::string(MOVRA_BIN) + " --template").status, 0);
    writeFile("espresso.in", espressoInput());
    writeFile("kirun.prop", TRAINER_SETTINGS);
    writeFile("movra.prop", driverSettings(scenario.method));
    const std::string seed =
        blocksOf(readFile(std::string(SHARED_DATA_DIR) + "/sic-dft/kirun.train"), NUM_ATOMS, "Si");
    writeFile("kirun.train", seed);
    const std::vector<Record> seedRecords = recordsOf(seed);
    ASSERT_GT(seedRecords.size(), 100u);
    std::string script = readFile("espresso.sh");
    const size_t exitLine = script.rfind("exit 0");
    ASSERT_NE(exitLine, std::string::npos) << script;
    const size_t runLine = script.find("pw.x -in espresso.in");
    ASSERT_NE(runLine, std::string::npos) << script;
    script.insert(exitLine, "case $(pwd) in */period.1/dft.2) (cd ../../.. && movra --stop > /dev/null) ;; esac\n");
    script.insert(runLine, "case $(pwd) in */dft." + std::to_string(UNCONVERGED_STEP) +
                               ") sed -i 's/conv_thr=1e-8/conv_thr=1e-8, electron_maxstep=2/' espresso.in ;; esac\n");
    writeFile("espresso.sh", script);

    // Stopped in period 1.
    GroupRun runs = runDriver("console.1");
    const std::string console1 = readFile("console.1");
    ASSERT_EQ(runs.status, 0) << console1;
    EXPECT_TRUE(runs.groupEmpty);
    for (const char* part : {"  >>> Initial DFT's Calculation", "  [ FIRST PRINCIPLES MOLECULAR DYNAMICS ]",
                             "  [ HYBRID MONTE CARLO ]", "  >>> Period-1", "  Exited by user.\n"})
    {
        EXPECT_TRUE(contains(console1, part)) << part << "\n" << console1;
    }
    EXPECT_FALSE(contains(console1, ">>> Period-2")) << console1;
    EXPECT_EQ(firstLine("movra.restart").substr(0, 9), "1 2 2 10 ") << readFile("movra.restart");

    if (scenario.kill)
    {
        // Resumed, and killed 0.3 s into the pw.x run of period 2's first step.
        const std::string started = stepDirectory("dft", 2, 1) + "/espresso.out";
        double seen = -1.0;
        runs = runGroupIn(".", "console.2", realEnvironment(),
                          [&](double t) {
                              if (seen < 0.0 && fileExists(started))
                              {
                                  seen = t;
                              }
                              return seen >= 0.0 && t >= seen + 0.3;
                          },
                          TIME_LIMIT);
        ASSERT_TRUE(runs.killed) << readFile("console.2");
        EXPECT_TRUE(runs.groupEmpty);
        EXPECT_FALSE(fileExists(stepDirectory("dft", 2, 1) + "/pwscf.kirun")) << "pw.x had ended before the kill";
        EXPECT_EQ(firstLine("movra.restart").substr(0, 5), "1 -1 ") << readFile("movra.restart");
        EXPECT_EQ(recordsOf(readFile("kirun.train")).size(),
                  seedRecords.size() + 1 + INITIAL_TRAIN + DFT_STEPS - 1);  // one step did not converge
    }

    // Resumed to the end.
    runs = runDriver("console.3");
    const std::string console3 = readFile("console.3");
    ASSERT_EQ(runs.status, 0) << console3;
    EXPECT_TRUE(runs.groupEmpty);
    EXPECT_TRUE(contains(console3, "  >>> Restart from the Previous Calculation\n")) << console3;
    EXPECT_TRUE(endsWith(console3, "  All periods have been done.\n\n")) << console3;
    EXPECT_FALSE(fileExists("movra.journal"));
    EXPECT_FALSE(fileExists("movra.CRASH"));
    for (const char* name : {"kirun.data", "kirun.data_e", "ffield.kirun", "lammps.restart"})
    {
        EXPECT_FALSE(fileExists(std::string(name) + ".staged")) << name;
    }

    // Monte Carlo steps: one row each, numbered 1, 2, ... in their layout.
    const std::vector<std::string> dftLines = splitLines(readFile("movra.per_dft"));
    ASSERT_EQ(dftLines.size(), 1u + TRAIN_STEPS * DFT_STEPS);
    EXPECT_EQ(dftLines[0], "#Step Kinetic/eV DFT/eV Barostat/eV NNP/eV Temp/K Volume/(Ang^3) Density/(g/cm^3) "
                           "min(1,Exp(-dE/kT)) Accepted");
    std::vector<Step> steps;
    for (size_t k = 1; k < dftLines.size(); ++k)
    {
        const std::vector<double> v = tableRow(dftLines[k], 8, 4);
        ASSERT_EQ(v.size(), 10u) << "movra.per_dft row " << k << ": " << dftLines[k];
        ASSERT_EQ(v[0], (double) k);
        Step s;
        s.period = (int) (k - 1) / DFT_STEPS + 1;
        s.step = (int) (k - 1) % DFT_STEPS + 1;
        s.kinetic = v[1];
        s.dft = v[2];
        s.barostat = v[3];
        s.nnp = v[4];
        s.temperature = v[5];
        s.volume = v[6];
        s.density = v[7];
        s.prob = v[8];
        ASSERT_TRUE(v[9] == 0.0 || v[9] == 1.0) << dftLines[k];
        s.accepted = v[9] == 1.0;
        steps.push_back(s);
    }

    // The records: the seed, then each step's own record in the order of
    // the steps, each once (an SCF that did not converge would give none).
    std::string expected = seed;
    int unconverged = 0;
    for (int s = 0; s <= INITIAL_TRAIN; ++s)
    {
        expected += readFile(stepDirectory("dft", 0, s) + "/pwscf.kirun");
    }
    for (const Step& s : steps)
    {
        if (s.prob < -0.5)
        {
            ++unconverged;
            continue;
        }
        expected += readFile(stepDirectory("dft", s.period, s.step) + "/pwscf.kirun");
    }
    const std::string train = readFile("kirun.train");
    EXPECT_TRUE(train == expected) << "kirun.train is not the seed followed by the records of the steps";
    EXPECT_EQ(recordsOf(train).size(),
              seedRecords.size() + 1 + INITIAL_TRAIN + TRAIN_STEPS * DFT_STEPS - unconverged);
    EXPECT_EQ(unconverged, TRAIN_STEPS);

    // The driver's first calculation is the set's first configuration with
    // the set's settings: the same record, to the precision of the set.
    const std::vector<Record> first = recordsOf(readFile(stepDirectory("dft", 0, 0) + "/pwscf.kirun"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0].energy, seedRecords[0].energy, 1e-8);
    EXPECT_LT(maxDifference(first[0].cell, seedRecords[0].cell), 1e-7);
    EXPECT_LT(maxDifference(first[0].atoms, seedRecords[0].atoms), 1e-7);

    // Period 0: the MD table, its energies those of the records.
    const std::vector<std::string> mdLines = splitLines(readFile("movra.fpmd"));
    ASSERT_EQ(mdLines.size(), 2u + INITIAL_TRAIN);
    EXPECT_EQ(mdLines[0], "#Step Kinetic/eV DFT/eV Temp/K");
    for (int s = 0; s <= INITIAL_TRAIN; ++s)
    {
        const std::vector<double> v = tableRow(mdLines[s + 1], 3);
        ASSERT_EQ(v.size(), 4u) << mdLines[s + 1];
        EXPECT_EQ(v[0], s);
        const std::vector<Record> r = recordsOf(readFile(stepDirectory("dft", 0, s) + "/pwscf.kirun"));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NEAR(v[2], r[0].energy * RY, 2e-7) << "MD step " << s;
        if (s == 0)
        {
            EXPECT_NEAR(v[3], 300.0, 1e-3);  // the drawn velocities
        }
    }

    // Each Monte Carlo step: its DFT energy that of its record, its NNP
    // energy the last of its trajectory, its trajectory started from the
    // last accepted state (LAMMPS's restart) or, after a rejection, from
    // the data file; the ensemble of the settings.
    const double initialVolume = volumeOf(seedRecords[0].cell) * std::pow(0.52917720859, 3);
    double stateVolume = initialVolume;
    double stateEnergy = steps.empty() ? 0.0 : steps[0].dft;  // set by the first accepted step
    bool anyAccepted = false;
    bool lastAccepted = false;
    std::vector<int> accepted(TRAIN_STEPS + 1, 0), rejected(TRAIN_STEPS + 1, 0);
    std::vector<double> errorSum(TRAIN_STEPS + 1, 0.0), stateVolumes(TRAIN_STEPS + 1, 0.0);
    for (const Step& s : steps)
    {
        const std::string at = "step " + std::to_string(s.step) + " of period " + std::to_string(s.period);
        const bool converged = s.step != UNCONVERGED_STEP;
        if (converged)
        {
            const std::vector<Record> r =
                recordsOf(readFile(stepDirectory("dft", s.period, s.step) + "/pwscf.kirun"));
            ASSERT_EQ(r.size(), 1u) << at;
            EXPECT_NEAR(s.dft, r[0].energy * RY, 2e-7) << at;
            EXPECT_GE(s.prob, 0.0) << at;
            EXPECT_LE(s.prob, 1.0) << at;
        }
        else
        {
            // No energy, no record, and P = -1: rejected.
            EXPECT_TRUE(contains(readFile(stepDirectory("dft", s.period, s.step) + "/espresso.out"),
                                 "convergence NOT achieved"))
                << at;
            EXPECT_FALSE(fileExists(stepDirectory("dft", s.period, s.step) + "/pwscf.kirun")) << at;
            EXPECT_EQ(s.dft, 0.0) << at;
            EXPECT_EQ(s.prob, -1.0) << at;
            EXPECT_FALSE(s.accepted) << at;
        }
        const std::string md = stepDirectory("nnp", s.period, s.step);
        EXPECT_DOUBLE_EQ(s.nnp, lastPotential(readFile(md + "/out.lammps"))) << at;
        const std::string input = readFile(md + "/inp.lammps");
        EXPECT_TRUE(contains(input, lastAccepted ? "read_restart   ../../../lammps.restart\n"
                                                 : "read_data      ./dat.lammps\n"))
            << at << "\n" << input;
        EXPECT_TRUE(contains(input, enthalpy ? "fix            myEnse all nph tri " : "fix            myEnse all nve\n"))
            << at << "\n" << input;
        if (s.prob == 1.0)
        {
            EXPECT_TRUE(s.accepted) << at;
        }
        if (enthalpy)
        {
            EXPECT_NE(s.barostat, 0.0) << at;
        }
        else
        {
            EXPECT_EQ(s.barostat, 0.0) << at;
            EXPECT_NEAR(s.volume, initialVolume, 1e-9 * initialVolume) << at;
        }
        EXPECT_NEAR(s.density * s.volume, NUM_ATOMS * 28.086 / 6.022142e23 * 1e24, 1e-9) << at;
        (s.accepted ? accepted : rejected)[s.period] += 1;
        if (converged)
        {
            errorSum[s.period] += std::fabs(s.dft - s.nnp) / NUM_ATOMS;
        }
        if (s.accepted)
        {
            stateVolume = s.volume;
            stateEnergy = s.dft;
            anyAccepted = true;
        }
        stateVolumes[s.period] = stateVolume;
        lastAccepted = s.accepted;
    }
    for (int p = 1; p <= TRAIN_STEPS; ++p)
    {
        EXPECT_GT(accepted[p], 0) << "period " << p << " has no accepted step";
        EXPECT_GT(rejected[p], 0) << "period " << p << " has no rejected step";
    }

    // The Metropolis test, step by step, with the numbers the driver drew:
    // each process seeds the generator anew; a fresh start draws the
    // velocities (four numbers an atom), a converged step one uniform
    // number u and is accepted when P > u, a rejected step new velocities.
    std::vector<std::string> consoles = {"console.1", "console.3"};
    if (scenario.kill)
    {
        consoles.insert(consoles.begin() + 1, "console.2");
    }
    std::vector<int> decided;
    int metropolisRejected = 0;
    for (size_t c = 0; c < consoles.size(); ++c)
    {
        srand(SEED);
        const int velocityDraws = 4 * NUM_ATOMS;
        if (c == 0)
        {
            for (int k = 0; k < velocityDraws; ++k)
            {
                rand();
            }
        }
        for (int number : stepsOfConsole(readFile(consoles[c])))
        {
            ASSERT_GE(number, 1);
            ASSERT_LE(number, (int) steps.size());
            const Step& s = steps[number - 1];
            decided.push_back(number);
            if (s.prob >= 0.0)
            {
                const double u = rand() * 4.656612873077393e-10;
                if (std::fabs(s.prob - u) > 1e-12)
                {
                    EXPECT_EQ(s.accepted, s.prob > u) << "step " << number << ": P " << s.prob << ", u " << u;
                }
                metropolisRejected += s.accepted ? 0 : 1;
            }
            if (!s.accepted)
            {
                for (int k = 0; k < velocityDraws; ++k)
                {
                    rand();
                }
            }
        }
    }
    std::vector<int> all(steps.size());
    for (size_t k = 0; k < all.size(); ++k)
    {
        all[k] = (int) k + 1;
    }
    EXPECT_EQ(decided, all) << "each step decided once, in order, by the processes of the run";
    std::string consoleText;
    for (const std::string& name : consoles)
    {
        consoleText += readFile(name);
    }
    size_t notConverged = 0;
    for (size_t at = consoleText.find("  * SCF is not converged: no training data from this step.\n");
         at != std::string::npos; at = consoleText.find("  * SCF is not converged: no training data", at + 1))
    {
        ++notConverged;
    }
    EXPECT_EQ(notConverged, (size_t) TRAIN_STEPS);
    EXPECT_TRUE(contains(consoleText, "scf-not-converged")) << consoleText;
    printf("  Metropolis rejections (P < u) of converged steps: %d\n", metropolisRejected);
    if (enthalpy)
    {
        // The cell of the set is strained open: at 1 bar the box shrinks.
        EXPECT_LT(stateVolumes[TRAIN_STEPS], 0.97 * initialVolume);
    }

    // Periods: one row each; the trajectory length adapted to the acceptance
    // rate; the errors of the period's training; the state at its end.
    const std::vector<std::string> trainLines = splitLines(readFile("movra.per_train"));
    ASSERT_EQ(trainLines.size(), 1u + TRAIN_STEPS);
    EXPECT_EQ(trainLines[0], "#Period dt_DFT/fs Accepted MAE(E)/(eV/atom) RMSE(E)/(eV/atom) RMSE(F)/(eV/Ang) "
                             "RMSE(Q)/e Volume/(Ang^3) Density/(g/cm^3)");
    int nnpSteps = NNP_STEPS;
    for (int p = 1; p <= TRAIN_STEPS; ++p)
    {
        const std::vector<double> v = tableRow(trainLines[p], 8);
        ASSERT_EQ(v.size(), 9u) << trainLines[p];
        EXPECT_EQ(v[0], p);
        EXPECT_DOUBLE_EQ(v[1], nnpSteps * TIME_STEP) << "period " << p;
        EXPECT_TRUE(contains(readFile(stepDirectory("nnp", p, 1) + "/inp.lammps"),
                             "run            " + std::to_string(nnpSteps) + "\n"));
        const double rate = (double) accepted[p] / DFT_STEPS;
        EXPECT_DOUBLE_EQ(v[2], rate);
        EXPECT_NEAR(v[3], errorSum[p] / DFT_STEPS, 1e-12);
        const std::string report = readFile("movra_dat/period." + std::to_string(p) + "/train/kirun.e_out");
        const std::pair<double, double> errors = lastErrors(report);
        EXPECT_DOUBLE_EQ(v[4], errors.first) << "period " << p;
        EXPECT_DOUBLE_EQ(v[5], errors.second) << "period " << p;
        EXPECT_EQ(v[6], -1.0);
        EXPECT_NEAR(v[7], stateVolumes[p], 1e-12 * stateVolumes[p]);
        if (rate > 0.2 - 1e-8)
        {
            nnpSteps = std::min(2000, 2 * nnpSteps);
        }
        else if (rate < 0.05 + 1e-8)
        {
            nnpSteps = std::max(NNP_STEPS, nnpSteps / 2);
        }
    }

    // Training: period 0 from scratch, the later ones go on from the stored
    // networks on the grown data; each period's MD has the potential of the
    // training before it.
    for (int p = 0; p <= TRAIN_STEPS; ++p)
    {
        const std::string report = readFile("movra_dat/period." + std::to_string(p) + "/train/kirun.e_out");
        EXPECT_TRUE(std::isfinite(lastErrors(report).first)) << report;
        EXPECT_EQ(contains(report, "  * Restore the neural network from the file."), p > 0) << "period " << p;
        const int geometries = (int) seedRecords.size() + 1 + INITIAL_TRAIN + p * (DFT_STEPS - 1);
        EXPECT_TRUE(contains(report, "    Total Geometries    = " + std::to_string(geometries) + "\n"))
            << "period " << p << "\n" << report;
    }
    const std::string potential1 = readFile("movra_dat/period.1/ffield.kirun");
    const std::string potential2 = readFile("movra_dat/period.2/ffield.kirun");
    EXPECT_EQ(potential1, readFile("movra_dat/period.0/train/ffield.kirun"));
    EXPECT_EQ(potential2, readFile("movra_dat/period.1/train/ffield.kirun"));
    EXPECT_NE(potential1, potential2);
    EXPECT_EQ(readFile("ffield.kirun"), readFile("movra_dat/period.2/train/ffield.kirun"));

    // movra.xyz: the initial configuration, the MD steps and the accepted
    // Monte Carlo steps; the last frame is the final state.
    const std::vector<std::string> xyz = splitLines(readFile("movra.xyz"));
    const size_t frames = 1 + INITIAL_TRAIN + accepted[1] + accepted[2];
    ASSERT_EQ(xyz.size(), frames * (2 + NUM_ATOMS));
    std::vector<double> lastCell;
    for (size_t f = 0; f < frames; ++f)
    {
        const size_t at = f * (2 + NUM_ATOMS);
        EXPECT_EQ(xyz[at], "8");
        ASSERT_EQ(xyz[at + 1].compare(0, 8, "Lattice:"), 0) << xyz[at + 1];
        lastCell = fixedRow(xyz[at + 1].substr(8), std::vector<size_t>(9, 13));
        EXPECT_EQ(lastCell.size(), 9u) << xyz[at + 1];
        for (size_t a = 0; a < (size_t) NUM_ATOMS; ++a)
        {
            EXPECT_EQ(xyz[at + 2 + a].compare(0, 8, "  Si    "), 0) << xyz[at + 2 + a];
            EXPECT_EQ(fixedRow(xyz[at + 2 + a].substr(8), {11, 11, 11}).size(), 3u) << xyz[at + 2 + a];
        }
    }
    ASSERT_EQ(lastCell.size(), 9u);
    EXPECT_NEAR(volumeOf(lastCell), stateVolume, 1e-6 * stateVolume);

    // movra.restart: the last commit, after period 2's training.
    const std::vector<std::string> restart = splitLines(readFile("movra.restart"));
    ASSERT_GE(restart.size(), 6u + 2 * NUM_ATOMS + 6);
    const std::string e = "-?[0-9]\\.[0-9]{16}e[-+][0-9]{2}";
    EXPECT_TRUE(std::regex_match(restart[0], std::regex("2 -1 10 " + std::to_string(nnpSteps) + " 0 " + e + " [01]")))
        << restart[0];
    EXPECT_TRUE(std::regex_match(restart[1], std::regex(e + " " + e))) << restart[1];
    ASSERT_TRUE(anyAccepted);
    EXPECT_NEAR(std::stod(restart[1]), stateEnergy, 1e-12 * std::fabs(stateEnergy));  // the last accepted state
    for (size_t k = 2; k < 5; ++k)
    {
        EXPECT_TRUE(std::regex_match(restart[k], std::regex(e + " " + e + " " + e))) << restart[k];
    }
    EXPECT_EQ(restart[5], "8");
    for (size_t k = 6; k < 6 + 2 * NUM_ATOMS; ++k)
    {
        EXPECT_TRUE(std::regex_match(restart[k], std::regex(e + " " + e + " " + e))) << restart[k];
    }
    EXPECT_TRUE(std::regex_match(restart[6 + 2 * NUM_ATOMS], std::regex("commit [0-9]+")));
    const char* const lengths[] = {"kirun.train", "movra.xyz", "movra.fpmd", "movra.per_dft", "movra.per_train"};
    for (size_t k = 0; k < 5; ++k)
    {
        struct stat st;
        ASSERT_EQ(stat(lengths[k], &st), 0) << lengths[k];
        EXPECT_EQ(restart[7 + 2 * NUM_ATOMS + k],
                  std::string("length ") + lengths[k] + " " + std::to_string((long long) st.st_size));
    }

    // Once all is done, another start runs nothing and changes nothing.
    const std::string before = readFile("kirun.train") + readFile("movra.per_dft") + readFile("movra.restart");
    runs = runDriver("console.4");
    const std::string console4 = readFile("console.4");
    ASSERT_EQ(runs.status, 0) << console4;
    EXPECT_FALSE(contains(console4, ">>> Monte Carlo Calculation")) << console4;
    EXPECT_TRUE(contains(console4, "  All periods have been done.\n")) << console4;
    EXPECT_EQ(readFile("kirun.train") + readFile("movra.per_dft") + readFile("movra.restart"), before);
}

const Scenario SCENARIOS[] = {{"ConstantEnthalpyTriclinic", "asNptMC", false},
                              {"ConstantEnergyKilledDuringDft", "none", true}};

INSTANTIATE_TEST_SUITE_P(Runs, RealLoop, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}
