// The stand-in GPU builds against the CPU builds of their precision, end to
// end on one stored potential of each descriptor kind: the test comparison
// files, the gradient check with forces in the exact scheme, the force check,
// a training restarted from the stored weights (also at two and four ranks on
// their devices), charge training and its gradient check, and a potential
// trained beside the pair potential, with which testing, the force check and
// Metropolis sampling add the pair potential back; and runs whose threads and
// ensemble take the side-by-side network passes, in which the stand-in
// refuses any runtime or cuBLAS call made inside an OpenMP region. The
// fixtures are small: every device thread is a fiber here.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const std::string SIC_SMALL = std::string(TEST_DATA_DIR) + "/sic-small.train";

// A CPU program and its stand-in twin.
struct Twins
{
    const char* what;
    const char* cpu;
    const char* gpu;
    bool isDouble;
};

const Twins TWINS[] = {
    {"double", KIRUN_D_BIN, KIRUN_GPU_D_FAKE_BIN, true},
    {"float", KIRUN_BIN, KIRUN_GPU_FAKE_BIN, false},
};

// The two device descriptor kinds; Chebyshev with its element weighting and
// batches of 5 atoms, Behler with element pairs and the whole configuration
// in one batch.
struct Kind
{
    const char* what;
    std::string settings;
    bool behler;
};

const Kind KINDS[] = {
    {"chebyshev",
     "symmFunc     chebyshev\nnumRadius    8\nnumAngle     4\nrcutRadius   5.0\nrcutAngle    4.0\ngpuAtomBlock 5\n",
     false},
    {"behler", "symmFunc     behler\ntanhCutoff   0\nelemWeight   0\n", true},
};

const Kind& CHEBYSHEV = KINDS[0];

// The many-body kind, which the GPU builds compute on the host, one atom
// after another.
const Kind MANY_BODY = {"many-body", "symmFunc     many-body\nm2           8\nm3           4\nelemWeight   0\n", false};

const std::string NETWORK = "models       2\nlayers       2\nnodes        5\nwithHDNNP    1\n";

// A pair potential of Si and C for the potential trained beside it.
const char* const PAIR_POTENTIAL =
    "2\n"
    "Si -0.5\n"
    "C 0.25\n"
    "Si Si 20000.0 0.0 0.0 -60.0\n"
    "Si C 2000.0 0.0 0.0 -20.0\n"
    "C C 100.0 0.0 0.0 -5.0\n";

// Trains the stored potential of a kind with the double CPU build in the
// current directory (a few epochs, the last ones with forces in the exact
// scheme; with `mode` --train-charge the charge networks), with the testing
// set and the settings of a restart that trains from its first epoch in the
// final scheme.
void storePotential(const Kind& kind, const std::string& extra = "", const std::string& mode = "--train")
{
    if (!fileExists("kirun.train"))
    {
        writeFile("kirun.train", readFile(SIC_SMALL));
    }
    writeFile("kirun.test", readFile("kirun.train"));
    if (kind.behler)
    {
        writeFile("kirun.behler", "Rcut\n5.0\nG2\n1.5 0.0\n0.5 1.5\n0.8 3.0\nG3\n0.1 1.0 0.5\n0.2 2.0 0.0\n");
    }
    writeFile("kirun.prop", kind.settings + NETWORK + extra + "epochs 4\nepochsOnlyE 1\nepochsApproxF 2\n");
    RunResult r = runPlain(KIRUN_D_BIN, mode);
    ASSERT_EQ(r.status, 0) << kind.what << r.out << r.err;
    writeFile("kirun.prop", kind.settings + NETWORK + extra + "restart 1\nepochs 2\nepochsOnlyE 0\nepochsApproxF 0\n");
}

// A directory holding a copy of the current one's kirun.* files.
std::string copyOfInputs(const std::string& dir)
{
    run("rm -rf " + dir + " && mkdir " + dir + " && cp kirun.* " + dir);
    return dir;
}

std::string inDir(const std::string& dir, const std::string& command)
{
    return "cd " + dir + " && " + command;
}

std::string withControls(const std::string& controls, const std::string& command)
{
    return "env " + controls + " " + command;
}

// Every process of a run draws the random numbers of one fixed seed, so that
// a CPU program and its twin sample the same moves.
const std::string FIXED_SEED = std::string("LD_PRELOAD=") + SEED_SHIM_LIB + " MOVRA_TEST_SEED=52";

