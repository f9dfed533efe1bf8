// The Lennard-Jones-like reference potential as a user meets it: removed
// from the data in training, added back in testing, left out of the force
// check's network forces, copied into the exported potential, and the
// messages of a missing or broken parameter file.
#include <gtest/gtest.h>

#include "CliUtil.h"
#include "PairSum.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const std::string GAN_SMALL = std::string(TEST_DATA_DIR) + "/gan-small.train";

const double BOHR = 0.52917720859;             // Angstrom per bohr
const double RYDBERG = 13.605691930242388;     // eV per Ry
const double RC = 5.0;                          // the descriptors' cut-off

const char* const CLASS_FILE =
    "2\n"
    "Ga -0.5\n"
    "N 0.25\n"
    "Ga Ga 2400.0 0.0 0.0 -30.0\n"
    "Ga N 1800.0 0.0 -25.0 -12.0\n"
    "N N 900.0 0.0 0.0 -20.0\n";

const char* const PAIR_LINES =
    "Ga Ga 2400.0 0.0 0.0 -30.0\n"
    "Ga N 1800.0 0.0 -25.0 -12.0\n"
    "N N 900.0 0.0 0.0 -20.0\n";

// Ga = 0, N = 1.
const pairsum::Coefs& coefsOf(int a, int b)
{
    static const pairsum::Coefs table[3] = {
        {2400.0, 0.0, 0.0, -30.0}, {1800.0, 0.0, -25.0, -12.0}, {900.0, 0.0, 0.0, -20.0}};
    return table[a + b];
}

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
           "withHDNNP    0\n"
           "withClassical 1\n"
           "maxForce     100\n"
           "lbfgs        16\n"
           "epochs       6\n"
           "rmseEnergy   1.0e-9\n"
           "rmseForce    1.0e-9\n";
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    std::string w;
    while (in >> w) result.push_back(w);
    return result;
}

// One configuration of a data file: its lines, and the pair potential's
// per-atom energies (eV) and forces (eV/A), with the data's forces.
struct Block
{
    std::vector<std::string> lines;  // header, three lattice lines, the atoms
    std::vector<double> pairEnergies;
    std::vector<double> pairForces;
    std::vector<double> dataForces;
};

std::vector<Block> readBlocks(const std::string& text)
{
    std::vector<Block> blocks;
    const std::vector<std::string> lines = splitLines(text);
    size_t at = 0;
    while (at < lines.size() && !words(lines[at]).empty())
    {
        Block b;
        const int natom = atoi(lines[at].c_str());
        b.lines.assign(lines.begin() + at, lines.begin() + at + 4 + natom);
        at += 4 + natom;

        double lattice[9];
        for (int k = 0; k < 3; ++k)
        {
            const std::vector<std::string> w = words(b.lines[1 + k]);
            for (int m = 0; m < 3; ++m) lattice[3 * k + m] = atof(w[m].c_str()) * BOHR;
        }
        std::vector<double> x;
        std::vector<int> kinds;
        for (int i = 0; i < natom; ++i)
        {
            const std::vector<std::string> w = words(b.lines[4 + i]);
            kinds.push_back(w[0] == "Ga" ? 0 : 1);
            for (int m = 0; m < 3; ++m)
            {
                x.push_back(atof(w[1 + m].c_str()) * BOHR);
                b.dataForces.push_back(atof(w[5 + m].c_str()) * RYDBERG / BOHR);
            }
        }
        pairsum::bruteForce(lattice, x, kinds, coefsOf, RC, &b.pairEnergies, &b.pairForces);
        blocks.push_back(b);
    }
    return blocks;
}

