// The ReaxFF reference potential as a user meets it: removed from the data
// in training with the settings' cut-off and rate, removed and added back in
// testing, left out of the force check's network forces, copied into the
// exported potential, and the messages of a missing or damaged file.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testutil;

namespace
{

const std::string SIC_SMALL = std::string(TEST_DATA_DIR) + "/sic-small.train";
const std::string SIC_FFIELD = std::string(TEST_DATA_DIR) + "/ffield.reax.SiC";

const double BOHR = 0.52917720859;             // Angstrom per bohr
const double RYDBERG = 13.605691930242388;     // eV per Ry

// Cut-off and rate other than the defaults, so that a part that took the
// defaults instead of the stored values would show.
std::string settings()
{
    return "symmFunc     chebyshev\n"
           "numRadius    8\n"
           "numAngle     4\n"
           "rcutRadius   5.0\n"
           "rcutAngle    4.0\n"
           "models       1\n"
           "layers       2\n"
           "nodes        6\n"
           "withHDNNP    1\n"
           "withReaxFF   1\n"
           "rcutReaxFF   4.5\n"
           "rateReaxFF   0.3\n"
           "lbfgs        16\n"
           "epochs       6\n"
           "rmseEnergy   1.0e-9\n"
           "rmseForce    1.0e-9\n";
}

// The file's own values in eV and eV/A: total energy per atom of every
// configuration, and every atom's energy and force components.
struct DataValues
{
    std::vector<double> etot;
    std::vector<double> eatom;
    std::vector<double> force;
    std::vector<std::vector<double>> forceOf;  // per configuration
};

DataValues readData(const std::string& text)
{
    DataValues values;
    const std::vector<std::string> lines = splitLines(text);
    size_t at = 0;
    while (at < lines.size() && !splitWords(lines[at]).empty())
    {
        const std::vector<std::string> head = splitWords(lines[at]);
        const int natom = atoi(head[0].c_str());
        values.etot.push_back(atof(head[2].c_str()) * RYDBERG / natom);
        values.forceOf.emplace_back();
        for (int i = 0; i < natom; ++i)
        {
            const std::vector<std::string> w = splitWords(lines[at + 4 + i]);
            values.eatom.push_back(atof(w[4].c_str()) * RYDBERG);
            for (int k = 0; k < 3; ++k)
            {
                const double f = atof(w[5 + k].c_str()) * RYDBERG / BOHR;
                values.force.push_back(f);
                values.forceOf.back().push_back(f);
            }
        }
        at += 4 + natom;
    }
    return values;
}

// One column of a comparison file.
std::vector<double> column(const std::string& name, int col)
{
    std::vector<double> values;
    const std::vector<std::string> lines = splitLines(readFile(name));
    for (size_t i = 1; i < lines.size(); ++i)
    {
        double row[2];
        if (sscanf(lines[i].c_str(), "%lf %lf", &row[0], &row[1]) == 2)
        {
            values.push_back(row[col]);
        }
    }
    return values;
}

double rmseOfFile(const std::string& name)
{
    const std::vector<double> a = column(name, 0);
    const std::vector<double> b = column(name, 1);
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    }
    return a.empty() ? 0.0 : std::sqrt(sum / a.size());
}

// Whether the two lists hold the same values in some order.
void expectSameValues(std::vector<double> a, std::vector<double> b, double rel, double abs, const char* what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_NEAR(a[i], b[i], rel * std::fabs(b[i]) + abs) << what << " " << i;
    }
}

bool near(double a, double b, double rel)
{
    return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b));
}

// The working directory's files, and a potential trained on them a little.
RunResult trainWithReaxFF(const std::string& program, const std::string& extra = "")
{
    writeFile("kirun.train", readFile(SIC_SMALL));
    writeFile("kirun.test", readFile(SIC_SMALL));
    writeFile("ffield.reax", readFile(SIC_FFIELD));
    writeFile("kirun.prop", settings() + extra);
    return runPlain(program, "--train");
}

int countOf(const std::string& text, const std::string& word)
{
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    {
        ++count;
    }
    return count;
}

}