// One command run by the CPU program and by its stand-in twin, each in a copy
// of the current directory's inputs.
struct TwinRuns
{
    const Twins* twins;
    std::string what;
    std::string cpuDir, gpuDir;
    RunResult cpu, gpu;
};

// Runs the command of each precision's twins (all side by side); `tag` keeps
// the directories of several such runs apart.
std::vector<TwinRuns> runTwins(const std::string& kind, const std::function<std::string(const Twins&)>& args,
                               const std::string& tag = "", const std::string& controls = "")
{
    std::vector<TwinRuns> runs;
    std::vector<std::string> commands;
    for (const Twins& t : TWINS)
    {
        TwinRuns r;
        r.twins = &t;
        r.what = kind + ", " + t.what + (tag.empty() ? "" : ", " + tag);
        r.cpuDir = copyOfInputs(std::string(t.what) + "-cpu" + tag);
        r.gpuDir = copyOfInputs(std::string(t.what) + "-gpu" + tag);
        for (const std::string& dir : {r.cpuDir, r.gpuDir})
        {
            const std::string command = plainCommand(dir == r.cpuDir ? t.cpu : t.gpu, args(t));
            commands.push_back(inDir(dir, controls.empty() ? command : withControls(controls, command)));
        }
        runs.push_back(r);
    }
    const std::vector<RunResult> results = runAll(commands);
    for (size_t i = 0; i < runs.size(); ++i)
    {
        runs[i].cpu = results[2 * i];
        runs[i].gpu = results[2 * i + 1];
    }
    return runs;
}

std::vector<TwinRuns> runTwins(const std::string& kind, const std::string& args)
{
    return runTwins(kind, [&](const Twins&) { return args; });
}

// Whether both programs of the twins finished; a failure names the run.
bool bothFinished(const TwinRuns& r)
{
    EXPECT_EQ(r.cpu.status, 0) << r.what << ", CPU:\n" << r.cpu.out << r.cpu.err;
    EXPECT_EQ(r.gpu.status, 0) << r.what << ", stand-in:\n" << r.gpu.out << r.gpu.err;
    return r.cpu.status == 0 && r.gpu.status == 0;
}

// A file of numbers: its head line and its rows.
struct Table
{
    std::string head;
    std::vector<std::vector<double>> rows;
};

Table readTable(const std::string& path, bool withHead)
{
    Table t;
    const std::vector<std::string> lines = splitLines(readFile(path));
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (i == 0 && withHead)
        {
            t.head = lines[0];
            continue;
        }
        std::vector<double> row;
        for (const std::string& w : splitWords(lines[i]))
        {
            char* end = nullptr;
            const double v = strtod(w.c_str(), &end);
            row.push_back(*end == '\0' ? v : NAN);
        }
        t.rows.push_back(row);
    }
    return t;
}

double largestMagnitude(const Table& t)
{
    double m = 0;
    for (const std::vector<double>& row : t.rows)
    {
        for (double v : row)
        {
            m = std::isnan(v) ? m : std::max(m, std::fabs(v));
        }
    }
    return m;
}

// The file of the stand-in run against that of the CPU run: the same shape,
// the same words where a row holds words, every number within the
// precision's tolerance (double 1e-10, float 1e-5 of the file's largest
// value). Returns the largest difference.
double expectSameTable(const TwinRuns& r, const std::string& file, bool withHead)
{
    const Table want = readTable(r.cpuDir + "/" + file, withHead);
    const Table got = readTable(r.gpuDir + "/" + file, withHead);
    const std::string at = r.what + ", " + file;
    EXPECT_EQ(got.head, want.head) << at;
    EXPECT_FALSE(want.rows.empty()) << at;
    EXPECT_EQ(got.rows.size(), want.rows.size()) << at;
    const double tolerance = r.twins->isDouble ? 1e-10 : 1e-5 * largestMagnitude(want);
    double worst = 0;
    for (size_t i = 0; i < std::min(want.rows.size(), got.rows.size()); ++i)
    {
        EXPECT_EQ(got.rows[i].size(), want.rows[i].size()) << at << ", row " << i;
        for (size_t c = 0; c < std::min(want.rows[i].size(), got.rows[i].size()); ++c)
        {
            if (std::isnan(want.rows[i][c]))
            {
                EXPECT_TRUE(std::isnan(got.rows[i][c])) << at << ", row " << i;
                continue;
            }
            worst = std::max(worst, std::fabs(got.rows[i][c] - want.rows[i][c]));
        }
    }
    EXPECT_LE(worst, tolerance) << at;
    printf("  %s: largest difference %.2e of %.2e\n", at.c_str(), worst, largestMagnitude(want));
    return worst;
}