// The data with the pair potential taken out of every atom's energy and
// force (the header gives only the atom count: totals are the atoms' sums).
std::string withoutPairPotential(const std::vector<Block>& blocks)
{
    std::string text;
    char value[64];
    for (const Block& b : blocks)
    {
        for (size_t k = 0; k < 4; ++k) text += b.lines[k] + "\n";
        for (size_t i = 0; i + 4 < b.lines.size(); ++i)
        {
            std::vector<std::string> w = words(b.lines[4 + i]);
            snprintf(value, sizeof(value), "%.16e", atof(w[4].c_str()) - b.pairEnergies[i] / RYDBERG);
            w[4] = value;
            for (int m = 0; m < 3; ++m)
            {
                snprintf(value, sizeof(value), "%.16e", atof(w[5 + m].c_str()) - b.pairForces[3 * i + m] * BOHR / RYDBERG);
                w[5 + m] = value;
            }
            for (const std::string& part : w) text += part + " ";
            text += "\n";
        }
    }
    return text;
}

// The stored header with its classical mode (the first line's last word)
// set to the flag.
std::string withClassicalMode(const std::string& header, int flag)
{
    std::vector<std::string> lines = splitLines(header);
    lines[0] = lines[0].substr(0, lines[0].rfind(' ') + 1) + std::to_string(flag);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The two columns of a comparison file.
std::vector<std::array<double, 2>> columns(const std::string& name)
{
    std::vector<std::array<double, 2>> rows;
    const std::vector<std::string> lines = splitLines(readFile(name));
    for (size_t i = 1; i < lines.size(); ++i)
    {
        std::array<double, 2> row{};
        if (sscanf(lines[i].c_str(), "%lf %lf", &row[0], &row[1]) == 2) rows.push_back(row);
    }
    return rows;
}

struct Comparison
{
    std::string out;
    std::vector<std::string> rmse;
    std::vector<std::array<double, 2>> etot, eatom, force;
    std::vector<int> order;  // the configuration of each row of kirun.etot
};

// Runs the tester and reads its files. The set is shuffled when read: each
// block of rows is matched to its configuration by the reference forces,
// which are the data's own ones minus what the data file no longer holds.
Comparison test(const std::string& program, const std::vector<Block>& blocks, bool removedFromFile)
{
    RunResult r = runPlain(program, "--test");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Comparison c;
    c.out = r.out;
    c.rmse = linesStartingWith(r.out, "    RMSE(");
    c.etot = columns("kirun.etot");
    c.eatom = columns("kirun.eatom");
    c.force = columns("kirun.force");
    EXPECT_EQ(c.etot.size(), blocks.size());

    size_t row = 0;
    for (size_t g = 0; g < c.etot.size(); ++g)
    {
        int best = -1;
        double bestError = 1e30;
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            double error = 0.0;
            for (size_t k = 0; k < blocks[b].dataForces.size() && row + k < c.force.size(); ++k)
            {
                const double expected = blocks[b].dataForces[k] - (removedFromFile ? blocks[b].pairForces[k] : 0.0);
                error = std::max(error, std::fabs(c.force[row + k][0] - expected));
            }
            if (error < bestError)
            {
                bestError = error;
                best = (int) b;
            }
        }
        EXPECT_LT(bestError, 1e-4) << "block " << g;
        c.order.push_back(best);
        row += blocks[best].dataForces.size();
    }
    return c;
}

// A working directory with the data as training and testing set, the
// parameter file and the settings, and networks trained on it a little;
// returns what the training printed.
std::string trainWithPairPotential(const std::string& data)
{
    writeFile("kirun.train", data);
    writeFile("kirun.test", data);
    writeFile("kirun.class", CLASS_FILE);
    writeFile("kirun.prop", settings());
    RunResult r = runPlain(KIRUN_D_BIN, "--train");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
}

}

