// Training, testing, the gradient and force checks and the export as a user
// runs them on small data sets: report lines, stored files, comparison files,
// stop requests and refusals.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const std::string SIC_SMALL = std::string(TEST_DATA_DIR) + "/sic-small.train";
const std::string GAN_SMALL = std::string(TEST_DATA_DIR) + "/gan-small.train";

// Small networks and descriptors so that every run takes a fraction of a second.
std::string smallSettings(const std::string& extra)
{
    return "symmFunc     chebyshev\n"
           "numRadius    8\n"
           "numAngle     4\n"
           "rcutRadius   5.0\n"
           "rcutAngle    4.0\n"
           "models       2\n"
           "layers       2\n"
           "nodes        6\n"
           "rmseEnergy   1.0e-9\n"
           "rmseForce    1.0e-9\n"
           "rmseCharge   1.0e-9\n" +
           extra;
}

void copyData(const std::string& from, const std::string& to)
{
    writeFile(to, readFile(from));
}

struct EpochLine
{
    int epoch;
    double rmseE;
    double rmseF;
    double loss;
};

EpochLine parseEpochLine(const std::string& line)
{
    EpochLine e{-1, 0, 0, 0};
    if (sscanf(line.c_str(), "  #.%d  RMSE(E):%lf  RMSE(F):%lf  Loss:%lf", &e.epoch, &e.rmseE, &e.rmseF, &e.loss) != 4)
    {
        e.epoch = -1;
    }
    return e;
}

// Root mean square of the differences of the two columns of a comparison
// file, with the number of rows.
double rmseOfFile(const std::string& name, int* rows)
{
    std::vector<std::string> lines = splitLines(readFile(name));
    double sum = 0.0;
    int n = 0;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        double a = 0.0;
        double b = 0.0;
        if (sscanf(lines[i].c_str(), "%lf %lf", &a, &b) == 2)
        {
            sum += (a - b) * (a - b);
            n++;
        }
    }
    *rows = n;
    return n > 0 ? std::sqrt(sum / n) : 0.0;
}

bool near(double a, double b, double rel, double abs = 0.0)
{
    return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)) + abs;
}

// Length of the flat parameter vector: per element and model, hidden layers
// and the output layer with their biases.
int parameterCount(int nelem, int nmodel, int nbasis, int nlayer, int nnode)
{
    int per = (nbasis + 1) * nnode + (nlayer - 1) * (nnode + 1) * nnode + (nnode + 1);
    return nelem * nmodel * per;
}

// The rows of the gradient-check table: value, analytic and numerical
// derivative.
struct DebugRow
{
    int index;
    double value;
    double analytic;
    double numerical;
};

std::vector<DebugRow> debugRows(const std::string& out)
{
    std::vector<DebugRow> rows;
    for (const std::string& line : linesStartingWith(out, "  #."))
    {
        DebugRow row{};
        if (sscanf(line.c_str(), "  #.%d %lf %lf %lf", &row.index, &row.value, &row.analytic, &row.numerical) == 4)
        {
            rows.push_back(row);
        }
    }
    return rows;
}

// Forward differences with +delta and -delta give, averaged, the central
// difference; the analytic derivative must agree with it.
void expectGradientsAgree(const std::string& program, const std::string& mode, double delta,
                          int expectedRows, double rel, double absScale)
{
    RunResult plus = runPlain(program, mode + " " + std::to_string(delta));
    ASSERT_EQ(plus.status, 0) << plus.out << plus.err;
    RunResult minus = runPlain(program, mode + " " + std::to_string(-delta));
    ASSERT_EQ(minus.status, 0) << minus.out << minus.err;

    std::vector<DebugRow> rp = debugRows(plus.out);
    std::vector<DebugRow> rm = debugRows(minus.out);
    ASSERT_EQ((int) rp.size(), expectedRows);
    ASSERT_EQ(rp.size(), rm.size());

    double maxAbs = 0.0;
    for (const DebugRow& r : rp)
    {
        maxAbs = std::max(maxAbs, std::fabs(r.analytic));
    }
    ASSERT_GT(maxAbs, 0.0);

    int bad = 0;
    for (size_t k = 0; k < rp.size(); ++k)
    {
        EXPECT_EQ(rp[k].index, (int) k + 1);
        // Both runs start from the same stored parameters; their analytic
        // gradients differ only by the order of the sums.
        EXPECT_EQ(rp[k].value, rm[k].value) << k;
        EXPECT_TRUE(near(rp[k].analytic, rm[k].analytic, rel, absScale * maxAbs)) << k;
        const double central = 0.5 * (rp[k].numerical + rm[k].numerical);
        if (!near(rp[k].analytic, central, rel, absScale * maxAbs))
        {
            if (bad++ < 10)
            {
                ADD_FAILURE() << mode << " parameter " << k + 1 << ": analytic " << rp[k].analytic
                              << " central " << central;
            }
        }
    }
    EXPECT_EQ(bad, 0);
}

