// The MD adapter without LAMMPS: the box and the frames, the cells it
// refuses, the inputs it writes, and what it reads from logs and dumps
// (real ones, damaged ones, and those of the scriptable fake).
#include <gtest/gtest.h>

#include "LammpsTestUtil.h"

#include <functional>
#include <random>

using namespace testutil;
using namespace drivertest;

namespace
{

// Golden inputs and recorded outputs sit together under lammps/ in the test data, so callers pass
// the bare file name, such as "out.nph".
std::string lammpsData(const std::string& name)
{
    return dataPath("lammps/" + name);
}

// A proper (sign 1) or improper (sign -1) random rotation.
Mat3 randomRotation(std::mt19937& rng, double sign)
{
    std::normal_distribution<double> normal;
    // Rows of q are built one at a time by Gram-Schmidt: each random vector loses its parts along
    // the rows before it and is then scaled to length one. Only rows already filled are read, as j
    // stays below i.
    Mat3 q{};
    for (int i = 0; i < 3; ++i)
    {
        Vec3 v = {normal(rng), normal(rng), normal(rng)};
        for (int j = 0; j < i; ++j)
        {
            // The projection is taken from v as already reduced by the earlier rows, not from the
            // vector first drawn, which keeps the rounding error in the orthogonality small.
            const double d = v[0] * q[j][0] + v[1] * q[j][1] + v[2] * q[j][2];
            for (int k = 0; k < 3; ++k)
            {
                v[k] -= d * q[j][k];
            }
        }
        const double n = length(v);
        for (int k = 0; k < 3; ++k)
        {
            q[i][k] = v[k] / n;
        }
    }
    // Orthonormal rows have a determinant of +1 or -1, so its product with sign is negative
    // exactly when the handedness is the wrong one. Reversing one row then flips the determinant
    // and leaves the rows orthonormal.
    if (determinant(q) * sign < 0.0)
    {
        for (double& v : q[2])
        {
            v = -v;
        }
    }
    return q;
}

// A restricted box of lengths 3 to 9 A and tilts up to tilt times the
// lengths.
Mat3 randomBox(std::mt19937& rng, double tilt)
{
    std::uniform_real_distribution<double> lengths(3.0, 9.0);
    std::uniform_real_distribution<double> tilts(-tilt, tilt);
    const double lx = lengths(rng), ly = lengths(rng), lz = lengths(rng);
    // Row by row these are a, b and c, with zeros above the diagonal. The tilts xy and xz scale
    // with lx and yz with ly: at tilt 0.5 and lx = 8, xy lies between -4 and 4. A braced list is
    // evaluated left to right, so the order of the draws is fixed.
    return Mat3{{{lx, 0.0, 0.0}, {tilts(rng) * lx, ly, 0.0}, {tilts(rng) * lx, tilts(rng) * ly, lz}}};
}

// A rotation by angle (radians) about one Cartesian axis.
Mat3 axisRotation(int axis, double angle)
{
    Mat3 r{};
    // The other two axes are taken in cyclic order: axis 0 gives i = 1 and j = 2, axis 1 gives i =
    // 2 and j = 0. Vectors are rows multiplied from the left, so for axis 2 the x unit vector goes
    // to (cos, sin, 0).
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    r[axis][axis] = 1.0;
    r[i][i] = r[j][j] = std::cos(angle);
    r[i][j] = std::sin(angle);
    r[j][i] = -std::sin(angle);
    return r;
}

// The tolerance is absolute, so callers scale it to the size of the numbers compared. A NaN on
// either side fails, and a failure lets the test go on, so that every component is reported.
void expectNear(const Vec3& a, const Vec3& b, double tolerance, const std::string& what)
{
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(a[k], b[k], tolerance) << what << ", component " << k;
    }
}

// Compares row by row through the vector overload and adds the row to the label, so a message
// names both the row and the component.
void expectNear(const Mat3& a, const Mat3& b, double tolerance, const std::string& what)
{
    for (int i = 0; i < 3; ++i)
    {
        expectNear(a[i], b[i], tolerance, what + ", row " + std::to_string(i));
    }
}

}

