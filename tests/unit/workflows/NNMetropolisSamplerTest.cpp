// The Metropolis sampler on one rank: the energy field of the progress line,
// the layouts of the structure and trajectory files, the moves and their
// undo, energies after a rejected move, and what the unknown-environment test
// lets through, with potentials made here from small data sets.
#include <gtest/gtest.h>

#include "GeometrySet.h"
#include "MetroTestUtil.h"
#include "NNArch.h"
#include "NNMetropolis.h"
#include "Property.h"
#include "TestUtil.h"

#include "ClassicalPot.h"
#include "ReaxPot.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

struct NNMetropolisTestAccess
{
    typedef NNMetropolis::Chain Chain;

    static void readInitialGeometry(NNMetropolis* m) { m->readInitialGeometry(); }
    static Geometry* geometry(NNMetropolis* m) { return m->geometrySet->getEditableGeometry(0); }

    static void prepareChain(NNMetropolis* m, Chain* chain)
    {
        chain->geometry = geometry(m);
        chain->rcut = m->property->getRcutoff();
        m->prepareChain(chain);
    }

    static const GeometrySet* geometrySet(NNMetropolis* m) { return m->geometrySet.get(); }

    static void proposeMove(NNMetropolis* m, Chain* chain) { m->proposeMove(chain); }
    static void undoMove(NNMetropolis* m, Chain* chain) { m->undoMove(chain); }

    static NNArch* restorePotential(NNMetropolis* m, Chain* chain, const char* fileNameClass = "kirun.class")
    {
        return m->restorePotential("kirun.data", fileNameClass, "kirun.gdist", chain);
    }

    // the chain's energy; the model forgets the geometry afterwards
    static real evaluate(NNMetropolis* m, Chain* chain)
    {
        const real energy = m->evaluateEnergy(chain);
        chain->evaluator->release();
        return energy;
    }
};

