// The lammps layer as users and the driver run it: pair_style nnp against
// LAMMPS's own lj/cut (through the Lennard-Jones twin), the SiC potential
// against the tester, restarts, the driver's own input, and the refusals.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testutil;

namespace
{

const std::string POTENTIAL_DIR = std::string(TEST_DATA_DIR) + "/potential/sic";
const double BOHR = 0.52917720859;       // Angstrom, as the trainer reads its data
const double RYDBERG = 13.605691930242388;  // eV
// Multiplies an energy per volume: 1 eV/Angstrom^3 is about 1.6e6 bar. The factor has to be the
// one LAMMPS uses, since the pressures are compared to 1e-10.
const double NKTV2P = 1.6021765e6;        // eV/Angstrom^3 to bar, LAMMPS's metal units

// The header followed by the networks is the whole ffield.kirun of a potential with neither
// charges nor a reference, so the tests need no export run to get one. With a reference,
// exportedText puts its block between the two.
std::string potentialText()
{
    return readFile(POTENTIAL_DIR + "/kirun.data") + readFile(POTENTIAL_DIR + "/kirun.data_e");
}

std::string lammps(const std::string& args)
{
    return plainCommand("lammps", args);  // found on PATH, as the driver's script finds it
}

// The twin is a LAMMPS binary whose pair_style nnp reads a small Lennard-Jones file instead of
// networks, so that its results can be held against lj/cut.
std::string twin(const std::string& args)
{
    return plainCommand(LAMMPS_LJ_TWIN_BIN, args);
}

// The thermo rows of every run of a LAMMPS output, by column name.
struct Thermo
{
    // The names as LAMMPS prints them in the heading of a run, such as "PotEng" or "Volume", not
    // the keywords of thermo_style. Each row has exactly as many values as there are names.
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;

    // An unknown column or row fails the test but does not end it; the NaN returned then also
    // fails the comparisons made with it, and nothing is read out of bounds.
    double at(size_t row, const std::string& column) const
    {
        const size_t k = std::find(columns.begin(), columns.end(), column) - columns.begin();
        EXPECT_LT(k, columns.size()) << column;
        EXPECT_LT(row, rows.size()) << column;
        return k < columns.size() && row < rows.size() ? rows[row][k] : std::nan("");
    }

    // every value except the timings
    std::vector<double> values() const
    {
        // The values are put row after row, so two results can be compared value by value only if
        // their runs print the same columns.
        std::vector<double> all;
        for (const std::vector<double>& row : rows)
        {
            for (size_t k = 0; k < row.size(); ++k)
            {
                if (columns[k] != "CPU")
                {
                    all.push_back(row[k]);
                }
            }
        }
        return all;
    }
};

// complete becomes false once a word is not a number from its first to its last character, and
// stays so. An empty line is complete and gives no values, so callers must check the size where
// that matters. strtod also takes nan and inf as numbers.
std::vector<double> numbers(const std::string& line, bool* complete)
{
    std::vector<double> values;
    std::istringstream in(line);
    std::string word;
    *complete = true;
    while (in >> word)
    {
        char* end = nullptr;
        const double v = strtod(word.c_str(), &end);
        *complete = *complete && end != word.c_str() && *end == '\0';
        values.push_back(v);
    }
    return values;
}

// LAMMPS frames the table of each run: a line starting with "Per MPI rank memory", the heading,
// the rows, and a line starting with "Loop time". One entry is returned per such table, in the
// order of the runs.
std::vector<Thermo> thermoRuns(const std::string& out)
{
    std::vector<Thermo> runs;
    const std::vector<std::string> lines = splitLines(out);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
    {
        if (lines[i].rfind("Per MPI rank memory", 0) != 0)
        {
            continue;
        }
        Thermo t;
        t.columns = splitWords(lines[i + 1]);
        // A run that broke off has no "Loop time", and its rows are then taken up to the end of
        // the output.
        for (size_t j = i + 2; j < lines.size() && lines[j].rfind("Loop time", 0) != 0; ++j)
        {
            bool complete = false;
            const std::vector<double> row = numbers(lines[j], &complete);
            // Warnings can stand between the rows. They are skipped because they are not purely
            // numeric or do not have one value per column.
            if (complete && row.size() == t.columns.size())
            {
                t.rows.push_back(row);
            }
        }
        runs.push_back(t);
    }
    return runs;
}

// The numbers of a dump file (its last frame when it has several): the box
// lines and the atom rows.
std::vector<double> lastFrame(const std::string& fileName)
{
    // The step number and the atom count are purely numeric lines too, so they lead the result,
    // before the box and the atoms. Rows that contain an element label are not complete and are
    // left out; a dump with labels needs another way of reading.
    std::vector<double> values;
    for (const std::string& line : splitLines(readFile(fileName)))
    {
        if (line.rfind("ITEM: TIMESTEP", 0) == 0)
        {
            // A new frame starts here, so what remains at the end of the file is the last one.
            values.clear();
        }
        bool complete = false;
        const std::vector<double> row = numbers(line, &complete);
        if (line.rfind("ITEM:", 0) != 0 && complete)
        {
            values.insert(values.end(), row.begin(), row.end());
        }
    }
    return values;
}

// Equal to rel relative, values of magnitude below 1 to rel absolute.
void expectSame(const std::vector<double>& a, const std::vector<double>& b, double rel, const std::string& what)
{
    // Sizes first: the loop below indexes both. Two empty results would compare as equal, hence
    // the second check. A fatal failure leaves only this helper, not the test that called it.
    ASSERT_EQ(a.size(), b.size()) << what;
    ASSERT_FALSE(a.empty()) << what;
    for (size_t k = 0; k < a.size(); ++k)
    {
        // The scale is the larger magnitude, but at least 1: with rel 1e-11, values near 500 may
        // differ by 5e-9 and values near 0.2 by 1e-11. A NaN on either side makes the comparison
        // false and fails.
        EXPECT_LE(std::fabs(a[k] - b[k]), rel * std::max({1.0, std::fabs(a[k]), std::fabs(b[k])}))
            << what << ", value " << k << ": " << a[k] << " " << b[k];
    }
}

// 8 atoms of zinc-blende SiC, displaced from the perfect crystal (whose
// collinear triplets sit on the cusp of the angular terms), types Si and C.
const char* const SIC_CELL =
    "units          metal\n"
    "boundary       p p p\n"
    "atom_style     atomic\n"
    "lattice        custom 4.36 a1 1 0 0 a2 0 1 0 a3 0 0 1 basis 0 0 0 basis 0 0.5 0.5 basis 0.5 0 0.5 &\n"
    "               basis 0.5 0.5 0 basis 0.25 0.25 0.25 basis 0.25 0.75 0.75 basis 0.75 0.25 0.75 &\n"
    "               basis 0.75 0.75 0.25\n"
    "region         cell prism 0 1 0 1 0 1 0 0 0\n"
    "create_box     2 cell\n"
    "create_atoms   1 box basis 5 2 basis 6 2 basis 7 2 basis 8 2\n"
    "mass           1 28.0855\n"
    "mass           2 12.011\n"
    "displace_atoms all random 0.05 0.05 0.05 7\n";

// The labels after the file name belong to the atom types 1 and 2 in this order, as SIC_CELL
// creates them.
const char* const SIC_PAIR = "pair_style     nnp\npair_coeff     * * ffield.kirun Si C\n";

// Replaces the first occurrence only. If the text to replace is not there, perhaps because the
// spacing of SIC_CELL has changed, the test fails instead of running on an input that was never
// altered.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return pos == std::string::npos ? text : text.replace(pos, from.size(), to);
}

}

