// The DFT adapter without pw.x: what it accepts and refuses in espresso.in,
// the geometry it holds, the run input it writes, and the results it reads
// from pw.x's output.
#include <gtest/gtest.h>

#include "EspressoTestUtil.h"

#include <cmath>
#include <memory>

using namespace testutil;
using namespace drivertest;

namespace
{

// The helper's output is compared as a whole, so these texts must match the adapter's messages
// character for character, blank lines included. This hint is one block for all the required
// settings: a wrong ibrav and a missing tkirun print the same text, so the output does not tell
// which setting was refused.
const std::string PLEASE_SET = "\nplease set the following into espresso.in:\n\n"
                               "&CONTROL\n  calculation = 'scf'\n  tprnfor = .true.\n  tkirun = .true.\n/\n\n"
                               "&SYSTEM\n  ibrav = 0\n  nosym = .true.\n/\n\n";
const std::string DO_NOT_SET = "\nDO NOT set the following in espresso.in:\n\n"
                               "&CONTROL\n  prefix = ****\n  outdir = ****\n/\n\n";
// The last line names the stage that refused the input. This one stands for the first reading of
// the file, with its settings, counts and missing or doubled cards; the next three stand for the
// contents of one card each.
const std::string STOP_FILE = "[STOP] error in reading the file: espresso.in\n";
const std::string STOP_SPECIES = "[STOP] error in reading ATOMIC_SPECIES: espresso.in\n";
const std::string STOP_CELL = "[STOP] error in reading CELL_PARAMETERS: espresso.in\n";
const std::string STOP_ATOMS = "[STOP] error in reading ATOMIC_POSITIONS: espresso.in\n";

}

TEST(Espresso, TemplateGeometryAndRunInput)
{
    ScopedTempDir tmp;
    TemplateFiles::templateInputOfESPRESSO("espresso.in", false);
    // Read back as text because adapterOf writes the input to espresso.in itself; the adapter thus
    // gets the template unchanged.
    const std::string input = readFile("espresso.in");
    std::string report;
    auto espresso = adapterOf(input, &report);
    EXPECT_EQ(report, golden("espresso/template-geometry.txt"));
    EXPECT_EQ(espresso->getNumAtoms(), 8);
    EXPECT_EQ(espresso->getMasses()[0], 28.0855);

    // The run input has the same file name as the adapter's own input, so it goes to a directory
    // of its own and both can exist.
    makeDirectory("run");
    ASSERT_TRUE(espresso->writeInpFile("run"));
    EXPECT_EQ(readFile("run/espresso.in"), golden("espresso/template-run.in"));
}