namespace
{

typedef NNMetropolisTestAccess Access;

std::string metroData(const std::string& name)
{
    return readFile(std::string(TEST_DATA_DIR) + "/metro/" + name);
}

// The first n configurations of a data file.
std::string firstConfigurations(const std::string& path, int n)
{
    std::ifstream in(path);
    std::ostringstream out;
    std::string line;
    for (int igeom = 0; igeom < n && std::getline(in, line); ++igeom)
    {
        const int natom = std::stoi(line);
        out << line << "\n";
        for (int k = 0; k < natom + 3 && std::getline(in, line); ++k)
        {
            out << line << "\n";
        }
    }
    return out.str();
}

// Element-resolved Chebyshev descriptors as in the GaN example, fewer of them.
const std::string SETTINGS = "symmFunc    chebyshev\n"
                             "elemWeight  0\n"
                             "numRadius   8\n"
                             "numAngle    4\n"
                             "rcutRadius  3.8\n"
                             "rcutAngle   3.6\n"
                             "models      2\n"
                             "layers      2\n"
                             "nodes       5\n";

// A stored potential of untrained networks with the descriptor scaling and
// histograms of kirun.train: kirun.data, kirun.data_e and kirun.gdist in the
// current directory. The energies are those of random networks; the unknown
// test depends only on the training data.
void writePotential(const std::string& extraSettings = "")
{
    writeFile("kirun.prop", SETTINGS + extraSettings);
    testing::internal::CaptureStdout();
    {
        Property property;
        property.readProperty("kirun.prop", "kirun.behler", false);
        GeometrySet set;
        set.readGeometrySet("kirun.train", false);
        set.haveReadGeometrySet(&property, false, nullptr, 0);
        NNArch arch(NNARCH_MODE_ENERGY, set.getNumElements(), &property, false, false);
        arch.initLayers(&set);
        arch.setAllGeometries(&set);
        arch.calculateSymmFuncs(false, true, true);
        arch.statisticsSymmFuncs(&set);
        arch.writeSymmFuncsDist("kirun.gdist", &set);
        arch.store("kirun.data", &set);
    }
    testing::internal::GetCapturedStdout();
}

// Reads kirun.metro as the sampling mode does; the settings come from the
// stored potential's header.
void readMetro(NNMetropolis* m, const std::string& metro)
{
    writeFile("kirun.metro", metro);
    testing::internal::CaptureStdout();
    m->readMetropolis("kirun.metro", "kirun.train", "kirun.gdist");
    testing::internal::GetCapturedStdout();
}

// The template's GEOMETRY card of the first training configuration, with
// extra entries appended.
std::string trainingCard(const std::string& extraEntries, int numExtra)
{
    Property property;
    NNMetropolis m(&property);
    m.templateMetropolis("kirun.metro.card", "kirun.train", true);
    std::string text = readFile("kirun.metro.card");
    unlink("kirun.metro.card");
    text = text.substr(text.find("GEOMETRY\n"));
    const size_t countStart = text.find('\n') + 1;
    const size_t countEnd = text.find('\n', countStart);
    const int count = std::stoi(text.substr(countStart, countEnd - countStart));
    return "GEOMETRY\n  " + std::to_string(count + numExtra) + text.substr(countEnd) + extraEntries;
}

struct Snapshot
{
    std::vector<real> coords;
    std::vector<real> voids;
};

Snapshot snapshot(NNMetropolis* m)
{
    const Geometry* geometry = Access::geometry(m);
    Snapshot s;
    for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
    {
        s.coords.insert(s.coords.end(), geometry->getCoord(iatom), geometry->getCoord(iatom) + 3);
    }
    s.voids = m->getVoidAtoms();
    return s;
}

bool samePosition(const real* a, const real* b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The positions of a structure file, as a data-file record in bohr.
std::string recordOfStructureFile(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::string line;
    std::vector<std::string> lattice;
    std::vector<std::string> atoms;
    std::getline(in, line);  // CELL_PARAMETERS
    for (int k = 0; k < 3 && std::getline(in, line); ++k)
    {
        lattice.push_back(line);
    }
    std::getline(in, line);  // empty
    std::getline(in, line);  // ATOMIC_POSITIONS
    while (std::getline(in, line) && !line.empty())
    {
        atoms.push_back(line);
    }

    auto bohr = [](const std::string& text) {
        std::istringstream words(text);
        std::ostringstream out;
        out.precision(12);
        double v;
        while (words >> v)
        {
            out << " " << v / 0.52917720859;
        }
        return out.str();
    };

    std::ostringstream record;
    record << atoms.size() << " 0 0.0\n";
    for (const std::string& row : lattice)
    {
        record << bohr(row) << "\n";
    }
    for (const std::string& atom : atoms)
    {
        std::istringstream words(atom);
        std::string name;
        words >> name;
        std::string rest;
        std::getline(words, rest);
        record << name << bohr(rest) << " 0 0 0 0 0 0 0 0 0\n";
    }
    return record.str();
}

// Evaluated afresh with the stored potential: for each of the first n
// structure files, whether some atom has a descriptor outside the training
// histograms.
std::vector<bool> unknownEnvironments(const Property* property, int n)
{
    if (n < 1)
    {
        return std::vector<bool>();
    }
    std::string records;
    for (int igeom = 1; igeom <= n; ++igeom)
    {
        records += recordOfStructureFile("dft_geom/geom." + std::to_string(igeom));
    }
    writeFile("check.data", records);

    testing::internal::CaptureStdout();
    GeometrySet set;
    set.readGeometrySet("check.data", false);
    set.haveReadGeometrySet(property, false, nullptr, 0);
    NNArch arch(NNARCH_MODE_ENERGY, set.getNumElements(), property, false, false);
    arch.initLayers(&set);
    arch.restore("kirun.data", &set);
    arch.readSymmFuncsDist("kirun.gdist", &set);

    // The set holds the records in a shuffled order.
    std::vector<bool> unknown;
    for (int igeom = 0; igeom < set.getNumGeometries(); ++igeom)
    {
        const Geometry* geometries[1] = {set.getGeometry(igeom)};
        arch.setGeometries(1, geometries);
        arch.calculateSymmFuncs(false, false, true);
        arch.renormalizeSymmFuncs(false);
        unknown.push_back(arch.hasUnknownSymmFuncs(1));
        arch.clearGeometries();
    }
    testing::internal::GetCapturedStdout();
    return unknown;
}

int countStructureFiles()
{
    int n = 0;
    while (fileExists("dft_geom/geom." + std::to_string(n + 1)))
    {
        ++n;
    }
    return n;
}

}

TEST(MetropolisSampler, EnergyFieldOfTheProgressLine)
{
    Property property;
    NNMetropolis m(&property);
    const struct
    {
        double energy;
        const char* text;
    } cases[] = {
        {0.0, "  0.000"},
        {-1.2344, " -1.234"},
        {99.9994, " 99.999"},
        {99.9996, " 100.00"},
        {-123.4567, "-123.46"},
        {999.996, " 1000.0"},
        {-9999.94, "-9999.9"},
        {9999.96, "  10000"},
        {-999999.4, "-999999"},
        {999999.6, "  1e+06"},
        {3.2e6, "  3e+06"},
        {-4.0e12, " -4e+12"},
    };
    for (const auto& c : cases)
    {
        char str[8];
        m.stringOfEnergy(str, (real) c.energy);
        EXPECT_STREQ(str, c.text) << c.energy;
    }
}

TEST(MetropolisSampler, StructureAndTrajectoryLayouts)
{
    ScopedTempDir tmp;
    Property property;
    NNMetropolis m(&property);
    // Fe1 stands for the network element Fe; the vacancy is written nowhere.
    metrotest::readFiles(&m, metrotest::card(" Fe1 1.0 2.0 3.0\n X 7 8 9\n O 4.5 5.25 6.125 fix\n"
                                             " Fe 0.5 0.25 9.75\n", 4));
    testing::internal::CaptureStdout();
    Access::readInitialGeometry(&m);
    m.mkdirForGeometries();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fileExists(FILE_NAME_METRO_GEOM));

