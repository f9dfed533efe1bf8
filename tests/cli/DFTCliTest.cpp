// The DFT input mode as a user meets it: questions and confirmations, the
// inputs dft_inp/inp.N, the run script dft_run.sh and what running it leaves,
// every refusal of a template or of the structure files, and the end of input.
#include <gtest/gtest.h>

#include "CliUtil.h"
#include "KirunRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

// The mode runs on one process, which talks to nobody: without the network
// layers of MPI it starts in half the time.
RunResult runDft(const std::string& program, const std::string& args, const std::string& input)
{
    // The program path is quoted for the shell, but args is not, so it splits into words as typed.
    // The time limit matters because the mode reads its answers from input: a run that hangs gets
    // a termination signal after 120 seconds and a kill 5 seconds later, and ends with a status
    // that is neither 0 nor 1, so the status checks fail instead of the suite standing still.
    return run("OMPI_MCA_pml=ob1 OMPI_MCA_btl=self timeout -k 5 120 " + quote(program) + " " + args, input);
}

std::string dftData(const std::string& name)
{
    return std::string(TEST_DATA_DIR) + "/dft/" + name;
}

std::string golden(const std::string& name)
{
    // Names are relative to the dft data directory, so a name may also climb out of it:
    // "../metro/si.train" reaches the data of a neighbouring directory.
    return readFile(dftData(name));
}