// A potential trained on data without the pair potential, then tested with
// it added back, gives what the same stored networks give on the data with
// the pair potential taken out beforehand: the same errors, and comparison
// columns that differ by the pair potential's energies, forces and totals
// exactly.
TEST(ClassicalReference, TestingAddsThePairPotentialBack)
{
    ScopedTempDir tmp;
    const std::string data = readFile(GAN_SMALL);
    const std::vector<Block> blocks = readBlocks(data);
    ASSERT_EQ(blocks.size(), 3u);
    const std::string out = trainWithPairPotential(data);
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(out.find("  * Read TRAINING data.\n\n"
                       "  * Restore the Lennard-Jones-like parameters from the file.\n\n"
                       "  * Remove energies and forces of the Lennard-Jones-like potential.\n\n"
                       "  Geometry Set:\n"), std::string::npos) << out;
    const std::string stored = readFile("kirun.data");
    ASSERT_EQ(splitLines(stored)[0].back(), '1');

    for (const Program& p : PROGRAMS)
    {
        SCOPED_TRACE(p.name);
        const double tol = p.isDouble ? 1e-9 : 2e-4;

        writeFile("kirun.test", data);
        writeFile("kirun.data", stored);
        const Comparison on = test(p.path, blocks, false);
        EXPECT_NE(on.out.find("  * Restore the neural network from the file.\n\n"
                              "  * Restore the Lennard-Jones-like parameters from the file.\n\n"
                              "  Testing:\n\n"), std::string::npos) << on.out;

        // the same networks without the classical mode, on the reduced data
        writeFile("kirun.test", withoutPairPotential(blocks));
        writeFile("kirun.data", withClassicalMode(stored, 0));
        const Comparison off = test(p.path, blocks, true);
        ASSERT_FALSE(HasFailure());

        ASSERT_EQ(on.rmse.size(), 3u);
        ASSERT_EQ(off.rmse.size(), 3u);
        for (size_t k = 0; k < 3; ++k)
        {
            const double a = printedValue(on.rmse[k], on.rmse[k].substr(0, 17));
            const double b = printedValue(off.rmse[k], off.rmse[k].substr(0, 17));
            EXPECT_EQ(on.rmse[k].substr(0, 17), off.rmse[k].substr(0, 17));
            if (p.isDouble)
            {
                EXPECT_EQ(on.rmse[k], off.rmse[k]);
            }
            EXPECT_NEAR(a, b, 1e-3 * b) << on.rmse[k] << " / " << off.rmse[k];
        }

        // the first atom row and the total row of each configuration in the two runs
        auto rowsOf = [&](const Comparison& c, std::map<int, size_t>* atomRow, std::map<int, size_t>* totalRow) {
            size_t row = 0;
            for (size_t g = 0; g < c.order.size(); ++g)
            {
                (*atomRow)[c.order[g]] = row;
                (*totalRow)[c.order[g]] = g;
                row += blocks[c.order[g]].pairEnergies.size();
            }
        };
        std::map<int, size_t> rowOn, rowOff, gOn, gOff;
        rowsOf(on, &rowOn, &gOn);
        rowsOf(off, &rowOff, &gOff);
        ASSERT_EQ(rowOn.size(), blocks.size());
        ASSERT_EQ(rowOff.size(), blocks.size());

        double largest = 0.0;
        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const Block& block = blocks[b];
            const size_t natom = block.pairEnergies.size();

            double total = 0.0;
            for (size_t i = 0; i < natom; ++i)
            {
                total += block.pairEnergies[i];
                largest = std::max(largest, std::fabs(block.pairEnergies[i]));
                for (int col = 0; col < 2; ++col)
                {
                    EXPECT_NEAR(on.eatom[rowOn[b] + i][col] - off.eatom[rowOff[b] + i][col], block.pairEnergies[i], tol)
                        << "configuration " << b << " atom " << i << " column " << col;
                    for (int m = 0; m < 3; ++m)
                    {
                        const size_t fOn = 3 * (rowOn[b] + i) + m;
                        const size_t fOff = 3 * (rowOff[b] + i) + m;
                        EXPECT_NEAR(on.force[fOn][col] - off.force[fOff][col], block.pairForces[3 * i + m], tol)
                            << "configuration " << b << " atom " << i << " column " << col;
                    }
                }
            }
            for (int col = 0; col < 2; ++col)
            {
                EXPECT_NEAR(on.etot[gOn[b]][col] - off.etot[gOff[b]][col], total / natom, tol) << "configuration " << b;
            }
        }
        EXPECT_GT(largest, 0.05);  // the pair potential is no rounding matter here
        writeFile("kirun.data", stored);
    }
}