// Each input differs from the accepted BASE by one defect, or by the few edits needed to reach one
// check, and must give exactly one message and exit status 1.
TEST(Espresso, RefusedInputs)
{
    // Nine characters, two over the limit of seven; the accepted inputs use "Silicon", which is
    // exactly seven.
    const std::string longLabel = "Silicon12";
    struct Case
    {
        std::string input;
        // The whole standard output: the explanation, then the stop line of the stage.
        std::string out;
    };
    // Some cases pin the order of the checks. Without ntyp but with the species card, the count is
    // reported as not set; with both gone, the missing species are reported instead. A value is
    // not judged as a number: ibrav = 00 is refused. The line of 600 characters is refused
    // although it is a comment. A mass of zero or less asks for the element's own mass, so there
    // an unknown label such as Xx stops the program. In the last case the first cell row is zero,
    // and so is the lattice constant taken from its length.
    const Case cases[] = {
        {edited("'scf'", "'relax'"), PLEASE_SET + STOP_FILE},
        {edited("ibrav = 0", "ibrav = 2"), PLEASE_SET + STOP_FILE},
        {edited("ibrav = 0,", "ibrav = 2, ibrav = 0,"), PLEASE_SET + STOP_FILE},  // the first on a line counts
        {edited("ibrav = 0", "ibrav = 00"), PLEASE_SET + STOP_FILE},
        {edited("  tkirun = .true.\n", ""), PLEASE_SET + STOP_FILE},
        {edited("tprnfor = .true.", "tprnfor = .f."), PLEASE_SET + STOP_FILE},
        {edited("  ecutwfc", "  nosym = f\n  ecutwfc"), PLEASE_SET + STOP_FILE},  // a later line overrides
        {edited("&CONTROL\n", "&CONTROL\n  title = 'a prefix of the run'\n"), DO_NOT_SET + STOP_FILE},
        {edited("/\n&SYSTEM", "  outdir = './tmp'\n/\n&SYSTEM"), DO_NOT_SET + STOP_FILE},
        {edited("ATOMIC_POSITIONS {angstrom}", "ATOMIC_POSITIONS"),
         "\nunits of ATOMIC_POSITIONS must be \"{bohr|angstrom|alat|crystal}\".\n" + STOP_FILE},
        {edited("CELL_PARAMETERS {angstrom}", "CELL_PARAMETERS {alat}"),
         "\nunits of CELL_PARAMETERS must be \"{bohr|angstrom}\".\n" + STOP_FILE},
        {edited("ntyp = 1, ", ""), "\nnumber of species is not set.\n" + STOP_FILE},
        {edited("nat = 2, ", ""), "\nnumber of atoms is not set.\n" + STOP_FILE},
        {edited(SPECIES_CARD, ""),
         "\nthere are not enough species in the file: espresso.in\n\n" + STOP_FILE},
        {edit(edited("ntyp = 1, ", ""), SPECIES_CARD, ""),
         "\nthere are no species in the file: espresso.in\n\n" + STOP_FILE},
        {edit(edited("nat = 2, ", ""), POSITIONS_CARD, ""),
         "\nthere are no atoms in the file: espresso.in\n\n" + STOP_FILE},
        {edited("nat = 2", "nat = 3"), "\nthere are not enough atoms in the file: espresso.in\n\n" + STOP_FILE},
        {edited(CELL_CARD, ""),
         "\nthere are not CELL_PARAMETERS in the file: espresso.in\n\n" + STOP_FILE},
        {BASE + "CELL_PARAMETERS {angstrom}\n 1 0 0\n 0 1 0\n 0 0 1\n",
         "\nCELL_PARAMETERS is given twice in the file: espresso.in\n\n" + STOP_FILE},
        {BASE + "ATOMIC_POSITIONS {angstrom}\nSi 0 0 0\nSi 1 1 1\n",
         "\nATOMIC_POSITIONS is given twice in the file: espresso.in\n\n" + STOP_FILE},
        {BASE + "ATOMIC_SPECIES\nSi 28.0855 Si.pz-vbc.UPF\n",
         "\nATOMIC_SPECIES is given twice in the file: espresso.in\n\n" + STOP_FILE},
        {"! " + std::string(598, 'x') + "\n" + BASE, "\ntoo long line in the file: espresso.in\n\n" + STOP_FILE},
        {withMainLines(2048), "[STOP] too much lines in a file.\n"},
        {edited("Si 28.0855", "Si heavy"),
         "\nincorrect line in ATOMIC_SPECIES:\n  Si heavy Si.pz-vbc.UPF\n\n" + STOP_SPECIES},
        {edited("Si 28.0855", "Si nan"), "\nincorrect line in ATOMIC_SPECIES:\n  Si nan Si.pz-vbc.UPF\n\n" + STOP_SPECIES},
        {edited("Si 28.0855", longLabel + " 28.0855"),
         "\ntoo long label (over 7 characters) in ATOMIC_SPECIES:\n  Silicon12 28.0855 Si.pz-vbc.UPF\n\n" + STOP_SPECIES},
        {edited("Si 28.0855", "Xx -1.0"), "[STOP] cannot resolve the atomic number of the element: Xx\n"},
        {edited("Si 28.0855", "12 0.0"), "[STOP] cannot resolve the atomic number of the element: 12\n"},
        {edited("  2.715 0.0 2.715\n", "  2.715 0.0\n"),
         "\nincorrect 2-nd line in CELL_PARAMETERS:\n    2.715 0.0\n\n" + STOP_CELL},
        {edited("  2.715 2.715 0.0\n", "  2.715 2.715 inf\n"),
         "\nincorrect 3-rd line in CELL_PARAMETERS:\n    2.715 2.715 inf\n\n" + STOP_CELL},
        {edited("Si 0.05 0.0 0.0", "Ge 0.05 0.0 0.0"),
         "\nincorrect element in ATOMIC_POSITIONS:\n  Ge 0.05 0.0 0.0\n\n" + STOP_ATOMS},
        {edited("Si 0.05 0.0 0.0", "Si 0.05 nan 0.0"),
         "\nincorrect line in ATOMIC_POSITIONS:\n  Si 0.05 nan 0.0\n\n" + STOP_ATOMS},
        {edited("Si 0.05 0.0 0.0", "Si 0.05 0.0"), "\nincorrect line in ATOMIC_POSITIONS:\n  Si 0.05 0.0\n\n" + STOP_ATOMS},
        {edited("Si 0.05 0.0 0.0", longLabel + " 0.05 0.0 0.0"),
         "\ntoo long label (over 7 characters) in ATOMIC_POSITIONS:\n  Silicon12 0.05 0.0 0.0\n\n" + STOP_ATOMS},
        {edit(edited("{angstrom}\nSi 0.05", "{alat}\nSi 0.05"), "  0.0 2.715 2.715\n", "  0.0 0.0 0.0\n"),
         "\nlattice constant is not positive.\n" + STOP_ATOMS},
    };
    for (const Case& c : cases)
    {
        // A new directory for each case, so no file of an earlier case can be read by a later one.
        ScopedTempDir tmp;
        TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
        writeFile("espresso.in", c.input);
        // The refusal ends the process, so the adapter runs in a helper program and the test goes
        // on to the next case.
        const RunResult r = runHelper("espresso espresso.in");
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }

    ScopedTempDir tmp;
    TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
    // A file that cannot be opened gets no hint about settings, just the name and the stop line,
    // both with the name given on the command line.
    const RunResult r = runHelper("espresso missing.in");
    EXPECT_EQ(r.out, "\ncannot open the file: missing.in\n\n[STOP] error in reading the file: missing.in\n");
}