    const Geometry* geometry = Access::geometry(&m);
    ASSERT_TRUE(m.writeCurrentGeometry(geometry, 0));
    ASSERT_TRUE(m.writeCurrentGeometry(geometry, 11));
    // The round trip through the hand-off file in bohr rounds differently
    // in the two precisions.
    const std::string precision = sizeof(real) == sizeof(double) ? "_double" : "_float";
    const std::string structure = metroData("structure" + precision + ".golden");
    const std::string frame = metroData("trajectory" + precision + ".golden");
    EXPECT_EQ(readFile("dft_geom/geom.1"), structure);
    EXPECT_EQ(readFile("dft_geom/geom.12"), structure);

    // The first frame of a run empties the file, later ones append.
    writeFile("movie/metro_1.xyz", "an earlier run\n");
    ASSERT_TRUE(m.writeMovieOfGeometry(geometry, 0));
    EXPECT_EQ(readFile("movie/metro_1.xyz"), frame);
    ASSERT_TRUE(m.writeMovieOfGeometry(geometry, 1));
    EXPECT_EQ(readFile("movie/metro_1.xyz"), frame + frame);

    // Files that cannot be written are reported, with nothing left behind.
    ASSERT_EQ(mkdir("dft_geom/geom.2", 0755), 0);
    EXPECT_FALSE(m.writeCurrentGeometry(geometry, 1));
    ASSERT_EQ(rmdir("dft_geom/geom.2"), 0);
    ASSERT_EQ(chmod("dft_geom", 0555), 0);
    if (access("dft_geom", W_OK) != 0)  // root writes anyway
    {
        EXPECT_FALSE(m.writeCurrentGeometry(geometry, 1));
    }
    ASSERT_EQ(chmod("dft_geom", 0755), 0);
    EXPECT_EQ(run("ls -a dft_geom").out, ".\n..\ngeom.1\ngeom.12\n");
}