// Sends random cells of six kinds through one adapter and checks two things: the data file
// describes the same crystal in a restricted box, and the getters undo the turn.
TEST(Lammps, RandomCellsRoundTripThroughTheBox)
{
    ScopedTempDir tmp;
    Adapters a = adaptersOf(sicInput());
    LAMMPS& lammps = *a.lammps;
    makeDirectory("run");
    // A fixed seed makes a failing label such as "general, cell 7" point to the same cell in the
    // next run. All draws share this one generator, so a new kind or an added draw changes the
    // cells that follow it.
    std::mt19937 rng(20240107);
    // Fractions below 0 and above 1 put atoms outside the cell. The checks compare them without
    // allowing for lattice images, so the adapter has to keep such atoms where they are and not
    // wrap them.
    std::uniform_real_distribution<double> fractions(-0.3, 1.3);
    std::uniform_real_distribution<double> speeds(-6.0, 6.0);
    // These lie above the 1e-8 within which RestrictedCellPassesUnchanged expects a cell to pass
    // as it is. A cell with such entries still has to be turned: dropping them would shift it by
    // at least 1e-7, far beyond the tolerance of 1e-12 times the scale.
    std::uniform_real_distribution<double> tiny(1e-7, 1e-5);
    auto signedTiny = [&]() { return (rng() % 2 == 0 ? 1.0 : -1.0) * tiny(rng); };

    struct Kind
    {
        const char* name;
        // Called once per trial. The lambdas hold the generator by reference, so each call yields
        // a new cell.
        std::function<Mat3()> cell;
    };
    const Kind kinds[] = {
        {"general", [&]() { return multiply(randomBox(rng, 0.5), randomRotation(rng, 1.0)); }},
        {"left-handed", [&]() { return multiply(randomBox(rng, 0.5), randomRotation(rng, -1.0)); }},
        {"strongly tilted", [&]() { return multiply(randomBox(rng, 2.5), randomRotation(rng, 1.0)); }},
        {"near-restricted",
         [&]() {
             Mat3 c = randomBox(rng, 0.5);
             c[0][1] = signedTiny();
             c[0][2] = signedTiny();
             c[1][2] = signedTiny();
             return c;
         }},
        {"restricted, left-handed",
         [&]() {
             // The zeros above the diagonal remain, but c now points down and the determinant is
             // negative. Having those zeros is therefore not enough for a cell to serve as a box.
             Mat3 c = randomBox(rng, 0.5);
             c[2][2] = -c[2][2];
             return c;
         }},
        {"restricted, a backwards", [&]() {
             // Here a runs along -x, so lx would be negative if the cell were used as it is.
             Mat3 c = randomBox(rng, 0.5);
             c[0][0] = -c[0][0];
             return c;
         }}};

    for (const Kind& kind : kinds)
    {
        for (int trial = 0; trial < 25; ++trial)
        {
            const std::string what = std::string(kind.name) + ", cell " + std::to_string(trial);
            const Mat3 cell = kind.cell();
            std::vector<Vec3> x(8), v(8);
            for (int i = 0; i < 8; ++i)
            {
                // A row of fractions times the cell, whose rows are a, b and c, gives the
                // Cartesian position.
                x[i] = times(Vec3{fractions(rng), fractions(rng), fractions(rng)}, cell);
                v[i] = {speeds(rng), speeds(rng), speeds(rng)};
            }
            // The same adapter takes one cell after another, so a rotation kept from an earlier
            // cell would show up as an error in a later one.
            lammps.setCell(rowsOf(cell).data());
            lammps.setCoords(rowsOf(x).data());
            lammps.setVelocs(rowsOf(v).data());
            ASSERT_TRUE(lammps.writeInpFile("run"));

            // The box is restricted, with the cell's lengths and angles,
            // and every atom keeps its fractional coordinates and those of
            // its velocity.
            const DataFile data = readDataFile("run/dat.lammps");
            const Mat3 box = boxMatrix(data.box);
            // Positive diagonal entries together with an equal metric fix a lower triangular box
            // uniquely, so these three checks and the next one determine the whole box. They also
            // make it right-handed, even where the cell is left-handed and the map between the
            // frames includes a reflection.
            EXPECT_GT(data.box[0], 0.0) << what;
            EXPECT_GT(data.box[1], 0.0) << what;
            EXPECT_GT(data.box[2], 0.0) << what;
            const double scale = maxAbs(cell);
            // The product of a matrix with its transpose holds the dot products of a, b and c, and
            // so their lengths and angles, whatever the orientation. Its entries are products of
            // two lengths, hence the tolerance with the square of the scale.
            expectNear(multiply(box, transpose(box)), multiply(cell, transpose(cell)), 1e-12 * scale * scale,
                       what + ": metric");
            ASSERT_EQ(data.x.size(), 8u);
            ASSERT_EQ(data.v.size(), 8u);
            const Mat3 toBox = inverse(box), toCell = inverse(cell);
            for (int i = 0; i < 8; ++i)
            {
                // Fractions do not depend on the frame, so each side uses the inverse of its own
                // matrix. An atom moved by a lattice vector would differ by a whole number and
                // fail.
                expectNear(times(data.x[i], toBox), times(x[i], toCell), 1e-12,
                           what + ", fractions of atom " + std::to_string(i));
                expectNear(times(data.v[i], toBox), times(v[i], toCell), 1e-12,
                           what + ", velocity of atom " + std::to_string(i));
            }

            // And everything comes back in the DFT frame.
            expectNear(cellOf(lammps), cell, 1e-12 * scale, what + ": cell");
            const std::vector<Vec3> xBack = coordsOf(lammps, 8), vBack = velocsOf(lammps, 8);
            for (int i = 0; i < 8; ++i)
            {
                expectNear(xBack[i], x[i], 1e-12 * scale, what + ", atom " + std::to_string(i));
                // The tolerance is relative to 6.0, the largest speed drawn for a component.
                expectNear(vBack[i], v[i], 1e-12 * 6.0, what + ", velocity " + std::to_string(i));
            }
        }
    }
}

// A cell that is already a box, apart from entries of at most 1e-8 above the diagonal, takes no
// rotation. The comparisons are exact, so even the rounding of a multiplication by a nearly unit
// matrix would fail them.
TEST(Lammps, RestrictedCellPassesUnchanged)
{
    ScopedTempDir tmp;
    Adapters a = adaptersOf(sicInput());
    LAMMPS& lammps = *a.lammps;
    // a along x and b in the xy plane within 1e-8
    const Mat3 cell = {{{4.31, 5e-9, -1e-8}, {-0.37, 4.42, 8e-9}, {0.21, -0.55, 4.28}}};
    // Some of these atoms lie outside the cell, such as the second with x = 5.3 and y = -1.2, and
    // have to come back without being wrapped.
    const std::vector<Vec3> x = {{0.1, 0.2, 0.3},    {5.3, -1.2, 2.2}, {1.0, 1.0, 1.0},  {2.0, 3.0, -0.5},
                                 {0.5, 0.25, 0.125}, {4.0, 4.0, 4.0},  {-1.0, 2.0, 3.0}, {3.3, 2.2, 1.1}};
    const std::vector<Vec3> v = sicVelocities();
    lammps.setCell(rowsOf(cell).data());
    lammps.setCoords(rowsOf(x).data());
    lammps.setVelocs(rowsOf(v).data());

    const Mat3 back = cellOf(lammps);
    // The three tiny entries come back as exact zeros, and the other six with no change in any
    // bit.
    EXPECT_EQ(back, (Mat3{{{4.31, 0.0, 0.0}, {-0.37, 4.42, 0.0}, {0.21, -0.55, 4.28}}}));
    EXPECT_EQ(coordsOf(lammps, 8), x);
    EXPECT_EQ(velocsOf(lammps, 8), v);

    makeDirectory("run");
    ASSERT_TRUE(lammps.writeInpFile("run"));
    const DataFile data = readDataFile("run/dat.lammps");
    // Exact equality after reading the file requires that it hold enough digits to restore each
    // double.
    EXPECT_EQ(data.x, x);
    EXPECT_EQ(data.v, v);
    // In the order lx, ly, lz, xy, xz, yz: the diagonal first, then the x part of b (-0.37) and
    // the x and y parts of c (0.21 and -0.55).
    const double box[6] = {4.31, 4.42, 4.28, -0.37, 0.21, -0.55};
    for (int k = 0; k < 6; ++k)
    {
        EXPECT_EQ(data.box[k], box[k]) << k;
    }
}