TEST(Espresso, AcceptedInputs)
{
    // These are the counterparts of refused inputs. An ibrav of 2 is harmless here because the
    // right value follows on a later line, while two values on one line are settled by the first.
    // 2047 main lines are the most that pass: 2031 fillers and the 16 of BASE; one more is
    // refused.
    const std::string inputs[] = {
        // Without calculation; keys in any case, anywhere on a line.
        edited("  calculation = 'scf'\n", ""),
        edited("  tprnfor = .true.\n  tkirun = .true.\n", "  TPRNFOR=T, tkirun='.TRUE.'\n"),
        // A later value overrides an earlier one.
        edited("  ibrav = 0,", "  ibrav = 2\n  ibrav = 0,"),
        edited("'scf'", "'relax'\n  calculation = 'scf'"),
        withMainLines(2047),
    };
    for (const std::string& input : inputs)
    {
        ScopedTempDir tmp;
        auto espresso = adapterOf(input);
        EXPECT_EQ(espresso->getNumAtoms(), 2) << input;
    }

    // Cards in another order, a seven-character label, tabs and comments.
    ScopedTempDir tmp;
    // The crystal positions stand before the cell they depend on, so they can be placed only after
    // the whole file is read. The second atom is spelled "silicon" and must still find the species
    // "Silicon"; the mass of -1 asks for the element's own.
    const std::string input = "&control\n calculation='scf', tprnfor=.true., tkirun=.true. ! comment\n/\n"
                              "&system\n\tibrav=0\n\tnat=2 ntyp=1 nosym=.true. ecutwfc=12\n/\n"
                              "ATOMIC_POSITIONS (crystal)\nSilicon 0.0 0.0 0.0\nsilicon 0.25 0.25 0.25 # the second\n"
                              "atomic_species\nSilicon -1 Si.pz-vbc.UPF\n"
                              "cell_parameters bohr\n 0.0 5.13 5.13\n 5.13 0.0 5.13\n 5.13 5.13 0.0\n"
                              "K_POINTS gamma\n\n   \n! trailing comment\n\n";
    auto espresso = adapterOf(input);
    EXPECT_EQ(espresso->getNumAtoms(), 2);
    // The label keeps the spelling of the species card, and the mass is found although the label
    // is longer than the element's symbol.
    EXPECT_EQ(espresso->getElems(), std::vector<std::string>{"Silicon"});
    EXPECT_EQ(espresso->getMasses()[0], 28.0855);
    makeDirectory("run");
    ASSERT_TRUE(espresso->writeInpFile("run"));
    // The cards of the cell and the atoms come last, in angstrom; trailing
    // empty and comment lines are dropped.
    const std::string written = readFile("run/espresso.in");
    // Everything before the appended cards. The search is case-sensitive, so the input's own
    // lowercase cell card would show up here if it were copied along. The species line keeps its
    // -1: the mass that was looked up is not written back.
    EXPECT_EQ(written.substr(0, written.find("\nCELL_PARAMETERS")),
              "&control\n calculation='scf', tprnfor=.true., tkirun=.true. ! comment\n/\n"
              "&system\n\tibrav=0\n\tnat=2 ntyp=1 nosym=.true. ecutwfc=12\n/\n"
              "atomic_species\nSilicon -1 Si.pz-vbc.UPF\nK_POINTS gamma\n");
}