// The tester, on the training data itself, removes ReaxFF with the stored
// cut-off and rate as the training did: it prints the training's last
// errors. Both columns of every row get ReaxFF back, so the files' errors are
// the printed ones, and with the bias the reference columns are the data as
// read, absolute energies included.
TEST(ReaxFFReference, TestingOnTheTrainingDataGivesTheTrainingErrors)
{
    const DataValues data = readData(readFile(SIC_SMALL));
    for (const Program& p : PROGRAMS)
    {
        SCOPED_TRACE(p.name);
        ScopedTempDir tmp;
        const RunResult training = trainWithReaxFF(p.path);
        ASSERT_EQ(training.status, 0) << training.out << training.err;
        const std::string& out = training.out;
        EXPECT_NE(out.find("  * Read TRAINING data.\n\n"
                           "  * Remove energies and forces of the ReaxFF potential.\n\n"
                           "  Geometry Set:\n"), std::string::npos) << out;
        const std::vector<std::string> header = splitLines(readFile("kirun.data"));
        ASSERT_GE(header.size(), 2u);
        EXPECT_EQ(header[0].back(), '2');
        EXPECT_EQ(splitWords(header[1]).size(), 2u);
        EXPECT_NEAR(atof(splitWords(header[1])[0].c_str()), 4.5, 1e-6);
        EXPECT_NEAR(atof(splitWords(header[1])[1].c_str()), 0.3, 1e-6);

        double lastE = -1.0, lastF = -1.0;
        int epoch = 0;
        ASSERT_EQ(sscanf(linesStartingWith(out, "  #.").back().c_str(), "  #.%d  RMSE(E):%lf  RMSE(F):%lf", &epoch,
                         &lastE, &lastF), 3);

        for (const char* mode : {"--test", "--test-with-bias"})
        {
            SCOPED_TRACE(mode);
            RunResult r = runPlain(p.path, mode);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("  * Restore the neural network from the file.\n\n  Testing:\n\n"),
                      std::string::npos) << r.out;
            const double etot = printedValue(r.out, "    RMSE(Etot)  :");
            const double eatom = printedValue(r.out, "    RMSE(Eatom) :");
            const double force = printedValue(r.out, "    RMSE(Force) :");
            EXPECT_TRUE(near(etot, lastE, 2e-3)) << etot << " " << lastE;
            EXPECT_TRUE(near(force, lastF, 2e-3)) << force << " " << lastF;
            EXPECT_TRUE(near(rmseOfFile("kirun.etot"), etot, 2e-5)) << etot;
            EXPECT_TRUE(near(rmseOfFile("kirun.eatom"), eatom, 2e-5)) << eatom;
            EXPECT_TRUE(near(rmseOfFile("kirun.force"), force, 2e-5)) << force;

            // the reference forces are the data's own ones in both modes
            expectSameValues(column("kirun.force", 0), data.force, p.isDouble ? 1e-9 : 1e-6, p.isDouble ? 1e-12 : 1e-6,
                             "force");
        }

        // with the bias, absolute energies in both columns
        expectSameValues(column("kirun.etot", 0), data.etot, p.isDouble ? 1e-12 : 1e-6, 0.0, "etot");
        expectSameValues(column("kirun.eatom", 0), data.eatom, p.isDouble ? 1e-12 : 1e-6, 0.0, "eatom");
        const std::vector<double> reference = column("kirun.etot", 0);
        const std::vector<double> network = column("kirun.etot", 1);
        for (size_t g = 0; g < network.size(); ++g)
        {
            EXPECT_NEAR(network[g], reference[g], 5.0 * lastE) << g;
        }
    }
}