// Two grounds for refusal: a partly fixed atom whose fixed direction the turn into the box would
// not keep, and a cell that spans no volume. Cases that look alike but must pass stand between
// them.
TEST(Lammps, CellsWithoutBoxStop)
{
    const std::string tail = "\n[STOP] cannot resolve box of LAMMPS.\n";
    const Mat3 tiltedAboutX = multiply(SIC_CELL, axisRotation(0, 0.3));
    const Mat3 tiltedAboutY = multiply(SIC_CELL, axisRotation(1, 0.3));
    struct Case
    {
        const char* name;
        Mat3 cell;
        // One string per atom, in order: 1 leaves a component free, 0 holds it, and an empty
        // string leaves the whole atom free. A list shorter than the eight atoms leaves the rest
        // free.
        std::vector<std::string> flags;
        std::string out;  // the end of standard output; empty: no stop
    };
    const std::string free = "";
    // The axis reported is the one whose flag differs from the other two. For " 1 1 0" and " 0 0
    // 1" that is z: a turn about z mixes only x and y, which are both free or both held, so the
    // pattern means the same in the box. A turn that moves z would mix a held component with a
    // free one.
    const Case cases[] = {
        // An atom fixed in z alone, or free in z alone, needs a rotation
        // that keeps z; the same for x and y.
        {"fixed in z, turned about z and x",
         tiltedAboutX,
         {free, free, free, free, free, free, free, " 1 1 0"},
         "\ninconsistent shape of cell for fixed atoms w/ z-axis." + tail},
        {"free in z, turned about z and y",
         tiltedAboutY,
         {" 0 0 1"},
         "\ninconsistent shape of cell for fixed atoms w/ z-axis." + tail},
        {"fixed in x, turned about z",
         SIC_CELL,
         {free, " 0 1 1"},
         "\ninconsistent shape of cell for fixed atoms w/ x-axis." + tail},
        {"free in y, turned about z",
         SIC_CELL,
         {free, free, " 0 1 0"},
         "\ninconsistent shape of cell for fixed atoms w/ y-axis." + tail},
        {"fixed in y, turned about z and y",
         tiltedAboutY,
         {free, " 1 0 1"},
         "\ninconsistent shape of cell for fixed atoms w/ y-axis." + tail},
        // Rotations that keep the axis, and atoms fixed in all or no
        // components, pass.
        {"fixed in z, turned about z", SIC_CELL, {free, free, free, free, free, free, free, " 1 1 0"}, ""},
        {"fixed in x and y, turned about z", SIC_CELL, {" 0 0 1"}, ""},
        {"fixed in y, turned about y",
         multiply(Mat3{{{4.3, 0, 0}, {0, 4.4, 0}, {0.3, 0, 4.2}}}, axisRotation(1, 0.4)),
         {free, " 1 0 1"},
         ""},
        {"fixed, turned about z and x", tiltedAboutX, {" 0 0 0", " 0 0 0", " 1 1 1"}, ""},
        // Cells that have no box at all.
        {"no c", Mat3{{{4.3, 0.1, 0}, {0, 4.4, 0}, {0, 0, 0}}}, {}, tail},
        {"a and b parallel", Mat3{{{4.3, 0.1, 0}, {8.6, 0.2, 1e-6}, {0, 0, 4.2}}}, {}, tail},
        {"flat", Mat3{{{4.0, 1.0, 0.0}, {1.0, 4.0, 0.0}, {2.5, 0.5, 0.0}}}, {}, tail},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
        TemplateFiles::templateShellOfLAMMPS("lammps.sh", false);
        writeFile("espresso.in", sicInput(c.cell, c.flags));
        // A stop ends the process with status 1, so the adapter runs in a helper program and not
        // inside the test.
        const RunResult r = runHelper("lammps espresso.in");
        if (c.out.empty())
        {
            EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
            EXPECT_EQ(lastLine(r.out), "done") << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name;
        // Without this guard the subtraction on the next line would wrap around for a short
        // output, and substr would throw.
        ASSERT_GE(r.out.size(), c.out.size()) << c.name;
        EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out) << c.name << "\n" << r.out;
        // The messages about fixed atoms end in the same tail, so comparing the end alone would
        // also accept one of them for a cell that has no box. The search rules that out.
        if (c.out == tail)
        {
            EXPECT_EQ(r.out.find("inconsistent"), std::string::npos) << c.name;
        }
    }
}

namespace
{

// A run's inputs, as the adapter writes them after settings.
struct Inputs
{
    std::string input;
    std::string data;
};

// Writes one set of inputs in a fresh directory and returns their text, which is read before the
// directory object goes out of scope. The settings run after the time step and the velocities, so
// a case can override both.
Inputs inputsOf(const std::vector<std::string>& flags, const std::function<void(LAMMPS*)>& settings)
{
    ScopedTempDir tmp;
    Adapters a = adaptersOf(sicInput(SIC_CELL, flags));
    a.lammps->setTimeSteps(0.25);
    a.lammps->setVelocs(rowsOf(sicVelocities()).data());
    settings(a.lammps.get());
    makeDirectory("run");
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so a failure here is only recorded.
    EXPECT_TRUE(a.lammps->writeInpFile("run"));
    // No gpu.conf was put into the directory, so none may appear among the inputs.
    EXPECT_FALSE(fileExists("run/gpu.conf"));
    return {readFile("run/inp.lammps"), readFile("run/dat.lammps")};
}

// Returns a setting for inputsOf. The type is captured by value, as the lambda outlives this call;
// pressure, damping and temperature are the same for each type, so only the ensemble line may vary
// between types.
std::function<void(LAMMPS*)> nph(int type)
{
    return [type](LAMMPS* lammps) {
        lammps->setNphBoxType(type);
        lammps->setNphPressure(5.0e4);
        lammps->setNphPresDamp(50.0);
        lammps->setNphPresTemp(300.0);
    };
}

}