// --test: the files of total energies, atomic energies and forces, and the
// error lines of the report.
void expectSameTesting(const TwinRuns& r)
{
    EXPECT_EQ(r.gpu.err, "") << r.what;
    const std::vector<std::string> errors = linesStartingWith(r.cpu.out, "    RMSE(");
    EXPECT_EQ(errors.size(), 3u) << r.cpu.out;
    if (r.twins->isDouble)
    {
        EXPECT_EQ(linesStartingWith(r.gpu.out, "    RMSE("), errors) << r.what;
    }
    for (const char* file : {"kirun.etot", "kirun.eatom", "kirun.force"})
    {
        expectSameTable(r, file, true);
    }
}

// Whether two printed numbers are the same to their printed digits: six
// significant ones, the last of which may round the other way.
bool samePrinted(double a, double b, double floor)
{
    return std::fabs(a - b) <= 1.5e-5 * std::max(std::fabs(a), std::fabs(b)) + floor;
}

// --force: the network's forces and their finite differences, atom by atom.
void expectSameForceCheck(const TwinRuns& r)
{
    const std::vector<ForceRow> want = forceRows(r.cpu.out);
    const std::vector<ForceRow> got = forceRows(r.gpu.out);
    ASSERT_GE(want.size(), 24u) << r.what << r.cpu.out;
    ASSERT_EQ(got.size(), want.size()) << r.what;
    double largest = 0;
    for (const ForceRow& row : want)
    {
        largest = std::max(largest, std::fabs(row.nnp));
    }
    for (size_t k = 0; k < want.size(); ++k)
    {
        const std::string at = r.what + ", component " + std::to_string(k);
        EXPECT_EQ(got[k].dft, want[k].dft) << at;
        if (r.twins->isDouble)
        {
            EXPECT_TRUE(samePrinted(got[k].nnp, want[k].nnp, 1e-12)) << at;
            EXPECT_TRUE(samePrinted(got[k].num, want[k].num, 1e-9)) << at;
            EXPECT_NEAR(got[k].nnp, got[k].num, 1e-6 + 1e-4 * largest) << at;
        }
        else
        {
            // a float difference of energies of tens of eV at a step of 1e-3
            // A moves in steps of about 5e-3 eV/A
            const double noise = 2e-2;
            EXPECT_NEAR(got[k].nnp, want[k].nnp, 1e-4 * largest) << at;
            EXPECT_NEAR(got[k].num, want[k].num, noise + 1e-2 * largest) << at;
            EXPECT_NEAR(got[k].nnp, got[k].num, noise + 1e-2 * largest) << at;
        }
    }
}

// The rows "  #.  N  value  analytic  numerical  error" of the gradient check.
struct GradientRow
{
    std::string value;
    double analytic, numerical;
};

std::vector<GradientRow> gradientRows(const std::string& out)
{
    std::vector<GradientRow> rows;
    for (const std::string& line : linesStartingWith(out, "  #."))
    {
        int index;
        char value[32];
        GradientRow row;
        if (sscanf(line.c_str(), "  #.%d %31s %lf %lf", &index, value, &row.analytic, &row.numerical) == 4)
        {
            row.value = value;
            rows.push_back(row);
        }
    }
    return rows;
}