// The force check removes the pair potential from the reference forces
// only: the network's analytic forces agree with its finite differences,
// and they are the same whether the classical mode is on or off.
TEST(ClassicalReference, ForceCheckWithThePairPotential)
{
    ScopedTempDir tmp;
    const std::string data = readFile(GAN_SMALL);
    const std::vector<Block> blocks = readBlocks(data);
    trainWithPairPotential(data);
    ASSERT_FALSE(HasFailure());

    RunResult plus = runPlain(KIRUN_D_BIN, "--force 1e-5");
    RunResult minus = runPlain(KIRUN_D_BIN, "--force -1e-5");
    ASSERT_EQ(plus.status, 0) << plus.out << plus.err;
    ASSERT_EQ(minus.status, 0) << minus.out << minus.err;
    EXPECT_NE(plus.out.find("  * Remove energies and forces of the Lennard-Jones-like potential.\n\n"),
              std::string::npos) << plus.out;
    const std::vector<ForceRow> rp = forceRows(plus.out);
    const std::vector<ForceRow> rm = forceRows(minus.out);

    // the first configuration of the file
    const Block& first = blocks[0];
    ASSERT_EQ(rp.size(), first.dataForces.size());
    ASSERT_EQ(rm.size(), rp.size());
    double maxF = 0.0;
    for (const ForceRow& row : rp) maxF = std::max(maxF, std::fabs(row.nnp));
    ASSERT_GT(maxF, 1e-3);
    for (size_t k = 0; k < rp.size(); ++k)
    {
        const double expected = first.dataForces[k] - first.pairForces[k];
        EXPECT_NEAR(rp[k].dft, expected, 1e-5 * std::fabs(expected) + 1e-9) << k;
        EXPECT_TRUE(std::fabs(rp[k].nnp - 0.5 * (rp[k].num + rm[k].num)) <= 2e-5 * std::fabs(rp[k].nnp) + 1e-7 * maxF)
            << k << ": " << rp[k].nnp << " " << rp[k].num << " " << rm[k].num;
    }

    // without the classical mode: the data's forces, the same network forces
    writeFile("kirun.data", withClassicalMode(readFile("kirun.data"), 0));
    RunResult off = runPlain(KIRUN_D_BIN, "--force 1e-5");
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_EQ(off.out.find("Lennard-Jones"), std::string::npos);
    const std::vector<ForceRow> ro = forceRows(off.out);
    ASSERT_EQ(ro.size(), rp.size());
    for (size_t k = 0; k < rp.size(); ++k)
    {
        EXPECT_NEAR(ro[k].dft, first.dataForces[k], 1e-5 * std::fabs(first.dataForces[k]) + 1e-9) << k;
        EXPECT_EQ(ro[k].nnp, rp[k].nnp) << k;
    }
}

// The exported potential carries the parameter file's pair lines, unchanged,
// between the stored header and the energy networks.
TEST(ClassicalReference, ExportCarriesThePairLines)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", readFile(GAN_SMALL));
    writeFile("kirun.class", CLASS_FILE);
    writeFile("kirun.prop", settings() + "epochs 1\n");
    RunResult r = runPlain(KIRUN_BIN, "--train");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    for (const Program& p : PROGRAMS)
    {
        unlink("ffield.kirun");
        r = runPlain(p.path, "--export");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(readFile("ffield.kirun"), readFile("kirun.data") + "3\n" + PAIR_LINES + readFile("kirun.data_e"))
            << p.name;
    }
}