TEST(Espresso, ConversionsOfUnits)
{
    const double a[3] = {0.0, 2.715, 2.715};
    const double b[3] = {2.715, 0.0, 2.715};
    const double c[3] = {2.715, 2.715, 0.0};
    // The lattice constant is the length of the first cell row, sqrt(0 + 2.715^2 + 2.715^2), about
    // 3.84 angstrom.
    const double alat = 2.715 * sqrt(2.0);
    struct Case
    {
        const char* unit;
        double expected[3];  // the first atom at (0.1, 0.2, 0.3) in the unit
    };
    // For crystal the numbers are weights of the cell rows: x = 0.1 * 0 + 0.2 * 2.715 + 0.3 *
    // 2.715 = 1.3575, and likewise y = 1.086 and z = 0.8145.
    const Case cases[] = {
        {"angstrom", {0.1, 0.2, 0.3}},
        {"bohr", {0.1 * BOHR, 0.2 * BOHR, 0.3 * BOHR}},
        {"alat", {0.1 * alat, 0.2 * alat, 0.3 * alat}},
        {"crystal", {0.1 * a[0] + 0.2 * b[0] + 0.3 * c[0], 0.1 * a[1] + 0.2 * b[1] + 0.3 * c[1],
                     0.1 * a[2] + 0.2 * b[2] + 0.3 * c[2]}},
    };
    for (const Case& k : cases)
    {
        ScopedTempDir tmp;
        // The searched text runs over the line end into the first atom, because "{angstrom}" alone
        // would match the cell card, which comes first in BASE.
        auto espresso = adapterOf(edited("{angstrom}\nSi 0.05 0.0 0.0", std::string("{") + k.unit + "}\nSi 0.1 0.2 0.3"));
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_NEAR(espresso->getCoords()[0][i], k.expected[i], 1e-12) << k.unit;
            // Exact, since a cell given in angstrom needs no conversion and the unit of the
            // positions must not touch it.
            EXPECT_EQ(espresso->getCell()[0][i], a[i]);
        }
    }

    // A cell in bohr.
    ScopedTempDir tmp;
    // Two different numbers, so that swapped components would be noticed. The other rows keep
    // their 2.715, now read as bohr: the unit of the card holds for all three rows.
    auto espresso = adapterOf(edited("CELL_PARAMETERS {angstrom}\n  0.0 2.715 2.715", "CELL_PARAMETERS bohr\n  0.0 5.1 5.2"));
    EXPECT_NEAR(espresso->getCell()[0][1], 5.1 * BOHR, 1e-12);
    EXPECT_NEAR(espresso->getCell()[0][2], 5.2 * BOHR, 1e-12);
    EXPECT_NEAR(espresso->getCell()[1][0], 2.715 * BOHR, 1e-12);
}