// The gradient check with shifts of +h (`up`) and -h (`down`): in each build
// the analytic gradient agrees with the central difference of the two runs,
// and the stand-in build prints the CPU build's table (double: both columns
// to their printed digits; float: the analytic column within 1e-4).
void expectSameGradientCheck(const TwinRuns& up, const TwinRuns& down)
{
    const std::vector<GradientRow> want = gradientRows(up.cpu.out);
    const std::vector<GradientRow> got = gradientRows(up.gpu.out);
    const std::vector<GradientRow> wantDown = gradientRows(down.cpu.out);
    const std::vector<GradientRow> gotDown = gradientRows(down.gpu.out);
    ASSERT_GT(want.size(), 100u) << up.what << up.cpu.out;
    ASSERT_EQ(got.size(), want.size()) << up.what;
    ASSERT_EQ(wantDown.size(), want.size()) << down.what;
    ASSERT_EQ(gotDown.size(), want.size()) << down.what;
    double largest = 0;
    for (const GradientRow& row : want)
    {
        largest = std::max(largest, std::fabs(row.analytic));
    }
    const bool isDouble = up.twins->isDouble;
    const double rel = isDouble ? 2e-4 : 5e-2;
    double floor = isDouble ? 1e-6 * largest : 5e-3 * largest;
    if (!isDouble)
    {
        // A float difference of losses is a multiple of the loss's unit in
        // the last place, so the differences come in steps of that unit over
        // the shift (the smallest non-zero one printed); the rounding of the
        // loss's sums moves them by a few steps.
        double step = HUGE_VAL;
        for (const std::vector<GradientRow>* rows : {&want, &wantDown, &got, &gotDown})
        {
            for (const GradientRow& row : *rows)
            {
                step = row.numerical != 0 ? std::min(step, std::fabs(row.numerical)) : step;
            }
        }
        floor += 4 * step;
        printf("  %s: differences in steps of %.2e, largest gradient %.2e\n", up.what.c_str(), step, largest);
    }
    int bad = 0;
    for (size_t k = 0; k < want.size(); ++k)
    {
        const std::string at = up.what + ", parameter " + std::to_string(k + 1);
        EXPECT_EQ(got[k].value, want[k].value) << at;
        const double wantCentral = 0.5 * (want[k].numerical + wantDown[k].numerical);
        const double gotCentral = 0.5 * (got[k].numerical + gotDown[k].numerical);
        const bool agrees =
            std::fabs(got[k].analytic - gotCentral) <= rel * std::fabs(got[k].analytic) + floor &&
            std::fabs(want[k].analytic - wantCentral) <= rel * std::fabs(want[k].analytic) + floor;
        if (!agrees && bad++ < 10)
        {
            ADD_FAILURE() << at << ": analytic " << got[k].analytic << " (CPU " << want[k].analytic << "), central "
                          << gotCentral << " (CPU " << wantCentral << ")";
        }
        if (isDouble)
        {
            EXPECT_TRUE(samePrinted(got[k].analytic, want[k].analytic, 1e-12)) << at;
            EXPECT_TRUE(samePrinted(got[k].numerical, want[k].numerical, 1e-9)) << at;
            EXPECT_TRUE(samePrinted(gotDown[k].numerical, wantDown[k].numerical, 1e-9)) << at;
        }
        else
        {
            EXPECT_NEAR(got[k].analytic, want[k].analytic, 1e-4 * (std::fabs(want[k].analytic) + 0.01 * largest))
                << at;
        }
    }
    EXPECT_EQ(bad, 0) << up.what;
}

// The gradient check of `mode` at the precision's shift, both signs; gives
// the runs of the positive shift.
std::vector<TwinRuns> checkGradients(const std::string& kind, const std::string& mode)
{
    const auto shift = [&](const char* sign)
    {
        return [=](const Twins& t) { return mode + " " + sign + (t.isDouble ? "1e-5" : "2e-3"); };
    };
    const std::vector<TwinRuns> up = runTwins(kind, shift(""), "up");
    const std::vector<TwinRuns> down = runTwins(kind, shift("-"), "down");
    for (size_t i = 0; i < up.size(); ++i)
    {
        if (bothFinished(up[i]) && bothFinished(down[i]))
        {
            expectSameGradientCheck(up[i], down[i]);
        }
    }
    return up;
}

// The epoch lines of a training without their times.
std::vector<std::string> epochLines(const std::string& out)
{
    std::vector<std::string> lines;
    for (const std::string& line : linesStartingWith(out, "  #."))
    {
        lines.push_back(line.substr(0, line.find("  Time[")));
    }
    return lines;
}

// The errors and the loss of an epoch line.
std::vector<double> epochErrors(const std::string& line)
{
    std::vector<double> values;
    for (const char* key : {"RMSE(E):", "RMSE(F):", "RMSE(Q):", "Loss:"})
    {
        const size_t pos = line.find(key);
        if (pos != std::string::npos)
        {
            values.push_back(atof(line.c_str() + pos + strlen(key)));
        }
    }
    return values;
}