// The force check's reference column holds the data's forces less ReaxFF's
// (those that the tester adds to the network's), and the network's analytic
// forces agree with central finite differences.
TEST(ReaxFFReference, ForceCheckWithTheReaxFFPotential)
{
    ScopedTempDir tmp;
    const DataValues data = readData(readFile(SIC_SMALL));
    const RunResult training = trainWithReaxFF(KIRUN_D_BIN);
    ASSERT_EQ(training.status, 0) << training.out << training.err;

    RunResult plus = runPlain(KIRUN_D_BIN, "--force 1e-5");
    RunResult minus = runPlain(KIRUN_D_BIN, "--force -1e-5");
    ASSERT_EQ(plus.status, 0) << plus.out << plus.err;
    ASSERT_EQ(minus.status, 0) << minus.out << minus.err;
    EXPECT_NE(plus.out.find("  * Remove energies and forces of the ReaxFF potential.\n\n"), std::string::npos)
        << plus.out;
    const std::vector<ForceRow> rp = forceRows(plus.out);
    const std::vector<ForceRow> rm = forceRows(minus.out);
    const std::vector<double>& first = data.forceOf[0];
    ASSERT_EQ(rp.size(), first.size());
    ASSERT_EQ(rm.size(), rp.size());

    double maxF = 0.0;
    for (const ForceRow& row : rp) maxF = std::max(maxF, std::fabs(row.nnp));
    ASSERT_GT(maxF, 1e-3);
    for (size_t k = 0; k < rp.size(); ++k)
    {
        EXPECT_TRUE(std::fabs(rp[k].nnp - 0.5 * (rp[k].num + rm[k].num)) <= 2e-5 * std::fabs(rp[k].nnp) + 1e-7 * maxF)
            << k << ": " << rp[k].nnp << " " << rp[k].num << " " << rm[k].num;
    }

    // the tester's rows of the first configuration: the data's forces, and
    // the network's plus ReaxFF's
    RunResult tested = runPlain(KIRUN_D_BIN, "--test");
    ASSERT_EQ(tested.status, 0) << tested.out << tested.err;
    const std::vector<double> reference = column("kirun.force", 0);
    const std::vector<double> network = column("kirun.force", 1);
    size_t start = reference.size();
    for (size_t at = 0; at + first.size() <= reference.size() && start == reference.size(); at += 3)
    {
        bool same = true;
        for (size_t k = 0; k < first.size() && same; ++k)
        {
            same = std::fabs(reference[at + k] - first[k]) <= 1e-9 * std::fabs(first[k]) + 1e-12;
        }
        start = same ? at : start;
    }
    ASSERT_LT(start, reference.size());

    double largest = 0.0;
    for (size_t k = 0; k < rp.size(); ++k)
    {
        const double reaxff = network[start + k] - rp[k].nnp;
        largest = std::max(largest, std::fabs(reaxff));
        EXPECT_NEAR(rp[k].dft, first[k] - reaxff, 1e-5 * std::fabs(first[k]) + 2e-5) << k;
    }
    EXPECT_GT(largest, 0.05);  // ReaxFF is no rounding matter here
}

// The exported potential holds ffield.reax byte for byte between its markers,
// before the energy networks.
TEST(ReaxFFReference, ExportCarriesTheParameterFile)
{
    ScopedTempDir tmp;
    const RunResult training = trainWithReaxFF(KIRUN_BIN, "epochs 1\n");
    ASSERT_EQ(training.status, 0) << training.out << training.err;

    for (const Program& p : PROGRAMS)
    {
        unlink("ffield.kirun");
        RunResult r = runPlain(p.path, "--export");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFile("ffield.kirun"), readFile("kirun.data") + ">>> ReaxFF\n" + readFile(SIC_FFIELD) +
                                                "<<< ReaxFF\n" + readFile("kirun.data_e"))
            << p.name;
    }
}

// A missing or damaged ffield.reax stops every mode that needs it with the
// reader's message, once, also at 3 ranks of 4 threads, and leaves no stored
// potential and an earlier exported one as it was.
TEST(ReaxFFReference, MissingOrDamagedParameterFile)
{
    ScopedTempDir tmp;
    const RunResult training = trainWithReaxFF(KIRUN_BIN, "epochs 1\n");
    ASSERT_EQ(training.status, 0) << training.out << training.err;
    const std::string data = readFile("kirun.data");
    const std::string weights = readFile("kirun.data_e");
    std::string damaged = readFile(SIC_FFIELD);
    damaged.replace(damaged.find("    9.5469 !p(boc2)"), 19, "    inf !p(boc2)");
    // a cut-off of 300 A: lists of millions of neighbours per atom
    std::string farReaching = readFile(SIC_FFIELD);
    farReaching.replace(farReaching.find("    7.0000 !Upper"), 10, "  300.0000");

    const struct
    {
        const std::string* file;  // null: no file
        const char* args;
        int nprocs;
        const char* message;
    } cases[] = {
        {nullptr, "--train --omp 4", 3, "cannot open file: ffield.reax"},
        {&damaged, "--train --omp 4", 3, "cannot read a general parameter."},
        {&farReaching, "--train --omp 4", 1, "too many neighbors for detecting neighbors."},
        {nullptr, "--test", 1, "cannot open file: ffield.reax"},
        {&damaged, "--test", 1, "cannot read a general parameter."},
        {&damaged, "--force", 1, "cannot read a general parameter."},
        {nullptr, "--export", 1, "cannot open file: ffield.reax"},
        {&damaged, "--export", 1, "cannot read a general parameter."},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.args) + (c.file != nullptr ? " (damaged file)" : " (no file)"));
        unlink("ffield.reax");
        if (c.file != nullptr) writeFile("ffield.reax", *c.file);
        writeFile("kirun.data", data);
        writeFile("kirun.data_e", weights);
        writeFile("ffield.kirun", "an earlier potential\n");
        const bool training = std::string(c.args).compare(0, 7, "--train") == 0;
        if (training)
        {
            unlink("kirun.data");
            unlink("kirun.data_e");
        }

        for (const Program& p : PROGRAMS)
        {
            RunResult r = c.nprocs == 1 ? runPlain(p.path, c.args) : runMpi(p.path, c.nprocs, c.args);
            EXPECT_EQ(r.status, 1) << p.name << r.out << r.err;
            EXPECT_EQ(lastLine(r.out), std::string("[STOP] ") + c.message) << p.name << r.out;
            EXPECT_EQ(countOf(r.out + r.err, "[STOP]"), 1) << r.out << r.err;
            EXPECT_EQ(readFile("ffield.kirun"), "an earlier potential\n");
            if (training)
            {
                EXPECT_FALSE(fileExists("kirun.data"));
            }
        }
    }
}