// Compares both input files, as whole text, with golden copies for one run of each kind, then
// checks the ensemble line over the box types.
TEST(Lammps, InputsOfEveryKindOfRun)
{
    const auto nothing = [](LAMMPS*) {};
    // Atoms 1, 2, 3 and 5 are held entirely and atom 8 in z alone; the others are free. Holding z
    // is allowed here because SIC_CELL reaches its box by a turn about z.
    const std::vector<std::string> freeze = {" 0 0 0", " 0 0 0", " 0 0 0", "", " 0 0 0", "", "", " 1 1 0"};
    struct Case
    {
        const char* golden;
        const char* data;
        std::vector<std::string> flags;
        std::function<void(LAMMPS*)> settings;
    };
    // Several runs share one data file: among these settings only the Coulomb ones change it. The
    // restart run is included, as its data file is written like that of any other run.
    const Case cases[] = {
        {"inp.nve", "dat.atomic", {}, nothing},
        {"inp.nph", "dat.atomic", {}, nph(3)},
        {"inp.restart",
         "dat.atomic",
         {},
         [](LAMMPS* l) {
             // nph(3) builds the setting and the second pair of parentheses applies it at once, so
             // this run differs from inp.nph in the restart alone.
             nph(3)(l);
             l->setRestart(true);
         }},
        {"inp.coulomb1", "dat.charge", {}, [](LAMMPS* l) { l->setCoulomb(1); }},
        {"inp.coulomb2", "dat.charge", {}, [](LAMMPS* l) { l->setCoulomb(2); }},
        {"inp.dumpall",
         "dat.atomic",
         {},
         [](LAMMPS* l) {
             l->setDumpAll(true);
             l->setNumSteps(7);
         }},
        {"inp.freeze", "dat.atomic", freeze, nothing},
    };
    for (const Case& c : cases)
    {
        const Inputs inputs = inputsOf(c.flags, c.settings);
        EXPECT_EQ(inputs.input, golden("lammps/" + std::string(c.golden))) << c.golden;
        EXPECT_EQ(inputs.data, golden("lammps/" + std::string(c.data))) << c.golden;
    }

    // Constant enthalpy: the ensemble line of each box type (types out of
    // range are tri), in the input of tri otherwise.
    const std::string tri = golden("lammps/inp.nph");
    const std::string triLine = "fix            myEnse all nph tri ";
    const size_t at = tri.find(triLine);
    ASSERT_NE(at, std::string::npos);
    // One past the line end, so the old line goes together with its newline and the expected text
    // has to add its own.
    const size_t end = tri.find('\n', at) + 1;
    const std::vector<std::string> lines = splitLines(golden("lammps/ensembles.txt"));
    ASSERT_EQ(lines.size(), 17u);
    for (const std::string& line : lines)
    {
        // Each line is a type, a colon and a space, then the ensemble line. stoi stops at the
        // colon: for "3: fix" it gives 3, and the text from index 3 on starts with "fix".
        const int type = std::stoi(line);
        const std::string expected = tri.substr(0, at) + line.substr(line.find(": ") + 2) + "\n" + tri.substr(end);
        EXPECT_EQ(inputsOf({}, nph(type)).input, expected) << "type " << type;
    }
}

// Checks the block that holds atoms in place. Atoms with the same pattern share one group named
// after it, and consecutive ids are joined into runs.
TEST(Lammps, FreezeGroupsInPatternOrderWithIdRuns)
{
    struct Case
    {
        std::vector<std::string> flags;
        // A flag of 0 becomes 0.0 and a flag of 1 becomes NULL, which leaves that component alone.
        // Both commands are needed: without a force an atom would still drift at its initial
        // velocity.
        std::string groups;
    };
    const std::string f = " 0 0 0";
    // Ids count from 1: in the first case the flags hold atoms 1, 2, 3, 5, 7 and 8, written as
    // "1:3 5 7:8". The second case gives the patterns in descending order, so groups listed by
    // atom and not by pattern would fail; its atom 8, free in all components, gets no group.
    const Case cases[] = {
        {{f, f, f, "", f, "", f, f},
         "group          atoms000 id 1:3 5 7:8\n"
         "fix            freeze000 atoms000 setforce 0.0 0.0 0.0\n"
         "velocity       atoms000 set 0.0 0.0 0.0\n"},
        // every pattern but 111, listed in the order 000, 001, ..., 110
        {{" 1 1 0", " 1 0 1", " 1 0 0", " 0 1 1", " 0 1 0", " 0 0 1", f, " 1 1 1"},
         "group          atoms000 id 7\n"
         "fix            freeze000 atoms000 setforce 0.0 0.0 0.0\n"
         "velocity       atoms000 set 0.0 0.0 0.0\n"
         "group          atoms001 id 6\n"
         "fix            freeze001 atoms001 setforce 0.0 0.0 NULL\n"
         "velocity       atoms001 set 0.0 0.0 NULL\n"
         "group          atoms010 id 5\n"
         "fix            freeze010 atoms010 setforce 0.0 NULL 0.0\n"
         "velocity       atoms010 set 0.0 NULL 0.0\n"
         "group          atoms011 id 4\n"
         "fix            freeze011 atoms011 setforce 0.0 NULL NULL\n"
         "velocity       atoms011 set 0.0 NULL NULL\n"
         "group          atoms100 id 3\n"
         "fix            freeze100 atoms100 setforce NULL 0.0 0.0\n"
         "velocity       atoms100 set NULL 0.0 0.0\n"
         "group          atoms101 id 2\n"
         "fix            freeze101 atoms101 setforce NULL 0.0 NULL\n"
         "velocity       atoms101 set NULL 0.0 NULL\n"
         "group          atoms110 id 1\n"
         "fix            freeze110 atoms110 setforce NULL NULL 0.0\n"
         "velocity       atoms110 set NULL NULL 0.0\n"},
        {{" 1 1 0", " 1 1 0", "", " 1 1 0", " 1 1 0", " 1 1 0", "", " 1 1 0"},
         "group          atoms110 id 1:2 4:6 8\n"
         "fix            freeze110 atoms110 setforce NULL NULL 0.0\n"
         "velocity       atoms110 set NULL NULL 0.0\n"},
    };
    for (const Case& c : cases)
    {
        // a cell whose rotation keeps every axis
        const Mat3 box = {{{4.36, 0.0, 0.0}, {0.0, 4.36, 0.0}, {0.0, 0.0, 4.36}}};
        ScopedTempDir tmp;
        Adapters a = adaptersOf(sicInput(box, c.flags));
        makeDirectory("run");
        ASSERT_TRUE(a.lammps->writeInpFile("run"));
        const std::string input = readFile("run/inp.lammps");
        // The block under test lies between the first blank line and the next one.
        const size_t begin = input.find("\n\n") + 2;
        // The added 1 keeps the newline that ends the last command, as the expected text has it,
        // and leaves out the blank line after it.
        EXPECT_EQ(input.substr(begin, input.find("\n\n", begin) + 1 - begin), c.groups);
    }
}