// A training restarted from the stored weights: two epochs each, the first
// with the same errors (double: the printed line; float: within 1e-3).
void expectSameFirstEpoch(const TwinRuns& r)
{
    EXPECT_NE(r.gpu.out.find("  * Restore the neural network from the file.\n"), std::string::npos) << r.gpu.out;
    const std::vector<std::string> want = epochLines(r.cpu.out);
    const std::vector<std::string> got = epochLines(r.gpu.out);
    ASSERT_EQ(want.size(), 2u) << r.what << r.cpu.out;
    ASSERT_EQ(got.size(), want.size()) << r.what << r.gpu.out;
    if (r.twins->isDouble)
    {
        EXPECT_EQ(got[0], want[0]) << r.what;
        return;
    }
    const std::vector<double> a = epochErrors(want[0]);
    const std::vector<double> b = epochErrors(got[0]);
    ASSERT_GE(a.size(), 2u) << want[0];
    ASSERT_EQ(b.size(), a.size()) << got[0];
    for (size_t k = 0; k < a.size(); ++k)
    {
        EXPECT_GT(a[k], 0) << r.what << want[0];
        EXPECT_NEAR(b[k], a[k], 1e-3 * a[k]) << r.what << "\n" << want[0] << "\n" << got[0];
    }
}

size_t countLines(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (const std::string& line : splitLines(text))
    {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The words by which the stand-in refuses work from an OpenMP region.
const char* const REFUSED_IN_REGION = "called from inside an OpenMP parallel region";

// An 8-atom zinc-blende SiC cell (edge 4.36 A) for sampling, with shifts and
// Si-C swaps; every accepted state is collected, and the temperature is low
// enough that moves are also refused.
std::string samplingSettings(bool unknownOnly)
{
    std::string metro = std::string("maxSteps 40\nnumGeoms 1000\nunknownGeoms ") + (unknownOnly ? "1" : "0") +
                        "\ntemperature 2000.0\nupperEnergy 1e6\nlowerEnergy 1e6\nwithShift 1\nshiftCoord 0.15\n"
                        "shiftInit 1\nshiftCoordInit 0.05\n\nSWAPPING\n 1\n Si C\n\nGEOMETRY\n 8\n"
                        " 4.36 0 0\n 0 4.36 0\n 0 0 4.36\n";
    const double a = 4.36;
    const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    for (const char* elem : {"Si", "C"})
    {
        const double offset = elem[0] == 'C' ? 0.25 : 0.0;
        for (const auto& site : fcc)
        {
            char line[96];
            snprintf(line, sizeof(line), " %s %.4f %.4f %.4f\n", elem, a * (site[0] + offset), a * (site[1] + offset),
                     a * (site[2] + offset));
            metro += line;
        }
    }
    return metro;
}

}

// --test on the stored potential of each kind.
TEST(CpuAgreement, TestFilesEqualTheCpuBuild)
{
    for (const Kind& kind : {KINDS[0], KINDS[1], MANY_BODY})
    {
        ScopedTempDir tmp;
        storePotential(kind);
        for (const TwinRuns& r : runTwins(kind.what, "--test"))
        {
            if (bothFinished(r))
            {
                expectSameTesting(r);
            }
        }
    }
}

// --debug-energy with forces in the exact scheme.
TEST(CpuAgreement, GradientCheckWithExactForcesEqualsTheCpuBuild)
{
    for (const Kind& kind : KINDS)
    {
        ScopedTempDir tmp;
        storePotential(kind);
        for (const TwinRuns& r : checkGradients(kind.what, "--debug-energy"))
        {
            for (const std::string* out : {&r.cpu.out, &r.gpu.out})
            {
                EXPECT_NE(out->find("  >>> Energy-gradient and EXACT force-gradient are used.\n"), std::string::npos)
                    << r.what << *out;
            }
        }
    }
}

// --force: the force check's table.
TEST(CpuAgreement, ForceCheckEqualsTheCpuBuild)
{
    for (const Kind& kind : KINDS)
    {
        ScopedTempDir tmp;
        storePotential(kind);
        for (const TwinRuns& r : runTwins(kind.what, [](const Twins& t) { return t.isDouble ? "--force" : "--force 1e-3"; }))
        {
            if (bothFinished(r))
            {
                expectSameForceCheck(r);
            }
        }
    }
}

// --train-energy from the stored weights (L-BFGS on the full set, forces in
// the exact scheme from the first epoch).
TEST(CpuAgreement, TrainingFromStoredWeightsStartsWithTheSameErrors)
{
    for (const Kind& kind : {KINDS[0], KINDS[1], MANY_BODY})
    {
        ScopedTempDir tmp;
        storePotential(kind);
        for (const TwinRuns& r : runTwins(kind.what, "--train-energy"))
        {
            if (bothFinished(r))
            {
                EXPECT_NE(r.gpu.out.find("  >>> Energy-gradient and EXACT force-gradient are used.\n"),
                          std::string::npos)
                    << r.gpu.out;
                expectSameFirstEpoch(r);
            }
        }
    }
}

// Charge training from stored charge networks, and the gradient check of
// the charge loss.
TEST(CpuAgreement, ChargeTrainingAndItsGradientCheckEqualTheCpuBuild)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", withSyntheticCharges(readFile(SIC_SMALL)));
    storePotential(CHEBYSHEV, "withCharge   1\n", "--train-charge");
    ASSERT_TRUE(fileExists("kirun.data_q"));
    for (const TwinRuns& r : runTwins("charges", "--train-charge"))
    {
        if (bothFinished(r))
        {
            EXPECT_NE(r.gpu.out.find("RMSE(Q):"), std::string::npos) << r.gpu.out;
            expectSameFirstEpoch(r);
        }
    }
    checkGradients("charges", "--debug-charge");
}