// Parameters whose energies are no numbers in the working precision: the
// Si-Si bond energy of 1e308 overflows the sum in both precisions, an inner
// taper radius just below the outer one (coefficients of 1e70) overflows
// single precision. Removing the potential from the data, testing and the
// force check stop naming the potential, at one rank and at three, and leave
// the stored potential and the comparison files as they were.
TEST(ReaxFFReference, ParametersGivingNonFiniteValuesStop)
{
    ScopedTempDir tmp;
    const RunResult training = trainWithReaxFF(KIRUN_BIN, "epochs 1\n");
    ASSERT_EQ(training.status, 0) << training.out << training.err;
    const std::string data = readFile("kirun.data");
    const std::string weights = readFile("kirun.data_e");
    std::string hugeBond = readFile(SIC_FFIELD);
    hugeBond.replace(hugeBond.find("  2  2 143.8966"), 15, "  2  2 1.0e308 ");
    std::string closeTaper = readFile(SIC_FFIELD);
    closeTaper.replace(closeTaper.find("    0.0000 !Lower"), 10, "6.9999999999");

    const struct
    {
        const std::string* file;
        bool doubleToo;  // finite in double precision otherwise
        const char* args;
        int nprocs;
    } cases[] = {
        {&hugeBond, true, "--train", 1},
        {&hugeBond, true, "--train --omp 2", 3},
        {&hugeBond, true, "--test", 1},
        {&hugeBond, true, "--force", 1},
        {&closeTaper, false, "--train --omp 2", 3},
        {&closeTaper, false, "--test", 1},
        {&closeTaper, false, "--force", 1},
    };
    const char* const comparisons[] = {"kirun.etot", "kirun.eatom", "kirun.force"};

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.args) + " at " + std::to_string(c.nprocs) +
                     (c.file == &hugeBond ? " (bond energy of 1e308)" : " (close taper radii)"));
        writeFile("ffield.reax", *c.file);
        for (const Program& p : PROGRAMS)
        {
            if (p.isDouble && !c.doubleToo)
            {
                continue;
            }
            writeFile("kirun.data", data);
            writeFile("kirun.data_e", weights);
            for (const char* name : comparisons)
            {
                writeFile(name, "earlier\n");
            }
            RunResult r = c.nprocs == 1 ? runPlain(p.path, c.args) : runMpi(p.path, c.nprocs, c.args);
            EXPECT_EQ(r.status, 1) << p.name << r.out << r.err;
            EXPECT_EQ(lastLine(r.out), "[STOP] energy of ReaxFF potential is NaN or infinite.") << p.name << r.out;
            EXPECT_EQ(countOf(r.out + r.err, "[STOP]"), 1) << r.out << r.err;
            EXPECT_EQ(readFile("kirun.data"), data) << p.name;
            EXPECT_EQ(readFile("kirun.data_e"), weights) << p.name;
            for (const char* name : comparisons)
            {
                EXPECT_EQ(readFile(name), "earlier\n") << p.name << " " << name;
            }
        }
    }
}
