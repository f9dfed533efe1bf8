// The MD adapter on the real lammps layer with a trained SiC potential: the
// inputs of every kind of run, what the barostat of each box type moves,
// the restart, and the end state against the layer's own record of it and
// against the trainer's tester.
#include <gtest/gtest.h>

#include "LammpsTestUtil.h"

#include <algorithm>

using namespace testutil;
using namespace drivertest;

namespace
{

const double BOHR_IN_ANGSTROM = 0.52917720859;
const double RYDBERG_IN_EV = 13.605691930242388;

std::string potentialText()
{
    return readFile(std::string(POTENTIAL_DATA_DIR) + "/sic/kirun.data") +
           readFile(std::string(POTENTIAL_DATA_DIR) + "/sic/kirun.data_e");
}

// The restricted box of a cell, from its lengths and angles (the Cholesky
// factor of its metric).
Mat3 restrictedOf(const Mat3& cell)
{
    auto dot = [](const Vec3& u, const Vec3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    const double lx = std::sqrt(dot(cell[0], cell[0]));
    const double xy = dot(cell[1], cell[0]) / lx;
    const double ly = std::sqrt(dot(cell[1], cell[1]) - xy * xy);
    const double xz = dot(cell[2], cell[0]) / lx;
    const double yz = (dot(cell[1], cell[2]) - xy * xz) / ly;
    const double lz = std::sqrt(dot(cell[2], cell[2]) - xz * xz - yz * yz);
    return Mat3{{{lx, 0.0, 0.0}, {xy, ly, 0.0}, {xz, yz, lz}}};
}

// The settings of one run, applied before its inputs are written and
// again before its outputs are read.
struct Settings
{
    int nphBoxType = 0;
    bool restart = false;
    bool dumpAll = false;
    int coulomb = 0;
    int numSteps = 10;

    void apply(LAMMPS* lammps) const
    {
        lammps->setTimeSteps(0.25);
        lammps->setNumSteps(this->numSteps);
        lammps->setRestart(this->restart);
        lammps->setDumpAll(this->dumpAll);
        lammps->setCoulomb(this->coulomb);
        lammps->setNphBoxType(this->nphBoxType);
        lammps->setNphPressure(5.0e4);
        lammps->setNphPresDamp(50.0);
        lammps->setNphPresTemp(300.0);
    }
};

// The golden input of a run: the file of its kind, or for constant
// enthalpy the input of tri with the ensemble line of its type.
std::string goldenInput(const char* golden, int nphBoxType)
{
    if (golden != nullptr)
    {
        return drivertest::golden("lammps/" + std::string(golden));
    }
    const std::string tri = drivertest::golden("lammps/inp.nph");
    const size_t at = tri.find("fix            myEnse");
    for (const std::string& line : splitLines(drivertest::golden("lammps/ensembles.txt")))
    {
        if (std::stoi(line) == nphBoxType)
        {
            return tri.substr(0, at) + line.substr(line.find(": ") + 2) + tri.substr(tri.find('\n', at));
        }
    }
    ADD_FAILURE() << "no ensemble line of type " << nphBoxType;
    return "";
}

// What the barostat of a box type may move: the lengths that change (the
// others stay), lengths that keep their ratio, and the tilts it drives
// (tilt over its length changes; the others keep their value or their
// ratio to their length).
struct Motion
{
    const char* changed;
    const char* coupled;
    std::vector<int> tilts;  // 3 xy, 4 xz, 5 yz
};

Motion motionOf(int type)
{
    switch (type)
    {
    case 0:
        return {"", "", {}};
    case 1:
        return {"xyz", "xyz", {}};
    case 2:
        return {"xyz", "", {}};
    case 4:
        return {"xy", "xy", {}};
    case 5:
        return {"xy", "", {}};
    case 6:
        return {"xy", "", {3}};
    case 7:
        return {"yz", "yz", {}};
    case 8:
        return {"yz", "", {}};
    case 9:
        return {"yz", "", {5}};
    case 10:
        return {"xz", "xz", {}};
    case 11:
        return {"xz", "", {}};
    case 12:
        return {"xz", "", {4}};
    case 13:
        return {"x", "", {}};
    case 14:
        return {"y", "", {}};
    case 15:
        return {"z", "", {}};
    default:  // tri
        return {"xyz", "", {3, 4, 5}};
    }
}

void expectMotion(int type, const double* before, const double* after)
{
    const Motion motion = motionOf(type);
    const std::string changed = motion.changed;
    const std::string what = "box type " + std::to_string(type);
    for (int k = 0; k < 3; ++k)
    {
        const double change = std::fabs(after[k] / before[k] - 1.0);
        if (changed.find((char) ('x' + k)) != std::string::npos)
        {
            EXPECT_GT(change, 1e-6) << what << ", length " << k;
        }
        else
        {
            EXPECT_LT(change, 1e-12) << what << ", length " << k;
        }
    }
    // Coupled lengths keep their ratio (up to what LAMMPS's update of the
    // box leaves, some 1e-10 here); independent ones change it by far more.
    const std::string coupled = motion.coupled;
    for (size_t i = 1; i < changed.size(); ++i)
    {
        const int k0 = changed[0] - 'x', k1 = changed[i] - 'x';
        const double ratioChange = std::fabs(after[k1] / after[k0] - before[k1] / before[k0]);
        if (coupled.empty())
        {
            EXPECT_GT(ratioChange, 1e-6) << what << ", independent " << changed;
        }
        else
        {
            EXPECT_LT(ratioChange, 1e-8) << what << ", coupled " << changed;
        }
    }
    // xy goes with ly, xz and yz with lz
    const int lengthOfTilt[6] = {0, 0, 0, 1, 2, 2};
    for (int t = 3; t < 6; ++t)
    {
        const int k = lengthOfTilt[t];
        const double ratioChange = std::fabs(after[t] / after[k] - before[t] / before[k]);
        const bool driven = std::find(motion.tilts.begin(), motion.tilts.end(), t) != motion.tilts.end();
        if (driven)
        {
            EXPECT_GT(ratioChange, 1e-7) << what << ", tilt " << t;
        }
        else
        {
            EXPECT_TRUE(ratioChange < 1e-12 || std::fabs(after[t] - before[t]) < 1e-12)
                << what << ", tilt " << t << ": " << before[t] << " -> " << after[t];
        }
    }
}

// The adapter's MD box and atoms after a run, as its next data file holds
// them.
DataFile nextData(LAMMPS* lammps, const std::string& directory)
{
    makeDirectory(directory);
    EXPECT_TRUE(lammps->writeInpFile(directory.c_str()));
    return readDataFile(directory + "/dat.lammps");
}
}

TEST(LammpsRun, EveryKindOfInputRunsOnTheLayer)
{
    ScopedTempDir tmp;
    const ScopedEnv path("PATH", pathWith(PLATFORM_BIN_DIR));
    const ScopedEnv threads("OMP_NUM_THREADS", "1");
    makeRunTree(potentialText());
    Adapters plain = adaptersOf(sicInput());
    const std::vector<std::string> flags = {" 0 0 0", " 0 0 0", " 0 0 0", "", " 0 0 0", "", "", " 1 1 0"};
    Adapters frozen = adaptersOf(sicInput(SIC_CELL, flags));
    // The mirror image of the cell in the restricted shape: LAMMPS gets it
    // turned, as a box of positive lengths.
    Mat3 mirror = restrictedOf(SIC_CELL);
    mirror[2][2] = -mirror[2][2];
    Adapters mirrored = adaptersOf(sicInput(mirror));

    struct Case
    {
        std::string name;
        const char* golden;  // null: the ensemble line of the type
        Settings settings;
        LAMMPS* lammps;
    };
    std::vector<Case> cases = {
        {"nve", "inp.nve", Settings(), plain.lammps.get()},
        {"dumpall", "inp.dumpall", Settings(), plain.lammps.get()},
        {"freeze", "inp.freeze", Settings(), frozen.lammps.get()},
        {"coulomb1", "inp.coulomb1", Settings(), plain.lammps.get()},
        {"coulomb2", "inp.coulomb2", Settings(), plain.lammps.get()},
        {"mirror", nullptr, Settings(), mirrored.lammps.get()},
    };
    cases[1].settings.dumpAll = true;
    cases[1].settings.numSteps = 7;
    cases[3].settings.coulomb = 1;
    cases[4].settings.coulomb = 2;
    for (int type = 1; type <= 16; ++type)
    {
        Settings settings;
        settings.nphBoxType = type;
        cases.push_back({"nph" + std::to_string(type), type == 3 ? "inp.nph" : nullptr, settings, plain.lammps.get()});
    }

    std::vector<std::string> commands;
    for (const Case& c : cases)
    {
        const std::string dir = "movra_dat/period.1/nnp." + c.name;
        makeDirectory(dir);
        c.lammps->setVelocs(rowsOf(sicVelocities()).data());
        c.settings.apply(c.lammps);
        ASSERT_TRUE(c.lammps->writeInpFile(dir.c_str()));
        if (c.lammps != mirrored.lammps.get())
        {
            ASSERT_EQ(readFile(dir + "/inp.lammps"), goldenInput(c.golden, c.settings.nphBoxType)) << c.name;
        }
        commands.push_back("cd " + dir + " && timeout -k 5 60 sh ../../../lammps.sh");
    }
    const std::vector<RunResult> results = runAll(commands);

    DataFile start = readDataFile("movra_dat/period.1/nnp.nve/dat.lammps");
    for (size_t n = 0; n < cases.size(); ++n)
    {
        const Case& c = cases[n];
        const std::string dir = "movra_dat/period.1/nnp." + c.name;
        const std::string out = readFile(dir + "/out.lammps");
        if (c.settings.coulomb != 0)
        {
            EXPECT_EQ(results[n].status, 1) << c.name;
            EXPECT_NE(out.find("[STOP] pair_style nnp/coul/long is not available: LAMMPS's k-space solvers need a "
                               "Coulomb pair style"),
                      std::string::npos)
                << c.name << "\n"
                << out;
            continue;
        }
        ASSERT_EQ(results[n].status, 0) << c.name << "\n" << out << readFile(dir + "/err.lammps");
        c.settings.apply(c.lammps);
        const Reading r = readOutputs(c.lammps, dir);
        ASSERT_TRUE(r.result) << c.name << r.out;
        const DataFile end = nextData(c.lammps, dir + "/next");
        expectMotion(c.settings.nphBoxType, start.box, end.box);

        if (c.name == "mirror")
        {
            // the same crystal, mirrored: the same energy
            Settings nve;
            nve.apply(plain.lammps.get());
            ASSERT_TRUE(readOutputs(plain.lammps.get(), "movra_dat/period.1/nnp.nve").result);
            EXPECT_NEAR(c.lammps->getFirstPotential(), plain.lammps->getFirstPotential(), 1e-9);
            EXPECT_GT(end.box[2], 0.0);
            EXPECT_LT(determinant(cellOf(*c.lammps)), 0.0);
        }
        if (c.name == "dumpall")
        {
            size_t frames = 0;
            for (const std::string& line : splitLines(readFile(dir + "/xyz.lammpstrj")))
            {
                frames += line == "ITEM: TIMESTEP" ? 1 : 0;
            }
            EXPECT_EQ(frames, 8u);
        }
        if (c.name == "freeze")
        {
            // Atoms 1 to 3 and 5 stay where they are, atom 8 keeps its
            // height; the others move.
            const Mat3 box = boxMatrix(end.box);
            for (int i : {0, 1, 2, 4})
            {
                EXPECT_LT(length(imageDifference(end.x[i], start.x[i], box)), 1e-12) << "atom " << i + 1;
                EXPECT_EQ(end.v[i], (Vec3{0.0, 0.0, 0.0})) << "atom " << i + 1;
            }
            EXPECT_NEAR(end.x[7][2], start.x[7][2], 1e-12);
            EXPECT_EQ(end.v[7][2], 0.0);
            EXPECT_GT(std::fabs(end.x[7][0] - start.x[7][0]), 1e-4);
            EXPECT_GT(length(imageDifference(end.x[5], start.x[5], box)), 1e-4);

            // in the DFT frame too: the cell turns about z only
            const std::vector<Vec3> v = velocsOf(*c.lammps, 8);
            EXPECT_EQ(v[0], (Vec3{0.0, 0.0, 0.0}));
            EXPECT_EQ(v[7][2], 0.0);
        }
    }

    // A trajectory after an accepted one starts from its restart file: the
    // same state, and the barostat's energy carried on.
    LAMMPS& lammps = *plain.lammps;
    Settings tri;
    tri.nphBoxType = 3;
    tri.apply(&lammps);
    ASSERT_TRUE(readOutputs(&lammps, "movra_dat/period.1/nnp.nph3").result);
    const double lastPotential = lammps.getLastPotential();
    const double lastBarostat = lammps.getLastBarostat();
    EXPECT_GT(std::fabs(lastBarostat), 1e-3);
    ASSERT_EQ(rename("movra_dat/period.1/nnp.nph3/lammps.restart", "lammps.restart"), 0);

    Settings again = tri;
    again.restart = true;
    again.apply(&lammps);
    std::string out;
    ASSERT_TRUE(calculate(&lammps, "movra_dat/period.1/nnp.restart", &out)) << out;
    EXPECT_EQ(readFile("movra_dat/period.1/nnp.restart/inp.lammps"), goldenInput("inp.restart", 3));
    EXPECT_NEAR(lammps.getFirstPotential(), lastPotential, 1e-9);
    EXPECT_NEAR(lammps.getFirstBarostat(), lastBarostat, 1e-12);
    EXPECT_NE(lammps.getLastPotential(), lastPotential);
}

namespace
{

// A configuration as a block of the trainer's data file (bohr, Ry).
std::string record(double energy, const Mat3& cell, const std::vector<Vec3>& x)
{
    char line[512];
    snprintf(line, sizeof(line), "%zu 0 %.17g\n", x.size(), energy);
    std::string text = line;
    for (const Vec3& row : cell)
    {
        snprintf(line, sizeof(line), "%.17g %.17g %.17g\n", row[0] / BOHR_IN_ANGSTROM, row[1] / BOHR_IN_ANGSTROM,
                 row[2] / BOHR_IN_ANGSTROM);
        text += line;
    }
    for (size_t i = 0; i < x.size(); ++i)
    {
        snprintf(line, sizeof(line), "%s %.17g %.17g %.17g 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n", i < 4 ? "Si" : "C",
                 x[i][0] / BOHR_IN_ANGSTROM, x[i][1] / BOHR_IN_ANGSTROM, x[i][2] / BOHR_IN_ANGSTROM);
        text += line;
    }
    return text;
}

}

TEST(LammpsRun, EndStateIsTheLayersAndItsEnergyTheTesters)
{
    ScopedTempDir tmp;
    const ScopedEnv path("PATH", pathWith(PLATFORM_BIN_DIR));
    const ScopedEnv threads("OMP_NUM_THREADS", "1");
    makeRunTree(potentialText());
    // a cell that turns about every axis
    Mat3 cell = SIC_CELL;
    for (int axis = 0; axis < 3; ++axis)
    {
        const double angle = 0.2 + 0.15 * axis;
        const int i = (axis + 1) % 3, j = (axis + 2) % 3;
        Mat3 r{};
        r[axis][axis] = 1.0;
        r[i][i] = r[j][j] = std::cos(angle);
        r[i][j] = std::sin(angle);
        r[j][i] = -std::sin(angle);
        cell = multiply(cell, r);
    }
    Adapters a = adaptersOf(sicInput(cell));
    LAMMPS& lammps = *a.lammps;
    lammps.setVelocs(rowsOf(sicVelocities()).data());
    Settings tri;
    tri.nphBoxType = 3;
    tri.apply(&lammps);

    const std::string dir = "movra_dat/period.1/nnp.1";
    std::string out;
    ASSERT_TRUE(calculate(&lammps, dir, &out)) << out;

    // The layer's own record of its final state: the restart file, read by
    // the layer again.
    writeFile(dir + "/final.in",
              "read_restart lammps.restart\n"
              "print \"box $(lx:%.17g) $(ly:%.17g) $(lz:%.17g) $(xy:%.17g) $(xz:%.17g) $(yz:%.17g) "
              "$(xlo:%.17g) $(ylo:%.17g) $(zlo:%.17g)\"\n"
              "write_dump all custom final.dump id x y z vx vy vz modify sort id format float %.17g\n");
    const RunResult final = run("cd " + dir + " && timeout -k 5 60 lammps -log none -in final.in");
    ASSERT_EQ(final.status, 0) << final.out;
    double box[6], lo[3];
    for (const std::string& line : splitLines(final.out))
    {
        if (line.rfind("box ", 0) == 0)
        {
            ASSERT_EQ(sscanf(line.c_str(), "box %lf %lf %lf %lf %lf %lf %lf %lf %lf", &box[0], &box[1], &box[2],
                             &box[3], &box[4], &box[5], &lo[0], &lo[1], &lo[2]),
                      9)
                << line;
        }
    }
    std::vector<Vec3> x, v;
    for (const std::string& line : splitLines(readFile(dir + "/final.dump")))
    {
        const std::vector<std::string> w = splitWords(line);
        if (w.size() == 7 && line.rfind("ITEM", 0) != 0)
        {
            x.push_back({std::stod(w[1]) - lo[0], std::stod(w[2]) - lo[1], std::stod(w[3]) - lo[2]});
            v.push_back({std::stod(w[4]), std::stod(w[5]), std::stod(w[6])});
        }
    }
    ASSERT_EQ(x.size(), 8u);

    // ... turned back into the DFT frame by the rotation of the start cell.
    const Mat3 back = inverse(multiply(inverse(cell), restrictedOf(cell)));
    const Mat3 endCell = multiply(boxMatrix(box), back);
    const Mat3 cellBack = cellOf(lammps);
    for (int i = 0; i < 3; ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_NEAR(cellBack[i][k], endCell[i][k], 1e-10) << "cell " << i << " " << k;
        }
    }
    EXPECT_GT(std::fabs(determinant(cellBack) / determinant(cell) - 1.0), 1e-4);  // the barostat worked
    const std::vector<Vec3> xBack = coordsOf(lammps, 8), vBack = velocsOf(lammps, 8);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_LT(length(imageDifference(xBack[i], times(x[i], back), endCell)), 1e-10) << "atom " << i + 1;
        const Vec3 expected = times(v[i], back);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_NEAR(vBack[i][k], expected[k], 1e-10) << "velocity " << i + 1;
        }
    }

    // The tester's energies of the start and of the end configuration are
    // the first and the last potential energy of the run.
    std::vector<Vec3> x0(8);
    for (int i = 0; i < 8; ++i)
    {
        x0[i] = {a.espresso->getCoords()[i][0], a.espresso->getCoords()[i][1], a.espresso->getCoords()[i][2]};
    }
    makeDirectory("test");
    writeFile("test/kirun.data", readFile(std::string(POTENTIAL_DATA_DIR) + "/sic/kirun.data"));
    writeFile("test/kirun.data_e", readFile(std::string(POTENTIAL_DATA_DIR) + "/sic/kirun.data_e"));
    writeFile("test/kirun.test", record(-60.0, cell, x0) + record(-61.0, cellBack, xBack));
    const RunResult tester = run(std::string("cd test && timeout -k 5 120 ") + KIRUN_D_BIN + " --test-with-bias");
    ASSERT_EQ(tester.status, 0) << tester.out << tester.err;
    const std::vector<std::string> rows = splitLines(readFile("test/kirun.etot"));
    ASSERT_EQ(rows.size(), 3u);
    int matched = 0;
    for (size_t k = 1; k < rows.size(); ++k)
    {
        double reference = 0.0, energy = 0.0;
        ASSERT_EQ(sscanf(rows[k].c_str(), "%lf %lf", &reference, &energy), 2) << rows[k];
        const bool first = std::fabs(reference - (-60.0 * RYDBERG_IN_EV / 8.0)) < 1e-6;
        const bool last = std::fabs(reference - (-61.0 * RYDBERG_IN_EV / 8.0)) < 1e-6;
        ASSERT_TRUE(first || last) << rows[k];
        EXPECT_NEAR(8.0 * energy, first ? lammps.getFirstPotential() : lammps.getLastPotential(), 1e-9)
            << (first ? "first" : "last");
        matched += first ? 1 : 2;
    }
    EXPECT_EQ(matched, 3);
}