// Pins the limits from both sides: the largest file accepted, and files that exceed one limit by
// one.
TEST(Lammps, GpuConfIsCopiedWholeAndBounded)
{
    std::string lines;
    // This makes 2046 lines. With the longest line added the file has 2047, which is accepted; the
    // case with "one more" has 2048 and stops.
    for (int i = 1; i < 2047; ++i)
    {
        lines += "gpu " + std::to_string(i % 4) + "\n";
    }
    // 511 characters are still accepted. The case that appends a y has 512 and stops.
    const std::string longest = std::string(511, 'x');
    {
        ScopedTempDir tmp;
        writeFile("gpu.conf", lines + longest);  // the last line without its line end
        Adapters a = adaptersOf(sicInput());
        makeDirectory("run");
        ASSERT_TRUE(a.lammps->writeInpFile("run"));
        // The copy ends its last line even though the source does not.
        EXPECT_EQ(readFile("run/gpu.conf"), lines + longest + "\n");
    }

    struct Case
    {
        std::string text;
        std::string out;
    };
    const Case cases[] = {
        {lines + "one more\n" + longest + "\n", "[STOP] too much lines in a file.\n"},
        {"gpu 0\n" + longest + "y\ngpu 1\n", "[STOP] too long line in file: gpu.conf\n"},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
        TemplateFiles::templateShellOfLAMMPS("lammps.sh", false);
        writeFile("espresso.in", sicInput());
        writeFile("gpu.conf", c.text);
        const RunResult r = runHelper("lammps espresso.in");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastLine(r.out) + "\n", c.out);
    }
}

namespace
{

// The outputs of a real run (the layer, the inputs above) and what LAMMPS
// itself printed of its final state from the restart file.
struct RealRun
{
    const char* name;
    // 0 stands for the run without a barostat, whose two barostat energies are expected as 0.0.
    int nphBoxType;
    double firstPotential, lastPotential, firstBarostat, lastBarostat;
    double box[6];  // lx ly lz xy xz yz
    // The lower corner of the box, which the nph run has moved away from zero. Positions below are
    // absolute and include it.
    double lo[3];
    Vec3 x1, v1, x8, v8;  // atoms 1 and 8, as LAMMPS writes them
};

const RealRun REAL_RUNS[] = {
    {"nve",
     0,
     -1.0536561818097618e+03,
     -1.0536678218410411e+03,
     0.0,
     0.0,
     {4.3585892212962669, 4.3637284989071397, 4.330000000000001, -0.089294948488916961, -0.14887844828997529,
      -0.018308676488734816},
     {0.0, 0.0, 0.0},
     {-0.043540064977571964, 4.335580308454424, 0.011836289784059564},
     {0.23599215193646916, -2.3759268870768673, 1.3325264360347857},
     {3.1571053882980467, 3.2536723853936396, 1.1064459757097698},
     {-0.76523738141557174, 3.6011245779161136, -0.70629413270208596}},
    {"nph",
     3,
     -1.0536561818097618e+03,
     -1.0537179234855930e+03,
     0.0,
     4.9133541377719983e-02,
     {4.3008867240980866, 4.3074798551164903, 4.2990267377378597, -0.028576816971847156, -0.055640176787887421,
      3.4105438431716286e-05},
     {0.028851248599089718, 0.0281243218953251, 0.015486631131070183},
     {0.045304430356689511, 4.3078390097036454, 0.02729684913475847},
     {0.2286471835229604, -2.3463421917076217, 1.4074110552276271},
     {3.2118475454802304, 3.2445263069213657, 1.1139634777652561},
     {-0.83322536804188774, 3.5769416839754151, -0.78374440159550884}},
};

// Stores the recorded files under the names that the adapter looks for in a run directory.
void copyRealRun(const std::string& name, const std::string& directory)
{
    makeDirectory(directory);
    writeFile(directory + "/out.lammps", readFile(lammpsData("out." + name)));
    writeFile(directory + "/xyz.lammpstrj", readFile(lammpsData("xyz." + name)));
}

}

// Reads two recorded runs with one adapter and compares energies, box, positions and velocities
// with the values in REAL_RUNS.
TEST(Lammps, ReadsRealLogsAndDumps)
{
    ScopedTempDir tmp;
    Adapters a = adaptersOf(sicInput());
    LAMMPS& lammps = *a.lammps;
    for (const RealRun& run : REAL_RUNS)
    {
        copyRealRun(run.name, run.name);
        // Set before reading, since the nve run has to report barostat energies of 0.0 and the nph
        // run those of its log.
        lammps.setNphBoxType(run.nphBoxType);
        const Reading r = readOutputs(&lammps, run.name);
        ASSERT_TRUE(r.result) << run.name << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lammps.getFirstPotential(), run.firstPotential) << run.name;
        EXPECT_EQ(lammps.getLastPotential(), run.lastPotential) << run.name;
        EXPECT_EQ(lammps.getFirstBarostat(), run.firstBarostat) << run.name;
        EXPECT_EQ(lammps.getLastBarostat(), run.lastBarostat) << run.name;

        // The box and the atoms in the MD frame, as the next data file
        // holds them.
        makeDirectory(std::string(run.name) + "/next");
        // The getters answer in the DFT frame. Writing the next inputs shows the state in the MD
        // frame, where it can be compared with the recorded numbers directly.
        ASSERT_TRUE(lammps.writeInpFile((std::string(run.name) + "/next").c_str()));
        const DataFile data = readDataFile(std::string(run.name) + "/next/dat.lammps");
        for (int k = 0; k < 6; ++k)
        {
            EXPECT_NEAR(data.box[k], run.box[k], 1e-13) << run.name << ", box " << k;
        }
        // positions from the box origin, wrapped or not
        const Mat3 box = boxMatrix(data.box);
        // The adapter keeps positions relative to the corner of the box. For atom 1 of the nph run
        // x becomes 0.0453 - 0.0289 = 0.0165.
        const Vec3 x1 = {run.x1[0] - run.lo[0], run.x1[1] - run.lo[1], run.x1[2] - run.lo[2]};
        const Vec3 x8 = {run.x8[0] - run.lo[0], run.x8[1] - run.lo[1], run.x8[2] - run.lo[2]};
        // Compared up to a lattice vector, as an atom may sit just outside the box: atom 1 of the
        // nve run has x = -0.0435.
        EXPECT_LT(length(imageDifference(data.x[0], x1, box)), 1e-13) << run.name;
        EXPECT_LT(length(imageDifference(data.x[7], x8, box)), 1e-13) << run.name;
        // Velocities do not depend on the origin and need no shift.
        expectNear(data.v[0], run.v1, 1e-15, std::string(run.name) + ", velocity 1");
        expectNear(data.v[7], run.v8, 1e-15, std::string(run.name) + ", velocity 8");
    }
}

