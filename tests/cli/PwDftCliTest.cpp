// Real DFT through the pw.x layer, found first on PATH as the scripts find
// it, with Debian's pw.x behind it: small 2-atom Si cells at one and two
// ranks, and the first configuration of the sic-dft set once.
#include <gtest/gtest.h>

#include "CliUtil.h"
#include "KirunRecord.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

// The trainer's bohr; pw.x 6.7 converts with 0.529177210903 A, 4e-9 apart,
// and the record keeps pw.x's own geometry.
const double BOHR_IN_ANGSTROM = 0.52917720859;
const double BOHR_TOLERANCE = 1e-7;

// Two Si atoms in the fcc cell of diamond, one of them moved off its site so
// that the forces are not zero; LDA at 12 Ry, 2x2x2 k-points: about a second.
std::string siInput(const std::string& control, const std::string& electrons = "")
{
    return "&control\n"
           " calculation='scf', tprnfor=.true., " + control + "\n"
           "/\n"
           "&system\n"
           " ibrav=0, nat=2, ntyp=1, ecutwfc=12.0, nosym=.true.,\n"
           " occupations='smearing', smearing='mv', degauss=0.02\n"
           "/\n"
           "&electrons\n"
           " conv_thr=1e-8" + electrons + "\n"
           "/\n"
           "ATOMIC_SPECIES\n"
           "Si 28.086 Si.pz-vbc.UPF\n"
           "CELL_PARAMETERS angstrom\n"
           "0.0 2.715 2.715\n"
           "2.715 0.0 2.715\n"
           "2.715 2.715 0.0\n"
           "ATOMIC_POSITIONS angstrom\n"
           "Si 0.02 0.0 0.0\n"
           "Si 1.3575 1.40 1.3575\n"
           "K_POINTS automatic\n"
           "2 2 2 0 0 0\n";
}
const double SI_POSITIONS[6] = {0.02, 0.0, 0.0, 1.3575, 1.40, 1.3575};
const double SI_CELL[3][3] = {{0.0, 2.715, 2.715}, {2.715, 0.0, 2.715}, {2.715, 2.715, 0.0}};

// pw.x as the DFT scripts start it, under the MPI launcher. Both are found
// on PATH: Open MPI's mpirun started by its full path puts its own directory
// first on the PATH of the ranks, which would find Debian's pw.x instead.
RunResult runPw(int ranks, const std::string& args)
{
    return run("env ESPRESSO_PSEUDO=/usr/share/espresso/pseudo OMP_NUM_THREADS=1 timeout -k 5 120 "
               "mpirun --oversubscribe -n " + std::to_string(ranks) + " pw.x " + args);
}

// The total energy and the forces as pw.x prints them (8 decimals).
struct Printed
{
    double energy = NAN;
    std::vector<double> forces;
};

Printed printed(const std::string& out)
{
    Printed p;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
    {
        const std::vector<std::string> w = splitWords(line);
        if (w.size() >= 5 && w[0] == "!" && w[1] == "total")
        {
            p.energy = std::stod(w[4]);
        }
        else if (w.size() == 9 && w[0] == "atom" && w[4] == "force")
        {
            for (int k = 6; k < 9; ++k)
            {
                p.forces.push_back(std::stod(w[k]));
            }
        }
    }
    return p;
}

KirunBlock firstBlock(const std::string& path)
{
    std::vector<KirunBlock> blocks;
    std::string error;
    EXPECT_TRUE(readKirunBlocks(path, &blocks, &error)) << error;
    EXPECT_FALSE(blocks.empty()) << path;
    return blocks.empty() ? KirunBlock() : blocks[0];
}

// Equal to a value printed with 8 decimals.
void expectPrinted(double value, double shown, const std::string& what)
{
    EXPECT_LE(std::fabs(value - shown), 0.5e-8 + 1e-12) << what << ": " << value << " printed " << shown;
}

class PwDftTest : public ::testing::TestWithParam<int>
{
};