TEST(MetropolisSampler, StructureFilesOfAnEarlierRunAreRemoved)
{
    ScopedTempDir tmp;
    Property property;
    NNMetropolis m(&property);
    ASSERT_EQ(mkdir("dft_geom", 0755), 0);
    // geom.5 after a gap would join a later run's files 1 to 4 as number 5.
    const char* stale[] = {"geom.1", "geom.2", "geom.3", "geom.5", "geom.1000000"};
    const char* kept[] = {"geom.0", "geom.01", "geom.-1", "geom.", "geom.2.tmp123", "geom.99999999999", "notes"};
    for (const char* name : stale)
    {
        writeFile(std::string("dft_geom/") + name, "old\n");
    }
    for (const char* name : kept)
    {
        writeFile(std::string("dft_geom/") + name, "mine\n");
    }
    m.mkdirForGeometries();
    EXPECT_EQ(run("ls -a dft_geom | sort").out,
              ".\n..\ngeom.\ngeom.-1\ngeom.0\ngeom.01\ngeom.2.tmp123\ngeom.99999999999\nnotes\n");
    struct stat status;
    ASSERT_EQ(stat("movie", &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// Every move, checked for what it changed, is undone exactly: displacements
// of mobile atoms, swaps of two atoms and of an atom with a vacancy site.
TEST(MetropolisSampler, MovesAndTheirUndo)
{
    ScopedTempDir tmp;
    Property property;
    NNMetropolis m(&property);
    metrotest::readFiles(&m, "shiftCoord 0.3\n" +
                                 metrotest::card(" Fe1 1 1 1\n Fe1 2 5 3 fix\n O 4 4 4\n X 6 6 6\n"
                                                 " Fe1 7 3 2\n O 3 7 7\n X 8 2 8\n", 7) +
                                 "SWAPPING\n 2\n Fe1 O\n X O\n");
    testing::internal::CaptureStdout();
    Access::readInitialGeometry(&m);
    testing::internal::GetCapturedStdout();

    Access::Chain chain;
    Access::prepareChain(&m, &chain);
    EXPECT_EQ(chain.iatomMobile, std::vector<int>({0, 2, 3, 4}));

    const Geometry* geometry = Access::geometry(&m);
    const int natom = geometry->getNumAtoms();
    ASSERT_EQ(natom, 5);
    const std::vector<int> labels = m.getAtomSubElems();

    int kinds[3] = {0, 0, 0};
    const int trials = 3000;
    for (int trial = 0; trial < trials; ++trial)
    {
        const Snapshot before = snapshot(&m);
        Access::proposeMove(&m, &chain);
        const Snapshot after = snapshot(&m);
        const int iswap = chain.iswapCurrent;
        ASSERT_GE(iswap, -1);
        ASSERT_LE(iswap, 1);
        kinds[iswap + 1]++;

        std::vector<int> movedAtoms;
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            if (!samePosition(&before.coords[3 * iatom], &after.coords[3 * iatom]))
            {
                movedAtoms.push_back(iatom);
            }
        }
        EXPECT_TRUE(samePosition(&after.coords[3], &before.coords[3])) << "the fixed atom moved";

        if (iswap < 0)
        {
            ASSERT_EQ(movedAtoms.size(), 1u) << trial;
            // Within the cube, up to a wrap into the cell of edge 10.
            for (int k = 0; k < 3; ++k)
            {
                const double delta = after.coords[3 * movedAtoms[0] + k] - before.coords[3 * movedAtoms[0] + k];
                EXPECT_LE(std::fabs(delta - 10.0 * std::round(delta / 10.0)), 0.3 + 1e-5);
            }
            EXPECT_EQ(after.voids, before.voids);
        }
        else if (iswap == 0)
        {
            // A Fe1 atom and an O atom exchange their places.
            ASSERT_EQ(movedAtoms.size(), 2u) << trial;
            const int a = movedAtoms[0];
            const int b = movedAtoms[1];
            EXPECT_NE(labels[a], labels[b]);
            EXPECT_TRUE(samePosition(&after.coords[3 * a], &before.coords[3 * b]));
            EXPECT_TRUE(samePosition(&after.coords[3 * b], &before.coords[3 * a]));
            EXPECT_EQ(after.voids, before.voids);
        }
        else
        {
            // An O atom goes onto a vacancy site, which takes its place.
            ASSERT_EQ(movedAtoms.size(), 1u) << trial;
            const int a = movedAtoms[0];
            EXPECT_EQ(labels[a], 1);
            int changed = 0;
            for (int v = 0; v < 2; ++v)
            {
                if (!samePosition(&after.voids[3 * v], &before.voids[3 * v]))
                {
                    ++changed;
                    EXPECT_TRUE(samePosition(&after.voids[3 * v], &before.coords[3 * a]));
                    EXPECT_TRUE(samePosition(&after.coords[3 * a], &before.voids[3 * v]));
                }
            }
            EXPECT_EQ(changed, 1);
        }

        // Rejected: the atoms and the vacancy list are as before, exactly.
        Access::undoMove(&m, &chain);
        const Snapshot undone = snapshot(&m);
        ASSERT_EQ(undone.coords, before.coords) << trial;
        ASSERT_EQ(undone.voids, before.voids) << trial;

        // Accepted now and then, so that the chain wanders.
        if (trial % 3 == 0)
        {
            Access::proposeMove(&m, &chain);
        }
    }

    // Displacements take half of the moves, each pair a quarter.
    EXPECT_NEAR(kinds[0], trials / 2, trials / 20);
    EXPECT_NEAR(kinds[1], trials / 4, trials / 20);
    EXPECT_NEAR(kinds[2], trials / 4, trials / 20);
}

// After a rejected move the configuration is the old one, and a fresh
// evaluation gives the chain's old energy to the last bit.
TEST(MetropolisSampler, EnergyAfterARejectionEqualsAFreshEvaluation)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", readFile(std::string(TEST_DATA_DIR) + "/gan-small.train"));
    writePotential();

    Property property;
    testing::internal::CaptureStdout();
    property.peekProperty("kirun.data", false);
    testing::internal::GetCapturedStdout();
    NNMetropolis m(&property);
    readMetro(&m, "shiftCoord 0.4\n" + trainingCard(" X 2.2 2.2 6.7\n X 6.7 6.7 6.7\n", 2) +
                      "SWAPPING\n 2\n Ga N\n Ga X\n");

    testing::internal::CaptureStdout();
    Access::readInitialGeometry(&m);
    Access::Chain chain;
    Access::prepareChain(&m, &chain);
    std::unique_ptr<NNArch> arch(Access::restorePotential(&m, &chain));
    testing::internal::GetCapturedStdout();

    real energyOld = Access::evaluate(&m, &chain);
    int changes = 0;
    int swaps = 0;
    for (int trial = 0; trial < 60; ++trial)
    {
        const Snapshot before = snapshot(&m);
        Access::proposeMove(&m, &chain);
        const real energyNew = Access::evaluate(&m, &chain);
        changes += energyNew != energyOld ? 1 : 0;
        swaps += chain.iswapCurrent >= 0 ? 1 : 0;

        if (trial % 4 == 3)
        {
            energyOld = energyNew;  // accepted
            continue;
        }

        Access::undoMove(&m, &chain);
        ASSERT_EQ(snapshot(&m).coords, before.coords);
        ASSERT_EQ(snapshot(&m).voids, before.voids);
        Access::geometry(&m)->updateAtoms(chain.rcut);
        EXPECT_EQ(Access::evaluate(&m, &chain), energyOld) << trial << " " << chain.iswapCurrent;
    }
    EXPECT_GT(changes, 40);
    EXPECT_GT(swaps, 10);
}

// With unknownGeoms on, a collected structure has, evaluated again from its
// file, a descriptor outside the training histograms; started from a training
// configuration with tiny displacements at a low temperature, the chain
// finds next to nothing.
TEST(MetropolisSampler, CollectedStructuresHaveUnknownEnvironments)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", firstConfigurations(std::string(SHARED_DATA_DIR) + "/gan-classical/kirun.train", 120));
    writePotential();

    Property property;
    testing::internal::CaptureStdout();
    property.peekProperty("kirun.data", false);
    testing::internal::GetCapturedStdout();

    const struct
    {
        const char* keys;
        int maxCollected;  // at most
        int minCollected;  // at least
    } cases[] = {
        {"maxSteps 300\nnumGeoms 25\ntemperature 1e6\nshiftCoord 0.3\nshiftCoordInit 0.2\n", 25, 25},
        {"maxSteps 300\nnumGeoms 300\ntemperature 1\nshiftCoord 0.0001\nshiftCoordInit 0.0001\n", 6, 0},
        // Without the test the same chain collects known environments.
        {"unknownGeoms 0\nmaxSteps 300\nnumGeoms 20\ntemperature 1e6\nshiftCoord 0.0001\nshiftCoordInit 0.0001\n",
         20, 20},
    };
    for (const auto& c : cases)
    {
        NNMetropolis m(&property);
        readMetro(&m, std::string(c.keys) + trainingCard("", 0));
        testing::internal::CaptureStdout();
        m.performMonteCarlo("kirun.data", "kirun.class", "kirun.gdist");
        const std::string out = testing::internal::GetCapturedStdout();

        const int collected = countStructureFiles();
        EXPECT_LE(collected, c.maxCollected) << c.keys << out;
        EXPECT_GE(collected, c.minCollected) << c.keys << out;
        const std::vector<bool> unknown = unknownEnvironments(&property, collected);
        if (m.getUnknownGeoms() != 0)
        {
            EXPECT_EQ(unknown, std::vector<bool>(collected, true)) << c.keys;
        }
        else
        {
            EXPECT_LT(std::count(unknown.begin(), unknown.end(), true), collected / 2) << c.keys;
        }
    }
}