// The small SiC set with a charge on every atom.
std::string chargedData()
{
    return withSyntheticCharges(readFile(SIC_SMALL));
}

}

// A whole energy run with forces through all three schemes, in-situ testing,
// periodic and final stores; then testing and export of the stored potential.
TEST(Training, EnergyRunWithForcesThenTestAndExport)
{
    const std::regex epochFormat(
        "  #\\.[ 0-9]{5}[0-9]  RMSE\\(E\\):[ -][0-9]\\.[0-9]{3}e[+-][0-9]{2}  RMSE\\(F\\):[ -][0-9]\\.[0-9]{3}e[+-][0-9]{2}"
        "  Loss:[ -][0-9]\\.[0-9]{3}e[+-][0-9]{2}  Time\\[ wall=[0-9]+\\.[0-9]{2}[smhd] epoch=[0-9]+\\.[0-9]{2}[smhd] \\]");
    const std::regex testFormat(
        "  @         RMSE\\(E\\):[ -][0-9]\\.[0-9]{3}e[+-][0-9]{2}  RMSE\\(F\\):[ -][0-9]\\.[0-9]{3}e[+-][0-9]{2}  \\(for test data\\)");

    for (const Program& p : PROGRAMS)
    {
        ScopedTempDir tmp;
        copyData(SIC_SMALL, "kirun.train");
        copyData(SIC_SMALL, "kirun.test");
        writeFile("kirun.prop", smallSettings("insituTest 1\nwithHDNNP 1\nlbfgs 16\nepochs 12\n"
                                              "epochsOnlyE 3\nepochsApproxF 6\nepochsStore 5\napproxForce 0\n"));
        writeFile("kirun.EXIT", "");  // left over: consumed without effect

        RunResult r = runPlain(p.path, "--train");
        ASSERT_EQ(r.status, 0) << p.name << r.out << r.err;
        const std::string& out = r.out;

        EXPECT_FALSE(fileExists("kirun.EXIT"));
        EXPECT_TRUE(fileExists("kirun.data"));
        EXPECT_TRUE(fileExists("kirun.data_e"));
        // The descriptor histograms: the element count, then one line per
        // element beginning with its name, in the set's order.
        std::vector<std::string> gdist = splitLines(readFile("kirun.gdist"));
        ASSERT_GE(gdist.size(), 3u);
        EXPECT_EQ(atoi(gdist[0].c_str()), 2);
        EXPECT_EQ(gdist[1].substr(0, 3), "Si ");
        EXPECT_EQ(gdist[2].substr(0, 2), "C ");

        // Start lines in order.
        const char* starts[] = {"  * Read TRAINING data.\n\n", "  * Read TESTING data.\n\n",
                                "  * L-BFGS optimizer is used.\n\n", "  * Full-batch algorithm is used.\n\n",
                                "  * Symmetry functions w/ IN-CORE algorithm.\n\n", "  Optimization:\n\n",
                                "  >>> Only energy-gradient is used.\n",
                                "  >>> Energy-gradient and APPROXIMATE force-gradient are used.\n",
                                "  >>> Energy-gradient and EXACT force-gradient are used.\n",
                                "\n  All epochs have been done.\n\n", "  * Store the neural network to the file.\n",
                                "  * Wall time: "};
        size_t pos = 0;
        for (const char* text : starts)
        {
            size_t found = out.find(text, pos);
            ASSERT_NE(found, std::string::npos) << p.name << ": " << text << "\n" << out;
            pos = found + 1;
        }
        EXPECT_EQ(out.find("Super Epoch"), std::string::npos);
        EXPECT_EQ(out.find("Converged"), std::string::npos);

        // One epoch line per epoch, each followed by its test line; the
        // testing set is the training set, so the errors agree.
        std::vector<std::string> lines = splitLines(out);
        int epochs = 0;
        int stores = 0;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].compare(0, 4, "  #.") == 0)
            {
                EXPECT_TRUE(std::regex_match(lines[i], epochFormat)) << lines[i];
                EpochLine e = parseEpochLine(lines[i]);
                EXPECT_EQ(e.epoch, ++epochs);
                ASSERT_LT(i + 1, lines.size());
                EXPECT_TRUE(std::regex_match(lines[i + 1], testFormat)) << lines[i + 1];
                double te = -1, tf = -1;
                sscanf(lines[i + 1].c_str(), "  @         RMSE(E):%lf  RMSE(F):%lf", &te, &tf);
                EXPECT_TRUE(near(te, e.rmseE, 2e-3)) << lines[i] << "\n" << lines[i + 1];
                EXPECT_TRUE(near(tf, e.rmseF, 2e-3)) << lines[i] << "\n" << lines[i + 1];

                // Periodic stores after epochs 5 and 10: an empty line, then the store line.
                if (e.epoch % 5 == 0)
                {
                    ASSERT_LT(i + 3, lines.size());
                    EXPECT_EQ(lines[i + 2], "");
                    EXPECT_EQ(lines[i + 3], "  * Store the neural network to the file.");
                    stores++;
                }
            }
        }
        EXPECT_EQ(epochs, 12);
        EXPECT_EQ(stores, 2);
        const EpochLine last = parseEpochLine(linesStartingWith(out, "  #.").back());

        // Testing the stored potential on the same data.
        r = runPlain(p.path, "--test");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("  Testing:\n\n"), std::string::npos);
        EXPECT_EQ(r.out.find("RMSE(Charge)"), std::string::npos);
        EXPECT_FALSE(fileExists("kirun.charge"));

        int rows = 0;
        const double etot = printedValue(r.out, "    RMSE(Etot)  :");
        const double eatom = printedValue(r.out, "    RMSE(Eatom) :");
        const double force = printedValue(r.out, "    RMSE(Force) :");
        EXPECT_TRUE(near(rmseOfFile("kirun.etot", &rows), etot, 2e-5, 1e-12)) << etot;
        EXPECT_EQ(rows, 6);
        EXPECT_TRUE(near(rmseOfFile("kirun.eatom", &rows), eatom, 2e-5, 1e-12)) << eatom;
        EXPECT_EQ(rows, 56);
        EXPECT_TRUE(near(rmseOfFile("kirun.force", &rows), force, 2e-5, 1e-12)) << force;
        EXPECT_EQ(rows, 168);

        // The final store holds the parameters of the last epoch line.
        EXPECT_TRUE(near(etot, last.rmseE, 2e-3)) << etot << " " << last.rmseE;
        EXPECT_TRUE(near(force, last.rmseF, 2e-3)) << force << " " << last.rmseF;

        EXPECT_EQ(splitLines(readFile("kirun.etot"))[0], "Etot(DFT)  Etot(NNP)");
        EXPECT_EQ(splitLines(readFile("kirun.eatom"))[0], "Eatom(DFT)  Eatom(NNP)");
        EXPECT_EQ(splitLines(readFile("kirun.force"))[0], "Force(DFT)  Force(NNP)");
        const std::regex rowFormat(p.isDouble ? "-?[0-9]\\.[0-9]{16}e[+-][0-9]{2} -?[0-9]\\.[0-9]{16}e[+-][0-9]{2}"
                                              : "-?[0-9]\\.[0-9]{8}e[+-][0-9]{2} -?[0-9]\\.[0-9]{8}e[+-][0-9]{2}");
        EXPECT_TRUE(std::regex_match(splitLines(readFile("kirun.force"))[1], rowFormat));

        // Without the bias both columns are near 0; with it they are absolute
        // atomic energies (about -108 eV for Si and -155 eV for C).
        for (const std::string& line : splitLines(readFile("kirun.eatom")))
        {
            double a = 0, b = 0;
            if (sscanf(line.c_str(), "%lf %lf", &a, &b) == 2)
            {
                EXPECT_LT(std::fabs(a), 30.0) << line;
                EXPECT_LT(std::fabs(b), 30.0) << line;
            }
        }
        r = runPlain(p.path, "--test-with-bias");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(near(printedValue(r.out, "    RMSE(Force) :"), force, 1e-5));
        for (const std::string& line : splitLines(readFile("kirun.eatom")))
        {
            double a = 0, b = 0;
            if (sscanf(line.c_str(), "%lf %lf", &a, &b) == 2)
            {
                EXPECT_LT(a, -90.0) << line;
                EXPECT_GT(a, -170.0) << line;
                EXPECT_LT(std::fabs(a - b), 30.0) << line;
            }
        }

        // Export: the header file comes first in the potential file.
        r = runPlain(p.path, "--export");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string ffield = readFile("ffield.kirun");
        const std::string header = readFile("kirun.data");
        ASSERT_FALSE(header.empty());
        EXPECT_EQ(ffield.substr(0, header.size()), header);
        EXPECT_NE(ffield.find(readFile("kirun.data_e")), std::string::npos);
    }
}