// Each case changes one spot of a good log or dump and expects either the exact message for it or,
// for harmless changes, the same result as from the untouched files.
TEST(Lammps, DamagedLogsAndDumpsFail)
{
    const std::string log = readFile(lammpsData("out.nph"));
    const std::string dump = readFile(lammpsData("xyz.nph"));
    // the text with one line (the first beginning with head, after from)
    // replaced
    auto replaceLine = [](const std::string& text, const std::string& head, const std::string& by, size_t from = 0) {
        // The newline before head ties the match to the start of a line. If nothing is found, npos
        // + 1 wraps to 0, which the next line catches. An empty head matches the next newline at
        // or after from, so it selects the line that follows.
        const size_t at = text.find("\n" + head, from) + 1;
        EXPECT_NE(at, 0u) << head;
        return text.substr(0, at) + by + text.substr(text.find('\n', at));
    };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    auto replacedAll = [](std::string text, const std::string& from, const std::string& to) {
        // The search goes on behind the inserted text, so a replacement that contains the searched
        // text cannot loop for ever.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        {
            text.replace(at, from.size(), to);
        }
        return text;
    };
    // a row with its index-th word replaced
    auto withWord = [](const std::string& row, size_t index, const std::string& word) {
        std::vector<std::string> words = splitWords(row);
        // Words count from 0, and at() throws if the row is too short. The original spacing is
        // lost, which the readers have to tolerate.
        words.at(index) = word;
        std::string text = "      ";
        for (const std::string& w : words)
        {
            text += " " + w;
        }
        return text;
    };
    const std::vector<std::string> logLines = splitLines(log);
    size_t perMpi = 0, loop = 0;
    for (size_t i = 0; i < logLines.size(); ++i)
    {
        // Keeps the last "Per MPI" line, while the next statement keeps the first "Loop" line.
        perMpi = logLines[i].rfind("Per MPI", 0) == 0 ? i : perMpi;
        loop = loop == 0 && logLines[i].rfind("Loop", 0) == 0 ? i : loop;
    }
    // Requires at least one row between the two markers. It also fails if no Loop line was found,
    // as loop is then still 0.
    ASSERT_LT(perMpi + 2, loop);
    // One line of column titles stands between the marker and the first row, hence 2.
    const std::string firstRow = logLines[perMpi + 2];
    const std::string lastRow = logLines[loop - 1];
    const size_t lastFrame = dump.rfind("ITEM: TIMESTEP");
    const size_t lastBox = dump.find("ITEM: BOX", lastFrame);
    // The dump ends in a newline, which the search skips by starting one character before it. The
    // line taken therefore includes its own newline.
    const std::string lastAtomLine = dump.substr(dump.rfind('\n', dump.size() - 2) + 1);
    const std::string longWord(70000, 'S');

    struct Case
    {
        const char* name;
        std::string log;
        std::string dump;
        std::string out;  // empty: read as the real run
    };
    const std::string at = "run/out.lammps\n\n";
    const std::string atDump = "run/xyz.lammpstrj\n\n";
    // In a log row, word 3 is the potential energy and word 6 the barostat energy; in an atom
    // line, word 0 is the element and word 5 belongs to the velocity. Cutting an atom line in half
    // gives an incorrect atom, while dropping it whole gives too few atoms. The box damage is done
    // in the last frame, or in all frames for "no box".
    const Case cases[] = {
        {"no Per MPI line", replaceLine(log, "Per MPI", "Per MP"), dump,
         "\ncannot read first potential energy from the file: " + at},
        {"empty line before Loop", replaced(log, "\nLoop", "\n\nLoop"), dump,
         "\ncannot read last potential energy from the file: " + at},
        {"nan energy", replaced(log, lastRow, withWord(lastRow, 3, "nan")), dump,
         "\ncannot read last potential energy from the file: " + at},
        {"inf energy", replaced(log, firstRow, withWord(firstRow, 3, "-inf")), dump,
         "\ncannot read first potential energy from the file: " + at},
        {"nan barostat", replaced(log, lastRow, withWord(lastRow, 6, "nan")), dump,
         "\ncannot read last barostat energy from the file: " + at},
        {"short row", replaced(log, firstRow, "       0 0.0 0.0"), dump,
         "\ncannot read first potential energy from the file: " + at},
        {"no Loop line", log.substr(0, log.find("\nLoop") + 1), dump, "\ntoo less lines in the file: " + at},
        {"empty log", "", dump, "\nno lines in the file: " + at},
        {"long lines", replaced(log, "\nPer MPI", "\n" + longWord + "\nPer MPI rank" + longWord), dump, ""},
        {"truncated frame", log, dump.substr(0, dump.size() - lastAtomLine.size() / 2),
         "\nincorrect atom in the file: " + atDump},
        {"short atom count", log, dump.substr(0, dump.size() - lastAtomLine.size()),
         "\nnot enough atoms in the file: " + atDump},
        {"nan velocity", log, replaced(dump, lastAtomLine, withWord(lastAtomLine, 5, "nan") + "\n"),
         "\nincorrect atom in the file: " + atDump},
        {"inf in the box", log, replaceLine(dump, "", "-inf 4.0 0.0", dump.find('\n', lastBox)),
         "\nincorrect box in the file: " + atDump},
        {"a box of two columns", log, replaceLine(dump, "", "0.0 4.0", dump.find('\n', lastBox)),
         "\nincorrect box in the file: " + atDump},
        {"no box", log, replacedAll(dump, "ITEM: BOX", "ITEM: B0X"), "\nincorrect box in the file: " + atDump},
        {"ends after the box", log, dump.substr(0, dump.find("ITEM: ATOMS", lastFrame)),
         "\nincorrect atom in the file: " + atDump},
        {"long element word", log, replaced(dump, lastAtomLine, longWord + lastAtomLine.substr(lastAtomLine.find(' '))),
         ""},
        {"a charge column", log,
         replaced(dump, lastAtomLine, lastAtomLine.substr(0, lastAtomLine.size() - 1) + " 0.0\n"), ""},
    };

    ScopedTempDir tmp;
    Adapters a = adaptersOf(sicInput());
    LAMMPS& lammps = *a.lammps;
    lammps.setNphBoxType(3);
    copyRealRun("nph", "real");
    // The undamaged files are read first, and the state they give is the reference for the cases
    // expected to pass.
    ASSERT_TRUE(readOutputs(&lammps, "real").result);
    const Mat3 cell = cellOf(lammps);
    const std::vector<Vec3> x = coordsOf(lammps, 8), v = velocsOf(lammps, 8);
    const double energies[4] = {lammps.getFirstPotential(), lammps.getLastPotential(), lammps.getFirstBarostat(),
                                lammps.getLastBarostat()};

    for (const Case& c : cases)
    {
        ScopedTempDir run;
        makeDirectory("run");
        writeFile("run/out.lammps", c.log);
        writeFile("run/xyz.lammpstrj", c.dump);
        const Reading r = readOutputs(&lammps, "run");
        EXPECT_EQ(r.result, c.out.empty()) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        if (c.out.empty())
        {
            // Exact, as the harmless changes leave the numbers that are read untouched.
            EXPECT_EQ(cellOf(lammps), cell) << c.name;
            EXPECT_EQ(coordsOf(lammps, 8), x) << c.name;
            EXPECT_EQ(velocsOf(lammps, 8), v) << c.name;
            const double read[4] = {lammps.getFirstPotential(), lammps.getLastPotential(), lammps.getFirstBarostat(),
                                    lammps.getLastBarostat()};
            for (int k = 0; k < 4; ++k)
            {
                EXPECT_EQ(read[k], energies[k]) << c.name;
            }
        }
    }

    ScopedTempDir none;
    makeDirectory("run");
    // Both messages are expected, the log before the dump: a log that cannot be opened does not
    // keep the dump from being read.
    EXPECT_EQ(readOutputs(&lammps, "run").out,
              "\ncannot open the file: run/out.lammps\n\n\ncannot open the file: run/xyz.lammpstrj\n\n");
}

