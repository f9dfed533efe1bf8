// One round of active learning with the real programs, as a user runs it: a
// small Si potential, trained on the 8-atom Si cells of sic-dft, samples new
// structures with three chains; the DFT input mode turns them into pw.x
// inputs; the run script computes them with real DFT through the pw.x layer
// and appends their records behind the old ones; the trainer reads the grown
// set. Every hand-off between the programs is checked on the files.
#include <gtest/gtest.h>

#include "CliUtil.h"
#include "KirunRecord.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const double BOHR_IN_ANGSTROM = 0.52917720859;

// The settings text with the value of each given key replaced.
std::string withKeys(const std::string& text, const std::map<std::string, std::string>& keys)
{
    std::string result;
    size_t replaced = 0;
    for (const std::string& line : splitLines(text))
    {
        const std::vector<std::string> words = splitWords(line);
        const auto key = words.empty() ? keys.end() : keys.find(words[0]);
        if (key != keys.end())
        {
            result += key->first + " " + key->second + "\n";
            ++replaced;
        }
        else
        {
            result += line + "\n";
        }
    }
    EXPECT_EQ(replaced, keys.size()) << text;
    return result;
}

// A structure file of the sampler: its cell and positions, in bohr.
PwResult structureOf(const std::string& path)
{
    const std::vector<std::string> lines = splitLines(readFile(path));
    PwResult s{};
    if (lines.size() < 6 || lines[0] != "CELL_PARAMETERS {angstrom}" || lines[5] != "ATOMIC_POSITIONS {angstrom}")
    {
        ADD_FAILURE() << path << ":\n" << readFile(path);
        return s;
    }
    for (int k = 0; k < 3; ++k)
    {
        const std::vector<std::string> row = splitWords(lines[1 + k]);
        for (int l = 0; l < 3; ++l)
        {
            s.cell[k][l] = std::stod(row.at(l)) / BOHR_IN_ANGSTROM;
        }
    }
    for (size_t i = 6; i < lines.size() && !lines[i].empty(); ++i)
    {
        const std::vector<std::string> atom = splitWords(lines[i]);
        s.labels.push_back(atom.at(0));
        for (int l = 1; l <= 3; ++l)
        {
            s.positions.push_back(std::stod(atom.at(l)) / BOHR_IN_ANGSTROM);
        }
    }
    return s;
}

// Small descriptors and networks: a potential in about a second.
const char* const TINY_SETTINGS = "symmFunc chebyshev\nnumRadius 8\nnumAngle 4\nrcutRadius 5.0\nrcutAngle 4.0\n"
                                  "models 1\nlayers 2\nnodes 6\nwithHDNNP 1\nlbfgs 16\nepochs 20\n";

// The cheapest pw.x settings that still give converged records of 8-atom Si
// cells: a low cut-off and the Gamma point only, a fraction of a second each.
const char* const SI8_TEMPLATE = "&CONTROL\n"
                                 "  calculation = 'scf'\n"
                                 "  outdir = './tmpdir'\n"
                                 "  tprnfor = .true.\n"
                                 "  tkirun = .true.\n"
                                 "/\n"
                                 "&SYSTEM\n"
                                 "  ibrav = 0\n"
                                 "  nat = 8\n"
                                 "  ntyp = 1\n"
                                 "  ecutwfc = 12.0\n"
                                 "  nosym = .true.\n"
                                 "  occupations = 'smearing'\n"
                                 "  smearing = 'mv'\n"
                                 "  degauss = 0.02\n"
                                 "/\n"
                                 "&ELECTRONS\n"
                                 "  conv_thr = 1.0d-6\n"
                                 "  mixing_beta = 0.4\n"
                                 "/\n"
                                 "ATOMIC_SPECIES\n"
                                 "  Si 28.086 Si.pz-vbc.UPF\n"
                                 "K_POINTS {gamma}\n";

const int NUM_NEW = 3;

}