// Training on per-atom energies: the epoch error is the per-atom RMSE, and
// the tester's RMSE(Eatom) of the stored potential agrees with it.
TEST(Training, PerAtomEnergiesWithAdamMiniBatchesAndSuperEpochs)
{
    ScopedTempDir tmp;
    copyData(GAN_SMALL, "kirun.train");
    copyData(GAN_SMALL, "kirun.test");
    writeFile("kirun.prop", smallSettings("withHDNNP 0\nmaxForce 100\nlbfgs 0\nbatchs 1\ngeomsEpoch 2\nsuperEpochs 0\n"
                                          "epochs 2\nepochsOnlyE 5\nepochsApproxF 6\nlearnRate 1.0e-3\n"));
    RunResult r = runPlain(KIRUN_D_BIN, "--train-energy");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;

    // Three geometries, two per super epoch: two super epochs of mini-batches
    // of one geometry.
    const char* starts[] = {"  * Adam optimizer is used.\n\n", "  * Mini-batch algorithm is used.\n\n",
                            "  * There are 2 iterations a epoch.\n\n",
                            "  * Symmetry functions w/ IN-CORE algorithm.\n\n", "  Optimization:\n\n",
                            "  * Start the Super Epoch of [ 1 / 2 ].\n\n", "  >>> Only energy-gradient is used.\n",
                            "  * Store the neural network to the file.\n",
                            "  * Start the Super Epoch of [ 2 / 2 ].\n\n",
                            "  >>> Energy-gradient and EXACT force-gradient are used.\n",
                            "\n  All epochs have been done.\n\n", "  * Wall time: "};
    size_t pos = 0;
    for (const char* text : starts)
    {
        size_t found = out.find(text, pos);
        ASSERT_NE(found, std::string::npos) << text << "\n" << out;
        pos = found + 1;
    }
    std::vector<std::string> epochs = linesStartingWith(out, "  #.");
    ASSERT_EQ(epochs.size(), 4u) << out;
    EXPECT_EQ(parseEpochLine(epochs[1]).epoch, 2);
    EXPECT_EQ(parseEpochLine(epochs[2]).epoch, 1);
    EXPECT_TRUE(fileExists("kirun.data_e"));

    r = runPlain(KIRUN_D_BIN, "--test");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int rows = 0;
    EXPECT_TRUE(near(rmseOfFile("kirun.eatom", &rows), printedValue(r.out, "    RMSE(Eatom) :"), 2e-5));
}