// The text with its first occurrence of from replaced by to.
std::string edit(std::string text, const std::string& from, const std::string& to)
{
    // Later occurrences stay as they are, so from must be long enough to hit the intended place
    // first.
    const size_t at = text.find(from);
    if (at == std::string::npos)
    {
        // A text that no longer holds from must fail the test: the caller would otherwise run its
        // case on an unedited template and check something else. ADD_FAILURE records this without
        // leaving the function, which has to return a string and so cannot use the ASSERT macros.
        ADD_FAILURE() << "not in the text: " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

std::string numbered(const std::string& stem, int n)
{
    // The number is appended without padding: "dft_inp/inp." and 3 give "dft_inp/inp.3".
    return stem + std::to_string(n);
}

// The sampler's structure files with the given numbers.
void writeGeometries(const std::vector<int>& numbers)
{
    // The result is ignored, as a directory that is already there is fine.
    mkdir("dft_geom", 0755);
    for (int n : numbers)
    {
        // Each file keeps its number from the data directory, so a list with a gap, such as 1, 2,
        // 3, 5, leaves the same gap on disk.
        writeFile(numbered("dft_geom/geom.", n), golden(numbered("geom/geom.", n)));
    }
}

// A result of an earlier run that a refused or ended mode must leave alone.
void writeEarlierResult()
{
    // mkdir makes one level at a time, so the parent has to come first.
    mkdir("dft_out", 0755);
    mkdir("dft_out/out.1", 0755);
    // The empty APPENDED file is the mark by which the run script knows that a run's record is
    // already in the data file. Tests of refusals expect it to survive, and tests of a completed
    // mode expect the whole dft_out to be gone.
    writeFile("dft_out/out.1/APPENDED", "");
}

// Nothing of the mode's output exists, and the earlier result is kept.
void expectNothingWritten(const std::string& what)
{
    // This holds only where the test has not made dft_inp itself. The test of the full disk starts
    // with an older input there and makes its own checks.
    EXPECT_FALSE(fileExists("dft_inp")) << what;
    EXPECT_FALSE(fileExists("dft_run.sh")) << what;
    EXPECT_TRUE(fileExists("dft_out/out.1/APPENDED")) << what;
}

int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search goes on behind the match, so matches do not overlap: "aa" is counted twice in
    // "aaaa". part must not be empty, because the position would then not advance.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

struct Atom
{
    // The label and the coordinates as the line gives them, with no conversion of units.
    std::string label;
    double x[3];
};

// An atom line of a template ("label x y z ...").
Atom templateAtom(const std::string& line)
{
    Atom atom;
    char label[16];
    // The width of 15 leaves room for the terminating zero in label. Anything after the third
    // coordinate is ignored here, and inputAtom catches such extras in generated lines by
    // comparing the whole line.
    EXPECT_EQ(sscanf(line.c_str(), "%15s %lf %lf %lf", label, &atom.x[0], &atom.x[1], &atom.x[2]), 4) << line;
    atom.label = label;
    return atom;
}

// An atom line of a generated input: the label padded to six characters and
// the three coordinates with eight decimals in exponent form, nothing else.
Atom inputAtom(const std::string& line)
{
    // The line is parsed, printed again in the expected format and compared as text. This is exact
    // because a double holds more digits than the nine that are written. "Si" at 1.3575 must read
    // "Si", five blanks and "1.35750000e+00": four blanks of padding and the separator.
    Atom atom = templateAtom(line);
    char written[256];
    snprintf(written, sizeof(written), "%-6s %.8e %.8e %.8e", atom.label.c_str(), atom.x[0], atom.x[1], atom.x[2]);
    EXPECT_EQ(line, written);
    return atom;
}

// A shift-mode template: the lines through ATOMIC_POSITIONS, the atom lines
// and the lines after them.
struct TemplateParts
{
    // The card line itself is the last entry of head, so head, atoms and tail joined in this order
    // give the whole template.
    std::vector<std::string> head;
    std::vector<Atom> atoms;
    std::vector<std::string> tail;
};

// The text must hold an ATOMIC_POSITIONS line with at least natom lines after it, since the atom
// lines are taken by index without a check.
TemplateParts splitTemplate(const std::string& text, int natom)
{
    TemplateParts parts;
    const std::vector<std::string> lines = splitLines(text);
    size_t i = 0;
    while (i < lines.size())
    {
        parts.head.push_back(lines[i++]);
        // rfind with position 0 tests for a prefix, so a card name further along a line, for
        // instance in a comment, does not end the head.
        if (parts.head.back().rfind("ATOMIC_POSITIONS", 0) == 0)
        {
            break;
        }
    }
    for (int k = 0; k < natom; ++k)
    {
        parts.atoms.push_back(templateAtom(lines[i++]));
    }
    parts.tail.assign(lines.begin() + i, lines.end());
    return parts;
}

// Checks a shift-mode input against its template and returns each atom's
// displacement.
std::vector<std::array<double, 3>> shiftsOfInput(const std::string& fileName, const TemplateParts& parts)
{
    std::vector<std::array<double, 3>> shifts;
    const std::vector<std::string> lines = splitLines(readFile(fileName));
    const size_t natom = parts.atoms.size();
    EXPECT_EQ(lines.size(), parts.head.size() + natom + parts.tail.size()) << fileName;
    // The slices and indices below rely on this exact line count. The expectation above only
    // records a failure, so the function has to leave here, and the caller gets an empty list.
    if (lines.size() != parts.head.size() + natom + parts.tail.size())
    {
        return shifts;
    }
    // Everything around the atoms must be copied unchanged, line by line; the displacements are
    // random, so the atom lines are the one part that cannot be compared as text.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + parts.head.size()), parts.head);
    EXPECT_EQ(std::vector<std::string>(lines.end() - parts.tail.size(), lines.end()), parts.tail);
    for (size_t k = 0; k < natom; ++k)
    {
        const Atom atom = inputAtom(lines[parts.head.size() + k]);
        EXPECT_EQ(atom.label, parts.atoms[k].label) << fileName;
        // Input minus template, in the unit of the template. The input's rounding to eight
        // decimals in exponent form is far below the displacements tested.
        shifts.push_back({atom.x[0] - parts.atoms[k].x[0], atom.x[1] - parts.atoms[k].x[1],
                          atom.x[2] - parts.atoms[k].x[2]});
    }
    return shifts;
}

// Answers to the questions after the template: count, shift, pw.x, MPI,
// processes, threads, train or test (shift mode; Metropolis mode asks no
// count and no shift).
std::string shiftAnswers(const std::string& count, const std::string& shift = "", const std::string& rest = "\n\n\n\n\n")
{
    // An empty argument becomes an empty line, which takes the default of its question. The
    // default rest is five empty lines, one for each question after the shift: shiftAnswers("2")
    // answers 2 and then six times nothing.
    return count + "\n" + shift + "\n" + rest;
}

// The runs that the script names as failed on standard error, in order.
std::string failedRuns(const std::string& err)
{
    std::string runs;
    for (const std::string& line : splitLines(err))
    {
        int n = 0;
        char end[16];
        // For "dft_run.sh: the run dft_out/out.2 failed." both fields are read, n as 2 and end as
        // "failed.". Other lines, such as messages of the shell or of pw.x, do not match the fixed
        // text and are passed over.
        if (sscanf(line.c_str(), "dft_run.sh: the run dft_out/out.%d %15s", &n, end) == 2 &&
            std::string(end) == "failed.")
        {
            // The numbers are joined by single blanks, so failures of the runs 2 and 3 give "2 3",
            // and no failure gives an empty string.
            runs += (runs.empty() ? "" : " ") + std::to_string(n);
        }
    }
    return runs;
}

// The output up to the accepted Metropolis question. The answer does not appear after the prompt,
// because input from a pipe is not echoed.
const std::string METROPOLIS_USED =
    "\nusing the result of Metropolis (\"yes\" or \"no\") [default is yes]:\n>>> \n"
    "  * The geometries of Metropolis is used.\n";

// It begins with the prompt, so a comparison with the end of the output also shows that the mode
// stopped at a question and printed nothing more afterwards.
const std::string END_OF_INPUT = ">>> \nend of input: nothing is generated.\n\n";

std::string requestBlock(bool withIBrav)
{
    // The block lists the full set of required settings, whichever of them is missing or wrong, so
    // quite different templates are refused with the same text. The ibrav line belongs to
    // Metropolis mode, where the cell comes from the structure files.
    return std::string("\nplease set the following:\n\n&CONTROL\n  calculation = 'scf'\n  tprnfor = .true.\n"
                       "  tkirun = .true.\n/\n\n&SYSTEM\n") +
           (withIBrav ? "  ibrav = 0\n" : "") + "  nosym = .true.\n/\n\n";
}

}

TEST(DFTShift, TranscriptsInputsAndScript)
{
    // The second argument must match the atom lines of sic4.in, or splitTemplate would put atoms
    // into the tail or the tail into the atoms.
    const TemplateParts parts = splitTemplate(golden("sic4.in"), 4);
    for (const Program& p : PROGRAMS)
    {
        // A new directory for each program keeps the files of one from satisfying the checks of
        // the next.
        ScopedTempDir tmp;
        writeFile("sic4.in", golden("sic4.in"));
        mkdir("dft_inp", 0755);
        writeFile("dft_inp/inp.9", "older input\n");
        writeEarlierResult();

        // In order: three inputs, a shift of 0.05, the pw.x command, the MPI command, 4 processes,
        // 2 threads and testing data, whose word is accepted in any mix of cases.
        RunResult r = runDft(p.path, "--dft sic4.in", "3\n0.05\n/opt/qe/bin/pw.x\nmpiexec\n4\n2\nTeSt\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, golden("shift_sic4.out")) << p.name;
        EXPECT_EQ(readFile("dft_run.sh"), golden("run_sic4.sh"));
        struct stat st;
        ASSERT_EQ(stat("dft_run.sh", &st), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions, which must let
        // the user start the script directly.
        EXPECT_EQ(st.st_mode & 0777, 0755u);

        // Three inputs; an older one beyond them stays, older results go.
        for (int n = 1; n <= 3; ++n)
        {
            for (const auto& shift : shiftsOfInput(numbered("dft_inp/inp.", n), parts))
            {
                // The length of a shift is normally distributed with a spread of 0.05, so 0.4 is
                // eight standard deviations: a correct program practically never exceeds it, while
                // a wrong unit or scale soon does.
                EXPECT_LT(std::sqrt(shift[0] * shift[0] + shift[1] * shift[1] + shift[2] * shift[2]), 0.4);
            }
        }
        EXPECT_FALSE(fileExists("dft_inp/inp.4"));
        EXPECT_EQ(readFile("dft_inp/inp.9"), "older input\n");
        // Results belong to the inputs they were computed from. Were the old mark in out.1 kept,
        // the script would skip the new input 1.
        EXPECT_FALSE(fileExists("dft_out"));
        // The mode itself writes no data file; that is left to the script when it runs.
        EXPECT_FALSE(fileExists("kirun.test"));
        EXPECT_FALSE(fileExists("kirun.train"));

        // One atom: every singular form; the template name is asked for.
        writeFile("one.in", golden("one.in"));
        // The same directory is used again, now without a template on the command line, so the
        // first answer is its name. Then come one input, three defaults, one process, one thread
        // and the default kind of data.
        r = runDft(p.path, "--quantum-espresso", "one.in\n1\n\n\n\n1\n1\n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, golden("shift_one.out")) << p.name;
        // The default script is for three inputs and two processes. With one of each, it must
        // differ in just these two places.
        EXPECT_EQ(readFile("dft_run.sh"),
                  edit(edit(golden("run_default.sh"), "-n 2 pw.x", "-n 1 pw.x"), "$(seq 3)", "$(seq 1)"));
        // Called for its checks of the head, the tail and the atom format; the displacement is not
        // needed.
        shiftsOfInput("dft_inp/inp.1", splitTemplate(golden("one.in"), 1));
        EXPECT_EQ(readFile("dft_inp/inp.9"), "older input\n");
    }
}

TEST(DFTShift, DisplacementSpreadFollowsTheAnswer)
{
    // Eight atoms of two elements; 500 inputs.
    std::string text = edit(golden("sic4.in"), "nat = 4", "nat = 8");
    // The four added atom lines go with the edit of nat above, since the mode refuses a template
    // whose nat differs from its number of atom lines.
    text = edit(text, "  C  3.27 3.27 1.09\n",
                "  C  3.27 3.27 1.09\n  Si 0.00 2.18 2.18\n  Si 2.18 0.00 2.18\n  C  1.09 3.27 3.27\n  C  3.27 1.09 3.27\n");
    const TemplateParts parts = splitTemplate(text, 8);

    const struct
    {
        const char* count;
        const char* shift;
        int inputs;
        // The spread that the inputs must show. An empty shift answer stands for the default of
        // 0.1.
        double delta;
        // With n displacements the relative standard error of the estimate is 1/sqrt(2n). For 500
        // inputs n is 4000, which gives 0.011 and five times that 0.056, so 0.06; for 100 inputs n
        // is 800, which gives 0.025 and 0.125, so 0.13.
        double tolerance;  // relative, about five standard errors of the estimate
    } cases[] = {
        {"500", "0.05", 500, 0.05, 0.06},
        {"100", "", 100, 0.1, 0.13},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("t.in", text);
        RunResult r = runDft(KIRUN_BIN, "--dft t.in", shiftAnswers(c.count, c.shift));
        EXPECT_EQ(r.status, 0) << r.err;
        // The default count falls with the size of the template: 6250 inputs of 8 atoms are 50000
        // atoms, and the 12500 atoms of the next test lead to 4 inputs in the same way.
        EXPECT_NE(r.out.find("\nnumber of geometries [default is 6250]:\n"), std::string::npos);

        double sum[3] = {0, 0, 0};
        double square[3] = {0, 0, 0};
        int samples = 0;
        for (int n = 1; n <= c.inputs; ++n)
        {
            for (const auto& shift : shiftsOfInput(numbered("dft_inp/inp.", n), parts))
            {
                for (int k = 0; k < 3; ++k)
                {
                    // The sums run over the atoms of all inputs together, one pair for each axis,
                    // so that a preferred direction shows as well as a wrong length.
                    sum[k] += shift[k];
                    square[k] += shift[k] * shift[k];
                }
                ++samples;
            }
        }
        EXPECT_FALSE(fileExists(numbered("dft_inp/inp.", c.inputs + 1)));
        // An input with a wrong number of lines adds no samples. The test ends here in that case,
        // before it divides by the count or judges a spread from part of the data.
        ASSERT_EQ(samples, 8 * c.inputs);

        // A normal length along a uniformly drawn direction: the mean square
        // length is delta^2, a third of it along each axis, the mean zero.
        const double meanSquare = (square[0] + square[1] + square[2]) / samples;
        // For a shift of 0.05 and a tolerance of 0.06 the measured value must lie between 0.047
        // and 0.053.
        EXPECT_NEAR(std::sqrt(meanSquare), c.delta, c.tolerance * c.delta);
        for (int k = 0; k < 3; ++k)
        {
            // The tolerance is doubled because a small relative error of a length becomes twice as
            // large in its square. For a delta of 0.05 the expected value is 0.000833, give or
            // take 0.0001.
            EXPECT_NEAR(square[k] / samples, c.delta * c.delta / 3.0, 2.0 * c.tolerance * c.delta * c.delta / 3.0);
            // The standard error of a mean along one axis is delta / sqrt(3 * samples). With a
            // delta of 0.05 and 4000 samples that is 0.00046, so the mean may be off by 0.0023.
            EXPECT_NEAR(sum[k] / samples, 0.0, 5.0 * c.delta / std::sqrt(3.0 * samples));
        }
    }
}

TEST(DFTShift, UnusableAnswersKeepTheirDefaults)
{
    ScopedTempDir tmp;

    // 12500 atoms: four inputs by default.
    std::string big = "&CONTROL\n  tprnfor = .true.\n  tkirun = .true.\n/\n&SYSTEM\n  nat = 12500\n"
                      "  nosym = .true.\n/\nATOMIC_POSITIONS {angstrom}\n";
    for (int i = 0; i < 12500; ++i)
    {
        // The atoms fill a grid of 25 by 25 by 20 points, so no two share a position: atom 626
        // stands at 1, 0, 1.
        big += "  Ar " + std::to_string(i % 25) + ".0 " + std::to_string(i / 25 % 25) + ".0 " +
               std::to_string(i / 625) + ".0\n";
    }
    writeFile("big.in", big);
    writeFile("sic4.in", golden("sic4.in"));

    // The two lengths on either side of the limit: a command of 127 characters is taken as it is,
    // and one of 128 is dropped for the default.
    const std::string command127(127, 'q');
    const std::string command128(128, 'q');
    // Only the first word of an answer counts and it must be a number as a whole: "2 more words"
    // gives 2, while "2x" and "2e1" leave the default. The default of 4 for big.in is there to
    // tell a refused answer from one that was read as 2. For the shift, 100 is the largest value
    // taken and 100.5 falls back to 0.100.
    const struct
    {
        const char* file;
        std::string answers;
        // Each of these texts must appear somewhere in the output; the rest of it is not compared.
        std::vector<std::string> shown;
    } cases[] = {
        {"big.in", shiftAnswers("0"), {"[default is 4]", "\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("-3"), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("three"), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("4.5"), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("2e1"), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("99999999999"), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("2x"), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers(""), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers(std::string(300, '2')), {"\n  * There are 4 geometries.\n"}},
        {"big.in", shiftAnswers("2 more words"), {"\n  * There are 2 geometries.\n"}},
        {"big.in", shiftAnswers(" 1"), {"\n  * There is 1 geometry.\n"}},
        {"sic4.in", shiftAnswers("1", "0"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "-0.2"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "far"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "nan"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "inf"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "1e999"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "0.05d0"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        // shifts that scatter the atoms beyond any cell, or overflow them
        {"sic4.in", shiftAnswers("1", "1e308"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "1e10"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "100.5"), {"\n  * Atomic positions are shifted by 0.100 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "100"), {"\n  * Atomic positions are shifted by 100.000 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "2.5e-2"), {"\n  * Atomic positions are shifted by 0.025 Angstroms.\n"}},
        {"sic4.in", shiftAnswers("1", "", command127 + "\n" + command128 + "\n\n\n\n"),
         {"\n  * The command of Quantum ESPRESSO is \"" + command127 + "\".\n",
          "\n  * The command of MPI is \"mpirun\".\n"}},
        {"sic4.in", shiftAnswers("1", "", "\nsrun extra\n0\n-1\n\n"),
         {"\n  * The command of Quantum ESPRESSO is \"pw.x\".\n", "\n  * The command of MPI is \"srun\".\n",
          "\n  * There are 2 processies of MPI.\n", "\n  * There is 1 thread of OMP.\n",
          "generate training data \"kirun.train\""}},
        {"sic4.in", shiftAnswers("1", "", "\n\n1.5\n8\nTEST\n"),
         {"\n  * There are 2 processies of MPI.\n", "\n  * There are 8 threads of OMP.\n",
          "generate testing data \"kirun.test\""}},
        {"sic4.in", shiftAnswers("1", "", "\n\n\n\ntests\n"), {"generate training data \"kirun.train\""}},
        {"sic4.in", shiftAnswers("1", "", "\n\n\n\ntrain\n"), {"generate training data \"kirun.train\""}},
    };
    for (const auto& c : cases)
    {
        // The template is named on the command line and there is no dft_geom, so the first answer
        // goes to the number of geometries.
        RunResult r = runDft(KIRUN_BIN, std::string("--dft ") + c.file, c.answers);
        // An unusable answer is no error: the mode goes on with the default and ends with status
        // 0.
        EXPECT_EQ(r.status, 0) << c.answers;
        for (const std::string& line : c.shown)
        {
            // The output is cut to 2000 characters in the message to keep a failure readable.
            EXPECT_NE(r.out.find(line), std::string::npos) << c.answers << "\n" << r.out.substr(0, 2000);
        }
    }
}

TEST(DFTMetropolis, TranscriptInputsAndScript)
{
    for (const Program& p : PROGRAMS)
    {
        ScopedTempDir tmp;
        writeFile("si2.in", golden("si2.in"));
        writeGeometries({1, 2, 3, 5});  // the gap ends the run of files at 3
        writeEarlierResult();

        // Six empty lines answer the six questions of this mode: Metropolis, pw.x, MPI, processes,
        // threads and the kind of data.
        RunResult r = runDft(p.path, "--qe si2.in", "\n\n\n\n\n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, golden("metro_si2.out")) << p.name;
        EXPECT_EQ(readFile("dft_run.sh"), golden("run_default.sh"));
        for (int n = 1; n <= 3; ++n)
        {
            // The template without its two cards, then the structure file as it is.
            EXPECT_EQ(readFile(numbered("dft_inp/inp.", n)),
                      golden("metro_head.in") + golden(numbered("geom/geom.", n)));
        }
        // Structure 5 lies beyond the gap and must not become an input under its own or the next
        // free number.
        EXPECT_FALSE(fileExists("dft_inp/inp.4"));
        EXPECT_FALSE(fileExists("dft_out"));
    }

    // The answer to the first question: only no, in any case, is shift mode.
    const struct
    {
        const char* answer;
        // The first word decides as a whole: "No thanks" is a no, but "nothing at all" only begins
        // like one and keeps the default of yes.
        bool metropolis;
    } answers[] = {
        {"yes", true}, {"YES", true}, {"", true}, {"maybe", true}, {"nothing at all", true},
        {"no", false}, {"NO", false}, {"No thanks", false},
    };
    ScopedTempDir tmp;
    writeFile("si2.in", golden("si2.in"));
    writeGeometries({1, 2});
    for (const auto& a : answers)
    {
        // The two modes ask different questions afterwards: five remain after a yes, while a no
        // adds the number of geometries and the shift in front of them.
        const std::string rest = a.metropolis ? "\n\n\n\n\n" : shiftAnswers("2");
        RunResult r = runDft(KIRUN_BIN, "--dft si2.in", std::string(a.answer) + "\n" + rest);
        EXPECT_EQ(r.status, 0);
        // A result of 0 means that the output begins with this text, so no other question may come
        // before it.
        EXPECT_EQ(r.out.find(METROPOLIS_USED) == 0, a.metropolis) << a.answer;
        EXPECT_EQ(r.out.find("\n  * The geometries of Metropolis is NOT used.\n\n  * There are 2 atoms.\n") !=
                      std::string::npos,
                  !a.metropolis)
            << a.answer;
        // The written input shows the mode too. Shift mode prints its own atom lines, with the
        // label padded to six characters and a blank, whereas Metropolis mode copies the spacing
        // of the structure file.
        EXPECT_EQ(readFile("dft_inp/inp.1").find("ATOMIC_POSITIONS {angstrom}\nSi     ") != std::string::npos,
                  !a.metropolis)
            << a.answer;
    }

    // Without geom.1 the question is not asked, whatever else is there.
    unlink("dft_geom/geom.1");
    // geom.2 is still there, so this shows that geom.1 alone decides. The output must then start
    // directly with the atom count of shift mode.
    RunResult r = runDft(KIRUN_BIN, "--dft si2.in", shiftAnswers("2"));
    EXPECT_EQ(r.out.rfind("\n  * There are 2 atoms.\n", 0), 0u) << r.out;
}

TEST(DFTTemplate, RefusalsWithTheirMessages)
{
    const std::string si2 = golden("si2.in");
    // Without nat the two modes part: shift mode can ask for the number or complain about missing
    // atoms, and Metropolis mode refuses.
    const std::string noNat = edit(si2, "  nat = 2\n", "");
    // The line is a comment, so nothing but its length can be the reason for a refusal.
    const std::string longLine = "! " + std::string(260, 'x') + "\n";
    // A third atom after the last line of geom.2, against a template that says nat = 2.
    const std::string threeAtoms = edit(golden("geom/geom.2"), "1.417500   1.357500\n",
                                        "1.417500   1.357500\n  Si 2.0 2.0 2.0\n");
    // Made from geom.3 but written as geom.2. Without the card its atom lines do not count, which
    // is why the message speaks of 0 atoms.
    const std::string noCard = edit(golden("geom/geom.3"), "ATOMIC_POSITIONS {angstrom}\n", "");

    const struct
    {
        const char* what;
        std::string text;       // the template t.in
        // Also decides the mode: with structure files present, the empty first answer below
        // selects Metropolis.
        bool geometries;        // structure files 1 to 3 (Metropolis mode)
        // The faulty file is the second of three, so every structure has to be checked before
        // anything is written, not just the first.
        std::string geom2;      // replaces geom.2 when not empty
        std::string args;
        std::string out;
    } cases[] = {
        {"missing template", si2, false, "", "--dft none.in", "\ncannot open the file: none.in\n\n"},
        {"positions in bohr", edit(si2, "ATOMIC_POSITIONS {angstrom}", "ATOMIC_POSITIONS {bohr}"), false, "",
         "--dft t.in", "\nunits of ATOMIC_POSITIONS must be \"angstrom\".\n\n"},
        {"positions without unit", edit(si2, "ATOMIC_POSITIONS {angstrom}", "ATOMIC_POSITIONS"), false, "",
         "--dft t.in", "\nunits of ATOMIC_POSITIONS must be \"angstrom\".\n\n"},
        {"empty template", "", false, "", "--dft t.in", "\nthere are no atoms in the file: t.in\n\n"},
        {"no nat, nothing after the card", noNat.substr(0, noNat.find("  Si 0.000")), false, "", "--dft t.in",
         "\nthere are no atoms in the file: t.in\n\n"},
        {"nat above the atom lines", edit(si2, "nat = 2", "nat = 4"), false, "", "--dft t.in",
         "\nthere are not enough atoms in the file: t.in\n\n"},
        {"nat below the atom lines", edit(si2, "nat = 2", "nat = 1"), false, "", "--dft t.in",
         "\nnat = 1, but there are 2 atoms in the file: t.in\n\n"},
        {"no tkirun", edit(si2, "  tkirun = .true.\n", ""), false, "", "--dft t.in", requestBlock(false)},
        {"relax", edit(si2, "'scf'", "'relax'"), false, "", "--dft t.in", requestBlock(false)},
        {"tprnfor 1", edit(si2, "tprnfor = .true.", "tprnfor = 1"), false, "", "--dft t.in", requestBlock(false)},
        {"tprnfor in a comment", edit(si2, "  tprnfor", "  ! tprnfor"), false, "", "--dft t.in",
         requestBlock(false)},
        {"tprnfor false last", edit(si2, "  tkirun", "  tprnfor = .false.\n  tkirun"), false, "", "--dft t.in",
         requestBlock(false)},
        {"nosym after the atoms", edit(edit(si2, "  nosym = .true.\n", ""), "K_POINTS", "nosym = .true.\nK_POINTS"),
         false, "", "--dft t.in", requestBlock(false)},
        {"blank atom line", edit(si2, "  Si 0.000 0.000 0.000\n", "\n"), false, "", "--dft t.in",
         "\nincorrect line in ATOMIC_POSITIONS:\n  \n\n"},
        {"nan coordinate", edit(si2, "1.3575 1.3575 1.3575", "1.3575 nan 1.3575"), false, "", "--dft t.in",
         "\nincorrect line in ATOMIC_POSITIONS:\n    Si 1.3575 nan 1.3575\n\n"},
        {"Fortran exponent", edit(si2, "1.3575 1.3575 1.3575", "1.3575d0 1.3575 1.3575"), false, "",
         "--dft t.in", "\nincorrect line in ATOMIC_POSITIONS:\n    Si 1.3575d0 1.3575 1.3575\n\n"},
        {"two coordinates", edit(si2, "1.3575 1.3575 1.3575", "1.3575 1.3575"), false, "", "--dft t.in",
         "\nincorrect line in ATOMIC_POSITIONS:\n    Si 1.3575 1.3575\n\n"},
        {"label of eight characters", edit(si2, "  Si 0.000", "  Silicon1 0.000"), false, "", "--dft t.in",
         "\nincorrect line in ATOMIC_POSITIONS:\n    Silicon1 0.000 0.000 0.000\n\n"},
        {"long head line", edit(si2, "&SYSTEM\n", "&SYSTEM\n" + longLine), false, "", "--dft t.in",
         "\ntoo long line in the file: t.in\n\n"},
        {"long atom line", edit(si2, "1.3575 1.3575 1.3575", "1.3575 1.3575 1.3575 " + std::string(250, '0')),
         false, "", "--dft t.in", "\ntoo long line in the file: t.in\n\n"},
        {"ibrav 2", edit(si2, "ibrav = 0", "ibrav = 2"), true, "", "--dft t.in", METROPOLIS_USED + requestBlock(true)},
        {"no ibrav", edit(si2, "  ibrav = 0\n", ""), true, "", "--dft t.in", METROPOLIS_USED + requestBlock(true)},
        {"empty template, Metropolis", "", true, "", "--dft t.in", METROPOLIS_USED + requestBlock(true)},
        {"no nat at the card", noNat, true, "", "--dft t.in",
         METROPOLIS_USED + "\nnat is not set in the file: t.in\n\n"},
        {"no nat, no cards", noNat.substr(0, noNat.find("CELL_PARAMETERS")), true, "", "--dft t.in",
         METROPOLIS_USED + "\nnat is not set in the file: t.in\n\n"},
        {"long line, Metropolis", edit(si2, "K_POINTS", longLine + "K_POINTS"), true, "", "--dft t.in",
         METROPOLIS_USED + "\ntoo long line in the file: t.in\n\n"},
        {"nat above the structures", edit(si2, "nat = 2", "nat = 1"), true, "", "--dft t.in",
         METROPOLIS_USED + "\nnat = 1, but there are 2 atoms in the file: dft_geom/geom.1\n\n"},
        {"three atoms in geom.2", si2, true, threeAtoms, "--dft t.in",
         METROPOLIS_USED + "\nnat = 2, but there are 3 atoms in the file: dft_geom/geom.2\n\n"},
        {"no positions in geom.2", si2, true, noCard, "--dft t.in",
         METROPOLIS_USED + "\nnat = 2, but there are 0 atoms in the file: dft_geom/geom.2\n\n"},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("t.in", c.text);
        if (c.geometries)
        {
            writeGeometries({1, 2, 3});
            if (!c.geom2.empty())
            {
                writeFile("dft_geom/geom.2", c.geom2);
            }
        }
        writeEarlierResult();
        // There are enough answers for either mode to run to its end. A template that is wrongly
        // accepted thus shows up as a longer output and new files, not as an end of input.
        RunResult r = runDft(KIRUN_BIN, c.args, "\n" + shiftAnswers("1"));
        // A refusal is an orderly end with status 0, so only the text and the missing files tell
        // it from success.
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // The earlier result has to survive, which requires that the template and the structures
        // are checked before old results are cleared.
        expectNothingWritten(c.what);
    }
}

TEST(DFTTemplate, EndOfInputAtEveryQuestion)
{
    const std::string si2 = golden("si2.in");
    const struct
    {
        std::string text;
        bool geometries;
        const char* args;
        std::string answers;
        // The prompts printed up to the end, including the one that gets no answer: "2\n0.1\n"
        // answers two questions and the third finds the end, which makes 3. An unusable atom count
        // repeats its question and counts again.
        int prompts;
    } cases[] = {
        {si2, false, "--dft", "", 1},
        {si2, false, "--dft", "\n   \n", 3},          // no name: asked again
        {edit(si2, "  nat = 2\n", ""), false, "--dft t.in", "0\ntwo\n", 3},
        {si2, true, "--dft t.in", "", 1},
        {si2, true, "--dft t.in", "no\n", 2},
        {si2, false, "--dft t.in", "", 1},
        {si2, false, "--dft t.in", "2\n", 2},
        {si2, false, "--dft t.in", "2\n0.1\n", 3},
        {si2, false, "--dft t.in", "2\n0.1\npw.x\n", 4},
        {si2, false, "--dft t.in", "2\n0.1\npw.x\nmpirun\n", 5},
        {si2, false, "--dft t.in", "2\n0.1\npw.x\nmpirun\n2\n", 6},
        {si2, false, "--dft t.in", "2\n0.1\npw.x\nmpirun\n2\n1", 7},  // a last line without its line feed
        {si2, true, "--dft t.in", "yes\npw.x\nmpirun\n2\n1\n", 6},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("t.in", c.text);
        if (c.geometries)
        {
            // geom.1 is enough to bring up the Metropolis question.
            writeGeometries({1});
        }
        writeEarlierResult();
        RunResult r = runDft(KIRUN_BIN, c.args, c.answers);
        const std::string what = std::string(c.args) + " with " + c.answers;
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(countOf(r.out, ">>> "), c.prompts) << what << "\n" << r.out;
        // The sizes are unsigned, so with a shorter output the subtraction below would wrap around
        // and substr would throw.
        ASSERT_GE(r.out.size(), END_OF_INPUT.size()) << what;
        EXPECT_EQ(r.out.substr(r.out.size() - END_OF_INPUT.size()), END_OF_INPUT) << what;
        // Even with the last question alone left open there must be no files, so the writing
        // cannot start before all answers are in.
        expectNothingWritten(what);
    }
}

TEST(DFTTemplate, LineLimitsOfHeadAndTail)
{
    const std::string si2 = golden("si2.in");
    const size_t cardEnd = si2.find("ATOMIC_POSITIONS");
    // Each line before the card ends in one line feed, so their count is the number of those
    // lines, and the card line adds one.
    const int headLines = countOf(si2.substr(0, cardEnd), "\n") + 1;  // through the card line
    const int tailLines = 1;                                         // K_POINTS
    // Builds n comment lines, which lengthen the template without changing its settings or atoms.
    auto filler = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
        {
            text += "! filler\n";
        }
        return text;
    };

    const struct
    {
        std::string text;
        // Head and tail are counted separately, each up to 2047 lines. The filler brings one of
        // them to exactly 2047 or 2048, with the lines already in the template subtracted, so a
        // limit that is off by one fails a case.
        bool accepted;
    } cases[] = {
        {filler(2047 - headLines) + si2, true},
        {filler(2048 - headLines) + si2, false},
        {si2 + filler(2047 - tailLines), true},
        {si2 + filler(2048 - tailLines), false},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("t.in", c.text);
        RunResult r = runDft(KIRUN_BIN, "--dft t.in", shiftAnswers("1"));
        if (c.accepted)
        {
            EXPECT_EQ(r.status, 0);
            // The filler must also arrive in the input: no line may be lost near the limit.
            EXPECT_EQ(splitLines(readFile("dft_inp/inp.1")).size(), splitLines(c.text).size());
        }
        else
        {
            // Unlike the refusals of a template's content, this takes the failure path, with the
            // [STOP] text and status 1.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "[STOP] too much lines in a file.\n");
            EXPECT_FALSE(fileExists("dft_inp"));
        }
    }
}

TEST(DFTTemplate, AcceptedForms)
{
    const std::string si2 = golden("si2.in");
    std::string crlf;
    for (const std::string& line : splitLines(si2))
    {
        // The same template with both line end characters, as files from other systems have them.
        crlf += line + "\r\n";
    }
    const struct
    {
        const char* what;
        std::string text;
        bool geometries;
        std::string answers;
    } cases[] = {
        {"no calculation", edit(si2, "  calculation = 'scf'\n", ""), false, shiftAnswers("1")},
        {"SCF in capitals", edit(si2, "'scf'", "'SCF'"), false, shiftAnswers("1")},
        {"keys joined on one line", edit(edit(si2, "  tprnfor = .true.\n", ""), "tkirun = .true.", "tkirun=.T.,tprnfor=.TRUE."),
         false, shiftAnswers("1")},
        {"the last value counts", edit(si2, "  tprnfor = .true.", "  tprnfor = .false.\n  tprnfor = t"), false,
         shiftAnswers("1")},
        {"positions in parentheses", edit(si2, "{angstrom}", "(angstrom)"), false, shiftAnswers("1")},
        {"positions without braces", edit(si2, "ATOMIC_POSITIONS {angstrom}", "ATOMIC_POSITIONS Angstrom"), false,
         shiftAnswers("1")},
        {"carriage returns", crlf, false, shiftAnswers("1")},
        {"atom count asked", edit(si2, "  nat = 2\n", ""), false, "0\n-2\n2\n" + shiftAnswers("1")},
        {"Metropolis, positions in bohr", edit(si2, "ATOMIC_POSITIONS {angstrom}", "ATOMIC_POSITIONS {bohr}"), true,
         "\n\n\n\n\n\n"},
        {"Metropolis, cell in alat", edit(si2, "CELL_PARAMETERS {angstrom}", "CELL_PARAMETERS alat"), true,
         "\n\n\n\n\n\n"},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("t.in", c.text);
        if (c.geometries)
        {
            writeGeometries({1});
        }
        // The answers must fit the mode of the case, and where nat is missing they start with the
        // replies to the question for the atom count.
        RunResult r = runDft(KIRUN_BIN, "--dft t.in", c.answers);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_NE(r.out.find("Shell script file \"dft_run.sh\" is written"), std::string::npos) << c.what << "\n"
                                                                                              << r.out;
        if (c.geometries)
        {
            // Both cards are left out of the input and the structure file supplies them, so their
            // units in the template do not matter and the result is the same as for the plain
            // template.
            EXPECT_EQ(readFile("dft_inp/inp.1"), golden("metro_head.in") + golden("geom/geom.1")) << c.what;
        }
        else
        {
            // The atoms have moved at random, so only the number of lines is compared.
            EXPECT_EQ(splitLines(readFile("dft_inp/inp.1")).size(), splitLines(c.text).size()) << c.what;
        }
    }

    // The atom count is asked until a usable answer comes.
    ScopedTempDir tmp;
    writeFile("t.in", edit(si2, "  nat = 2\n", ""));
    RunResult r = runDft(KIRUN_BIN, "--dft t.in", "0\n-2\n2\n" + shiftAnswers("1"));
    // The replies 0 and -2 each bring the question back, and 2 is accepted, which makes three
    // prompts before the count is reported.
    EXPECT_EQ(r.out.rfind("\nnumber of atoms:\n>>> \nnumber of atoms:\n>>> \nnumber of atoms:\n>>> \n"
                          "  * There are 2 atoms.\n",
                          0),
              0u)
        << r.out;
}

TEST(DFTScript, CommandWordsCannotChangeWhatTheScriptDoes)
{
    ScopedTempDir tmp;
    writeFile("si2.in", golden("si2.in"));
    // An answer ends at its first blank, so a command with arguments could not be typed with one.
    // ${IFS} contains no blank but would become one if the shell expanded it, which makes these
    // words a real test of the quoting.
    RunResult r = runDft(KIRUN_BIN, "--dft si2.in",
                           shiftAnswers("2", "", "pw.x;touch${IFS}made1\n$(touch${IFS}made2)\n1\n1\n\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  * The command of Quantum ESPRESSO is \"pw.x;touch${IFS}made1\".\n"), std::string::npos);
    // Inside single quotes the shell expands nothing and ends no command, so each answer stays one
    // word, used as the name of a program.
    EXPECT_NE(readFile("dft_run.sh").find("\n    '$(touch${IFS}made2)' -n 1 'pw.x;touch${IFS}made1' -in PW.inp "
                                          "1> PW.out 2> PW.err\n"),
              std::string::npos);

    // Running it runs a program of that strange name, which does not exist.
    r = run("./dft_run.sh");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(failedRuns(r.err), "1 2");
    // Neither file may exist anywhere below the directory: made1 would come from a split at the
    // semicolon, made2 from a command substitution.
    EXPECT_EQ(run("find . -name 'made*'").out, "");
    // Both runs failed, so no record may have reached the data file.
    EXPECT_EQ(readFile("kirun.train"), "");
}

// The launcher of the run script's tests: drops "-n COUNT" and runs the rest,
// without the start-up time of an MPI launch.
const char* const LAUNCHER = "#!/bin/sh\nshift 2\nexec \"$@\"\n";

// The records of a data file, and their total energies in order.
std::vector<double> recordEnergies(const std::string& path)
{
    std::vector<KirunBlock> blocks;
    std::string error;
    // A file that does not parse fails the test here, so a record that was appended in part cannot
    // pass as a shorter list.
    EXPECT_TRUE(readKirunBlocks(path, &blocks, &error)) << error;
    std::vector<double> energies;
    for (const KirunBlock& b : blocks)
    {
        // The fake pw.x can be told which energy to write, so the energies show which runs were
        // appended and in which order.
        energies.push_back(b.result.energy);
    }
    return energies;
}

TEST(DFTScript, AppendsCompleteRecordsOfSuccessfulRunsOnce)
{
    ScopedTempDir tmp;
    writeFile("launch", LAUNCHER);
    chmod("launch", 0755);
    // An absolute path, because the script starts the command inside the directory of the run,
    // where a relative one would not be found.
    const std::string launcher = tmp.path() + "/launch";

    // Seven inputs run by the fake pw.x (which writes its own record when
    // the input sets tkirun), one call after another as the plan says.
    writeFile("si2.in", golden("si2.in"));
    RunResult r = runDft(KIRUN_BIN, "--dft si2.in",
                         shiftAnswers("7", "", std::string(FAKE_PW_BIN) + "\n" + launcher + "\n3\n\ntrain\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readFile("dft_run.sh").find("\n    " + launcher + " -n 3 " + FAKE_PW_BIN + " -in PW.inp"),
              std::string::npos);

    const std::string older = golden("../metro/si.train");
    writeFile("kirun.train", older);
    mkdir("dft_out", 0755);
    // A plain file under the name of the seventh run directory, so that mkdir fails for it and
    // pw.x is not called.
    writeFile("dft_out/out.7", "a file where the run directory belongs\n");
    writeFile("plan",
              "energy=-1\ncrash=signal\nenergy=-3 status=3\nscf=no\nkirun=truncated\nkirun=missing\n"
              "energy=-2\nkirun=missing\nenergy=-4\ncrash=error\nscf=no\n"
              "energy=-3\nenergy=-5\nenergy=-6\nenergy=-7\n");
    const std::string script = "env FAKE_PW_PLAN=" + tmp.path() + "/plan ./dft_run.sh";
    const std::vector<double> olderEnergies = {-15.8, -15.7};
    auto appended = [&](std::vector<double> energies) {
        // The parameter is a copy, so the older energies can be put in front of it directly.
        energies.insert(energies.begin(), olderEnergies.begin(), olderEnergies.end());
        return energies;
    };

    // A crash, a complete record with a failed exit, an SCF that does not
    // converge, a truncated and a missing record, and a run directory that
    // cannot be made: none of them appends anything, each is named.
    r = run(script);
    EXPECT_EQ(r.status, 1);
    // Run 3 writes a complete record but exits with 3. It is named too, so the script must look at
    // the exit status and not just at the record.
    EXPECT_EQ(failedRuns(r.err), "2 3 4 5 6 7");
    EXPECT_EQ(readFile("kirun.train").substr(0, older.size()), older);
    EXPECT_EQ(recordEnergies("kirun.train"), appended({-1}));
    // Six calls for seven inputs: run 7 failed before pw.x was started.
    EXPECT_EQ(readFile("plan.count"), "6\n");
    // The mark exists for an appended run and not for a failed one, which is what makes the next
    // start skip the first and repeat the second.
    EXPECT_TRUE(fileExists("dft_out/out.1/APPENDED"));
    EXPECT_FALSE(fileExists("dft_out/out.3/APPENDED"));
    EXPECT_EQ(readFile("dft_out/out.1/PW.inp"), readFile("dft_inp/inp.1"));
    // The scratch data of pw.x must not stay behind, whether its run succeeded or failed.
    EXPECT_EQ(run("find dft_out -name '*.save'").out, "");

    // Again: appended runs are skipped, the others run again.
    r = run(script);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(failedRuns(r.err), "3 5 6 7");
    // Runs 2 and 4 succeed this time and their records go to the end, so the order in the file is
    // that of success, not that of the inputs.
    EXPECT_EQ(recordEnergies("kirun.train"), appended({-1, -2, -4}));
    EXPECT_EQ(readFile("plan.count"), "11\n");

    // Once every run succeeds, the rest follow in order; then nothing more.
    unlink("dft_out/out.7");
    // With the file out of the way, run 7 can make its directory, and the four open runs complete.
    r = run(script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<double> all = appended({-1, -2, -4, -3, -5, -6, -7});
    EXPECT_EQ(recordEnergies("kirun.train"), all);
    const std::string full = readFile("kirun.train");
    r = run(script);
    EXPECT_EQ(r.status, 0) << r.err;
    // With every run marked, a further start leaves the data file as it is to the byte, and the
    // count below shows that pw.x was not called again.
    EXPECT_EQ(readFile("kirun.train"), full);
    EXPECT_EQ(readFile("plan.count"), "15\n");

    // No run directory tree at all: nothing is run or appended.
    ASSERT_EQ(run("rm -rf dft_out && echo x > dft_out").status, 0);
    // Here dft_out is a plain file, so no mark can be read or written. The script has to stop
    // before the first run, since it could not record what it appended and would append it again
    // next time.
    r = run(script);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile("kirun.train"), full);
    EXPECT_EQ(readFile("plan.count"), "15\n");

    // New inputs clear the results of the old ones, so all of them run.
    ASSERT_EQ(run("rm -f dft_out && mkdir -p dft_out/out.1 && touch dft_out/out.1/APPENDED").status, 0);
    r = runDft(KIRUN_BIN, "--dft si2.in",
               shiftAnswers("2", "", std::string(FAKE_PW_BIN) + "\n" + launcher + "\n1\n\ntrain\n"));
    // The mark of run 1 goes with the directory. It would otherwise make the script skip the first
    // of the two new inputs.
    EXPECT_FALSE(fileExists("dft_out"));
    r = run(script);
    EXPECT_EQ(r.status, 0) << r.err;
    // The plan's fifteen lines are used up, and the two new calls still deliver one record each.
    EXPECT_EQ(recordEnergies("kirun.train").size(), all.size() + 2);
}

// A record of natom atoms in the data layout: large enough that appending
// it takes several writes.
std::string largeRecord(int natom)
{
    // The first line gives the number of atoms and the energy, and the next three give the cell.
    std::string text = std::to_string(natom) + " 1 -1000.0\n40.0 0.0 0.0\n0.0 40.0 0.0\n0.0 0.0 40.0\n";
    for (int i = 0; i < natom; ++i)
    {
        char line[160];
        // The atoms lie on a grid with a spacing of 2.5 and 16 points along an edge, which fills
        // the cell edge of 40. 4000 atoms reach layer 15, so they all fit without sharing a
        // position. A line is about 83 characters long, so such a record has some 330 kB.
        snprintf(line, sizeof(line), "Si %.6f %.6f %.6f -7.9 0.012345 -0.023456 0.034567 0.0 0.0 0.0 0.0 0.0\n",
                 2.5 * (i % 16), 2.5 * (i / 16 % 16), 2.5 * (i / 256));
        text += line;
    }
    return text;
}

// dft_run.sh killed at every step of a run (every write, rename, truncation
// and creation of a file by the script and the programs it starts) and at
// random moments, then started again: the data file ends with every record
// exactly once, as after a run that nobody stopped.
TEST(DFTScript, KilledAtAnyStepItAppendsEveryRecordOnce)
{
    ScopedTempDir tmp;
    writeFile("launch", LAUNCHER);
    chmod("launch", 0755);
    writeFile("si2.in", golden("si2.in"));
    RunResult r = runDft(KIRUN_BIN, "--dft si2.in",
                         shiftAnswers("2", "", std::string(FAKE_PW_BIN) + "\n" + tmp.path() + "/launch\n1\n\ntrain\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    writeFile("big.train", largeRecord(4000));
    writeFile("kirun.train", golden("../metro/si.train"));
    const std::string older = readFile("kirun.train");

    const std::string record = "FAKE_PW_RECORD=" + tmp.path() + "/big.train";
    // Every trial gets its own copy of the inputs, the script and the data file. The cd at the end
    // holds for the rest of the same shell command, so what is appended to it runs inside the
    // copy.
    auto fresh = [&](const std::string& dir) {
        return "rm -rf " + dir + " && mkdir " + dir + " && cp -r dft_inp dft_run.sh kirun.train " + dir + " && cd " +
               dir;
    };
    // setsid gives the script and its children a session of their own, apart from the test, and -w
    // waits for its end. The step counter lies beside the directory, so it is still there after
    // the directory is removed. An empty killAt counts the steps without a kill.
    auto shimmed = [&](const std::string& dir, const std::string& killAt) {
        return "setsid -w env LD_PRELOAD=" + std::string(STEP_KILL_SHIM) + " STEP_COUNTER=" + tmp.path() + "/" + dir +
               ".steps " + killAt + " " + record + " ./dft_run.sh";
    };

    // The steps of a whole run, and what it leaves.
    r = run(fresh("whole") + " && " + shimmed("whole", ""));
    // This undisturbed run is the reference: its data file is what all the interrupted ones must
    // end with, and its steps are the places for the kills.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string full = readFile("whole/kirun.train");
    ASSERT_EQ(full.substr(0, older.size()), older);
    // Two older records and one from each of the two inputs.
    ASSERT_EQ(recordEnergies("whole/kirun.train").size(), 4u);
    // The counter file grows by one byte with each step, so its size is their number.
    const long steps = (long) readFile("whole.steps").size();
    // If the preloaded library counted nothing, the loop below would be empty and the test would
    // pass without a single kill.
    ASSERT_GT(steps, 10);
    // Were each record appended in a single write, no kill could fall in the middle of one, and
    // the half-appended state would go untested.
    ASSERT_GT(full.size() - older.size(), 2u * 256 * 1024);  // several writes each

    // A kill at each step, then a whole run.
    std::vector<std::string> commands;
    for (long k = 1; k <= steps; ++k)
    {
        const std::string dir = "at" + std::to_string(k);
        // The status of the killed run is ignored because of the semicolon. The second start has
        // no shim, and its status becomes that of the command.
        commands.push_back(fresh(dir) + " && { " + shimmed(dir, "STEP_KILL_AT=" + std::to_string(k)) +
                           " > /dev/null 2>&1; env " + record + " ./dft_run.sh; }");
    }
    const std::vector<RunResult> results = runAll(commands);
    for (long k = 1; k <= steps; ++k)
    {
        SCOPED_TRACE("killed at step " + std::to_string(k) + " of " + std::to_string(steps));
        const std::string dir = "at" + std::to_string(k);
        // Steps count from 1 and the results from 0.
        EXPECT_EQ(results[k - 1].status, 0) << results[k - 1].err;
        // A larger file would mean that the script went on after the kill, a smaller one that the
        // step was not reached.
        EXPECT_EQ(readFile(dir + ".steps").size(), (size_t) k);  // the kill came at that step
        // Comparing all bytes finds a lost, doubled or torn record, and also any change to the
        // older ones.
        EXPECT_EQ(readFile(dir + "/kirun.train"), full);
        // Each copy holds a data file of more than half a megabyte, so it is removed as soon as it
        // is checked.
        EXPECT_EQ(run("rm -rf " + dir).status, 0);
    }

    // Kills at random moments, twice in a row, then a whole run.
    std::mt19937 rng(36);
    for (int trial = 0; trial < 4; ++trial)
    {
        SCOPED_TRACE("random kill " + std::to_string(trial));
        std::uniform_int_distribution<int> delay(0, 150);
        std::string command = fresh("random");
        for (int kill = 0; kill < 2; ++kill)
        {
            // The shell is the leader of its new session, so its process number is also that of
            // the group, and exec keeps it for the script. The old group file is removed first, or
            // the second kill would read the number of the first. The loop waits until the number
            // is written before the delay starts. A minus sign before the number sends the kill to
            // the whole group, pw.x included. The final true keeps the chain going when the script
            // has already ended.
            command += " && rm -f ../group && { setsid sh -c 'echo $$ > ../group; exec env " + record +
                       " ./dft_run.sh' > /dev/null 2>&1 & } && while [ ! -s ../group ]; do sleep 0.001; done && "
                       "sleep " + std::to_string(delay(rng) / 1000.0) +
                       " && { kill -KILL -$(cat ../group) 2> /dev/null; wait; true; }";
        }
        // Both kills happened in the same directory, so this start has to recover from whatever
        // the two interrupted ones left together.
        command += " && env " + record + " ./dft_run.sh";
        r = run(command);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile("random/kirun.train"), full);
    }
}

// A disk that runs full while the inputs or the script are written: the mode
// stops, and the inputs and results of before stay as they were, without a
// script that would run a half-written set.
TEST(DFTScript, AFullDiskStopsWithTheOldSetInPlace)
{
    const struct
    {
        const char* path;  // the files that cannot be written
        // With 100 files written whole, the next one, inp.101, is the one that fails and that the
        // message must name. 299 makes it the last of the 300 inputs.
        const char* after;  // this many of them are written whole first
        const char* message;
    } cases[] = {
        {"dft_inp/", "100", "[STOP] cannot write the file: dft_inp/inp.101"},
        {"dft_inp/", "299", "[STOP] cannot write the file: dft_inp/inp.300"},
        {"dft_inp/", "0", "[STOP] cannot write the file: dft_inp/inp.1"},
        {"dft_run.sh", "0", "[STOP] cannot write the file: dft_run.sh"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.path) + " after " + c.after);
        ScopedTempDir tmp;
        writeFile("sic4.in", golden("sic4.in"));
        mkdir("dft_inp", 0755);
        // A new set would also have an inp.1, so this file shows whether new inputs replace old
        // ones before the set is complete.
        writeFile("dft_inp/inp.1", "older input\n");
        writeEarlierResult();
        // This repeats the command of runDft with the shim in front, because the library and its
        // settings have to be in the environment before the program starts.
        RunResult r = run("env LD_PRELOAD=" + std::string(FULL_DISK_SHIM) + " FULL_DISK_PATH=" + c.path +
                              " FULL_DISK_AFTER=" + c.after + " OMPI_MCA_pml=ob1 OMPI_MCA_btl=self timeout -k 5 120 " +
                              quote(KIRUN_BIN) + " --dft sic4.in",
                          shiftAnswers("300"));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // the last line, after the prompt of the last question
        EXPECT_EQ(r.out.substr(r.out.rfind(">>> ") + 4), std::string(c.message) + "\n");
        // In the first two cases a new inp.1 was already written when the disk ran full, yet the
        // old one is still in place. In the last case even the complete set of inputs must not
        // take effect, because its script is missing.
        EXPECT_EQ(readFile("dft_inp/inp.1"), "older input\n");
        EXPECT_EQ(run("ls dft_inp").out, "inp.1\n");
        EXPECT_FALSE(fileExists("dft_run.sh"));
        // Anything besides the two directories and the template would be a leftover of the
        // unfinished set, such as a temporary file or directory.
        EXPECT_EQ(run("ls | grep -v '^dft_inp$' | grep -v '^dft_out$' | grep -v '^sic4.in$'").out, "");
        // The old results are still valid for the old inputs, so they may be cleared only once the
        // new set is complete.
        EXPECT_TRUE(fileExists("dft_out/out.1/APPENDED"));
    }
}

// Real DFT on 2-atom Si cells through the pw.x layer, which the tests find
// first on PATH as a user's script does.
TEST(DFTScript, RealDftRecordsJoinTheDataAndTheTrainerReadsThem)
{
    ScopedTempDir tmp;
    writeFile("si2.in", golden("si2.in"));
    writeGeometries({1, 2});
    const std::string older = golden("../metro/si.train");
    writeFile("kirun.train", older);

    // Metropolis mode: the structure files as they are.
    RunResult r = runDft(KIRUN_BIN, "--dft si2.in", "yes\n\n\n1\n1\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The variable tells Quantum ESPRESSO where the pseudopotentials are, and the time limit ends
    // a calculation that does not finish.
    const std::string script = "env ESPRESSO_PSEUDO=/usr/share/espresso/pseudo timeout -k 5 120 ./dft_run.sh";
    r = run(script);
    ASSERT_EQ(r.status, 0) << r.err << readFile("dft_out/out.1/PW.err");
    const std::string afterMetropolis = readFile("kirun.train");
    EXPECT_EQ(afterMetropolis.substr(0, older.size()), older);

    std::vector<KirunBlock> blocks;
    std::string error;
    ASSERT_TRUE(readKirunBlocks("kirun.train", &blocks, &error)) << error;
    // The two older records come first, followed by one for each structure file.
    ASSERT_EQ(blocks.size(), 4u);
    for (int n = 1; n <= 2; ++n)
    {
        // The positions of geom.N, in bohr.
        const PwResult& result = blocks[1 + n].result;
        ASSERT_EQ(result.numAtoms(), 2);
        // The divisor is the bohr radius in angstroms: 0.01 angstrom in geom.1 must come back as
        // 0.0189 bohr. The different factors and signs would expose swapped axes or structures.
        EXPECT_NEAR(result.positions[0], 0.01 * n / 0.52917720859, 1e-6);
        EXPECT_NEAR(result.positions[1], -0.02 * n / 0.52917720859, 1e-6);
        // The positions lie in one flat array with three values per atom, so index 4 is the y
        // coordinate of the second atom.
        EXPECT_NEAR(result.positions[4], (1.3575 + 0.03 * n) / 0.52917720859, 1e-6);
        EXPECT_NEAR(result.energy, -14.5, 0.1);
    }

    // A second start appends nothing.
    r = run(script);
    EXPECT_EQ(r.status, 0) << r.err;
    // Both runs carry their mark, so neither is calculated or appended again.
    EXPECT_EQ(readFile("kirun.train"), afterMetropolis);

    // Shift mode: the template's atoms moved; pw.x accepts that input too.
    r = runDft(KIRUN_BIN, "--dft si2.in", "no\n" + shiftAnswers("1", "0.02", "\n\n1\n1\n\n"));
    // This also replaces the two old inputs' results, so the new input 1 is not taken for one that
    // was already appended.
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(script);
    ASSERT_EQ(r.status, 0) << r.err << readFile("dft_out/out.1/PW.err");
    EXPECT_EQ(readFile("kirun.train").substr(0, afterMetropolis.size()), afterMetropolis);
    ASSERT_TRUE(readKirunBlocks("kirun.train", &blocks, &error)) << error;
    // The four earlier records and the one of the shifted input. The count also shows that reading
    // into the same vector replaces its former contents.
    EXPECT_EQ(blocks.size(), 5u);

    // The trainer reads the five configurations.
    writeFile("kirun.prop", "symmFunc chebyshev\nnumRadius 8\nnumAngle 4\nrcutRadius 5.0\nrcutAngle 4.0\n"
                            "models 1\nlayers 2\nnodes 6\nwithHDNNP 1\nlbfgs 16\nepochs 2\n");
    // What counts is that the trainer reads the file, so a small network and two epochs are
    // enough.
    RunResult train = runPlain(KIRUN_D_BIN, "--train --omp 1");
    ASSERT_EQ(train.status, 0) << train.out << train.err;
    EXPECT_NE(train.out.find("    Total Geometries    = 5\n"), std::string::npos) << train.out;
    // Five configurations of two atoms each.
    EXPECT_NE(train.out.find("        Si    ->       10 atoms"), std::string::npos) << train.out;
}