// A missing or broken parameter file stops every mode that needs it with the
// reader's message, once, and leaves no stored or exported file behind.
TEST(ClassicalReference, MissingOrBrokenParameterFile)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", readFile(GAN_SMALL));
    writeFile("kirun.test", readFile(GAN_SMALL));
    writeFile("kirun.class", CLASS_FILE);
    writeFile("kirun.prop", settings() + "epochs 1\n");
    ASSERT_EQ(runPlain(KIRUN_BIN, "--train").status, 0);
    const std::string data = readFile("kirun.data");
    const std::string weights = readFile("kirun.data_e");
    ASSERT_EQ(splitLines(data)[0].back(), '1');

    const struct
    {
        const char* classText;  // nullptr: no file
        const char* args;
        int nprocs;
        const char* message;
    } cases[] = {
        {nullptr, "--train", 2, "cannot open file: kirun.class"},
        {nullptr, "--test", 1, "cannot open file: kirun.class"},
        {nullptr, "--force", 1, "cannot open file: kirun.class"},
        {"2\nGa nan\nN 0\nGa Ga 1 0 0 0\nGa N 1 0 0 0\nN N 1 0 0 0\n", "--train", 3,
         "cannot read an element: kirun.class"},
        {"2\nGa 0\nN 0\nGa Ga 1 0 0 0\nGa N 1 inf 0 0\nN N 1 0 0 0\n", "--test", 1,
         "cannot read a pair of elements: kirun.class"},
        {"2\nGa 0\nN 0\nGa Ga 1 0 0 0\nGa N 1 nan 0 0\nN N 1 0 0 0\n", "--export", 1,
         "cannot read a pair of elements: kirun.class"},
        // cut inside the last number of a line (-12.0 would read as -1), the
        // pairs after it lost
        {"2\nGa -0.5\nN 0.25\nGa Ga 2400.0 0.0 0.0 -30.0\nGa N 1800.0 0.0 -25.0 -1", "--test", 1,
         "cannot read a pair of elements: kirun.class"},
        {"2\nGa -0.5\nN 0.25\nGa Ga 2400.0 0.0 0.0 -30.0\nGa N 1800.0 0.0 -25.0 -1", "--train", 2,
         "cannot read a pair of elements: kirun.class"},
        {"2\nGa -0.5\nN 0.25\nGa Ga 2400.0 0.0 0.0 -30.0\nGa N 1800.0 0.0 -25.0 -12.0\nN N 900.0 0.0 0.0 -2",
         "--export", 1, "cannot read a pair of elements: kirun.class"},
        {"2\nGa -0.5\nN 0.25\nGa Ga 2400.0 0.0 0.0 -30.0\nGa N 1800.0 0.0 -25.0 -12.0\nN N 900.0 0.0 0.0 -2",
         "--force", 1, "cannot read a pair of elements: kirun.class"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.args) + " " + (c.classText != nullptr ? c.classText : "(no file)"));
        unlink("kirun.class");
        unlink("ffield.kirun");
        if (c.classText != nullptr) writeFile("kirun.class", c.classText);
        writeFile("kirun.data", data);
        writeFile("kirun.data_e", weights);
        const bool training = std::string(c.args) == "--train";
        if (training)
        {
            unlink("kirun.data");
            unlink("kirun.data_e");
        }

        for (const Program& p : PROGRAMS)
        {
            RunResult r = c.nprocs == 1 ? runPlain(p.path, c.args) : runMpi(p.path, c.nprocs, c.args);
            EXPECT_EQ(r.status, 1) << p.name << r.out << r.err;
            const std::string expected = std::string("[STOP] ") + c.message + "\n";
            ASSERT_GE(r.out.size(), expected.size()) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected) << p.name << r.out;
            EXPECT_EQ(r.out.find("[STOP]"), r.out.size() - expected.size()) << r.out;
            EXPECT_FALSE(fileExists("ffield.kirun"));
            if (training)
            {
                EXPECT_FALSE(fileExists("kirun.data"));
            }
        }
    }
}