// The gradient check in the exact force scheme and for charges: the
// analytic derivative of the loss by every packed parameter agrees with the
// central difference formed from two runs with opposite shifts.
TEST(DebugCheck, EnergyWithExactForceGradientAndChargeAgreeWithFiniteDifferences)
{
    ScopedTempDir tmp;
    copyData(SIC_SMALL, "kirun.train");
    const std::string settings = smallSettings("withHDNNP 1\napproxForce 0\nlbfgs 16\nepochs 3\n");
    writeFile("kirun.prop", settings);

    // Train a little first, so that the check runs on a potential that is
    // not at its initial draw, and both runs restore the same parameters.
    RunResult r = runPlain(KIRUN_D_BIN, "--train");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    writeFile("kirun.prop", settings + "restart 1\n");

    r = runPlain(KIRUN_D_BIN, "--debug-energy 1e-5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t scheme = r.out.find("  >>> Energy-gradient and EXACT force-gradient are used.\n");
    const size_t header = r.out.find("\n            Weight,Bias   dL/dWB(NNP)   dL/dWB(Num)   Error\n");
    EXPECT_NE(r.out.find("  * Weight and Bias shift is  1.000e-05 .\n\n  Debug Gradient of Weight and Bias:\n\n"),
              std::string::npos);
    ASSERT_NE(scheme, std::string::npos);
    ASSERT_NE(header, std::string::npos);
    EXPECT_LT(scheme, header);
    EXPECT_NE(r.out.find("  * Wall time: "), std::string::npos);

    const int nparam = parameterCount(2, 2, 12, 2, 6);
    expectGradientsAgree(KIRUN_D_BIN, "--debug-energy", 1e-5, nparam, 2e-4, 1e-6);

    // The single-precision build: looser, but every parameter is checked.
    expectGradientsAgree(KIRUN_BIN, "--debug-energy", 2e-3, nparam, 5e-2, 5e-3);

    // Charges: put a charge on every atom of the data.
    const std::string charged = chargedData();
    writeFile("kirun.train", charged);
    unlink("kirun.data");
    unlink("kirun.data_e");
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nwithCharge 1\nlbfgs 16\nepochs 3\n"));
    r = runPlain(KIRUN_D_BIN, "--train-charge");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(linesStartingWith(r.out, "  #.").empty());
    EXPECT_TRUE(fileExists("kirun.data_q"));
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nwithCharge 1\nlbfgs 16\nrestart 1\n"));
    expectGradientsAgree(KIRUN_D_BIN, "--debug-charge", 1e-5, parameterCount(2, 2, 12, 2, 6), 2e-4, 1e-6);
}

// The force check of a stored potential: analytic forces agree with the
// central difference of the energy, the reference column holds the data's
// forces of the first configuration.
TEST(ForceCheck, AnalyticForcesAgreeWithFiniteDifferences)
{
    ScopedTempDir tmp;
    copyData(SIC_SMALL, "kirun.train");
    copyData(SIC_SMALL, "kirun.test");
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nlbfgs 16\nepochs 5\nepochsOnlyE 2\n"));
    RunResult r = runPlain(KIRUN_D_BIN, "--train");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    RunResult plus = runPlain(KIRUN_D_BIN, "--force 1e-5");
    ASSERT_EQ(plus.status, 0) << plus.out << plus.err;
    RunResult minus = runPlain(KIRUN_D_BIN, "--force -1e-5");
    ASSERT_EQ(minus.status, 0) << minus.out << minus.err;
    EXPECT_NE(plus.out.find("  * Atomic position shift is  1.000e-05 Angstrom.\n\n"), std::string::npos);
    EXPECT_NE(plus.out.find("  Force Testing:\n\n                        F(DFT)        F(NNP)        F(Num)        Error\n"),
              std::string::npos);

    // The first configuration of the file: 8 Si atoms; first force in eV/A.
    const double RY_BOHR = 25.71104309541616;
    std::vector<ForceRow> rp = forceRows(plus.out);
    std::vector<ForceRow> rm = forceRows(minus.out);
    ASSERT_EQ(rp.size(), 24u) << plus.out;
    ASSERT_EQ(rm.size(), 24u);
    EXPECT_EQ(linesStartingWith(plus.out, "  #.    1  Si     (X)").size(), 1u);
    EXPECT_NEAR(rp[0].dft, 0.0158299300 * RY_BOHR, 1e-5);
    EXPECT_NEAR(rp[2].dft, 0.0150028500 * RY_BOHR, 1e-5);

    double maxF = 0.0;
    for (const ForceRow& row : rp)
    {
        maxF = std::max(maxF, std::fabs(row.nnp));
    }
    ASSERT_GT(maxF, 1e-3);
    for (size_t k = 0; k < rp.size(); ++k)
    {
        EXPECT_EQ(rp[k].nnp, rm[k].nnp);
        EXPECT_TRUE(near(rp[k].nnp, 0.5 * (rp[k].num + rm[k].num), 2e-5, 1e-7 * maxF))
            << k << ": " << rp[k].nnp << " " << rp[k].num << " " << rm[k].num;
    }

    // Single precision, looser.
    plus = runPlain(KIRUN_BIN, "--force 1e-2");
    minus = runPlain(KIRUN_BIN, "--force -1e-2");
    ASSERT_EQ(plus.status, 0) << plus.out << plus.err;
    rp = forceRows(plus.out);
    rm = forceRows(minus.out);
    ASSERT_EQ(rp.size(), 24u);
    ASSERT_EQ(rm.size(), 24u);
    for (size_t k = 0; k < rp.size(); ++k)
    {
        EXPECT_TRUE(near(rp[k].nnp, 0.5 * (rp[k].num + rm[k].num), 1e-2, 1e-2 * maxF)) << k;
    }
}

// Errors a user can cause: the system's own message, nothing else after it,
// and exit status 1.
TEST(TrainingRefusals, BadSettingsAndDataEndInTheirMessages)
{
    ScopedTempDir tmp;
    const struct
    {
        const char* data;
        const char* settings;
        const char* args;
        int nprocs;
        const char* message;
    } cases[] = {
        {"sic", "withHDNNP 0\n", "--train", 1, "this training data does not support KIRUN, please set \"withHDNNP 1\"."},
        {"sic", "withHDNNP 0\n", "--train", 3, "this training data does not support KIRUN, please set \"withHDNNP 1\"."},
        {"sic", "withHDNNP 0\n", "--debug-energy", 2, "this training data does not support KIRUN, please set \"withHDNNP 1\"."},
        {"sic", "withHDNNP 1\nrenormLoss 1\n", "--train", 1, "HDNNP does not support \"renormLoss 1\"."},
        {"sic", "withHDNNP 1\n", "--debug-energy 0", 1, "weight/bias shift is zero."},
        {"sic", "withHDNNP 1\n", "--debug-energy 0.0", 3, "weight/bias shift is zero."},
        {"sic", "withHDNNP 1\nlbfgs 0\nbatchs 1\n", "--train", 2, "cannot use MPI for Mini-batch algorithm."},
    };
    copyData(SIC_SMALL, "kirun.train");
    for (const auto& c : cases)
    {
        writeFile("kirun.prop", smallSettings(c.settings));
        for (const Program& p : PROGRAMS)
        {
            RunResult r = c.nprocs == 1 ? runPlain(p.path, c.args) : runMpi(p.path, c.nprocs, c.args);
            EXPECT_EQ(r.status, 1) << c.args << " " << c.settings;
            const std::string expected = std::string("[STOP] ") + c.message + "\n";
            ASSERT_GE(r.out.size(), expected.size()) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected) << c.args << " " << c.settings << r.out;
            EXPECT_EQ(r.out.find("[STOP]"), r.out.size() - expected.size());
            EXPECT_FALSE(fileExists("kirun.data"));
        }
    }

    // A position shift of zero stops before any model is built.
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nepochs 1\n"));
    ASSERT_EQ(runPlain(KIRUN_BIN, "--train").status, 0);
    copyData(SIC_SMALL, "kirun.test");
    RunResult r = runPlain(KIRUN_BIN, "--force 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("  * Atomic position shift is"), std::string::npos);
    const std::string stop = "[STOP] atomic position shift is zero.\n";
    ASSERT_GE(r.out.size(), stop.size());
    EXPECT_EQ(r.out.substr(r.out.size() - stop.size()), stop);
}

// A stop request during a run: the run ends after the current epoch with
// "Exited by user.", stores the networks, and the stored potential can be
// tested. A run killed at any moment leaves a stored potential that restores.
TEST(StopFile, StopsTheRunAndKeepsARestorablePotential)
{
    ScopedTempDir tmp;
    copyData(SIC_SMALL, "kirun.train");
    copyData(SIC_SMALL, "kirun.test");
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nlbfgs 0\nepochs 1000000\nlearnRate 1.0e-5\n"));

    // Wait for the first epoch line, then ask to stop.
    const std::string script =
        "OMP_NUM_THREADS=1 " + quote(KIRUN_BIN) + " --train > run.out 2>&1 & pid=$!; "
        "while ! grep -q '^  #\\.' run.out; do sleep 0.05; done; " +
        quote(KIRUN_BIN) + " --stop > stop.out; wait $pid; echo status=$?";
    RunResult r = run("timeout -k 5 120 sh -c " + quote(script));
    EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out << r.err;
    const std::string out = readFile("run.out");
    EXPECT_NE(out.find("\n  Exited by user.\n\n  * Store the neural network to the file.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Converged"), std::string::npos);
    EXPECT_NE(out.find("  * Wall time: "), std::string::npos);
    EXPECT_FALSE(fileExists("kirun.EXIT"));
    EXPECT_EQ(readFile("stop.out"), "\n  * Training neural network will be stopped.\n\n");

    r = runPlain(KIRUN_BIN, "--test");
    EXPECT_EQ(r.status, 0) << r.out;

    // Kill runs that store after every epoch at three different moments.
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nlbfgs 0\nepochs 1000000\nepochsStore 1\nlearnRate 1.0e-5\n"));
    for (int count : {1, 7, 23})
    {
        const std::string kill =
            "OMP_NUM_THREADS=1 " + quote(KIRUN_BIN) + " --train > run.out 2>&1 & pid=$!; "
            "while [ $(grep -c 'Store the neural' run.out) -lt " + std::to_string(count) + " ]; do sleep 0.01; done; "
            "kill -9 $pid; wait $pid; true";
        run("timeout -k 5 120 sh -c " + quote(kill));
        r = runPlain(KIRUN_BIN, "--test");
        EXPECT_EQ(r.status, 0) << count << r.out;
        EXPECT_NE(r.out.find("  * Restore the neural network from the file.\n"), std::string::npos);
    }
}

// The same restored weights give the same first-epoch errors at 1 and 3
// ranks: losses, errors and gradients are sums over all ranks.
TEST(TrainingRanks, SameFirstEpochAtOneAndThreeRanks)
{
    ScopedTempDir tmp;
    copyData(SIC_SMALL, "kirun.train");
    const std::string settings = smallSettings("withHDNNP 1\nlbfgs 16\nepochs 2\napproxForce 0\n");
    writeFile("kirun.prop", settings);
    RunResult r = runPlain(KIRUN_D_BIN, "--train");
    ASSERT_EQ(r.status, 0) << r.out;

    writeFile("kirun.prop", settings + "restart 1\n");
    const std::string stored = readFile("kirun.data_e");
    const std::string header = readFile("kirun.data");

    std::vector<EpochLine> first;
    for (int np : {1, 3, 2})
    {
        writeFile("kirun.data_e", stored);
        writeFile("kirun.data", header);
        r = runMpi(KIRUN_D_BIN, np, "--train");
        ASSERT_EQ(r.status, 0) << np << r.out << r.err;
        EXPECT_NE(r.out.find("  * Restore the neural network from the file.\n"), std::string::npos);
        std::vector<std::string> lines = linesStartingWith(r.out, "  #.");
        ASSERT_EQ(lines.size(), 2u) << r.out;
        first.push_back(parseEpochLine(lines[0]));
        EXPECT_EQ(linesStartingWith(r.out, "  >>> Energy-gradient and EXACT force-gradient are used.").size(), 1u);
    }
    for (size_t i = 1; i < first.size(); ++i)
    {
        EXPECT_EQ(first[i].rmseE, first[0].rmseE);
        EXPECT_EQ(first[i].rmseF, first[0].rmseF);
        EXPECT_EQ(first[i].loss, first[0].loss);
    }
}

// A run reported as converged holds parameters that meet the targets: the
// last epoch line and the tester's errors of the stored potential both lie
// within them (a line-search trial point that met the targets and was left
// behind does not count). When L-BFGS gives up short of the targets, the run
// ends "NOT converged.". Initial weights are random, so a program gets up to
// three runs to converge.
TEST(Training, ConvergedRunsStoreParametersThatMeetTheTargets)
{
    for (const Program& p : PROGRAMS)
    {
        bool converged = false;
        for (int attempt = 0; attempt < 3 && !converged; ++attempt)
        {
            ScopedTempDir tmp;
            copyData(SIC_SMALL, "kirun.train");
            copyData(SIC_SMALL, "kirun.test");
            writeFile("kirun.prop", "symmFunc chebyshev\nnumRadius 8\nnumAngle 4\nrcutRadius 5.0\nrcutAngle 4.0\n"
                                    "models 2\nlayers 2\nnodes 6\nwithHDNNP 1\ncoefForce 0\nrmseEnergy 2.0e-3\n"
                                    "lbfgs 16\nepochs 2000\n");
            RunResult r = runPlain(p.path, "--train");
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            std::vector<std::string> lines = linesStartingWith(r.out, "  #.");
            ASSERT_FALSE(lines.empty());
            const EpochLine last = parseEpochLine(lines.back());

            converged = r.out.find("\n  Converged.\n\n") != std::string::npos;
            if (!converged)
            {
                // only an optimiser that gave up short of the targets ends early
                EXPECT_NE(r.out.find("WARNNING: THIS NEURAL NETWORK WAS COMPLETELY OPTIMIZED."), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\n  NOT converged.\n\n"), std::string::npos) << r.out;
                // printed to four digits: a value just above the target may
                // show as the target itself
                EXPECT_GE(last.rmseE, 2.0e-3) << lines.back();
                continue;
            }

            EXPECT_EQ(last.rmseF, 0.0);
            if (r.out.find("WARNNING") == std::string::npos)
            {
                // converged at the first epoch that met the targets
                EXPECT_LE(last.rmseE, 2.0e-3) << lines.back();
                for (size_t i = 0; i + 1 < lines.size(); ++i)
                {
                    EXPECT_GE(parseEpochLine(lines[i]).rmseE, 2.0e-3) << lines[i];
                }
            }

            r = runPlain(p.path, "--test");
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_LE(printedValue(r.out, "    RMSE(Etot)  :"), 2.0e-3 * (1.0 + 1e-4)) << r.out;
        }
        EXPECT_TRUE(converged) << p.path;
    }
}

// Testing a potential with charges: the charge comparison file and its
// error line, which agrees with the file.
TEST(Testing, ChargeFileAndErrorLine)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", chargedData());
    writeFile("kirun.test", chargedData());
    writeFile("kirun.prop", smallSettings("withHDNNP 1\nwithCharge 1\nlbfgs 16\nepochs 3\n"));
    ASSERT_EQ(runPlain(KIRUN_D_BIN, "--train-charge").status, 0);
    RunResult r = runPlain(KIRUN_D_BIN, "--train-energy");
    ASSERT_EQ(r.status, 0) << r.out;
    r = runPlain(KIRUN_D_BIN, "--test");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(splitLines(readFile("kirun.charge"))[0], "Charge(DFT)  Charge(NNP)");
    int rows = 0;
    const double printed = printedValue(r.out, "    RMSE(Charge):");
    EXPECT_GT(printed, 0.0) << r.out;
    EXPECT_TRUE(near(rmseOfFile("kirun.charge", &rows), printed, 2e-5, 1e-12)) << printed;
    EXPECT_EQ(rows, 56);
    EXPECT_NE(r.out.find(" e\n\n  * Wall time: "), std::string::npos) << r.out;
}

namespace
{

// The second column (the network's values) of a comparison file.
std::vector<double> predictedColumn(const std::string& name)
{
    std::vector<double> values;
    std::vector<std::string> lines = splitLines(readFile(name));
    for (size_t i = 1; i < lines.size(); ++i)
    {
        double a = 0.0;
        double b = 0.0;
        if (sscanf(lines[i].c_str(), "%lf %lf", &a, &b) == 2)
        {
            values.push_back(b);
        }
    }
    return values;
}

// Every value within rel of the stored one, measured against the largest
// stored magnitude of the file (forces and energies near zero are sums of
// much larger terms).
void expectColumnsAgree(const std::string& name, const std::string& storedName, double rel)
{
    const std::vector<double> got = predictedColumn(name);
    const std::vector<double> stored = predictedColumn(storedName);
    ASSERT_EQ(got.size(), stored.size()) << name;
    ASSERT_FALSE(stored.empty()) << storedName;

    double scale = 0.0;
    for (double v : stored)
    {
        scale = std::max(scale, std::fabs(v));
    }
    int bad = 0;
    for (size_t k = 0; k < got.size(); ++k)
    {
        if (std::fabs(got[k] - stored[k]) > rel * scale && bad++ < 5)
        {
            ADD_FAILURE() << name << " row " << k + 1 << ": " << got[k] << " stored " << stored[k];
        }
    }
}

}

// One configuration is spread over the threads: the comparison files are the
// same to the last digit at every thread count, and the same as the files the
// programs wrote before (tests/data/evaluation), for every descriptor kind.
TEST(Testing, SameFilesAtEveryThreadCountAndAsStoredBefore)
{
    const std::string stored = std::string(TEST_DATA_DIR) + "/evaluation/";
    const char* cases[] = {"behler-g3", "behler-g4", "chebyshev", "chebyshev-weight", "many-body"};
    const int threads[] = {1, 2, 7, 14};
    const char* files[] = {"kirun.etot", "kirun.eatom", "kirun.force"};

    for (const char* name : cases)
    {
        for (const Program& p : PROGRAMS)
        {
            SCOPED_TRACE(std::string(name) + " " + p.name);
            ScopedTempDir tmp;

            // the four runs side by side, each in its own directory
            std::string command;
            for (int t : threads)
            {
                const std::string dir = "omp" + std::to_string(t);
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                copyData(stored + name + "/kirun.data", dir + "/kirun.data");
                copyData(stored + name + "/kirun.data_e", dir + "/kirun.data_e");
                copyData(GAN_SMALL, dir + "/kirun.test");
                command += "(cd " + dir + " && timeout -k 5 120 " + quote(p.path) + " --test --omp " +
                           std::to_string(t) + " >out 2>&1; echo $? >status) & ";
            }
            ASSERT_EQ(run(command + "wait").status, 0);

            for (int t : threads)
            {
                const std::string dir = "omp" + std::to_string(t) + "/";
                ASSERT_EQ(readFile(dir + "status"), "0\n") << readFile(dir + "out");
                for (const char* file : files)
                {
                    EXPECT_EQ(readFile(dir + file), readFile(std::string("omp1/") + file)) << dir << file;
                }
            }

            for (const char* file : files)
            {
                expectColumnsAgree(std::string("omp1/") + file,
                                   stored + name + (p.isDouble ? "/double/" : "/float/") + file,
                                   p.isDouble ? 1.0e-12 : 1.0e-4);
            }
        }
    }
}