TEST(Espresso, PositionsInCellUnitsNeedACell)
{
    ScopedTempDir tmp;
    // Built on a good input first, so that the reading steps can then be called one by one on an
    // existing adapter. It already holds BASE's cell, and the failures below show that this older
    // cell does not serve the new file's positions.
    auto espresso = adapterOf(BASE);
    for (const char* unit : {"crystal", "alat"})
    {
        // Read again without a cell: the reader refuses the file, and the
        // positions cannot be placed.
        writeFile("nocell.in", edit(edited("{angstrom}\nSi 0.05", std::string("{") + unit + "}\nSi 0.05"), CELL_CARD, ""));
        CaptureStdout capture;
        // The steps run in the order species, cell, atoms. The species are still parsed from the
        // refused file. Three calls fail but two messages appear, so one of the failures is
        // silent.
        EXPECT_FALSE(espresso->readInpFile("nocell.in"));
        EXPECT_TRUE(espresso->parseSpecs());
        EXPECT_FALSE(espresso->parseCell());
        EXPECT_FALSE(espresso->parseAtoms());
        EXPECT_EQ(capture.text(), "\nthere are not CELL_PARAMETERS in the file: nocell.in\n\n"
                                  "\ncell is not defined but unit of ATOMIC_POSITIONS is " + std::string(unit) + ".\n");
    }
}

TEST(Espresso, MassesAndElementSymbols)
{
    struct Case
    {
        const char* label;
        const char* symbol;
        int atomNum;
    };
    // The symbol ends at a digit, an underscore or a sign. Its case is kept as written, while the
    // number is found in either case: "fe" stays "fe" and still gives 26.
    const Case cases[] = {
        {"Si", "Si", 14}, {"Si_a", "Si", 14}, {"Si1", "Si", 14}, {"C12", "C", 6},
        {"Fe2", "Fe", 26}, {"fe", "fe", 26}, {"O-", "O", 8},   {"Mt", "Mt", 109},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ESPRESSO::toRealElementName(c.label), c.symbol);
        EXPECT_EQ(ESPRESSO::elementToAtomNum(c.label), c.atomNum) << c.label;
    }
    EXPECT_EQ(ESPRESSO::atomNumToMass(14), 28.0855);
    EXPECT_EQ(ESPRESSO::atomNumToMass(26), 55.845);

    ScopedTempDir tmp;
    struct Mass
    {
        const char* species;
        double mass;
    };
    // A mass of zero or less is replaced by the element's own; a positive one is kept even when it
    // differs from it.
    for (const Mass& m : {Mass{"Si -1.0", 28.0855}, Mass{"Si 0.0", 28.0855}, Mass{"Si 30.0", 30.0}})
    {
        auto espresso = adapterOf(edited("Si 28.0855", m.species));
        EXPECT_EQ(espresso->getMasses()[0], m.mass) << m.species;
    }
    // The new species goes before Si, so Fe2 has index 0 and Si index 1. The first atom is still
    // Si and gets 1; the second becomes "fe2", matches Fe2 in spite of its case and gets 0.
    auto espresso = adapterOf(edit(edit(edited("ntyp = 1", "ntyp = 2"), "Si 28.0855", "Fe2 -1 Fe.UPF\nSi 28.0855"),
                                   "Si 1.3575", "fe2 1.3575"));
    EXPECT_EQ(espresso->getNumSpecs(), 2);
    EXPECT_EQ(espresso->getMasses()[0], 55.845);
    EXPECT_EQ(espresso->getISpecs()[0], 1);
    EXPECT_EQ(espresso->getISpecs()[1], 0);
}