// A potential trained with the pair potential removed: testing, the force
// check and Metropolis sampling add it back. The sampling runs draw the same
// random numbers, so the twins take the same moves and keep the same states:
// double the same report lines, trajectory and structure files; float the
// same moves, with energies and positions within float tolerances.
TEST(CpuAgreement, WithThePairPotentialTestingForcesAndSamplingEqualTheCpuBuild)
{
    ScopedTempDir tmp;
    writeFile("kirun.class", PAIR_POTENTIAL);
    storePotential(CHEBYSHEV, "withClassical 1\n");
    writeFile("kirun.metro", samplingSettings(false));

    for (const TwinRuns& r : runTwins("pair potential", "--test"))
    {
        if (bothFinished(r))
        {
            expectSameTesting(r);
        }
    }
    for (const TwinRuns& r : runTwins("pair potential", "--force"))
    {
        if (bothFinished(r))
        {
            expectSameForceCheck(r);
        }
    }

    const std::vector<TwinRuns> sampling =
        runTwins("pair potential", [](const Twins&) { return std::string("--metro --omp 1"); }, "metro", FIXED_SEED);
    for (const TwinRuns& r : sampling)
    {
        if (!bothFinished(r))
        {
            continue;
        }
        // the report of every tenth step, and the counts of the moves
        const std::vector<std::string> want = linesStartingWith(r.cpu.out, "  #.");
        const std::vector<std::string> got = linesStartingWith(r.gpu.out, "  #.");
        ASSERT_EQ(want.size(), 4u) << r.cpu.out;
        ASSERT_EQ(got.size(), want.size()) << r.gpu.out;
        for (size_t k = 0; k < want.size(); ++k)
        {
            const std::string at = r.what + ", report line " + std::to_string(k + 1);
            if (r.twins->isDouble)
            {
                EXPECT_EQ(got[k], want[k]) << at;
            }
            else
            {
                EXPECT_EQ(got[k].substr(got[k].find("Prob:")), want[k].substr(want[k].find("Prob:"))) << at;
                EXPECT_NEAR(printedValue(got[k], "Energy:"), printedValue(want[k], "Energy:"), 2e-3) << at;
            }
        }
        const auto countsOf = [](const std::string& out)
        {
            const size_t head = out.find("\n  Accepted / Total Geometries:\n");
            return linesStartingWith(out.substr(head == std::string::npos ? out.size() : head), "    ");
        };
        const std::vector<std::string> counts = countsOf(r.cpu.out);
        EXPECT_EQ(countsOf(r.gpu.out), counts) << r.what;
        ASSERT_EQ(counts.size(), 2u) << r.cpu.out;
        int accepted = 0;
        int total = 0;
        int swapsAccepted = 0;
        int swaps = 0;
        ASSERT_EQ(sscanf(counts[0].c_str(), "    Atomic Shift =>%d /%d", &accepted, &total), 2) << counts[0];
        ASSERT_EQ(sscanf(counts[1].c_str(), "    Si <--> C =>%d /%d", &swapsAccepted, &swaps), 2) << counts[1];
        EXPECT_GT(accepted, 1) << counts[0];
        EXPECT_LT(accepted, total) << counts[0];
        EXPECT_GT(swaps, 0) << counts[1];
        accepted += swapsAccepted;

        // the trajectory and the collected states
        expectSameTable(r, "movie/metro_1.xyz", false);
        for (int n = 1; n <= accepted; ++n)
        {
            expectSameTable(r, "dft_geom/geom." + std::to_string(n), false);
        }
        EXPECT_FALSE(fileExists(r.gpuDir + "/dft_geom/geom." + std::to_string(accepted + 1))) << r.what;
    }
}