TEST_P(PwDftTest, TheRecordHoldsWhatPwxPrintsAndTheTrainerReadsIt)
{
    ScopedTempDir dir;
    writeFile("PW.inp", siInput("tkirun=.true."));
    RunResult r = runPw(GetParam(), "-in PW.inp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const Printed p = printed(r.out);
    ASSERT_EQ(p.forces.size(), 6u) << r.out;
    const KirunBlock b = firstBlock("pwscf.kirun");
    ASSERT_EQ(b.result.numAtoms(), 2);
    EXPECT_EQ(b.flag, 0);
    expectPrinted(b.result.energy, p.energy, "energy");
    for (int i = 0; i < 6; ++i)
    {
        expectPrinted(b.result.forces[i], p.forces[i], "force " + std::to_string(i));
        EXPECT_NEAR(b.result.positions[i], SI_POSITIONS[i] / BOHR_IN_ANGSTROM, BOHR_TOLERANCE);
    }
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            EXPECT_NEAR(b.result.cell[k][l], SI_CELL[k][l] / BOHR_IN_ANGSTROM, BOHR_TOLERANCE);
        }
    }
    EXPECT_EQ(b.result.labels, std::vector<std::string>(2, "Si"));
    EXPECT_EQ(b.atomEnergies, std::vector<double>(2, b.result.energy / 2));
    EXPECT_EQ(b.extras, std::vector<double>(10, 0.0));

    writeFile("kirun.train", readFile("pwscf.kirun"));
    writeFile("kirun.prop", "symmFunc chebyshev\nnumRadius 8\nnumAngle 4\nrcutRadius 5.0\nrcutAngle 4.0\n"
                            "models 1\nlayers 2\nnodes 6\nwithHDNNP 1\nlbfgs 16\nepochs 2\n");
    RunResult train = runPlain(KIRUN_D_BIN, "--train --omp 1");
    ASSERT_EQ(train.status, 0) << train.out << train.err;
    EXPECT_NE(train.out.find("    Total Geometries    = 1\n"), std::string::npos) << train.out;
    EXPECT_NE(train.out.find("    Number of Atoms     = 2\n"), std::string::npos) << train.out;
    EXPECT_NE(train.out.find("        Si    ->        2 atoms"), std::string::npos) << train.out;
}

TEST_P(PwDftTest, AnUnflaggedRunWritesNoRecord)
{
    ScopedTempDir dir;
    writeFile("PW.inp", siInput("tkirun=.false."));
    writeFile("pwscf.kirun", "stale");
    RunResult r = runPw(GetParam(), "-in PW.inp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(std::isnan(printed(r.out).energy)) << r.out;
    EXPECT_FALSE(fileExists("pwscf.kirun"));
}

TEST_P(PwDftTest, AnUnconvergedRunFailsAndLeavesNoRecord)
{
    ScopedTempDir dir;
    writeFile("PW.inp", siInput("tkirun=.true.", ", electron_maxstep=1"));
    writeFile("pwscf.kirun", "stale");
    RunResult r = runPw(GetParam(), "< PW.inp");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(std::isnan(printed(r.out).energy)) << r.out;
    EXPECT_NE(r.err.find("[STOP] pw.x ended with status 2: no record written to pwscf.kirun"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fileExists("pwscf.kirun"));
}

INSTANTIATE_TEST_SUITE_P(Ranks, PwDftTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "np" + std::to_string(info.param);
                         });

// The driver's input template asks for no data files; pw.x then writes no
// XML file, which the record is made from.
TEST(PwDftOnceTest, DiskIoNoneStillGivesTheRecordAndNoDataFiles)
{
    ScopedTempDir dir;
    writeFile("PW.inp", siInput("tkirun=.true., disk_io='none'"));
    RunResult r = runPw(1, "-in PW.inp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const KirunBlock b = firstBlock("pwscf.kirun");
    expectPrinted(b.result.energy, printed(r.out).energy, "energy");
    EXPECT_FALSE(fileExists("pwscf.xml"));
    EXPECT_FALSE(fileExists("pwscf.save"));
}

// The input the set was computed with, flagged, gives its first record back.
TEST(PwDftOnceTest, ReproducesTheFirstSicDftRecord)
{
    ScopedTempDir dir;
    const std::string shared = std::string(SHARED_DATA_DIR) + "/sic-dft/";
    std::string input = readFile(shared + "pw.first.in");
    const size_t flag = input.find("tprnfor=.true.");
    ASSERT_NE(flag, std::string::npos);
    input.insert(flag, "tkirun=.true., ");
    writeFile("PW.inp", input);
    RunResult r = runPw(2, "-in PW.inp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const KirunBlock stored = firstBlock(shared + "kirun.train");
    const KirunBlock b = firstBlock("pwscf.kirun");
    ASSERT_EQ(b.result.numAtoms(), 8);
    ASSERT_EQ(stored.result.numAtoms(), 8);
    EXPECT_NEAR(b.result.energy, stored.result.energy, 1e-6);
    EXPECT_EQ(b.result.labels, stored.result.labels);
    for (int i = 0; i < 24; ++i)
    {
        EXPECT_NEAR(b.result.forces[i], stored.result.forces[i], 1e-4) << i;
        EXPECT_NEAR(b.result.positions[i], stored.result.positions[i], BOHR_TOLERANCE) << i;
    }
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            EXPECT_NEAR(b.result.cell[k][l], stored.result.cell[k][l], BOHR_TOLERANCE);
        }
    }
    EXPECT_TRUE(fileExists("tmp/pwscf.xml"));  // outdir='./tmp'
}

}