TEST(Espresso, FixedComponentsAreKeptAndWritten)
{
    ScopedTempDir tmp;
    std::string report;
    // In the file 0 means held and 1 means free, the reverse of the adapter's own flags: "0 0 1"
    // becomes true, true, false. An atom without flags is free, and the report prints none for it.
    auto espresso = adapterOf(edited("Si 0.05 0.0 0.0", "Si 0.05 0.0 0.0 0 0 1"), &report);
    const bool* fixed = espresso->getFixeds()[0];
    EXPECT_TRUE(fixed[0]);
    EXPECT_TRUE(fixed[1]);
    EXPECT_FALSE(fixed[2]);
    EXPECT_FALSE(espresso->getFixeds()[1][0]);
    EXPECT_NE(report.find("    1    Si      0.050000   0.000000   0.000000    0  0  1\n"
                          "    2    Si      1.357500   1.357500   1.357500\n"),
              std::string::npos)
        << report;

    // The setters copy the values; the run input writes them in full, the
    // flags behind a fixed atom.
    const double cellRows[3][3] = {{0.0, 2.8, 2.8}, {2.8, 0.0, 2.8}, {2.8, 2.8, 0.0}};
    // One third has no exact binary form, so it shows whether all 17 significant digits are
    // written, enough to read the same double back.
    const double atomRows[2][3] = {{0.125, 1.0 / 3.0, -0.5}, {1.4, 1.4, 1.4}};
    const double* cell[3] = {cellRows[0], cellRows[1], cellRows[2]};
    const double* coords[2] = {atomRows[0], atomRows[1]};
    espresso->setCell(cell);
    espresso->setCoords(coords);
    makeDirectory("run");
    ASSERT_TRUE(espresso->writeInpFile("run"));
    const std::string written = readFile("run/espresso.in");
    EXPECT_EQ(written.substr(written.find("\nCELL_PARAMETERS")),
              "\nCELL_PARAMETERS {angstrom}\n"
              "0.0000000000000000e+00 2.7999999999999998e+00 2.7999999999999998e+00\n"
              "2.7999999999999998e+00 0.0000000000000000e+00 2.7999999999999998e+00\n"
              "2.7999999999999998e+00 2.7999999999999998e+00 0.0000000000000000e+00\n"
              "\nATOMIC_POSITIONS {angstrom}\n"
              "Si 1.2500000000000000e-01 3.3333333333333331e-01 -5.0000000000000000e-01  0 0 1\n"
              "Si 1.3999999999999999e+00 1.3999999999999999e+00 1.3999999999999999e+00\n\n");
    // The rest of the input is kept character for character; the cell card is taken out of the
    // middle, so the species card follows the k-points directly.
    EXPECT_EQ(written.substr(0, written.find("\nCELL_PARAMETERS")),
              BASE.substr(0, BASE.find("CELL_PARAMETERS")) + "ATOMIC_SPECIES\nSi 28.0855 Si.pz-vbc.UPF\n");
}

