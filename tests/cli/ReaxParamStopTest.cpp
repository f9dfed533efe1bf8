// The ReaxFF parameter reader on files it must refuse: the published files
// that name an element this system does not know or lay out an atom in five
// lines, and single edits of ffield.reax.cho, each with its exact message and
// status 1, in both precisions.
#include <gtest/gtest.h>

#include "CliUtil.h"
#include "ReaxTestUtil.h"

using namespace testutil;
using namespace reaxtest;

namespace
{

// Runs a table of bad inputs through two builds of the reader and compares exit status and
// standard output. A row pairs an edit with the expected message; the test applies it to the text
// of a good file, writes the result as ffield.reax in a temporary directory and lets expectStop
// start the readers there. The rows share that one file name, so a row is checked before the next
// is written. The named defect has to be the first one the reader meets, which ties the table to
// the order of the reader's checks.
const char* const CHECKERS[2] = {REAX_PARAM_BIN, REAX_PARAM_D_BIN};

// Runs the reader on ffield.reax of the current directory.
void expectStop(const std::string& args, const std::string& message, const std::string& what)
{
    for (const char* checker : CHECKERS)
    {
        RunResult r = runPlain(checker, args);
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
        // The output is compared as a whole, so a second message or a line printed before the stop
        // fails here too. Standard error is only shown when the status is wrong.
        EXPECT_EQ(r.out, "[STOP] " + message + "\n") << what;
    }
}

// One row of the table. It holds the edit and not the finished text, so a row shows just what
// differs from the good file.
struct StopCase
{
    const char* what;
    Edit edit;
    std::string message;
};

// Pads a line with readable numbers, seven characters at a time, until it holds at least 1500.
// From "1.5105", 214 additions give 6 + 1498 = 1504 characters. In a numeric line the length is
// then the only thing left to refuse.
std::string longLine(const std::string& start)
{
    std::string line = start;
    while (line.size() < 1500)
    {
        line += " 1.0000";
    }
    return line;
}

// Gives the first element (C) an inner wall of radius 1.0, energy 0.1 and
// steepness 10, which switches it on for every pair.
Edit innerWallOn()
{
    // The last three values are the wall's radius, energy and steepness. With only C edited, H is
    // the element the reader complains about, so a row about a later check must give H a usable
    // radius as well. The p_core2 row also fills in O, or O's missing radius could be reported
    // before the C-H pair.
    return setLine(atomLine(1, 4), "  -2.8983 2.5000 1.0564 4.0000 2.9663 1.0 0.1 10.0");
}

// Line numbers, token positions and generalLine count from zero: setToken(1, 0, ...) changes the
// first word of the second line, and generalLine(12) is the thirteenth general parameter. Atoms,
// their lines, bonds and off-diagonal rows count from one, as in the messages. keepLines takes a
// number of lines, so the cut falls just before the line whose index is given:
// keepLines(atomLine(O, 2)) leaves the third atom with its first line only, hence "@2nd-line :
// iatom=3".
std::vector<StopCase> damagedCho()
{
    // Positions of the two elements in the base file, where C is 1; they return as iatom in the
    // messages. With three atoms, 4 is the first index out of range.
    const int H = 2;
    const int O = 3;
    // Some rows need a second edit to reach their check. An off-diagonal row gives a pair its own
    // values, so that entry is first made -1.0 or 0.0; the pair then falls back to mixing the
    // atoms' values, where the signs clash. The row without swb lowers the count to 12 and removes
    // the 39 - 12 = 27 lines left over, which would otherwise be read as the atom section.
    // 2147483648 is one above the largest 32-bit int and fails as unreadable, while 2147483647 is
    // read and fails as too large.
    return {
        {"empty file", keepLines(0), "cannot read the first comment line."},
        {"comment only", keepLines(1), "cannot read #general parameters."},
        {"count not a number", setToken(1, 0, "x39"), "cannot read #general parameters."},
        {"count not an integer", setToken(1, 0, "39.0"), "cannot read #general parameters."},
        {"count zero", setToken(1, 0, "0"), "#general parameters is not positive."},
        {"count negative", setToken(1, 0, "-39"), "#general parameters is not positive."},
        {"general nan", setToken(generalLine(5), 0, "nan"), "cannot read a general parameter."},
        {"general not a number", setToken(generalLine(30), 0, "0.69.91"), "cannot read a general parameter."},
        {"general blank", setLine(generalLine(20), ""), "cannot read a general parameter."},
        {"general over-long", setLine(generalLine(3), longLine("1.5105")), "cannot read a general parameter."},
        {"general section cut", keepLines(20), "cannot read a general parameter."},
        {"atom count not a number", setToken(ATOM_COUNT_LINE, 0, "three"), "cannot read #atomic parameters."},
        {"atom count beyond int", setToken(ATOM_COUNT_LINE, 0, "2147483648"), "cannot read #atomic parameters."},
        {"atom count zero", setToken(ATOM_COUNT_LINE, 0, "0"), "#atomic parameters is not positive."},
        {"atom count above the elements", setToken(ATOM_COUNT_LINE, 0, "95"),
         "#atomic parameters is larger than the number of known elements."},
        {"atom count huge", setToken(ATOM_COUNT_LINE, 0, "2147483647"),
         "#atomic parameters is larger than the number of known elements."},
        {"no atom header", keepLines(ATOM_COUNT_LINE + 1), "cannot read the header(2nd-line) of atomic parameters."},
        {"one atom header", keepLines(ATOM_COUNT_LINE + 2), "cannot read the header(3rd-line) of atomic parameters."},
        {"two atom headers", keepLines(ATOM_COUNT_LINE + 3), "cannot read the header(4th-line) of atomic parameters."},
        {"atom header over-long", setLine(ATOM_COUNT_LINE + 2, longLine("alfa")),
         "cannot read the header(3rd-line) of atomic parameters."},
        {"atom line 1 short", dropToken(atomLine(H, 1), 8), "cannot read a atomic parameter @1st-line : iatom=2"},
        {"atom line 2 short", dropToken(atomLine(H, 2), 7), "cannot read a atomic parameter @2nd-line : iatom=2"},
        {"atom line 3 short", dropToken(atomLine(H, 3), 0), "cannot read a atomic parameter @3rd-line : iatom=2"},
        {"atom line 4 short", dropToken(atomLine(H, 4), 3), "cannot read a atomic parameter @4th-line : iatom=2"},
        {"atom line 1 bad value", setToken(atomLine(O, 1), 3, "1.0.0"),
         "cannot read a atomic parameter @1st-line : iatom=3"},
        {"atom line 3 inf", setToken(atomLine(1, 3), 5, "inf"), "cannot read a atomic parameter @3rd-line : iatom=1"},
        {"atom line over-long", setLine(atomLine(O, 2), longLine("10.2127")),
         "cannot read a atomic parameter @2nd-line : iatom=3"},
        {"atom section cut", keepLines(atomLine(O, 2)), "cannot read a atomic parameter @2nd-line : iatom=3"},
        {"symbol of five characters", setToken(atomLine(1, 1), 0, "Carbo"),
         "cannot read a atomic parameter @1st-line : iatom=1"},
        {"dummy element", setToken(atomLine(H, 1), 0, "X"), "cannot resolve the atomic number of the element: X"},
        {"number as symbol", setToken(atomLine(O, 1), 0, "8"), "cannot resolve the atomic number of the element: 8"},
        {"element twice", setToken(atomLine(O, 1), 0, "C"), "duplex atomic number: iatom=3"},
        {"element twice other case", setToken(atomLine(O, 1), 0, "h"), "duplex atomic number: iatom=3"},
        {"bond count not a number", setToken(BOND_COUNT_LINE, 0, "six"), "cannot read #bond's parameters."},
        {"bond count negative", setToken(BOND_COUNT_LINE, 0, "-1"), "#bond's parameters is negative."},
        {"no bond header", keepLines(BOND_COUNT_LINE + 1), "cannot read the header(2nd-line) of bond's parameters."},
        {"bond line 1 short", dropToken(bondLine(3, 1), 9), "cannot read a bond's parameter @1st-line : ibond=3"},
        {"bond line 2 short", dropToken(bondLine(3, 2), 0), "cannot read a bond's parameter @2nd-line : ibond=3"},
        {"bond index not an integer", setToken(bondLine(2, 1), 1, "2.0"),
         "cannot read a bond's parameter @1st-line : ibond=2"},
        {"bond section cut", keepLines(bondLine(6, 2)), "cannot read a bond's parameter @2nd-line : ibond=6"},
        {"bond index zero", setToken(bondLine(1, 1), 0, "0"), "index of atom is out of range: ibond=1"},
        {"bond index above", setToken(bondLine(4, 1), 1, "4"), "index of atom is out of range: ibond=4"},
        {"off-diagonal count not a number", setToken(OFFDIAG_COUNT_LINE, 0, "!"),
         "cannot read #off-diagonal parameters."},
        {"off-diagonal count negative", setToken(OFFDIAG_COUNT_LINE, 0, "-3"),
         "#off-diagonal parameters is negative."},
        {"no off-diagonal count", keepLines(OFFDIAG_COUNT_LINE), "cannot read #off-diagonal parameters."},
        {"off-diagonal short", dropToken(offDiagLine(2), 7), "cannot read a off-diagonal parameter: ioffDiag=2"},
        {"off-diagonal nan", setToken(offDiagLine(1), 2, "NaN"), "cannot read a off-diagonal parameter: ioffDiag=1"},
        {"off-diagonal section cut", keepLines(offDiagLine(3)), "cannot read a off-diagonal parameter: ioffDiag=3"},
        {"off-diagonal index above", setToken(offDiagLine(3), 1, "5"), "index of atom is out of range: ioffDiag=3"},
        {"off-diagonal index negative", setToken(offDiagLine(1), 0, "-1"), "index of atom is out of range: ioffDiag=1"},
        {"upper taper radius zero", setToken(generalLine(12), 0, "0.0"), "rcut_vdw is not positive."},
        {"upper taper radius negative", setToken(generalLine(12), 0, "-10.0"), "rcut_vdw is not positive."},
        {"general section without swb", both(setToken(1, 0, "12"), dropLines(generalLine(12), 27)),
         "rcut_vdw is not positive."},
        {"lower taper radius equal", setToken(generalLine(11), 0, "10.0"),
         "lower taper-radius (swa) is not less than upper taper-radius (swb)."},
        {"lower taper radius above", setToken(generalLine(11), 0, "12.5"),
         "lower taper-radius (swa) is not less than upper taper-radius (swb)."},
        {"upper taper radius huge", setToken(generalLine(12), 0, "1e50"),
         "taper-radii (swa, swb) give no finite taper."},
        {"upper taper radius tiny", setToken(generalLine(12), 0, "1e-50"),
         "taper-radii (swa, swb) give no finite taper."},
        {"shielding exponent zero", setToken(generalLine(28), 0, "0.0"), "p_vdw is not positive, but shielding is on."},
        {"shielding gamma zero", setToken(atomLine(H, 2), 1, "0.0"),
         "gammaw is not positive, but shielding is on: element=H"},
        {"shielding gamma negative", setToken(atomLine(O, 2), 1, "-7.7719"),
         "gammaw is not positive, but shielding is on: element=O"},
        {"inner wall radius zero", innerWallOn(), "p_core1 is not positive, but the inner wall is on: element=H"},
        {"inner wall steepness zero",
         both(innerWallOn(), setLine(atomLine(H, 4), "-15.7683 2.1488 1.0338 1.0000 2.8793 1.0 0.1 0.0")),
         "p_core3 is not positive, but the inner wall is on: element=H"},
        {"inner wall energies of opposite sign",
         both(innerWallOn(), both(setLine(atomLine(H, 4), "-15.7683 2.1488 1.0338 1.0000 2.8793 1.0 -0.1 10.0"),
                                  setLine(atomLine(O, 4), "-3.6141 2.7025 1.0493 4.0000 2.9225 1.0 0.1 10.0"))),
         "p_core2 cannot be mixed from values of opposite sign: pair=C-H"},
        {"van der Waals radius zero", setToken(atomLine(H, 1), 4, "0.0"), "r_vdw is not positive: pair=H-H"},
        {"van der Waals energies of opposite sign",
         both(setToken(offDiagLine(1), 2, "-1.0"), setToken(atomLine(H, 1), 5, "-0.0419")),
         "D_vdw cannot be mixed from values of opposite sign: pair=C-H"},
        {"van der Waals alphas of opposite sign",
         both(setToken(offDiagLine(3), 4, "0.0"), setToken(atomLine(O, 2), 0, "-10.2127")),
         "alpha_vdw cannot be mixed from values of opposite sign: pair=C-O"},
        {"1-3 correction values of opposite sign", setToken(atomLine(H, 3), 4, "-3.3517"),
         "p_boc3 cannot be mixed from values of opposite sign: pair=C-H"},
        {"1-3 correction p_boc5 of opposite sign", setToken(atomLine(O, 3), 5, "-0.2702"),
         "p_boc5 cannot be mixed from values of opposite sign: pair=C-O"},
        {"over-coordination without p_boc2", setToken(generalLine(1), 0, "0.0"),
         "p_boc2 is zero, but the over-coordination correction is on: pair=C-C"},
    };
}

}

