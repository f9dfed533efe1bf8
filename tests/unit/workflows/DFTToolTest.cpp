// The DFT input tool's line helpers, its words for the run script and the
// random draws of the shift mode.
#include <gtest/gtest.h>

#include "DFTTool.h"
#include "Random.h"
#include "TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

// Copies the text into a writable buffer first, because cleanLine edits its argument in place. A
// text of LINE_LENGTH characters or more would be cut by snprintf.
std::string cleaned(const char* text)
{
    char line[LINE_LENGTH];
    snprintf(line, sizeof(line), "%s", text);
    DFTTool::cleanLine(line);
    return line;
}

// Opens the members of the tool to the test.
class OpenTool : public DFTTool
{
public:
    OpenTool(const char* fileNameInp) : DFTTool(fileNameInp) {}
    // Sets the displacement scale directly, so that a test can choose it without any other source
    // of settings.
    void setDelta(double value) { delta = value; }
    int atoms() const { return numAtoms; }
};

}

TEST(DFTToolLines, CleanLineAndPollToken)
{
    // A separator becomes one blank, so gaps keep their width: the four characters between
    // calculation and scf turn into four blanks. Leading blanks stay, trailing ones go, and a ! or
    // # drops the rest of the line.
    const struct
    {
        const char* line;
        const char* clean;
    } cases[] = {
        {"  calculation = 'scf', prefix='si'  ", "  calculation    scf   prefix  si"},
        {"tprnfor=.true. ! print forces", "tprnfor .true."},
        {"# all of it", ""},
        {"nat = 2 # nat = 8", "nat   2"},
        {"ATOMIC_POSITIONS {angstrom}\r", "ATOMIC_POSITIONS  angstrom"},
        {"celldm(1)=10.0\t[x]\"y\"", "celldm 1  10.0  x  y"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(cleaned(c.line), c.clean) << c.line;
    }

    // pollToken consumes the line from the front, so the successive calls below depend on each
    // other. When the last word is taken the line is empty, and the next call returns false.
    char line[LINE_LENGTH] = "  first  second third";
    char token[LINE_LENGTH];
    ASSERT_TRUE(DFTTool::pollToken(token, line));
    EXPECT_STREQ(token, "first");
    EXPECT_STREQ(line, " second third");  // one blank taken with the word
    ASSERT_TRUE(DFTTool::pollToken(token, line));
    EXPECT_STREQ(token, "second");
    ASSERT_TRUE(DFTTool::pollToken(token, line));
    EXPECT_STREQ(token, "third");
    EXPECT_STREQ(line, "");
    EXPECT_FALSE(DFTTool::pollToken(token, line));

    // Blanks alone hold no word, so the result is false just as for an empty line.
    char blanks[LINE_LENGTH] = "    ";
    EXPECT_FALSE(DFTTool::pollToken(token, blanks));
}

TEST(DFTToolLines, SettingChecks)
{
    // One signature for the five checks lets a single table drive them. Each check reports through
    // the bool pointer and may leave it untouched.
    typedef void (*Check)(bool*, char*);
    const Check calc = DFTTool::checkCalculation;
    const Check force = DFTTool::checkForce;
    const Check kirun = DFTTool::checkKirun;
    const Check nosym = DFTTool::checkNosym;
    const Check ibrav = DFTTool::checkIBrav;
    // The starting value matters as much as the result. A row going from true to true, such as
    // tkirun = yes, shows that an unrecognised value leaves the flag alone, where false to false
    // could not tell that from a reset.
    const struct
    {
        Check check;
        const char* line;
        bool before;
        bool after;
    } cases[] = {
        {calc, "calculation = 'scf'", false, true},
        {calc, "calculation='SCF'", false, true},
        {calc, "  CALCULATION = \"relax\"", true, false},
        {calc, "calculation = 'vc-md'", true, false},
        {calc, "calculation = 'nscf'", true, false},
        {calc, "calculation = 'unknown'", true, true},   // not in either row
        {calc, "calculation", true, true},               // the key as the last word
        {calc, "prefix = 'scf'", false, false},          // another key's value
        {force, "tprnfor = .TRUE.", false, true},
        {force, "tprnfor=t", false, true},
        {force, "tprnfor = 1", false, false},
        {force, "tprnfor = .false.", true, false},
        {force, "tprnfor = F", true, false},
        {force, "! tprnfor = .true.", false, false},
        {force, "a = 1, tprnfor = .t., b = 2", false, true},
        {kirun, "tkirun = .true.", false, true},
        {kirun, "tkirun = true", false, true},
        {kirun, "tkirun = yes", true, true},
        {nosym, "nosym = .true.", false, true},
        {nosym, "nosym_evc = .true.", false, false},
        {ibrav, "ibrav = 0", false, true},
        {ibrav, "ibrav = 2", true, false},
        {ibrav, "ibrav = -0", true, false},               // every value decides
        {ibrav, "nat = 2", true, true},
    };
    for (const auto& c : cases)
    {
        char line[LINE_LENGTH];
        snprintf(line, sizeof(line), "%s", c.line);
        bool status = c.before;
        c.check(&status, line);
        EXPECT_EQ(status, c.after) << c.line << " (from " << c.before << ")";
    }
}

TEST(DFTToolLines, CardsAndAtomCount)
{
    // The result has three values: 1 for the card given in angstrom, -1 for the card with another
    // unit or none, and 0 for a line that is not this card, a commented one included.
    const struct
    {
        const char* line;
        int atomic;
        int cell;
    } cards[] = {
        {"ATOMIC_POSITIONS {angstrom}", 1, 0},
        {"atomic_positions (Angstrom)", 1, 0},
        {"  ATOMIC_POSITIONS angstrom ! comment", 1, 0},
        {"ATOMIC_POSITIONS {bohr}", -1, 0},
        {"ATOMIC_POSITIONS", -1, 0},
        {"CELL_PARAMETERS {angstrom}", 0, 1},
        {"CELL_PARAMETERS alat", 0, -1},
        {"! ATOMIC_POSITIONS {angstrom}", 0, 0},
        {"K_POINTS {gamma}", 0, 0},
        {"  Si 0.0 0.0 0.0", 0, 0},
    };
    for (const auto& c : cards)
    {
        char line[LINE_LENGTH];
        snprintf(line, sizeof(line), "%s", c.line);
        EXPECT_EQ(DFTTool::isAtomicPositions(line), c.atomic) << c.line;
        // The buffer is filled again so that the second function sees the row's full text,
        // whatever the first one did to it.
        snprintf(line, sizeof(line), "%s", c.line);
        EXPECT_EQ(DFTTool::isCellParameters(line), c.cell) << c.line;
    }

    // Zero stands for no usable count: the key is absent or commented out, its value is missing,
    // not a whole number (8.0 gives 0, not 8), or too large for an int.
    const struct
    {
        const char* line;
        int natom;
    } counts[] = {
        {"nat = 8", 8},
        {"ibrav=0, nat=64, ntyp=2", 64},
        {"NAT = 3", 3},
        {"nat = 8.0", 0},
        {"nat = eight", 0},
        {"nat", 0},
        {"nat = 99999999999", 0},
        {"ntyp = 2", 0},
        {"! nat = 8", 0},
    };
    for (const auto& c : counts)
    {
        char line[LINE_LENGTH];
        snprintf(line, sizeof(line), "%s", c.line);
        EXPECT_EQ(DFTTool::parseNumAtoms(line), c.natom) << c.line;
    }
}

TEST(DFTToolShell, WordsOfTheScript)
{
    // Words of plain characters stay bare, while others are put in single quotes as a whole. An
    // apostrophe cannot stand inside such quotes, so it closes them, follows escaped, and reopens
    // them. The empty word needs a quoted pair, or it would vanish from the command.
    const struct
    {
        const char* word;
        const char* written;
    } cases[] = {
        {"pw.x", "pw.x"},
        {"/opt/qe-7.2/bin/pw.x", "/opt/qe-7.2/bin/pw.x"},
        {"mpiexec.hydra", "mpiexec.hydra"},
        {"srun", "srun"},
        {"pw.x;rm", "'pw.x;rm'"},
        {"$(touch x)", "'$(touch x)'"},
        {"`id`", "'`id`'"},
        {"a|b&c>d<e", "'a|b&c>d<e'"},
        {"OMP=1", "'OMP=1'"},  // never an assignment
        {"~/bin/pw.x", "'~/bin/pw.x'"},
        {"*.x", "'*.x'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DFTTool::shellWord(c.word), c.written) << c.word;

        // The shell reads the written word back as the word itself.
        RunResult r = run("printf '%s' " + DFTTool::shellWord(c.word));
        // The printf format adds no newline, so the output must match the word exactly.
        EXPECT_EQ(r.out, c.word);
    }
}

TEST(DFTToolShift, DrawsAndDisplacementsOfEachInput)
{
    ScopedTempDir tmp;
    random_init();
    const double shift = 0.25;

    // Counts 1 to 4 cover both a full last pair and a last atom standing alone.
    for (int natom = 1; natom <= 4; ++natom)
    {
        std::string text = "&CONTROL\n  tprnfor = .true.\n  tkirun = .true.\n/\n"
                           "&SYSTEM\n  nosym = .true.\n  nat = " + std::to_string(natom) + "\n/\nATOMIC_POSITIONS {angstrom}\n";
        std::vector<std::array<double, 3>> positions;
        for (int i = 0; i < natom; ++i)
        {
            // These coordinates are multiples of 0.25, so four decimals write them exactly and the
            // expected values can be computed from the doubles kept here.
            positions.push_back({0.5 * i, 1.0 - 0.25 * i, 2.0});
            char line[128];
            snprintf(line, sizeof(line), "  X%d %.4f %.4f %.4f\n", i, positions[i][0], positions[i][1], positions[i][2]);
            text += line;
        }
        text += "K_POINTS {gamma}\n";
        writeFile("t.in", text);

        OpenTool tool("t.in");
        ASSERT_TRUE(tool.readInpFile());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(tool.parseAtoms());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(tool.atoms(), natom);
        tool.setDelta(shift);

        // The seed is set right before the generation, and again before the replay, so both start
        // from the same state of rand().
        srand(4242 + natom);
        ASSERT_TRUE(tool.generateInpFileAtomShift("t.out"));
        // The draw following the generation marks how far the generator has advanced. Matching it
        // after the replay shows that equally many draws were used.
        const int next = rand();

        // The same generator, replayed: one normal pair per two atoms, then
        // a direction per atom.
        srand(4242 + natom);
        std::vector<std::string> expected;
        for (int i = 0; i < natom; i += 2)
        {
            double z[2];
            random_gauss_double(&z[0], &z[1]);
            // With three atoms the second pair starts at i = 2 and runs for k = 0 only. Its second
            // normal value is drawn but unused, giving 4 + 3 = 7 draws in all.
            for (int k = 0; k < 2 && i + k < natom; ++k)
            {
                double d[3];
                // Directions are drawn after both normals of the pair; another order would give
                // each atom different numbers.
                random_lebedev_double(d);
                char line[128];
                // The displacement is shift times the normal value along the direction. Lines are
                // compared as text, so padding and digits must agree too.
                snprintf(line, sizeof(line), "X%-5d %.8e %.8e %.8e", i + k,
                         positions[i + k][0] + shift * z[k] * d[0],
                         positions[i + k][1] + shift * z[k] * d[1],
                         positions[i + k][2] + shift * z[k] * d[2]);
                expected.push_back(line);
            }
        }
        EXPECT_EQ(rand(), next) << natom << " atoms: four draws per pair, three for a last single atom";

        const std::vector<std::string> lines = splitLines(readFile("t.out"));
        // Nine lines precede the atoms, eight of the two namelists and the card title, and
        // K_POINTS follows them. Three atoms make 13 lines, with the atoms at indices 9 to 11.
        ASSERT_EQ((int) lines.size(), 9 + natom + 1);
        EXPECT_EQ(lines[8], "ATOMIC_POSITIONS {angstrom}");
        for (int i = 0; i < natom; ++i)
        {
            EXPECT_EQ(lines[9 + i], expected[i]) << natom << " atoms";
        }
        EXPECT_EQ(lines.back(), "K_POINTS {gamma}");
    }
}