// The restarted training at two and four ranks, each on the device that
// kirun.mpi2gpu names for it (four stand-in devices): the CPU build's first
// epoch at the same rank count, and every rank's kernels, copies and cuBLAS
// calls on its own device.
TEST(CpuAgreement, TrainingAtTwoAndFourRanksOnTheirDevices)
{
    const int devices[] = {3, 1, 0, 2};
    ScopedTempDir tmp;
    storePotential(CHEBYSHEV);
    writeFile("kirun.mpi2gpu", "3\n1\n0\n2\n");
    std::vector<std::string> commands;
    for (int np : {2, 4})
    {
        const std::string n = std::to_string(np);
        commands.push_back(inDir(copyOfInputs("cpu" + n), mpiCommand(KIRUN_D_BIN, np, "--train-energy")));
        commands.push_back(inDir(copyOfInputs("gpu" + n),
                                 withControls("CUDA_STANDIN_DEVICES=4 CUDA_STANDIN_LOG=devices.log",
                                              mpiCommand(KIRUN_GPU_D_FAKE_BIN, np, "--train-energy"))));
    }
    const std::vector<RunResult> results = runAll(commands);

    for (int k = 0; k < 2; ++k)
    {
        const int np = k == 0 ? 2 : 4;
        const RunResult& cpu = results[2 * k];
        const RunResult& gpu = results[2 * k + 1];
        ASSERT_EQ(cpu.status, 0) << "np " << np << cpu.out << cpu.err;
        ASSERT_EQ(gpu.status, 0) << "np " << np << gpu.out << gpu.err;
        EXPECT_EQ(countLines(gpu.err, REFUSED_IN_REGION), 0u) << gpu.err;
        EXPECT_NE(gpu.out.find("  MPI Process -> GPU Device:\n"), std::string::npos) << gpu.out;
        const std::vector<std::string> want = epochLines(cpu.out);
        const std::vector<std::string> got = epochLines(gpu.out);
        ASSERT_EQ(want.size(), 2u) << cpu.out;
        ASSERT_EQ(got.size(), want.size()) << gpu.out;
        EXPECT_EQ(got[0], want[0]) << "np " << np;

        // after its device is set, each rank works on that device only, and
        // each of them computes descriptors and second derivatives there
        const std::string log = readFile("gpu" + std::to_string(np) + "/devices.log");
        for (int rank = 0; rank < np; ++rank)
        {
            const std::string on = "rank " + std::to_string(rank) + " device " + std::to_string(devices[rank]) + ": ";
            size_t elsewhere = 0;
            bool selected = false;
            for (const std::string& line : splitLines(log))
            {
                if (line.rfind("rank " + std::to_string(rank) + " ", 0) != 0)
                {
                    continue;
                }
                if (selected && line.rfind(on, 0) != 0)
                {
                    ++elsewhere;
                }
                selected = selected || line.find("cudaSetDevice(") != std::string::npos;
            }
            EXPECT_TRUE(selected) << "rank " << rank;
            EXPECT_EQ(elsewhere, 0u) << "rank " << rank << " worked on another device";
            EXPECT_GT(countLines(log, on + "launch calculateChebyshevRad "), 0u) << "rank " << rank;
            EXPECT_GT(countLines(log, on + "launch calculateChebyshevAngEW "), 0u) << "rank " << rank;
            EXPECT_GT(countLines(log, on + "launch putProductVector2 "), 0u) << "rank " << rank;
            EXPECT_GT(countLines(log, on + "cublasDgemm_v2("), 0u) << "rank " << rank;
        }
    }
}