TEST(Espresso, ResultsOfTheOutput)
{
    // From Ry/bohr to eV/angstrom, about 25.711.
    const double F = RY / BOHR;
    const std::string plain = golden("espresso/plain.out");
    const std::string forceLine2 = "     atom    2 type  1   force =     0.05766322    0.00000051   -0.00000034\n";
    // Works on a copy of the plain output. If the text to replace is not found, the test fails
    // instead of silently running the case on an unchanged output.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = plain;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case
    {
        const char* name;
        std::string output;
        bool converged;
        double energy;  // Ry
    };
    // Energy and forces fail differently. Without a usable energy, energy and forces are both
    // zero, although the force block is intact. With a bad force block the energy is kept, but the
    // forces are all zero and the run does not count as converged.
    const Case cases[] = {
        {"plain", plain, true, -14.53944105},
        {"hybrid: the final !! line", golden("espresso/hybrid.out"), true, -14.53944105},
        {"short force block", golden("espresso/short-forces.out"), false, -14.53944105},
        {"no energy line", replaced("!    total", "     total"), false, 0.0},
        {"energy not a number", replaced("-14.53944105 Ry", "NaN Ry"), false, 0.0},
        {"a force not a number", replaced("0.05766322    0.00000051", "nan    0.00000051"), false, -14.53944105},
        {"force of a line cut short", replaced(forceLine2, "     atom    2 type  1   force =\n"), false, -14.53944105},
        {"no force block", replaced("     Forces acting", "     Force  acting"), false, -14.53944105},
        {"long lines anywhere", replaced("     JOB DONE.", std::string(20000, '=') + "\n!" + std::string(9000, ' ')),
         true, -14.53944105},
        {"a later '!' line after the forces", plain + "!    total energy              =     -1.0 Ry\n", true,
         -14.53944105},
    };
    ScopedTempDir tmp;
    // One adapter reads all the outputs in turn, so each failing case also shows that values of
    // the converged case before it are not left behind.
    auto espresso = adapterOf(BASE);
    makeDirectory("run");
    for (const Case& c : cases)
    {
        writeFile("run/espresso.out", c.output);
        CaptureStdout capture;
        EXPECT_EQ(espresso->onCalculated("run"), c.converged) << c.name;
        capture.text();
        EXPECT_EQ(espresso->isConverged(), c.converged) << c.name;
        EXPECT_NEAR(espresso->getEnergy(), c.energy * RY, 1e-9) << c.name;
        // Compared exactly, so the adapter has to scale by the same factor: the first component is
        // about -1.4826 eV/angstrom. The next check takes the last component of the last atom, the
        // end of the block.
        const double expected = c.converged ? -0.05766322 * F : 0.0;
        EXPECT_EQ(espresso->getForces()[0][0], expected) << c.name;
        EXPECT_EQ(espresso->getForces()[1][2], c.converged ? -0.00000034 * F : 0.0) << c.name;
    }

    // The last case above converged, so the final check shows that a missing output also clears
    // that state.
    remove("run/espresso.out");
    CaptureStdout capture;
    EXPECT_FALSE(espresso->onCalculated("run"));
    EXPECT_EQ(capture.text(), "\ncannot open the file: run/espresso.out\n\n");
    EXPECT_FALSE(espresso->isConverged());
}

TEST(Espresso, CrashFilesAndStaleOutputs)
{
    ScopedTempDir tmp;
    auto espresso = adapterOf(BASE);
    char name[Calculator::NAME_LENGTH];
    std::vector<std::string> names;
    // The index counts up from zero until the adapter returns false, which ends the list.
    for (int i = 0; espresso->nameOfCrash(i, name); ++i)
    {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"espresso.sh", "espresso.in", "espresso.out", "espresso.err", "CRASH",
                                               "pwscf.kirun"}));
    espresso->nameOfShell(name);
    EXPECT_STREQ(name, "espresso.sh");

    makeDirectory("run");
    // Outputs of an earlier run could be taken for results of the new one, so they must be gone
    // before pw.x starts. The input stays, as the new run reads it.
    for (const char* stale : {"espresso.out", "espresso.err", "pwscf.kirun", "CRASH", "espresso.in"})
    {
        writeFile(std::string("run/") + stale, "of an earlier run\n");
    }
    EXPECT_TRUE(espresso->onCalculating("run"));
    EXPECT_EQ(listDirectory("run"), std::vector<std::string>{"espresso.in"});
}