namespace
{

// The headings of a crash report.
std::vector<std::string> headings(const std::string& report)
{
    std::vector<std::string> found;
    for (const std::string& line : splitLines(report))
    {
        // The test for an empty line comes first, as the first and last characters of an empty
        // string must not be used this way.
        if (!line.empty() && line[0] == '[' && line.back() == ']')
        {
            found.push_back(line);
        }
    }
    return found;
}

}

// Runs the adapter through its script against the fake, which is told to end in a chosen state,
// and follows that state into the DFT frame and through a restart.
TEST(LammpsFake, EndStateAndEnergiesOfThePlan)
{
    ScopedTempDir tmp;
    const ScopedEnv path("PATH", pathWith(FAKES_BIN_DIR));
    makeRunTree("a potential\n");
    // The extra turn about x makes the DFT and MD frames differ in all directions, so a quantity
    // left in the wrong frame shows up.
    const Mat3 cell = multiply(SIC_CELL, axisRotation(0, 0.3));
    Adapters a = adaptersOf(sicInput(cell));
    LAMMPS& lammps = *a.lammps;
    lammps.setVelocs(rowsOf(sicVelocities()).data());
    lammps.setNphBoxType(3);

    // The end state, in the MD frame: another box with its origin moved,
    // other positions and velocities.
    makeDirectory("start");
    ASSERT_TRUE(lammps.writeInpFile("start"));
    const DataFile start = readDataFile("start/dat.lammps");
    const double lo[3] = {0.05, -0.02, 0.01};
    // The lengths change by one or two percent and the tilts are new, so returning the start box
    // would fail.
    const double box[6] = {start.box[0] * 1.01, start.box[1] * 0.99, start.box[2] * 1.02, -0.21, -0.33, -0.07};
    std::string end = "end state\n\n8 atoms\n2 atom types\n\n";
    char line[256];
    for (int k = 0; k < 3; ++k)
    {
        // 'x' + k prints as x, y or z, which gives "xlo xhi" and so on. With 17 significant digits
        // a double survives being written and read.
        snprintf(line, sizeof(line), "%.17g %.17g %clo %chi\n", lo[k], lo[k] + box[k], 'x' + k, 'x' + k);
        end += line;
    }
    snprintf(line, sizeof(line), "%.17g %.17g %.17g xy xz yz\n\nMasses\n\n1 28.0855\n2 12.0107\n\nAtoms\n\n", box[3],
             box[4], box[5]);
    end += line;
    std::vector<Vec3> x(8), v(8);
    for (int i = 0; i < 8; ++i)
    {
        // The shift in x grows with the atom's index, so atoms that are swapped do not pass.
        x[i] = {start.x[i][0] + 0.01 * i, start.x[i][1] - 0.02, start.x[i][2] + 0.5};
        v[i] = {start.v[i][1], -start.v[i][0], 0.5 * i};
        snprintf(line, sizeof(line), "%d %d %.17g %.17g %.17g\n", i + 1, i < 4 ? 1 : 2, x[i][0], x[i][1], x[i][2]);
        end += line;
    }
    end += "\nVelocities\n\n";
    for (int i = 0; i < 8; ++i)
    {
        snprintf(line, sizeof(line), "%d %.17g %.17g %.17g\n", i + 1, v[i][0], v[i][1], v[i][2]);
        end += line;
    }
    writeFile("end.data", end);
    // One line per call: the first sets the energies and the end state, the second leaves the
    // state still. Full paths are used because the run works in its own directory, where the
    // script names its data as ./dat.lammps.
    writeFile("plan", "pe=-20.5,-21.25 ecouple=0.125,0.5 end=" + tmp.path() + "/end.data log=" + tmp.path() +
                          "/calls\nend=still log=" + tmp.path() + "/calls\n");
    const ScopedEnv plan("FAKE_LAMMPS_PLAN", tmp.path() + "/plan");

    std::string out;
    ASSERT_TRUE(calculate(&lammps, "movra_dat/period.1/nnp.1", &out)) << out;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fileExists("movra.CRASH"));
    EXPECT_EQ(lammps.getFirstPotential(), -20.5);
    EXPECT_EQ(lammps.getLastPotential(), -21.25);
    EXPECT_EQ(lammps.getFirstBarostat(), 0.125);
    EXPECT_EQ(lammps.getLastBarostat(), 0.5);

    // The end state in the DFT frame, by the rotation of the start cell.
    const Mat3 back = inverse(multiply(inverse(cell), boxMatrix(start.box)));
    const Mat3 endCell = multiply(boxMatrix(box), back);
    expectNear(cellOf(lammps), endCell, 1e-12, "cell");
    const std::vector<Vec3> xBack = coordsOf(lammps, 8), vBack = velocsOf(lammps, 8);
    for (int i = 0; i < 8; ++i)
    {
        // The corner is subtracted before the turn for positions; velocities are only turned.
        const Vec3 fromOrigin = {x[i][0] - lo[0], x[i][1] - lo[1], x[i][2] - lo[2]};
        expectNear(xBack[i], times(fromOrigin, back), 1e-12, "atom " + std::to_string(i + 1));
        expectNear(vBack[i], times(v[i], back), 1e-12, "velocity " + std::to_string(i + 1));
    }

    // The next trajectory after an accepted one starts from the restart
    // file, which the loop moves to the working directory.
    ASSERT_EQ(rename("movra_dat/period.1/nnp.1/lammps.restart", "lammps.restart"), 0);
    lammps.setRestart(true);
    lammps.setNphBoxType(0);
    ASSERT_TRUE(calculate(&lammps, "movra_dat/period.1/nnp.2", &out)) << out;
    // No cell is set between the two calls, so the rotation of the first start has to be kept
    // through the restart.
    expectNear(cellOf(lammps), endCell, 1e-12, "cell after the restart");
    // With box type 0 the energy has to go back to zero and not keep the 0.125 of the run before.
    EXPECT_EQ(lammps.getFirstBarostat(), 0.0);
    const std::string calls = readFile("calls");
    EXPECT_NE(calls.find("call 1 pid "), std::string::npos);
    EXPECT_NE(calls.find("read_data      ./dat.lammps\n"), std::string::npos);
    EXPECT_NE(calls.find("start: ./dat.lammps\n"), std::string::npos);
    EXPECT_NE(calls.find("call 2 pid "), std::string::npos);
    EXPECT_NE(calls.find("start: ../../../lammps.restart\nfake lammps restart\n"), std::string::npos);
}