TEST(LammpsLayer, LennardJonesTwinEqualsLammpsLjCut)
{
    ScopedTempDir dir;
    // Energy, length and cut-off are the same numbers that lj/cut gets below. Both labels share
    // them, so the two atom types differ in nothing but their mass.
    writeFile("lj.twin", "# argon-like, two elements of one potential\n0.0104 3.4 7.5\nAr Kr\n");

    // 32 atoms in a tilted cell that the fcc lattice fills, of two masses.
    const std::string head =
        "units          metal\n"
        "boundary       p p p\n"
        "atom_style     atomic\n"
        "lattice        fcc 5.3\n"
        "region         cell prism 0 2 0 2 0 2 1 0 -1\n"
        "create_box     2 cell\n"
        "create_atoms   1 box\n"
        "set            type 1 type/fraction 2 0.3 12345\n"
        "mass           1 39.948\n"
        "mass           2 83.798\n"
        "displace_atoms all random 0.1 0.1 0.1 99\n"
        "velocity       all create 80 4321 dist gaussian\n";
    // Index 0 is LAMMPS's own style, index 1 the served one. This index is the second digit of the
    // file names, the ensemble is the first.
    const std::string pairs[2] = {"pair_style lj/cut 7.5\npair_coeff * * 0.0104 3.4\n",
                                  "pair_style nnp\npair_coeff * * lj.twin Ar Kr\n"};
    const char* const ensembles[2] = {"nve", "nph tri 0.0 0.0 0.5"};

    std::vector<std::string> commands;
    for (int e = 0; e < 2; ++e)
    {
        for (int p = 0; p < 2; ++p)
        {
            const std::string name = std::to_string(e) + std::to_string(p);
            // each atom's energy and stress as lj/cut gives them: half of
            // each of its pairs
            writeFile("in." + name, head + pairs[p] +
                                        "compute        energy all pe/atom\n"
                                        "compute        stress all stress/atom NULL\n"
                                        "compute        centroid all centroid/stress/atom NULL virial\n"
                                        "thermo_style   custom step pe ke etotal press ecouple vol\n"
                                        "thermo_modify  format float %.17g\n"
                                        "thermo         10\n"
                                        "timestep       0.002\n"
                                        "fix            ensemble all " + ensembles[e] + "\n"
                                        "dump           atoms all custom 50 atoms." + name +
                                        " id c_energy c_stress[*] c_centroid[*]\n"
                                        "dump_modify    atoms sort id format float %.17g\n"
                                        "run            100\n"
                                        "write_dump     all custom final." + name +
                                        " id type x y z vx vy vz modify sort id format float %.17g\n");
            // The commands are added in the order 00, 01, 10, 11, so the results of ensemble e are
            // at 2 * e for lj/cut and at 2 * e + 1 for nnp.
            commands.push_back(twin("-log none -in in." + name));
        }
    }
    const std::vector<RunResult> results = runAll(commands);

    for (int e = 0; e < 2; ++e)
    {
        const RunResult& native = results[2 * e];
        const RunResult& served = results[2 * e + 1];
        ASSERT_EQ(native.status, 0) << native.out << native.err;
        ASSERT_EQ(served.status, 0) << served.out << served.err;
        const std::vector<Thermo> a = thermoRuns(native.out);
        const std::vector<Thermo> b = thermoRuns(served.out);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        // 100 steps with a row every 10 give 11 rows with the one at step 0.
        EXPECT_EQ(a[0].rows.size(), 11u);
        expectSame(a[0].values(), b[0].values(), 1e-11, std::string(ensembles[e]) + " thermo");
        expectSame(lastFrame("final." + std::to_string(e) + "0"), lastFrame("final." + std::to_string(e) + "1"),
                   1e-11, std::string(ensembles[e]) + " dump");
        // The dump has frames at the steps 0, 50 and 100, and the last one is compared. Its
        // expected size is 2 + 9 + 32 * 17 = 555 numbers; a smaller one would mean that some lines
        // could not be read and were dropped from both sides unnoticed.
        const std::vector<double> atoms = lastFrame("atoms." + std::to_string(e) + "0");
        EXPECT_EQ(atoms.size(), 2u + 9u + 32u * (1u + 1u + 6u + 9u))
            << "step, atom count, tilted box, then id, energy and stresses of 32 atoms";
        expectSame(atoms, lastFrame("atoms." + std::to_string(e) + "1"), 1e-11,
                   std::string(ensembles[e]) + " energies and stresses of the atoms");
        if (e == 1)
        {
            // the barostat did work: the box and ecouple moved
            EXPECT_GT(std::fabs(a[0].at(10, "Volume") - a[0].at(0, "Volume")), 1.0);
            // Ecouple is the energy that the barostat has exchanged so far. If it had stayed near
            // zero, the agreement at constant pressure would say no more than the NVE case.
            EXPECT_GT(std::fabs(a[0].at(10, "Ecouple")), 1e-3);
        }
    }
}