// The files are read in place by path, so nothing is written and no temporary directory is needed.
// In the last one, four lines of the first atom are read before the fifth is tried as a new atom,
// which is why the message names iatom=2.
TEST(ReaxParamStops, PublishedFilesThisReaderRefuses)
{
    const struct
    {
        const char* file;
        const char* message;
    } cases[] = {
        {"ffield.reax.AB", "cannot resolve the atomic number of the element: X"},
        {"ffield.reax.FC", "cannot resolve the atomic number of the element: X"},
        {"ffield.reax.V_O_C_H", "cannot resolve the atomic number of the element: X"},
        {"ffield.reax.ZnOH", "cannot resolve the atomic number of the element: X"},
        // five lines per atom: the fifth is taken as the next atom's first
        {"ffield.reax.lg", "cannot read a atomic parameter @1st-line : iatom=2"},
    };
    for (const auto& c : cases)
    {
        expectStop(POTENTIALS + "/" + c.file, c.message, c.file);
    }
}

TEST(ReaxParamStops, DamagedFilesStopWithTheirMessage)
{
    ScopedTempDir tmp;
    // The two missing-file checks must run while the directory is still empty, since ffield.reax
    // exists from the first row on. With no argument the reader takes that name by default; a path
    // given to it appears unchanged in the message.
    expectStop("", "cannot open file: ffield.reax", "no file");
    expectStop("missing/ffield.reax", "cannot open file: missing/ffield.reax", "no file");

    for (const StopCase& c : damagedCho())
    {
        // A row starts from the good text and not from the previous row's result. Otherwise the
        // defects would add up and an early one would hide those after it.
        writeFile("ffield.reax", editedCho(c.edit));
        expectStop("", c.message, c.what);
    }

    // the unedited file is read
    writeFile("ffield.reax", editedCho([](Lines&) {}));
    // Shows that the base file has no defect of its own, so the stops above come from the edits.
    // Success is silent: status 0 and nothing on standard output.
    for (const char* checker : CHECKERS)
    {
        RunResult r = runPlain(checker, "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
    }
}