// Four threads and an ensemble of 2 x 4 networks, so that the CPU passes of
// the networks run side by side (one network per thread); forces in the exact
// scheme from the first epoch, an in-situ test set, super epochs whose
// descriptors, statistics and histograms are computed anew; then testing,
// the force check and sampling that collects unknown states only (the
// training's histograms); and the charge networks of such an ensemble; at
// four threads, at one and two ranks. The stand-in
// refuses (and the run stops on) any runtime or cuBLAS call from inside an
// OpenMP region, also a team of one: a clean run has issued all its GPU work
// from the main thread.
TEST(MainThread, AllDeviceWorkIsIssuedFromTheMainThread)
{
    for (const Kind& kind : KINDS)
    {
        ScopedTempDir tmp;
        writeFile("kirun.train", readFile(SIC_SMALL));
        writeFile("kirun.test", readFile(SIC_SMALL));
        if (kind.behler)
        {
            writeFile("kirun.behler", "Rcut\n5.0\nG2\n1.5 0.0\n0.5 1.5\nG3\n0.1 1.0 0.5\n");
        }
        const std::string ensemble = kind.settings +
                                     "models       4\nlayers       2\nnodes        5\nwithHDNNP    1\n"
                                     "epochs       2\nsuperEpochs  2\ngeomsEpoch   4\ninsituTest   1\n";
        writeFile("kirun.prop", ensemble + "epochsOnlyE  0\nepochsApproxF 0\n");
        writeFile("kirun.metro", samplingSettings(true));
        const std::string charged = withSyntheticCharges(readFile(SIC_SMALL));
        std::vector<std::string> commands;
        std::vector<std::string> dirs;
        for (const Twins& t : TWINS)
        {
            for (int np : {1, 2})
            {
                const std::string controls = "OMP_NUM_THREADS=4 CUDA_STANDIN_LOG=devices.log";
                dirs.push_back(copyOfInputs(std::string(t.what) + std::to_string(np)));
                commands.push_back(inDir(dirs.back(), withControls(controls, mpiCommand(t.gpu, np, "--train") + " && " +
                                                                                 plainCommand(t.gpu, "--test") + " && " +
                                                                                 plainCommand(t.gpu, "--force") + " && " +
                                                                                 mpiCommand(t.gpu, np, "--metro"))));
                // the charge networks of the same ensemble
                dirs.push_back(copyOfInputs(std::string(t.what) + std::to_string(np) + "-charges"));
                writeFile(dirs.back() + "/kirun.train", charged);
                writeFile(dirs.back() + "/kirun.test", charged);
                writeFile(dirs.back() + "/kirun.prop", ensemble + "withCharge   1\n");
                commands.push_back(inDir(dirs.back(), withControls(controls, mpiCommand(t.gpu, np, "--train-charge"))));
            }
        }
        const std::vector<RunResult> results = runAll(commands, 4);

        for (size_t i = 0; i < results.size(); ++i)
        {
            const std::string what = std::string(kind.what) + ", " + dirs[i];
            const RunResult& r = results[i];
            const bool charges = i % 2 == 1;
            EXPECT_EQ(countLines(r.err, REFUSED_IN_REGION), 0u) << what << r.err;
            ASSERT_EQ(r.status, 0) << what << r.out << r.err;
            if (charges)
            {
                EXPECT_EQ(linesStartingWith(r.out, "  #.").size(), 4u) << what << r.out;
                EXPECT_NE(r.out.find("  @         RMSE(Q):"), std::string::npos) << what << r.out;
            }
            else
            {
                EXPECT_NE(r.out.find("  >>> Energy-gradient and EXACT force-gradient are used.\n"), std::string::npos)
                    << what << r.out;
                EXPECT_NE(r.out.find("  Force Testing:\n"), std::string::npos) << what;
                EXPECT_NE(r.out.find("\n  Accepted / Total Geometries:\n"), std::string::npos) << what;
            }

            const std::string log = readFile(dirs[i] + "/devices.log");
            const std::string radial = kind.behler ? "launch calculateBehlerG2 " : "launch calculateChebyshevRad ";
            EXPECT_GT(countLines(log, radial), 0u) << what;
            EXPECT_EQ(countLines(log, "launch putProductVector2 ") > 0, !charges) << what;
            EXPECT_EQ(countLines(log, "-> cudaErrorNotPermitted"), 0u) << what;
            EXPECT_EQ(countLines(log, "-> CUBLAS_STATUS_NOT_SUPPORTED"), 0u) << what;
        }
    }
}