namespace
{

// A configuration of the trainer's data file, in Angstrom.
struct Cell
{
    double energy;  // Ry
    // The three lattice vectors as rows, a, b, c, in Angstrom. Together with the positions this is
    // converted on reading; the energy is not.
    double lattice[9];
    std::vector<std::string> labels;
    std::vector<double> positions;
};

// Returns fewer cells than asked for when the file ends early, so the caller has to check the
// number.
std::vector<Cell> firstCells(const std::string& fileName, size_t count)
{
    std::vector<Cell> cells;
    std::istringstream in(readFile(fileName));
    int natom = 0, flag = 0;
    // The count is tested first, so that nothing is read from the stream once enough cells are
    // there.
    while (cells.size() < count && in >> natom >> flag)
    {
        Cell c;
        in >> c.energy;
        for (double& v : c.lattice)
        {
            in >> v;
            v *= BOHR;
        }
        std::string rest;
        for (int i = 0; i < natom; ++i)
        {
            std::string label;
            double x[3];
            in >> label >> x[0] >> x[1] >> x[2];
            // Drops the fields after the coordinates and moves on to the next atom line.
            std::getline(in, rest);
            c.labels.push_back(label);
            for (double v : x)
            {
                c.positions.push_back(v * BOHR);
            }
        }
        cells.push_back(c);
    }
    return cells;
}

// The adjugate divided by the determinant, for a 3 x 3 matrix stored row by row. The determinant
// is the volume of the cell up to its sign, so it is not zero for a real lattice. r must be
// another array than m, which is still read while r is written.
void inverse(const double* m, double* r)
{
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    r[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    r[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    r[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    r[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    r[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    r[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    r[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    r[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    r[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

// c = a b, stored row by row. c must not be a or b, because its elements are written while the
// factors are still needed.
void multiply(const double* a, const double* b, double* c)
{
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
        }
    }
}

// The potentials of the comparisons with the tester: the stored networks of
// a directory of tests/data/potential and, for a potential trained with one,
// its reference potential's file; the test configurations come from a data
// set of ../shared/data; atom types 1 and 2 are the two elements.
struct TestedPotential
{
    const char* name;
    const char* dir;
    const char* referenceFile;    // name in the working directory, or null
    std::string referenceSource;  // its content's file
    const char* data;             // of SHARED_DATA_DIR
    size_t cells;
    const char* labels[2];
    double masses[2];
};

// dataFile takes the first entry as its default. An entry without a reference has null for the
// file name and an empty source; tests look at the null to decide whether a reference is to be
// laid.
const TestedPotential TESTED[] = {
    {"SiC", "sic", nullptr, "", "sic-dft/kirun.test", 20, {"Si", "C"}, {28.0855, 12.011}},
    {"GaN with the pair potential", "gan-classical", "kirun.class",
     std::string(TEST_DATA_DIR) + "/potential/gan-classical/kirun.class", "gan-classical/kirun.test", 4,
     {"Ga", "N"}, {69.723, 14.007}},
    {"SiC with ReaxFF", "sic-reaxff", "ffield.reax", std::string(TEST_DATA_DIR) + "/ffield.reax.SiC",
     "sic-dft/kirun.test", 20, {"Si", "C"}, {28.0855, 12.011}},
};

// The cell turned into LAMMPS's restricted triclinic box (a along x, b in
// the xy plane) as a data file; rotation: v' = v R.
std::string dataFile(const Cell& c, double* rotation, const TestedPotential& potential = TESTED[0])
{
    // The rows of the lattice are the vectors a, b and c of the cell; the third is called v
    // because c is the configuration.
    const double* a = c.lattice;
    const double* b = c.lattice + 3;
    const double* v = c.lattice + 6;
    auto dot = [](const double* p, const double* q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; };
    const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(v, v));
    const double cab = dot(a, b) / (la * lb), cac = dot(a, v) / (la * lc), cbc = dot(b, v) / (lb * lc);
    // The sine of the angle between a and b. It is positive for vectors that are not parallel, and
    // yz divides by it.
    const double sab = std::sqrt(1.0 - cab * cab);
    // The new third vector must keep its products with the other two. Its x component is lc * cac.
    // From lb * cab * xz + lb * sab * yz = lb * lc * cbc follows yz, and the z component is what
    // remains of the length. Lengths and angles are unchanged, so the energy is too.
    const double xz = lc * cac, yz = lc * (cbc - cab * cac) / sab;
    const double restricted[9] = {la, 0.0, 0.0, lb * cab, lb * sab, 0.0, xz, yz, std::sqrt(lc * lc - xz * xz - yz * yz)};
    double inv[9];
    inverse(c.lattice, inv);
    // With the vectors as rows, lattice * R = restricted, so R is the inverse lattice times the
    // restricted one. The same R turns positions, and its transpose turns forces back.
    multiply(inv, restricted, rotation);

    const size_t natom = c.labels.size();
    char line[512];
    std::string text = "cell of the test set\n\n" + std::to_string(natom) + " atoms\n2 atom types\n\n";
    // LAMMPS wants the tilts as xy xz yz, which are elements 3, 6 and 7 of the restricted matrix.
    // 17 significant digits bring a double back exactly, so writing the file adds no error to the
    // comparison.
    snprintf(line, sizeof(line), "0 %.17g xlo xhi\n0 %.17g ylo yhi\n0 %.17g zlo zhi\n%.17g %.17g %.17g xy xz yz\n\n",
             restricted[0], restricted[4], restricted[8], restricted[3], restricted[6], restricted[7]);
    text += line;
    snprintf(line, sizeof(line), "Masses\n\n1 %.17g\n2 %.17g\n\nAtoms # atomic\n\n", potential.masses[0],
             potential.masses[1]);
    text += line;
    for (size_t i = 0; i < natom; ++i)
    {
        const double* r = &c.positions[3 * i];
        double x[3];
        for (int d = 0; d < 3; ++d)
        {
            // A row vector times R, so component d uses column d of the matrix.
            x[d] = r[0] * rotation[d] + r[1] * rotation[3 + d] + r[2] * rotation[6 + d];
        }
        // The atom ids follow the order of the data, so that a dump sorted by id lists the atoms
        // as the data file does. A label other than the first of the potential becomes type 2.
        snprintf(line, sizeof(line), "%zu %d %.17g %.17g %.17g\n", i + 1, c.labels[i] == potential.labels[0] ? 1 : 2,
                 x[0], x[1], x[2]);
        text += line;
    }
    return text;
}

}

// Every potential gives through LAMMPS the energies and forces of the
// tester with the bias (with the reference potential added back, for those
// trained with one), and the pressure (2 KE + trace W) / 3V of the
// evaluator's virial.
TEST(LammpsLayer, PotentialsEqualTheTesterWithBias)
{
    for (const TestedPotential& potential : TESTED)
    {
        SCOPED_TRACE(potential.name);
        ScopedTempDir dir;
        const std::string base = std::string(TEST_DATA_DIR) + "/potential/" + potential.dir;
        // The trainer reads its potential under fixed names from the working directory, so the
        // stored files are copied there.
        writeFile("kirun.data", readFile(base + "/kirun.data"));
        writeFile("kirun.data_e", readFile(base + "/kirun.data_e"));
        if (potential.referenceFile != nullptr)
        {
            writeFile(potential.referenceFile, readFile(potential.referenceSource));
        }
        const std::string dataName = std::string(SHARED_DATA_DIR) + "/" + potential.data;
        const std::vector<Cell> cells = firstCells(dataName, potential.cells);
        // Later indexes assume the full number of cells; a shorter data set would make the test
        // weaker without a sign of it.
        ASSERT_EQ(cells.size(), potential.cells);
        std::string test;
        {
            // the same configurations as the tester's data set
            std::istringstream in(readFile(dataName));
            std::string line;
            for (const Cell& c : cells)
            {
                // A configuration has 4 + N lines: the header, three lattice lines and N atoms.
                // The lines are copied as text, so the tester reads exactly the digits that
                // firstCells has read.
                for (size_t k = 0; k < 4 + c.labels.size() && std::getline(in, line); ++k)
                {
                    test += line + "\n";
                }
            }
        }
        writeFile("kirun.test", test);

        // One LAMMPS process for all cells, each after a clear, with
        // velocities so that the pressure has its kinetic part.
        const std::string pair = std::string("pair_style     nnp\npair_coeff     * * ffield.kirun ") +
                                 potential.labels[0] + " " + potential.labels[1] + "\n";
        // One matrix per cell, kept until the forces are compared, because these come out in
        // LAMMPS's turned frame.
        std::vector<std::vector<double>> rotations(cells.size(), std::vector<double>(9));
        std::string input;
        for (size_t k = 0; k < cells.size(); ++k)
        {
            const std::string name = std::to_string(k);
            writeFile("cell." + name, dataFile(cells[k], rotations[k].data(), potential));
            // clear removes the atoms and the box of the cell before but also the settings, so
            // each block gives them again. "box tilt large" admits cells that are strongly skewed,
            // and run 0 evaluates the positions as read without moving an atom.
            input += "clear\nunits metal\nboundary p p p\nbox tilt large\natom_style atomic\nread_data cell." + name +
                     "\n" + pair + "velocity all create 300 " + std::to_string(1000 + k) +
                     " dist gaussian\n"
                     "thermo_style custom step pe ke press vol\nthermo_modify format float %.17g\nrun 0\n"
                     "write_dump all custom forces." + name + " id fx fy fz modify sort id format float %.17g\n";
        }
        writeFile("cells.in", input);

        // The export writes ffield.kirun, which both the evaluator and LAMMPS read, so it has to
        // finish before the others start.
        RunResult r = runPlain(KIRUN_D_BIN, "--export");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<RunResult> results = runAll({plainCommand(KIRUN_D_BIN, "--test-with-bias"),
                                                       plainCommand(POTENTIAL_EVAL_D_BIN, "ffield.kirun kirun.test"),
                                                       lammps("-log none -in cells.in")});
        for (const RunResult& result : results)
        {
            ASSERT_EQ(result.status, 0) << result.out << result.err;
        }

        // The evaluator's virial of each configuration, in the data's order.
        std::vector<double> virialTraces;
        for (const std::string& line : linesStartingWith(results[1].out, "virial "))
        {
            bool complete = false;
            // The seven characters of "virial " are cut off. Of the six components the first three
            // are the diagonal, whose sum is the trace that the pressure needs.
            const std::vector<double> w = numbers(line.substr(7), &complete);
            ASSERT_EQ(w.size(), 6u) << line;
            virialTraces.push_back(w[0] + w[1] + w[2]);
        }
        ASSERT_EQ(virialTraces.size(), cells.size());

        const std::vector<Thermo> runs = thermoRuns(results[2].out);
        ASSERT_EQ(runs.size(), cells.size());
        const std::vector<std::string> etot = splitLines(readFile("kirun.etot"));
        const std::vector<std::string> force = splitLines(readFile("kirun.force"));
        // One line per configuration below a heading; that heading is also why the loops over the
        // two files start at 1.
        ASSERT_EQ(etot.size(), cells.size() + 1);

        // The tester shuffles the configurations: its rows are matched by
        // their reference energies, its force rows follow its own order.
        size_t row = 1;
        // Each cell can be matched once only, so two configurations of equal energy do not both
        // end up at the same cell.
        std::vector<bool> used(cells.size(), false);
        for (size_t e = 1; e < etot.size(); ++e)
        {
            double reference = 0.0, energy = 0.0;
            ASSERT_EQ(sscanf(etot[e].c_str(), "%lf %lf", &reference, &energy), 2) << etot[e];
            size_t match = cells.size();
            for (size_t k = 0; k < cells.size(); ++k)
            {
                // The tester prints eV per atom, the data hold Rydberg for the whole cell. The
                // match must agree to 1e-7 relative, which leaves room for the digits printed, and
                // among those the closest free cell wins.
                const double d = std::fabs(cells[k].energy * RYDBERG / cells[k].labels.size() - reference);
                if (!used[k] && d <= 1e-7 * std::fabs(reference) &&
                    (match == cells.size() ||
                     d < std::fabs(cells[match].energy * RYDBERG / cells[match].labels.size() - reference)))
                {
                    match = k;
                }
            }
            ASSERT_LT(match, cells.size()) << etot[e];
            used[match] = true;

            const Cell& c = cells[match];
            const Thermo& t = runs[match];
            const double natom = (double) c.labels.size();
            // The tester's energy is per atom too, so it is multiplied by the number of atoms to
            // compare with LAMMPS's total.
            EXPECT_NEAR(t.at(0, "PotEng"), natom * energy, 1e-12 * std::fabs(natom * energy)) << "cell " << match;

            // 2 KE is the sum of m v^2 and supplies the kinetic part. The sum in eV divided by the
            // volume in Angstrom^3 becomes bar by the factor NKTV2P.
            const double pressure =
                (2.0 * t.at(0, "KinEng") + virialTraces[match]) / (3.0 * t.at(0, "Volume")) * NKTV2P;
            // The absolute 1e-8 keeps the bound meaningful for a pressure close to zero, where the
            // relative part vanishes.
            EXPECT_NEAR(t.at(0, "Press"), pressure, 1e-10 * std::fabs(pressure) + 1e-8) << "cell " << match;

            // LAMMPS's forces turned back into the data's frame: f = f' R^T
            const std::vector<double> dump = lastFrame("forces." + std::to_string(match));
            // The step, the atom count and the box come before the atoms. Each atom has four
            // numbers, id and force, so counting back from the end finds the first atom whatever
            // the size of the box block.
            const size_t skip = dump.size() - 4 * c.labels.size();
            const double* rot = rotations[match].data();
            for (size_t i = 0; i < c.labels.size(); ++i)
            {
                const double* fp = &dump[skip + 4 * i + 1];
                // row is not reset from one configuration to the next: it walks through the force
                // file in step with the tester's own order, three rows per atom.
                for (int d = 0; d < 3; ++d, ++row)
                {
                    // The rotation is orthogonal, so its inverse is its transpose, and component d
                    // is the product with row d of the matrix. Using columns here, as for the
                    // positions, would turn the forces a second time.
                    const double f = fp[0] * rot[3 * d] + fp[1] * rot[3 * d + 1] + fp[2] * rot[3 * d + 2];
                    double dft = 0.0, expected = 0.0;
                    ASSERT_LT(row, force.size());
                    ASSERT_EQ(sscanf(force[row].c_str(), "%lf %lf", &dft, &expected), 2) << force[row];
                    EXPECT_NEAR(f, expected, 1e-10) << "cell " << match << ", atom " << i + 1 << ", axis " << d;
                }
            }
        }
        // All rows were used up, so the two sides have the same number of atoms and no force was
        // left uncompared.
        EXPECT_EQ(row, force.size());
    }
}

TEST(LammpsLayer, RestartContinuesTheRunExactly)
{
    ScopedTempDir dir;
    writeFile("ffield.kirun", potentialText());

    const char* const ensembles[2] = {"nve", "nph tri 0.0 0.0 0.5"};
    const std::string tail = "thermo_style   custom step pe ke etotal ecouple press vol\n"
                             "thermo_modify  format float %.17g\n"
                             "thermo         50\n"
                             "timestep       0.0005\n";
    // Two batches, because the runs of the second read the restart files that the first one
    // writes.
    std::vector<std::string> first, second;
    for (int e = 0; e < 2; ++e)
    {
        const std::string name = std::to_string(e);
        // The fix has the same id and style in the halves before and after the restart. LAMMPS
        // uses both to hand the stored state of the barostat to the new fix; with another id the
        // nph run would start its barostat afresh.
        const std::string fix = std::string("fix            ensemble all ") + ensembles[e] + "\n";
        // The whole run and the first half share this text, including the seeds of displacements
        // and velocities, so they follow the same path up to step 500.
        const std::string start = SIC_CELL + std::string(SIC_PAIR) + "velocity       all create 300 4928 dist gaussian\n" + tail + fix;
        // unwrapped positions: the runs wrap atoms into the box at other steps
        const std::string dump = " id type xu yu zu vx vy vz modify sort id format float %.17g\n";
        writeFile("whole." + name, start + "run 1000\nwrite_dump all custom whole.dump." + name + dump);
        writeFile("half." + name, start + "run 500\nwrite_restart half.restart." + name + "\n");
        writeFile("rest." + name, "read_restart half.restart." + name + "\n" + SIC_PAIR + tail + fix +
                                      "run 500\nwrite_dump all custom rest.dump." + name + dump);
        // a restart holds no potential of the layer: it must be given again
        writeFile("bare." + name, "read_restart half.restart." + name + "\n" + tail + fix + "run 500\n");
        first.push_back(lammps("-log none -in whole." + name));
        first.push_back(lammps("-log none -in half." + name));
        second.push_back(lammps("-log none -in rest." + name));
        second.push_back(lammps("-log none -in bare." + name));
    }
    const std::vector<RunResult> a = runAll(first);
    for (const RunResult& r : a)
    {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const std::vector<RunResult> b = runAll(second);

    for (int e = 0; e < 2; ++e)
    {
        const std::string name = std::to_string(e);
        // For each ensemble the first batch holds the whole run and the first half, the second
        // batch the continued run and the one without a potential. Of the first half only the
        // status is looked at.
        const RunResult& whole = a[2 * e];
        const RunResult& rest = b[2 * e];
        const RunResult& bare = b[2 * e + 1];
        ASSERT_EQ(rest.status, 0) << rest.out << rest.err;
        EXPECT_EQ(bare.status, 1) << bare.out;
        EXPECT_NE(bare.out.find("[STOP] give pair_style and pair_coeff again after read_restart and before run"),
                  std::string::npos)
            << bare.out;

        const std::vector<Thermo> w = thermoRuns(whole.out);
        const std::vector<Thermo> r = thermoRuns(rest.out);
        ASSERT_EQ(w.size(), 1u);
        ASSERT_EQ(r.size(), 1u);
        // 1000 steps with a row every 50 give 21 rows, the 500 steps after the restart 11.
        ASSERT_EQ(w[0].rows.size(), 21u);
        ASSERT_EQ(r[0].rows.size(), 11u);
        const std::vector<double> end(w[0].rows.back());
        // The rows contain the step, so this also requires the restarted run to count on to 1000
        // instead of ending at 500.
        expectSame(end, r[0].rows.back(), 1e-10, std::string(ensembles[e]) + ": the last thermo row");
        expectSame(lastFrame("whole.dump." + name), lastFrame("rest.dump." + name), 1e-10,
                   std::string(ensembles[e]) + ": the final atoms");

        // Energy is conserved: etotal, with the barostat's share at
        // constant enthalpy, per atom.
        double drift = 0.0;
        for (size_t k = 0; k < w[0].rows.size(); ++k)
        {
            const double h = w[0].at(k, "TotEng") + w[0].at(k, "Ecouple");
            // The largest departure from the first row, divided by the 8 atoms of the cell. For
            // nve the coupling term does not contribute and this is plain energy conservation.
            drift = std::max(drift, std::fabs(h - w[0].at(0, "TotEng") - w[0].at(0, "Ecouple")) / 8.0);
        }
        EXPECT_LT(drift, 2e-3) << ensembles[e];
    }
}

// NVE from rest, 64 atoms moved at random by up to 1e-3 Angstrom from a
// perfect crystal, where collinear triplets give the energy cusps that the
// atoms then keep passing close to: with forces that are the gradient of the
// energy, half the time step quarters the largest energy error (a ratio of
// about 4 over 50 fs; a force that is not the gradient there gives about 1).
TEST(LammpsLayer, NveNextToAPerfectCrystalErrsAsTheTimeStepSquared)
{
    ScopedTempDir dir;
    writeFile("ffield.kirun", potentialText());
    // Doubling the cell in three directions makes 2 * 2 * 2 * 8 = 64 atoms. No velocity command
    // follows, so the atoms start at rest and all motion comes from the forces.
    const std::string cell = replaced(replaced(SIC_CELL, "prism 0 1 0 1 0 1", "prism 0 2 0 2 0 2"),
                                      "random 0.05 0.05 0.05", "random 0.001 0.001 0.001");
    // Both runs cover the same time: 100 steps of 0.0005 ps and 200 steps of 0.00025 ps are 0.05
    // ps each. Only then do the errors differ by the time step alone.
    const char* const steps[2][2] = {{"0.0005", "100"}, {"0.00025", "200"}};
    std::vector<std::string> commands;
    for (int k = 0; k < 2; ++k)
    {
        const std::string name = "nve." + std::to_string(k);
        writeFile(name, cell + SIC_PAIR +
                            "thermo_style   custom step pe ke etotal\n"
                            "thermo_modify  format float %.17g\n"
                            "thermo         1\n"
                            "timestep       " + steps[k][0] + "\n"
                            "fix            md all nve\n"
                            "run            " + steps[k][1] + "\n");
        commands.push_back(lammps("-log none -in " + name));
    }
    const std::vector<RunResult> runs = runAll(commands);

    double errors[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k)
    {
        ASSERT_EQ(runs[k].status, 0) << runs[k].out << runs[k].err;
        const std::vector<Thermo> t = thermoRuns(runs[k].out);
        ASSERT_EQ(t.size(), 1u);
        ASSERT_EQ(t[0].rows.size(), k == 0 ? 101u : 201u);
        // A run in which nothing moved would keep its energy perfectly and prove nothing.
        EXPECT_GT(t[0].at(t[0].rows.size() - 1, "KinEng"), 0.0);
        for (size_t row = 0; row < t[0].rows.size(); ++row)
        {
            errors[k] = std::max(errors[k], std::fabs(t[0].at(row, "TotEng") - t[0].at(0, "TotEng")) / 64.0);
        }
    }
    EXPECT_LT(errors[0], 1e-6) << "eV per atom";
    // An error of second order gives a ratio near 4, an error that does not depend on the step a
    // ratio near 1. The bound of 2.5 lies between the two and leaves some room for the short run.
    EXPECT_GT(errors[0], 2.5 * errors[1]) << errors[0] << " at 0.5 fs, " << errors[1] << " at 0.25 fs";
}

// ffield.kirun of a tested potential, as the export writes it.
std::string exportedText(const TestedPotential& potential)
{
    // Header, reference block and networks are put together in this order, so a test gets the file
    // of a potential with a reference without running the trainer.
    const std::string base = std::string(TEST_DATA_DIR) + "/potential/" + potential.dir;
    std::string middle;
    if (potential.referenceFile != nullptr && std::string(potential.referenceFile) == "kirun.class")
    {
        const std::vector<std::string> lines = splitLines(readFile(potential.referenceSource));
        // The pair potential takes over only three lines of its file, the fourth to the sixth,
        // under a line "3". at() throws if the file is shorter.
        middle = "3\n" + lines.at(3) + "\n" + lines.at(4) + "\n" + lines.at(5) + "\n";
    }
    else if (potential.referenceFile != nullptr)
    {
        // ReaxFF parameters go in as a whole, between markers that show the reader where the block
        // ends.
        middle = ">>> ReaxFF\n" + readFile(potential.referenceSource) + "<<< ReaxFF\n";
    }
    return readFile(base + "/kirun.data") + middle + readFile(base + "/kirun.data_e");
}

TEST(LammpsLayer, PerAtomEnergiesAndStressesSumToTheTotals)
{
    for (const TestedPotential& potential : TESTED)
    {
        SCOPED_TRACE(potential.name);
        ScopedTempDir dir;
        writeFile("ffield.kirun", exportedText(potential));
        // The GaN potential needs its own lattice constant, masses and labels; the two SiC
        // potentials use the cell as it is.
        const bool gan = std::string(potential.labels[0]) == "Ga";

        // 64 atoms in a tilted cell, at constant energy and at constant
        // pressure with a changing tilt. Sums over the atoms beside the
        // totals: pe/atom against pe, stress/atom of the virial alone against
        // minus the virial pressure times the volume, stress/atom with the
        // kinetic part against minus the pressure times the volume, component
        // by component.
        std::string cell = replaced(replaced(SIC_CELL, "region         cell prism 0 1 0 1 0 1 0 0 0",
                                             "region         cell prism 0 2 0 2 0 2 0.4 -0.2 0.3"),
                                    "create_box     2 cell", "box            tilt large\ncreate_box     2 cell");
        std::string pair = SIC_PAIR;
        if (gan)
        {
            cell = replaced(replaced(replaced(cell, "custom 4.36", "custom 4.5"), "mass           1 28.0855",
                                     "mass           1 69.723"),
                            "mass           2 12.011", "mass           2 14.007");
            pair = replaced(pair, "Si C", "Ga N");
        }
        // The reduction yields 13 sums: number 1 is the energy, 2 to 7 are the stresses with the
        // kinetic part and 8 to 13 those of the virial alone. stress/atom has the unit pressure
        // times volume.
        std::string sums = "compute        energy all pe/atom\n"
                           "compute        stress all stress/atom NULL\n"
                           "compute        virial all stress/atom NULL virial\n"
                           "compute        sums all reduce sum c_energy c_stress[*] c_virial[*]\n"
                           "compute        pv all pressure NULL virial\n"
                           "thermo_modify  format float %.17g\n"
                           "thermo         5\n"
                           "timestep       0.0005\n"
                           "velocity       all create 600 99 dist gaussian\n";
        std::string columns = "thermo_style   custom step pe vol c_sums[*]";
        for (int k = 1; k <= 6; ++k)
        {
            const std::string n = std::to_string(k);
            // Per-atom stress has the opposite sign of the pressure, hence the minus. Component k
            // means the same direction in the pressure and in the stress sums, so both can be
            // compared by index.
            sums += "variable       p" + n + " equal -c_thermo_press[" + n + "]*vol\n";
            sums += "variable       w" + n + " equal -c_pv[" + n + "]*vol\n";
            columns += " v_p" + n + " v_w" + n;
        }
        const char* const ensembles[2] = {"nve", "npt temp 300 300 0.05 tri 0 0 0.2"};
        std::vector<std::string> commands;
        for (int e = 0; e < 2; ++e)
        {
            writeFile("in." + std::to_string(e), cell + pair + sums + columns + "\nfix md all " + ensembles[e] +
                                                      "\nrun 20\n");
            commands.push_back(lammps("-log none -in in." + std::to_string(e)));
        }
        const std::vector<RunResult> results = runAll(commands);

        for (int e = 0; e < 2; ++e)
        {
            ASSERT_EQ(results[e].status, 0) << results[e].out << results[e].err;
            const std::vector<Thermo> runs = thermoRuns(results[e].out);
            ASSERT_EQ(runs.size(), 1u);
            const Thermo& t = runs[0];
            // 20 steps with a row every 5 give 5 rows, and the sums are checked in each of them.
            ASSERT_EQ(t.rows.size(), 5u) << ensembles[e];
            for (size_t row = 0; row < t.rows.size(); ++row)
            {
                const std::string what = std::string(ensembles[e]) + ", row " + std::to_string(row);
                const double pe = t.at(row, "PotEng");
                // the trained SiC potential's absolute energies (the tiny
                // ones are far from theirs here)
                if (potential.referenceFile == nullptr)
                {
                    EXPECT_LT(pe, -8000.0) << what;
                }
                // Guards against an agreement of zeros: a potential that gave nothing at all would
                // also have sums equal to its totals. The bound on the virial below serves the
                // same end.
                EXPECT_GT(std::fabs(pe), 10.0) << what;
                EXPECT_NEAR(t.at(row, "c_sums[1]"), pe, 1e-12 * std::fabs(pe)) << what;
                for (int k = 1; k <= 6; ++k)
                {
                    const std::string n = std::to_string(k);
                    const double p = t.at(row, "v_p" + n), w = t.at(row, "v_w" + n);
                    EXPECT_GT(std::fabs(w), potential.referenceFile == nullptr ? 1e5 : 1e3)
                        << what << ", component " << k;
                    // Component k is sum 1 + k with the kinetic part and 7 + k without it, after
                    // the energy at 1. The absolute 1e-3 is small beside virials of at least 1e3
                    // and covers a total pressure that happens to pass near zero.
                    EXPECT_NEAR(t.at(row, "c_sums[" + std::to_string(1 + k) + "]"), p, 1e-10 * std::fabs(p) + 1e-3)
                        << what << ", component " << k;
                    EXPECT_NEAR(t.at(row, "c_sums[" + std::to_string(7 + k) + "]"), w, 1e-10 * std::fabs(w) + 1e-3)
                        << what << ", component " << k;
                }
            }
            if (e == 1)
            {
                // The box has to have changed, or the run at constant pressure would repeat the
                // NVE check.
                EXPECT_GT(std::fabs(t.at(4, "Volume") - t.at(0, "Volume")), 1e-3);
            }
        }
    }
}

TEST(LammpsLayer, WriteDataIsReadBack)
{
    ScopedTempDir dir;
    writeFile("ffield.kirun", potentialText());

    // A run that writes its end as a data file (one line with a comment,
    // one with nocoeff of its own), and runs that read it back, after
    // pair_style nnp and before it: the same atoms, velocities and energies.
    writeFile("write.in", SIC_CELL + std::string(SIC_PAIR) +
                              "velocity all create 300 5 dist gaussian\nfix md all nve\ntimestep 0.0005\n"
                              "thermo_style custom step pe ke press\nthermo_modify format float %.17g\nrun 20\n"
                              "write_data end.data   # the last step\nwrite_data own.data nocoeff\n");
    // run 0 evaluates the atoms just as they were read, so the single row must equal the last row
    // of the run that wrote the file.
    const std::string md = "thermo_style custom step pe ke press\nthermo_modify format float %.17g\nrun 0\n";
    const std::string head = "units metal\natom_style atomic\n";
    writeFile("after.in", head + "read_data end.data\n" + SIC_PAIR + md);
    // Here pair_style stands before read_data and pair_coeff after it, which is the order in which
    // LAMMPS would accept coefficients from a data file.
    writeFile("before.in", head + "pair_style nnp\nread_data own.data\npair_coeff * * ffield.kirun Si C\n" + md);
    RunResult written = runPlain("lammps", "-log none -in write.in");
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    const std::string data = readFile("end.data");
    // The potential has no coefficients that could be written as numbers per type, so the file
    // must have no such section, also for the write_data line that does not say nocoeff itself.
    EXPECT_EQ(data.find("Coeffs"), std::string::npos) << data;
    EXPECT_NE(data.find("Velocities"), std::string::npos) << data;
    EXPECT_NE(data.find("Masses"), std::string::npos) << data;

    const std::vector<RunResult> read = runAll({lammps("-log none -in after.in"), lammps("-log none -in before.in")});
    const std::vector<Thermo> original = thermoRuns(written.out);
    ASSERT_EQ(original.size(), 1u);
    for (const RunResult& r : read)
    {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<Thermo> again = thermoRuns(r.out);
        ASSERT_EQ(again.size(), 1u);
        ASSERT_EQ(again[0].rows.size(), 1u);
        for (const char* column : {"PotEng", "KinEng", "Press"})
        {
            // The writing run ends at step 20 and the reading run stands at step 0: the last row
            // of the one belongs to the first of the other. Equal kinetic energies show that the
            // velocities were carried over as well.
            const double a = original[0].at(original[0].rows.size() - 1, column), b = again[0].at(0, column);
            EXPECT_NEAR(b, a, 1e-10 * std::fabs(a)) << column;
        }
    }
}

// The inputs of examples/md as a user runs them, with a few steps each.
TEST(LammpsLayer, MdExamplesRun)
{
    ScopedTempDir dir;
    writeFile("ffield.kirun", potentialText());
    const std::string examples = std::string(TEST_DATA_DIR) + "/../../examples/md/";
    const std::vector<RunResult> results =
        runAll({lammps("-in " + examples + "nve.lammps -var steps 40"),
                lammps("-in " + examples + "npt.lammps -var steps 40"),
                lammps("-in " + examples + "relax.lammps -var steps 200")});
    for (const RunResult& r : results)
    {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // NVE keeps the energy; its frames carry each atom's energy, which sum
    // to the potential energy of the frame.
    double drift = 0.0;
    // "%*f" reads a number without storing or counting it, so a full match returns 1.
    // linesStartingWith(...).at(0) throws if the summary line is missing.
    ASSERT_EQ(sscanf(linesStartingWith(results[0].out, "NVE: ").at(0).c_str(),
                     "NVE: total energy %*f eV/atom, %lf from the start after 40 steps", &drift), 1)
        << results[0].out;
    EXPECT_LT(std::fabs(drift), 1e-4);
    const std::vector<Thermo> nve = thermoRuns(results[0].out);
    ASSERT_EQ(nve.size(), 2u);
    std::vector<std::string> frame;
    for (const std::string& line : splitLines(readFile("nve.lammpstrj")))
    {
        // Each TIMESTEP line starts the frame anew, so the last frame of the file remains. It has
        // 9 lines before the atoms, and the 64 atoms follow.
        frame = line.rfind("ITEM: TIMESTEP", 0) == 0 ? std::vector<std::string>() : frame;
        frame.push_back(line);
    }
    ASSERT_EQ(frame.size(), 8u + 1u + 64u) << "the first frame at step 0";
    double sum = 0.0;
    for (size_t k = 9; k < frame.size(); ++k)
    {
        const std::vector<std::string> words = splitWords(frame[k]);
        ASSERT_EQ(words.size(), 6u) << frame[k];
        // The sixth word of an atom row is its energy. The sum is only held to 1e-3 against the
        // first row of the first run, as the dump is written with fewer digits.
        sum += std::stod(words[5]);
    }
    EXPECT_NEAR(sum, nve[0].at(0, "PotEng"), 1e-3);

    // NPT and the relaxation print their summaries; the relaxed cell is at
    // zero pressure and is written as a data file that read_data takes.
    EXPECT_EQ(linesStartingWith(results[1].out, "NPT: mean temperature ").size(), 1u) << results[1].out;
    // The pressure starts at 1.0, a value that the bound below would refuse, so it cannot pass
    // without having been read.
    double a = 0.0, pressure = 1.0;
    ASSERT_EQ(sscanf(linesStartingWith(results[2].out, "relaxed: ").at(0).c_str(),
                     "relaxed: lattice constant %lf A, %*f eV/atom, pressure %lf bar", &a, &pressure), 2)
        << results[2].out;
    // A rough window around the 4.36 Angstrom from which the other tests build their SiC cells.
    EXPECT_GT(a, 4.2);
    EXPECT_LT(a, 4.5);
    EXPECT_LT(std::fabs(pressure), 1.0);
    writeFile("read.in", "units metal\natom_style atomic\nread_data relaxed.data\n" + std::string(SIC_PAIR) +
                             "thermo_style custom step press lx\nrun 0\n");
    const RunResult r = runPlain("lammps", "-log none -in read.in");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<Thermo> relaxed = thermoRuns(r.out);
    ASSERT_EQ(relaxed.size(), 1u);
    EXPECT_NEAR(relaxed[0].at(0, "Press"), pressure, 1.0);
    // The relaxed cell has two lattice constants along x. Reading the file back thus confirms both
    // its box and the constant in the summary.
    EXPECT_NEAR(relaxed[0].at(0, "Lx"), 2.0 * a, 1e-4);
}

TEST(LammpsLayer, RunsTheDriversInputWithFrozenAtoms)
{
    ScopedTempDir dir;
    // The potential lies one directory above the run, since the input names it ../ffield.kirun.
    // All later names are relative to period/run.
    ASSERT_EQ(mkdir("period", 0755), 0);
    writeFile("period/ffield.kirun", potentialText());
    ASSERT_EQ(mkdir("period/run", 0755), 0);
    ASSERT_EQ(chdir("period/run"), 0);

    // The script, input and data file as the driver writes them: atoms 1 to
    // 3 and 5 fixed in every component, atom 8 in z only.
    writeFile("lammps.sh", "#!/bin/sh\n\n# caution: runs inp.lammps, writes out.lammps\nlammps < inp.lammps 1> out.lammps 2> err.lammps \n");
    // The order within the input counts: the setforce fixes come after pair_coeff, so they act on
    // forces that already contain the potential, and fix nve comes last.
    writeFile("inp.lammps",
              "units          metal\n"
              "boundary       p p p\n"
              "box            tilt large\n"
              "atom_style     atomic\n"
              "read_data      ./dat.lammps\n"
              "pair_style     nnp\n"
              "pair_coeff     * * ../ffield.kirun Si C\n"
              "\n"
              "group          atoms000 id 1:3 5\n"
              "fix            freeze000 atoms000 setforce 0.0 0.0 0.0\n"
              "velocity       atoms000 set 0.0 0.0 0.0\n"
              "group          atoms110 id 8\n"
              "fix            freeze110 atoms110 setforce NULL NULL 0.0\n"
              "velocity       atoms110 set NULL NULL 0.0\n"
              "\n"
              "dump           myDump all custom 10 xyz.lammpstrj element x y z vx vy vz\n"
              "dump_modify    myDump sort id\n"
              "dump_modify    myDump format float %.16e\n"
              "dump_modify    myDump element Si C\n"
              "\n"
              "thermo_style   custom step time cpu pe ke etotal temp\n"
              "thermo_modify  format float %.16e\n"
              "thermo         1\n"
              "\n"
              "fix            myEnse all nve\n"
              "timestep       5.0000000000000001e-04\n"
              "run            10\n"
              "\n"
              "write_restart  ./lammps.restart\n"
              "\n");
    // Positions near the sites of zinc blende with a constant of 4.36 Angstrom, each moved a
    // little: the first four become Si, the last four C.
    const double positions[8][3] = {{0.02, -0.03, 0.01}, {0.01, 2.2, 2.17}, {2.16, 0.03, 2.2}, {2.19, 2.18, -0.02},
                                    {1.1, 1.07, 1.12}, {1.08, 3.29, 3.26}, {3.27, 1.1, 3.28}, {3.3, 3.25, 1.06}};
    std::string data = "\n 8  atoms\n 2  atom types\n\n 0 4.36 xlo xhi\n 0 4.36 ylo yhi\n 0 4.36 zlo zhi\n"
                       " 0.1 -0.05 0.08 xy xz yz\n\n Atoms\n\n";
    char line[256];
    for (int i = 0; i < 8; ++i)
    {
        snprintf(line, sizeof(line), " %d %d %.16e %.16e %.16e\n", i + 1, i < 4 ? 1 : 2, positions[i][0],
                 positions[i][1], positions[i][2]);
        data += line;
    }
    data += "\n Velocities\n\n";
    for (int i = 0; i < 8; ++i)
    {
        // The atoms to be frozen get velocities as well, the first one (3.0, -2.0, 1.5), so it
        // takes the "velocity ... set" lines of the input to bring them to rest.
        snprintf(line, sizeof(line), " %d %.16e %.16e %.16e\n", i + 1, 3.0 - i, 0.5 * i - 2.0, 1.5);
        data += line;
    }
    data += "\n Masses\n\n 1 2.8085500000000000e+01\n 2 1.2011000000000000e+01\n\n";
    writeFile("dat.lammps", data);

    // The lammps line is the last command of the script, so the script's status is that of LAMMPS,
    // although the output goes into files.
    const RunResult r = run("sh lammps.sh");
    const std::string out = readFile("out.lammps");
    ASSERT_EQ(r.status, 0) << out << readFile("err.lammps");

    // the log as the driver reads it: the thermo header two lines before
    // the first row, and the last row right before "Loop"
    const std::vector<std::string> lines = splitLines(out);
    // The size of the log stands for "not found". The check after the loop then fails for a
    // missing heading before any line is indexed by it.
    size_t perMpi = lines.size(), loop = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (lines[i].rfind("Per MPI ", 0) == 0)
        {
            perMpi = i;
        }
        if (lines[i].rfind("Loop", 0) == 0)
        {
            loop = i;
        }
    }
    ASSERT_LT(perMpi + 2, loop) << out;
    EXPECT_EQ(splitWords(lines[perMpi + 1]),
              std::vector<std::string>({"Step", "Time", "CPU", "PotEng", "KinEng", "TotEng", "Temp"}));
    EXPECT_EQ(splitWords(lines[perMpi + 2]).at(0), "0");
    EXPECT_EQ(splitWords(lines[loop - 1]).at(0), "10");
    // Column 3 is PotEng in the heading checked above.
    const double firstEnergy = std::stod(splitWords(lines[perMpi + 2]).at(3));
    const double lastEnergy = std::stod(splitWords(lines[loop - 1]).at(3));
    EXPECT_LT(firstEnergy, -500.0);
    // The energy must change within the 10 steps; equal values would mean that the free atoms did
    // not move.
    EXPECT_NE(firstEnergy, lastEnergy);
    EXPECT_TRUE(fileExists("lammps.restart"));

    // The frozen atoms keep their places: the setforce fixes act after the
    // potential's forces are in. The free atoms move.
    std::vector<std::vector<double>> atoms;
    for (const std::string& text : splitLines(readFile("xyz.lammpstrj")))
    {
        // An atom row has the label and six numbers. The label is taken off first, because
        // numbers() would otherwise call the row incomplete.
        std::vector<std::string> words = splitWords(text);
        if (words.size() == 7 && (words[0] == "Si" || words[0] == "C"))
        {
            words.erase(words.begin());
            bool complete = false;
            std::string joined;
            for (const std::string& w : words)
            {
                joined += w + " ";
            }
            atoms.push_back(numbers(joined, &complete));
        }
    }
    ASSERT_EQ(atoms.size(), 16u);  // steps 0 and 10
    // The dump is sorted by id, so entry i is atom i + 1 in both frames, and the first eight
    // entries are the start.
    const std::vector<std::vector<double>> last(atoms.begin() + 8, atoms.end());
    for (int i : {0, 1, 2, 4})
    {
        for (int d = 0; d < 3; ++d)
        {
            EXPECT_NEAR(last[i][d], atoms[i][d], 1e-12) << "atom " << i + 1;
            // Exactly zero, not just small: the velocity was set to 0 and a force of 0 adds
            // nothing to it.
            EXPECT_EQ(last[i][3 + d], 0.0) << "atom " << i + 1;
        }
    }
    // Atom 8 is held in z alone: index 2 is its z position and 5 its z velocity. Its x must have
    // moved, which shows that the NULL components were left free. Atom 6 is in no group and moves
    // too.
    EXPECT_NEAR(last[7][2], atoms[7][2], 1e-12);
    EXPECT_EQ(last[7][5], 0.0);
    EXPECT_GT(std::fabs(last[7][0] - atoms[7][0]), 1e-4);
    EXPECT_GT(std::fabs(last[5][1] - atoms[5][1]), 1e-4);
}

TEST(LammpsLayer, RefusalsStopWithTheirMessages)
{
    ScopedTempDir dir;
    const std::string data = readFile(POTENTIAL_DIR + "/kirun.data");
    const std::string networks = readFile(POTENTIAL_DIR + "/kirun.data_e");
    writeFile("ffield.kirun", data + networks);
    // header: kinds and reference flag, descriptors, charges, energy networks
    writeFile("charges.kirun", replaced(data, "\n0\n2 8 5 2\n", "\n1\n2 8 5 2\n1 4 3 1\n") + networks);
    // The reference flag becomes 2, with the line of numbers that then has to follow. The ReaxFF
    // block holds nothing but its title, so reading fails at the general parameters.
    writeFile("reaxff.kirun", replaced(data, "3 1 1 0\n", "3 1 1 2\n5.0 1.0\n") +
                                  ">>> ReaxFF\nReactive MD-force field\n<<< ReaxFF\n" + networks);
    const std::string md = "velocity all create 300 1 dist gaussian\nfix md all nve\nrun 2\n";
    // the cell, pair_style nnp with the given pair_coeff, a short run
    auto served = [&md](const std::string& coeff) { return SIC_CELL + ("pair_style nnp\npair_coeff " + coeff + "\n") + md; };

    struct Refusal
    {
        // The message need only be contained in the output, so an entry may give just its
        // beginning. ranks above 1 selects mpirun, and twin the Lennard-Jones binary; most entries
        // leave twin at its default.
        const char* name;
        std::string input;
        const char* message;
        int ranks;
        bool twin = false;
    };
    // The line "per-atom no" makes this file declare that it has no energies and virials per atom,
    // which the last of the refusals needs.
    writeFile("lj.twin", "0.0104 3.4 7.5\nSi C\nper-atom no\n");
    // Inputs that end with md can be refused as late as the run; those without it must stop at the
    // line in question. The setforce case is a matter of order: the potential is served through a
    // fix, and a setforce before it would act before its forces are added. The unknown fix style
    // shows that LAMMPS's own errors also end with status 1 and reach the output.
    const Refusal refusals[] = {
        {"nnp/coul/long", replaced(SIC_CELL + std::string(SIC_PAIR), "pair_style     nnp\n", "pair_style nnp/coul/long 10.0\n"),
         "[STOP] pair_style nnp/coul/long is not available: LAMMPS's k-space solvers need a Coulomb pair style", 1},
        {"charges", served("* * charges.kirun Si C"),
         "[STOP] atomic charges cannot be evaluated yet: charges.kirun", 1},
        {"damaged ReaxFF parameters", served("* * reaxff.kirun Si C"), "[STOP] cannot read #general parameters.", 1},
        {"missing file", served("* * none.kirun Si C"),
         "[STOP] cannot open file: none.kirun", 1},
        {"unknown label", served("* * ffield.kirun Si Ga"),
         "[STOP] there is unknown element: Ga: ffield.kirun", 1},
        {"type without label", served("* * ffield.kirun Si"),
         "[STOP] pair_coeff * * ffield.kirun names 1 elements for 2 atom types.", 1},
        {"label without type", served("* * ffield.kirun Si C C"),
         "[STOP] pair_coeff * * ffield.kirun names 3 elements for 2 atom types.", 1},
        {"pair_coeff of one pair", served("1 1 ffield.kirun Si"),
         "[STOP] pair_coeff of pair_style nnp must be: pair_coeff * * FILE element-of-type-1 element-of-type-2 ...",
         1},
        {"variable", SIC_CELL + std::string("variable f string ffield.kirun\npair_style nnp\npair_coeff * * ${f} Si C\n"),
         "[STOP] pair_coeff of pair_style nnp cannot use variables", 1},
        {"hybrid", SIC_CELL + std::string("pair_style hybrid/overlay nnp lj/cut 5.0\n"),
         "[STOP] pair_style nnp takes no arguments and cannot be combined with other pair styles.", 1},
        {"no pair_coeff", SIC_CELL + std::string("pair_style nnp\n") + md,
         "[STOP] pair_style nnp needs pair_coeff * * FILE elements before run.", 1},
        {"setforce first", SIC_CELL + std::string("fix hold all setforce 0 0 0\n") + SIC_PAIR + md,
         "[STOP] fix hold setforce comes before the pair_coeff of pair_style nnp", 1},
        {"open boundary", replaced(SIC_CELL + std::string(SIC_PAIR) + md, "boundary       p p p", "boundary p p f"),
         "[STOP] pair_style nnp needs a box periodic in x, y and z (boundary p p p).", 1},
        {"jump", SIC_CELL + std::string(SIC_PAIR) + "label again\nrun 1\njump SELF again\n",
         "[STOP] jump cannot be used", 1},
        {"two ranks", SIC_CELL + std::string(SIC_PAIR) + md, "[STOP] pair_style nnp runs on one process", 2},
        {"an error of LAMMPS", SIC_CELL + std::string(SIC_PAIR) + "fix md all nvx\n", "ERROR: Unrecognized fix style 'nvx'",
         1},
        {"pe/atom of the pair style", SIC_CELL + std::string(SIC_PAIR) + "compute e all pe/atom pair\n" + md,
         "[STOP] compute e pe/atom leaves out pair_style nnp, which this lammps serves through a fix: add the keyword "
         "fix, or give no keywords.", 1},
        {"stress/atom of the pair style", SIC_CELL + std::string(SIC_PAIR) + "compute s all stress/atom NULL ke pair\n" + md,
         "[STOP] compute s stress/atom leaves out pair_style nnp", 1},
        {"per-atom values missing", SIC_CELL + std::string("pair_style nnp\npair_coeff * * lj.twin Si C\n") +
                                        "compute s all centroid/stress/atom NULL\n" + md,
         "[STOP] compute s centroid/stress/atom needs per-atom energies and virials, which pair_style nnp cannot give "
         "for lj.twin: its file says per-atom no", 1, true},
    };

    std::vector<std::string> commands;
    for (size_t k = 0; k < sizeof(refusals) / sizeof(refusals[0]); ++k)
    {
        writeFile("in." + std::to_string(k), refusals[k].input);
        const std::string args = "-log none -in in." + std::to_string(k);
        // The MPI command needs the path of the binary, the others go through their helpers. The
        // results keep the order of the table, so index k serves both.
        commands.push_back(refusals[k].ranks > 1 ? mpiCommand(PLATFORM_BIN_DIR "/lammps", refusals[k].ranks, args)
                           : refusals[k].twin    ? twin(args)
                                                 : lammps(args));
    }
    const std::vector<RunResult> results = runAll(commands);
    for (size_t k = 0; k < results.size(); ++k)
    {
        EXPECT_EQ(results[k].status, 1) << refusals[k].name << "\n" << results[k].out << results[k].err;
        EXPECT_NE(results[k].out.find(refusals[k].message), std::string::npos)
            << refusals[k].name << "\n" << results[k].out;
    }
}

// A potential whose values are no numbers stops the run naming what is not
// finite, before any atom moves: networks whose weights overflow the energy,
// and a ReaxFF reference with a Si-Si bond energy of 1e308.
TEST(LammpsLayer, NonFiniteValuesStopNamingTheirCause)
{
    ScopedTempDir dir;
    std::string overflowing;
    {
        std::istringstream in(readFile(POTENTIAL_DIR + "/kirun.data_e"));
        std::string line;
        while (std::getline(in, line))
        {
            std::istringstream words(line);
            std::string word;
            while (words >> word)
            {
                // Words with the letter e are the weights and biases, integers stay. 1.0e200 is a
                // valid double, but the product of two such weights is not, so the file can be
                // read and the failure comes with the first energy.
                overflowing += (word.find('e') != std::string::npos ? "1.0e200" : word) + " ";
            }
            overflowing += "\n";
        }
    }
    writeFile("networks.kirun", readFile(POTENTIAL_DIR + "/kirun.data") + overflowing);

    const std::string reaxDir = std::string(TEST_DATA_DIR) + "/potential/sic-reaxff/";
    for (const char* name : {"kirun.data", "kirun.data_e", "kirun.prop"})
    {
        writeFile(name, readFile(reaxDir + name));
    }
    std::string hugeBond = readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC");
    // The new text is as long as the 15 characters it replaces, so the columns after it do not
    // shift. If the row were not found, replace would throw for the position npos.
    hugeBond.replace(hugeBond.find("  2  2 143.8966"), 15, "  2  2 1.0e308 ");
    writeFile("ffield.reax", hugeBond);
    // The export accepts the value, which is a finite number, and so produces a file whose fault
    // shows only in the evaluation.
    RunResult exported = runPlain(KIRUN_D_BIN, "--export");
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    // The file is renamed so that its name tells the two cases apart in the inputs and in the
    // trace.
    ASSERT_EQ(rename("ffield.kirun", "reaxff.kirun"), 0);

    const struct
    {
        const char* file;
        const char* message;
    } cases[] = {
        {"networks.kirun", "[STOP] energy of neural network is NaN or infinite."},
        // the bond energy is still a number in this cell, its slope is not
        {"reaxff.kirun", "[STOP] force of ReaxFF potential is NaN or infinite."},
    };
    std::vector<std::string> commands;
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k)
    {
        writeFile("in." + std::to_string(k), SIC_CELL + std::string("pair_style nnp\npair_coeff * * ") +
                                                 cases[k].file +
                                                 " Si C\nvelocity all create 300 1 dist gaussian\n"
                                                 "fix md all nve\nrun 2\n");
        commands.push_back(lammps("-log none -in in." + std::to_string(k)));
    }
    const std::vector<RunResult> results = runAll(commands);
    for (size_t k = 0; k < results.size(); ++k)
    {
        SCOPED_TRACE(cases[k].file);
        EXPECT_EQ(results[k].status, 1) << results[k].out << results[k].err;
        EXPECT_NE(results[k].out.find(cases[k].message), std::string::npos) << results[k].out;
        // First and last occurrence coincide, so the run stops with one message and does not
        // report further failures after it.
        EXPECT_EQ(results[k].out.find("[STOP]"), results[k].out.rfind("[STOP]")) << results[k].out;
    }
}