// Makes the fake fail in one way after another and checks the message, the crash report and its
// headings.
TEST(LammpsFake, FailedRunsLeaveACrashReport)
{
    ScopedTempDir tmp;
    const ScopedEnv path("PATH", pathWith(FAKES_BIN_DIR));
    makeRunTree("a potential\n");
    Adapters a = adaptersOf(sicInput());
    LAMMPS& lammps = *a.lammps;
    // A type with a barostat, so that the case with an infinite last ecouple value is read and
    // refused.
    lammps.setNphBoxType(3);

    const std::string run = "movra_dat/period.1/nnp.1";
    const std::string log = run + "/out.lammps\n\n";
    const std::string trj = run + "/xyz.lammpstrj\n\n";
    struct Case
    {
        const char* plan;
        std::string message;  // empty: the run succeeds
    };
    // In one run directory, one after another: the outputs of a good run
    // must not pass for those of the next.
    const Case cases[] = {
        {"", ""},
        {"status=1", "\nerror in executing the shell: " + run + "/lammps.sh\n\n"},
        {"crash=signal", "\nerror in executing the shell: " + run + "/lammps.sh\n\n"},
        {"out=empty", "\nno lines in the file: " + log},
        {"out=no-per-mpi", "\ncannot read first potential energy from the file: " + log},
        {"out=blank-before-loop", "\ncannot read last potential energy from the file: " + log},
        {"out=no-loop", "\ntoo less lines in the file: " + log},
        {"out=short-row", "\ncannot read last potential energy from the file: " + log},
        {"pe=nan,-10", "\ncannot read first potential energy from the file: " + log},
        {"ecouple=0,inf", "\ncannot read last barostat energy from the file: " + log},
        {"", ""},
        {"dump=missing", "\ncannot open the file: " + trj},
        {"dump=truncated", "\nincorrect atom in the file: " + trj},
        {"dump=short", "\nnot enough atoms in the file: " + trj},
        {"dump=nan", "\nincorrect atom in the file: " + trj},
        {"dump=bad-box", "\nincorrect box in the file: " + trj},
    };
    // The report lists the same six files in the same order for each failure, even the dump that
    // is missing in one of the cases.
    std::vector<std::string> expected;
    for (const char* name : {"lammps.sh", "inp.lammps", "dat.lammps", "out.lammps", "err.lammps", "xyz.lammpstrj"})
    {
        expected.push_back("[" + run + "/" + name + "]");
    }
    for (const Case& c : cases)
    {
        writeFile("plan", std::string(c.plan) + "\n");
        // Each case has a plan of its own, so no count may carry over from the case before.
        remove("plan.count");
        const ScopedEnv plan("FAKE_LAMMPS_PLAN", tmp.path() + "/plan");
        std::string out;
        const bool result = calculate(&lammps, run, &out);
        EXPECT_EQ(result, c.message.empty()) << c.plan << "\n" << out;
        // The test does not delete the report itself, so a good run after a failed one has to
        // leave none behind.
        EXPECT_EQ(fileExists("movra.CRASH"), !c.message.empty()) << c.plan;
        if (c.message.empty())
        {
            continue;
        }
        // Searched for and not compared whole, as other output may surround the message.
        EXPECT_NE(out.find(c.message), std::string::npos) << c.plan << "\n" << out;
        EXPECT_EQ(headings(readFile("movra.CRASH")), expected) << c.plan;
    }
}