// With a reference potential in the stored settings, the chain's energy of
// every displaced or swapped configuration is the network's energy plus the
// reference total of a fresh evaluator (built with the stored cut-off and
// rate); the reference part changes with the moves.
TEST(MetropolisSampler, ChainEnergyAddsTheReferencePotential)
{
    const std::string gan = readFile(std::string(TEST_DATA_DIR) + "/gan-small.train");
    const std::string sic = readFile(std::string(TEST_DATA_DIR) + "/sic-small.train");
    // the configuration of Si and C first: the settings' card is made of it
    const std::vector<std::string> sicLines = splitLines(sic);
    std::string sicFirst;
    for (size_t k = 24; k < 36; ++k) sicFirst += sicLines[k] + "\n";
    ASSERT_NE(sicFirst.find("\nC "), std::string::npos);

    const struct
    {
        const char* name;
        std::string train;
        const char* settings;
        const char* fileName;
        std::string parameters;
        const char* swapping;
    } cases[] = {
        {"classical", gan, "withClassical 1\n", "kirun.class",
         "2\nGa 0.0\nN 0.0\nGa Ga 2400.0 0.0 0.0 -30.0\nGa N 1800.0 0.0 -25.0 -12.0\nN N 900.0 0.0 0.0 -20.0\n",
         "SWAPPING\n 1\n Ga N\n"},
        {"ReaxFF", sicFirst + sic, "withReaxFF 1\nrcutReaxFF 4.5\nrateReaxFF 0.3\n", "ffield.reax",
         readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC"), "SWAPPING\n 1\n Si C\n"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScopedTempDir tmp;
        writeFile("kirun.train", c.train);
        writeFile(c.fileName, c.parameters);
        writePotential(c.settings);

        Property property;
        testing::internal::CaptureStdout();
        property.peekProperty("kirun.data", false);
        testing::internal::GetCapturedStdout();
        NNMetropolis m(&property);
        readMetro(&m, "shiftCoord 0.3\n" + trainingCard("", 0) + c.swapping);

        testing::internal::CaptureStdout();
        Access::readInitialGeometry(&m);
        Access::Chain chain;
        Access::prepareChain(&m, &chain);
        std::unique_ptr<NNArch> arch(Access::restorePotential(&m, &chain, c.fileName));
        ASSERT_NE(chain.reference, nullptr);
        ASSERT_EQ(chain.reference->isReaxFF(), property.getWithReaxFF() != 0);

        // the network alone, and the reference potential afresh
        Access::Chain network;
        Access::prepareChain(&m, &network);
        network.evaluator.reset(new GeometryEvaluator(arch.get(), nullptr));
        ClassicalPot classical(Access::geometrySet(&m), &property);
        if (property.getWithClassical() != 0)
        {
            classical.initializePotential(c.fileName);
        }
        std::unique_ptr<ReaxPot> reaxff;
        if (property.getWithReaxFF() != 0)
        {
            reaxff.reset(new ReaxPot((real) 4.5, (real) 0.3, c.fileName));
        }
        testing::internal::GetCapturedStdout();

        std::vector<double> references;
        for (int trial = 0; trial < 12; ++trial)
        {
            Access::proposeMove(&m, &chain);
            const real energy = Access::evaluate(&m, &chain);
            const real energyOfNetwork = Access::evaluate(&m, &network);
            const Geometry* geometry = Access::geometry(&m);
            const double reference = reaxff ? (double) reaxff->totalEnergyOfPotential(geometry)
                                            : (double) classical.totalEnergyOfPotential(geometry);
            const double expected = (double) energyOfNetwork + reference;
            EXPECT_NEAR((double) energy, expected, 4.0 * std::numeric_limits<real>::epsilon() * std::fabs(expected))
                << trial;
            references.push_back(reference);
            if (trial % 3 != 2)
            {
                Access::undoMove(&m, &chain);
                Access::geometry(&m)->updateAtoms(chain.rcut);
            }
        }
        const auto range = std::minmax_element(references.begin(), references.end());
        EXPECT_GT(std::fabs(*range.first), 1.0);
        EXPECT_GT(*range.second - *range.first, 1e-3);
    }
}