TEST(ActiveLearning, SampledStructuresComputedWithRealDftJoinTheTrainingData)
{
    ScopedTempDir tmp;
    const std::string older = blocksOf(readFile(std::string(SHARED_DATA_DIR) + "/sic-dft/kirun.train"), 8, "Si");
    ASSERT_FALSE(older.empty());
    writeFile("kirun.train", older);
    std::vector<KirunBlock> olderBlocks;
    std::string error;
    ASSERT_TRUE(readKirunBlocks("kirun.train", &olderBlocks, &error)) << error;
    const size_t numOlder = olderBlocks.size();

    // Train; sample from the first cell of the data with three chains, hot
    // enough that they soon leave the environments the data cover.
    writeFile("kirun.prop", TINY_SETTINGS);
    RunResult r = runPlain(KIRUN_BIN, "--train --omp 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const double accepted = printedValue(r.out, "    Accepted Geometries = ");
    ASSERT_GT(accepted, 0) << r.out;
    r = runPlain(KIRUN_BIN, "--metro-temp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    writeFile("kirun.metro", withKeys(readFile("kirun.metro"), {{"maxSteps", "3000"},
                                                                {"numGeoms", std::to_string(NUM_NEW)},
                                                                {"temperature", "1000.0"}}));
    r = runMpi(KIRUN_BIN, 3, "--metro --omp 1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("#GEOM:     3 /     3\n"), std::string::npos) << r.out;
    EXPECT_EQ(run("ls dft_geom").out, "geom.1\ngeom.2\ngeom.3\n");

    // Inputs for the structures: the template's head and each structure file.
    writeFile("si8.in", SI8_TEMPLATE);
    r = run("OMPI_MCA_pml=ob1 OMPI_MCA_btl=self " + plainCommand(KIRUN_BIN, "--dft si8.in"),
            "yes\npw.x\nmpirun\n1\n1\ntrain\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n  * The geometries of Metropolis is used.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  * Shell script file \"dft_run.sh\" is written, which will generate training data "
                         "\"kirun.train\".\n"),
              std::string::npos)
        << r.out;

    // Real DFT: the layer is first on PATH and the script starts mpirun by
    // its name, so the ranks find the layer too.
    r = run("env ESPRESSO_PSEUDO=/usr/share/espresso/pseudo timeout -k 5 120 ./dft_run.sh");
    ASSERT_EQ(r.status, 0) << r.out << r.err << readFile("dft_out/out.1/PW.err");
    EXPECT_EQ(r.err, "");

    // The old records are untouched at the head; one record per structure
    // follows, in the order of the structure files, with its cell and atoms.
    const std::string grown = readFile("kirun.train");
    ASSERT_GT(grown.size(), older.size());
    EXPECT_EQ(grown.substr(0, older.size()), older);
    std::vector<KirunBlock> blocks;
    ASSERT_TRUE(readKirunBlocks("kirun.train", &blocks, &error)) << error;
    ASSERT_EQ(blocks.size(), numOlder + NUM_NEW);
    const double firstEnergyPerAtom = olderBlocks[0].result.energy / 8;
    for (int n = 1; n <= NUM_NEW; ++n)
    {
        const std::string geom = "dft_geom/geom." + std::to_string(n);
        const PwResult expected = structureOf(geom);
        const KirunBlock& b = blocks[numOlder + n - 1];
        ASSERT_EQ(b.result.labels, std::vector<std::string>(8, "Si")) << geom;
        ASSERT_EQ(expected.labels, b.result.labels) << geom;
        for (int k = 0; k < 3; ++k)
        {
            for (int l = 0; l < 3; ++l)
            {
                EXPECT_NEAR(b.result.cell[k][l], expected.cell[k][l], 1e-6) << geom;
            }
        }
        double largest = 0.0;
        for (size_t i = 0; i < expected.positions.size(); ++i)
        {
            EXPECT_NEAR(b.result.positions[i], expected.positions[i], 1e-5) << geom << " " << i;
            largest = std::max(largest, std::fabs(b.result.forces[i]));
        }
        // Rydberg as the data (about 0.1 Ry per atom higher at the Gamma
        // point only), not Hartree or eV; moved atoms feel forces.
        EXPECT_NEAR(b.result.energy / 8, firstEnergyPerAtom, 0.25) << geom;
        EXPECT_GT(largest, 1e-3) << geom;
        EXPECT_LT(largest, 1.0) << geom;
        EXPECT_EQ(b.flag, 0);
    }

    // The trainer reads the old and the new configurations and trains on
    // all the new ones (the force filter drops some old ones).
    r = runPlain(KIRUN_BIN, "--train --omp 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("    Total Geometries    = " + std::to_string(numOlder + NUM_NEW) + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(printedValue(r.out, "    Accepted Geometries = "), accepted + NUM_NEW) << r.out;
}
