// Settings as a user meets them: templates, the definition-file prompt, the
// settings report, the stored-settings peek and every refusal of a bad file.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <sys/stat.h>

using namespace testutil;

// Runs the programs in a temporary directory and compares what they print and write with golden
// texts or exact messages. A test places kirun.prop, kirun.behler or kirun.data there, starts a
// program with a mode option and looks at status, output and the files left behind. These fixed
// names are the only link between a test and the program, so a file from one run is input to the
// next unless it is removed or rewritten; much of the order of steps below follows from that.
// Golden texts come from the settings folder of the test data, some of them one per precision.
static std::string settingsData(const std::string& name)
{
    return std::string(TEST_DATA_DIR) + "/settings/" + name;
}

static std::string golden(const std::string& name)
{
    return readFile(settingsData(name));
}

// The report is what the program prints before the mode goes on; compare the
// beginning of standard output with the golden text.
static void expectReport(const RunResult& r, const std::string& goldenName, const std::string& what)
{
    const std::string expected = golden(goldenName);
    // An empty golden text would match any output, because substr(0, 0) equals it. The ASSERT
    // leaves only this helper, not the calling test, which goes on with its next step.
    ASSERT_FALSE(expected.empty()) << goldenName;
    // Only the beginning is compared, since the mode goes on after the report and what it prints
    // then is not the subject here. Output shorter than the golden text is a mismatch, not an
    // error, as substr cuts at the end.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << what;
}

TEST(SettingsTemplate, WrittenFromDefaultsAndReplacesAnOldFile)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        // An old file with a value of its own shows that the template replaces it: if the old text
        // were kept or merged, "epochs 3" would break the comparison with the golden template.
        writeFile("kirun.prop", "epochs 3\n");
        RunResult r = runPlain(p.path, "--template");
        EXPECT_EQ(r.status, 0) << p.name << r.err;
        EXPECT_EQ(r.out, "\n  * Generate the file: kirun.prop.\n\n");
        EXPECT_EQ(readFile("kirun.prop"), golden("template.prop")) << p.name;
        EXPECT_FALSE(fileExists("kirun.behler"));

        // The second half starts without a file, so the template has to be created and not just
        // overwritten. With three processes the message must still appear exactly once, which
        // comparing the whole output ensures.
        unlink("kirun.prop");
        r = runMpi(p.path, 3, "--temp");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\n  * Generate the file: kirun.prop.\n\n");
        EXPECT_EQ(readFile("kirun.prop"), golden("template.prop"));
    }
}

TEST(SettingsTemplate, MissingSettingsFileIsWrittenAndUsed)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        // The previous program left its template here. Without the removal the next one would read
        // that file and its own writing would go untested.
        unlink("kirun.prop");
        // The thread count is fixed so that the output does not vary with the machine. The status
        // is not looked at: the directory holds no training data, and only the report and the
        // written file matter.
        RunResult r = runPlain(p.path, "--train --omp 2");
        expectReport(r, p.isDouble ? "report_default_double.out" : "report_default_float.out", p.name);
        EXPECT_EQ(readFile("kirun.prop"), golden("template.prop"));
    }
}

TEST(SettingsReport, RepresentativeFiles)
{
    ScopedTempDir tmp;
    // Each row combines a settings file with a program and a mode. The last two rows expect the
    // same report from different modes, so the extra number after --debug-charge must not be taken
    // for the settings file or change what is shown.
    const struct
    {
        const char* prop;        // settings file copied to the run directory
        const char* behler;      // definition file, or null
        const char* program;
        const char* args;
        const char* report;
    } cases[] = {
        {"manybody.prop", nullptr, KIRUN_BIN, "--omp 2 --train", "report_manybody.out"},
        {"behler.prop", "behler_large.txt", KIRUN_BIN, "--train kirun.prop --omp 2", "report_behler_large.out"},
        {"behler.prop", "behler_small.txt", KIRUN_D_BIN, "--train-energy kirun.prop --omp 2", "report_behler_small.out"},
        {"charge.prop", nullptr, KIRUN_D_BIN, "--train-charge kirun.prop --omp 2", "report_charge.out"},
        {"charge.prop", nullptr, KIRUN_D_BIN, "--debug-charge 0.001 kirun.prop --omp 2", "report_charge.out"},
    };
    for (const auto& c : cases)
    {
        writeFile("kirun.prop", golden(c.prop));
        // A definition file from the previous row would otherwise still be there for a row that
        // has none.
        unlink("kirun.behler");
        if (c.behler != nullptr)
        {
            writeFile("kirun.behler", golden(c.behler));
        }
        RunResult r = runPlain(c.program, c.args);
        expectReport(r, c.report, c.report);
    }

    // Every rank reads nothing itself: one report, from rank 0.
    writeFile("kirun.prop", golden("manybody.prop"));
    RunResult r = runMpi(KIRUN_BIN, 3, "--train --omp 2");
    // The golden report was made with one process, so its process line is adapted to three instead
    // of keeping a second golden file. If the line were not in the text, find would give npos and
    // replace would throw, so a changed label cannot go unnoticed.
    std::string expected = golden("report_manybody.out");
    const std::string one = "#Processes of MPI               = 1";
    expected.replace(expected.find(one), one.size(), "#Processes of MPI               = 3");
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
}

TEST(SettingsPeek, ReportsOfStoredHeaders)
{
    ScopedTempDir tmp;
    writeFile("kirun.data", golden("header_charge.data"));
    // There is no settings file at this point, so the values in the report have to come from the
    // stored header.
    RunResult r = runPlain(KIRUN_D_BIN, "--export --omp 2");
    expectReport(r, "report_peek_charge.out", "charge header");

    writeFile("kirun.data", golden("header_old.data"));
    r = runPlain(KIRUN_BIN, "--test --omp 2");
    expectReport(r, "report_peek_old.out", "older header");

    // The training modes take the stored values silently, the file wins.
    writeFile("kirun.data", golden("header_charge.data"));
    // Only models is set here. The 3 models below therefore come from this file, while the 40 C2s
    // and 32 nodes must come from elsewhere, that is from the stored header.
    writeFile("kirun.prop", "models 3\n");
    r = runPlain(KIRUN_BIN, "--train --omp 2");
    EXPECT_NE(r.out.find("Symmetry Function (Chebyshev polynomial w/ cosine-cutoff):"), std::string::npos);
    EXPECT_NE(r.out.find("    Number of C2s  = 40\n"), std::string::npos);
    EXPECT_NE(r.out.find("    Number of Models    = 3\n"), std::string::npos);
    EXPECT_NE(r.out.find("    Number of Nodes     = 32\n"), std::string::npos);
    // The peek report of the testing modes must not show up in training, where the stored values
    // are taken over without a word.
    EXPECT_EQ(r.out.find("This is Testing Mode."), std::string::npos);
}

TEST(SettingsPeek, MissingOrBrokenHeaderStops)
{
    ScopedTempDir tmp;
    const char* modes[] = {"--export", "--test", "--force", "--metro"};
    // The directory starts empty and the modes run one after another, so this also requires that a
    // failed run does not create kirun.data for the next.
    for (const char* mode : modes)
    {
        RunResult r = runPlain(KIRUN_BIN, mode);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.out, "[STOP] cannot peek file: kirun.data\n") << mode;
    }

    // Most rows spoil one place of a readable header. Its third line tells whether a charge
    // network follows: with 0 one network line is enough, with 1 a second is needed, as in "1\n2
    // 32 5 8\n1 10 3\n". The row that has 1 but a single network line is therefore refused
    // although each of its lines is readable.
    const char* broken[] = {
        "",
        "3 1 0\n40 20\n0\n2 30 5 8\n",            // short descriptor line
        "7 1 1 0\n40 20 6.0 6.0\n0\n2 30 5 8\n",  // unknown descriptor kind
        "3 1 1 2\n40 20 6.0 6.0\n",               // ReaxFF line missing
        "3 1 1 0\n40 20 6.0 6.0\n0\n2 30\n",      // network line too short
        "3 1 1 0\n40 20 6.0 6.0\n1\n2 30 5 8\n",  // charge network line missing
        "2 0 1 0\n2 1 6.0 6.0 0\n1.0 1.0\n",      // Behler rows missing
        "x\n",
    };
    for (const char* header : broken)
    {
        writeFile("kirun.data", header);
        // From the second header on, a kirun.prop of the previous round is present. The stop must
        // come all the same: a settings file does not replace a broken header in this mode.
        RunResult r = runPlain(KIRUN_D_BIN, "--export");
        EXPECT_EQ(r.status, 1) << header;
        EXPECT_EQ(r.out, "[STOP] cannot peek file: kirun.data\n") << header;

        // Training takes what it can and goes on with the settings file.
        writeFile("kirun.prop", "epochs 7\n");
        r = runPlain(KIRUN_D_BIN, "--train");
        // The same header that stops the export is no obstacle to training. The 7 can only come
        // from the settings file just written, so finding it shows that the program went past the
        // header and read that file.
        EXPECT_NE(r.out.find("    Maximum Epochs      = 7\n"), std::string::npos) << header;
    }
}

TEST(SettingsFile, BadFilesStopWithTheirMessage)
{
    ScopedTempDir tmp;
    // The three strings lie on both sides of the limit on line length. "epochs " with 300 digits
    // makes 307 characters and is refused as a line; 202 characters with the long key and 129 with
    // the long word are still read, and their messages must repeat the key or word uncut.
    const std::string longLine = "epochs " + std::string(300, '9') + "\n";
    const std::string longKey = std::string(200, 'k') + " 1\n";
    const std::string longWord = "symmFunc " + std::string(120, 'w') + "\n";

    // Rows give one setting where one is enough and leave the rest at defaults, so a changed
    // default can alter which check stops first. Many-body alone is refused because of elemWeight,
    // so the router row sets that to 0 before giving an outer radius of 5 below the inner 6. The
    // --classical row never sets withClassical: the mode itself counts as that choice and clashes
    // with withReaxFF.
    const struct
    {
        std::string prop;
        const char* args;
        std::string message;
    } cases[] = {
        {"epochs 0\n", "--train", "epochs is not positive: kirun.prop"},
        {"epochs\n", "--train", "incorrect 'epochs'"},
        {"EPOCHS x\n", "--train", "incorrect 'epochs'"},
        {"activ\n", "--train", "incorrect 'acctiv'"},
        {"withLJlike yes\n", "--train", "incorrect 'withLJlike'"},
        {"lineSearch\n", "--train", "incorrect 'lineSearch'"},
        {"learnRate abc\n", "--train", "incorrect 'learnRate'"},
        {"epoch 10\n", "--train", "unknown key word: epoch"},
        {"symmFunc gaussian\n", "--train", "incorrect symmFunc (gaussian): kirun.prop"},
        {"activ relu\n", "--train", "incorrect activ (relu): kirun.prop"},
        {"lineSearch backtracking\n", "--train", "incorrect lineSearch (backtracking): kirun.prop"},
        {"minEDev 0\n", "--train", "minEDev is not positive: kirun.prop"},
        {"maxEDev -1\n", "--train", "maxEDev is not positive: kirun.prop"},
        {"minQDev 0\n", "--train", "minQDev is not positive: kirun.prop"},
        {"maxQDev 0\n", "--train", "maxQDev is not positive: kirun.prop"},
        {"m2 0\n", "--train", "m2 is not positive: kirun.prop"},
        {"m3 -1\n", "--train", "m3 is negative: kirun.prop"},
        {"rinner -0.1\n", "--train", "rinner is negative: kirun.prop"},
        {"router 0\n", "--train", "router is not positive: kirun.prop"},
        {"numRadius 0\n", "--train", "numRadius is not positive: kirun.prop"},
        {"numAngle -2\n", "--train", "numAngle is negative: kirun.prop"},
        {"rcutRadius 0\n", "--train", "rcutRadius is not positive: kirun.prop"},
        {"rcutAngle -1\n", "--train", "rcutAngle is negative: kirun.prop"},
        {"models 0\n", "--train", "models is not positive: kirun.prop"},
        {"layers 0\n", "--train", "layers is not positive: kirun.prop"},
        {"nodes -3\n", "--train", "nodes is not positive: kirun.prop"},
        {"lbfgs -1\n", "--train", "lbfgs is negative: kirun.prop"},
        {"lineSteps 0\n", "--train", "lineStep is not positive: kirun.prop"},
        {"rcutReaxFF 0\n", "--train", "rcutReaxFF is not positive: kirun.prop"},
        {"rateReaxFF 0\n", "--train", "rateReaxFF is not positive: kirun.prop"},
        {"rmseEnergy 0\n", "--train", "rmseEnergy is not positive: kirun.prop"},
        {"rmseForce 0\n", "--train", "rmseForce is not positive: kirun.prop"},
        {"rmseCharge -1\n", "--train", "rmseCharge is not positive: kirun.prop"},
        {"coefEnergy -1\n", "--train", "coefEnergy is negative: kirun.prop"},
        {"coefForce -0.5\n", "--train", "coefForce is negative: kirun.prop"},
        {"coefCharge 0\n", "--train", "coefCharge is not positive: kirun.prop"},
        {"learnRate 0\n", "--train", "learnRate is not positive: kirun.prop"},
        {"learnRateFinal 0\n", "--train", "learnRateFinal is not positive: kirun.prop"},
        {"learnRateDecay 1.5\n", "--train", "learnRateDecay is out of range: kirun.prop"},
        {"learnRateDecay 0\n", "--train", "learnRateDecay is out of range: kirun.prop"},
        {"adamBeta1 1\n", "--train", "adamBeta1 is out of range: kirun.prop"},
        {"adamBeta2 0\n", "--train", "adamBeta2 is out of range: kirun.prop"},
        {"classicalTry 0\n", "--train", "classicalTry is not positive: kirun.prop"},
        {"classicalLower 0\n", "--train", "classicalLower is not negative: kirun.prop"},
        {"gpuThreads 0\n", "--train", "gpuThreads is not positive: kirun.prop"},
        {"gpuAtomBlock 0\n", "--train", "gpuAtomBlock is not positive: kirun.prop"},
        {"minEDev 5\nmaxEDev 2\n", "--train", "minEDev > maxEDev: kirun.prop"},
        {"minQDev 5\nmaxQDev 2\n", "--train", "minQDev > maxQDev: kirun.prop"},
        {"symmFunc many-body\nelemWeight 0\nrinner 6\nrouter 5\n", "--train", "router is too small: kirun.prop"},
        {"symmFunc many-body\n", "--train", "symmFunc of many-body does not support elemWeight: kirun.prop"},
        {"coefEnergy 0\ncoefForce 0\n", "--train", "both of coefEnergy and coefForce are zero: kirun.prop"},
        {"coefEnergy 0\ncoefForce 0\nwithCharge 1\n", "--train-charge", "both of coefEnergy and coefForce are zero: kirun.prop"},
        {"withCharge 0\n", "--train-charge", "you have to let withCharge be 1, for charge training: kirun.prop"},
        {"withClassical 1\nwithReaxFF 1\n", "--train", "you cannot use withClassical & withReaxFF at the same time: kirun.prop"},
        {"withReaxFF 1\nwithLJlike 1\n", "--classical", "you cannot use withClassical & withReaxFF at the same time: kirun.prop"},
        {longLine, "--train", "too long line in file: kirun.prop"},
        {longKey, "--train", "unknown key word: " + std::string(200, 'k')},
        {longWord, "--train", "incorrect symmFunc (" + std::string(120, 'w') + "): kirun.prop"},
    };
    for (const Program& p : PROGRAMS)
    {
        for (const auto& c : cases)
        {
            writeFile("kirun.prop", c.prop);
            RunResult r = runPlain(p.path, c.args);
            EXPECT_EQ(r.status, 1) << p.name << ": " << c.prop;
            // Equality of the whole output means that a bad settings file stops the program before
            // any part of the report is printed. The wording is matched letter by letter, so a
            // message changed in the program has to be changed in the table too.
            EXPECT_EQ(r.out, "[STOP] " + c.message + "\n") << p.name << ": " << c.prop;
        }
    }
}

TEST(SettingsFile, AcceptedForms)
{
    ScopedTempDir tmp;
    // Several rows show a value that differs from the one given. With numAngle 0 the angular
    // cut-off is shown as 0.000 despite rcutAngle 5, and a final learning rate of 0.01 above the
    // initial 0.001 is lowered to it. After endProperty reading ends: the epochs -1 and the
    // unknown word below it would each stop the program otherwise.
    const struct
    {
        const char* prop;
        const char* args;
        std::vector<const char*> lines;  // lines the report must hold
    } cases[] = {
        {"  # comment\n! comment\n\n   \nEpOcHs 12 # note\nACTIV Sigmoid\n", "--train",
         {"    Maximum Epochs      = 12\n", "    Activation Func.    = sigmoid\n"}},
        {"coefForce 0\n", "--train", {"    Force Mixing Rate   = 0.0000000 (Angstrom/eV)^2\n"}},
        {"coefForce 1e-20\nsqrtLoss 1\n", "--train", {"    Force Mixing Rate   = 0.0000000 Angstrom/eV\n"}},
        {"numAngle 0\nrcutAngle 5\n", "--train", {"    Rcut for C3    = 0.000 Angstrom\n"}},
        {"lbfgs 0\nlearnRate 0.001\nlearnRateFinal 0.01\n", "--train",
         {"    Learning Rate       = 1.000e-03 -> 1.000e-03\n"}},
        {"epochs 5\nendProperty\nepochs -1\nnonsense here\n", "--train", {"    Maximum Epochs      = 5\n"}},
        {"withCharge 1\nmodels 4\n", "--train-charge",
         {"    Number of Models    = 4\n", "  Neural Network for Charge:\n"}},
        // The classical fit never uses Adam: lbfgs 0 is ignored there.
        {"lbfgs 0\n", "--classical", {"    L-BFGS's Dimension  = 32\n", "    Line Search Method  = Wolfe\n"}},
        {"lbfgs 0\n", "--train", {"    Optimizer for NN    = Adam\n"}},
        {"withLJlike 1\n", "--train", {"    LJ-like Potential   = Yes\n"}},
    };
    for (const auto& c : cases)
    {
        writeFile("kirun.prop", c.prop);
        RunResult r = runPlain(KIRUN_BIN, c.args);
        for (const char* line : c.lines)
        {
            // The lines are searched for one by one, since their place in the report does not
            // matter here. The spaces and line end in the expected text do, so a changed column
            // width fails.
            EXPECT_NE(r.out.find(line), std::string::npos) << c.prop << "\nmissing: " << line << "\n" << r.out;
        }
    }

    // In charge mode the energy networks keep their values.
    writeFile("kirun.prop", "withCharge 1\nmodels 4\n");
    // The stored header has a charge network as well, announced by the 1 on its third line. The
    // models 4 of the settings file must win over the stored number in the charge section.
    writeFile("kirun.data", "3 1 1 0\n40 20 6.0 6.0\n1\n2 32 5 8\n1 10 3\n");
    RunResult r = runPlain(KIRUN_BIN, "--train-charge");
    EXPECT_NE(r.out.find("    Number of Models    = 4\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Neural Network for Energy"), std::string::npos);
}

TEST(DefinitionFile, BadFilesStopWithTheirMessage)
{
    ScopedTempDir tmp;
    // One settings file serves all rows; it selects the symmetry functions for which kirun.behler
    // is read.
    writeFile("kirun.prop", "symmFunc behler\n");
    // Rows under G3 and G4 go through the same checks, and the messages say G4 for both: "-0.1
    // 1.0" under G3 gives "eta of G4". A file may hold one of the two headings, once. Such a row
    // has eta, zeta and an optional third value rs, which is why "0.1 1.0 -2" fails on rs while
    // two values are enough elsewhere.
    const struct
    {
        std::string behler;
        std::string message;
    } cases[] = {
        {"Rcut\n6.0\nG2\n1.0 1.0\nG3\n0.1 1.0\nG4\n0.1 1.0\n", "you can set G3/G4 only once."},
        {"Rcut\n6.0\nG2\n1.0 1.0\nG3\n0.1 1.0\nG3\n", "you can set G3/G4 only once."},
        {"Rcut\nsix\n", "cannot read Rcut: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0\n", "cannot read G2: kirun.behler"},
        {"Rcut\n6.0\nG2\n-1.0 1.0\n", "eta of G2 is negative: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0 -1.0\n", "Rs of G2 is negative: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0 1.0\nG3\n0.1\n", "cannot read G4: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0 1.0\nG3\n-0.1 1.0\n", "eta of G4 is negative: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0 1.0\nG4\n0.1 0.0\n", "zeta of G4 is not positive: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0 1.0\nG4\n0.1 1.0 -2\n", "rs of G4 is negative: kirun.behler"},
        {"Rcut\n6.0\nG3\n0.1 1.0\n", "there are no G2 functions: kirun.behler"},
        {"G2\n1.0 1.0\n", "Rcut for radius is not positive: kirun.behler"},
        {"Rcut\n6.0 0.0\nG2\n1.0 1.0\nG3\n0.1 1.0\n", "Rcut for angle is not positive: kirun.behler"},
        {"Rcut\n6.0\nG2\n1.0 1.0 " + std::string(300, '0') + "\n", "too long line in file: kirun.behler"},
    };
    for (const Program& p : PROGRAMS)
    {
        for (const auto& c : cases)
        {
            writeFile("kirun.behler", c.behler);
            RunResult r = runPlain(p.path, "--train");
            EXPECT_EQ(r.status, 1) << p.name << ": " << c.behler;
            // Only the last line is compared, unlike for bad settings: here the settings were read
            // without complaint, and other output may come before the stop.
            EXPECT_EQ(lastLine(r.out), "[STOP] " + c.message) << p.name << ": " << c.behler;
        }
    }

    // A file without angular rows is fine; angular cut-off 0 is then shown.
    writeFile("kirun.behler", "Rcut\n6.0 0.0\nG2\n1.0 1.0\n");
    // The angular cut-off of 0.0 was refused above when G3 rows were present. It is accepted here
    // because there is no angular function to use it.
    RunResult r = runPlain(KIRUN_BIN, "--train");
    EXPECT_NE(r.out.find("    Number of G3s  = 0 x 2\n    Rcut for G2    = 6.000 Angstrom\n    Rcut for G3    = 0.000 Angstrom\n"),
              std::string::npos) << r.out;
}

TEST(DefinitionFile, MissingFileIsWrittenFromTheSettings)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        unlink("kirun.behler");
        // Written anew for each program, because the second half of the loop replaces it with
        // settings that cannot work.
        writeFile("kirun.prop", "symmFunc behler\n");
        RunResult r = runPlain(p.path, "--train");
        EXPECT_EQ(readFile("kirun.behler"),
                  golden(p.isDouble ? "behler_default_double.txt" : "behler_default_float.txt"));
        EXPECT_NE(r.out.find("    Number of G2s  = 50\n    Number of G3s  = 15 x 2\n"), std::string::npos);

        // Settings that cannot give a file stop, and write nothing.
        unlink("kirun.behler");
        // The definition file made by the first run had to go, or it would be read and nothing
        // would be generated from these settings.
        writeFile("kirun.prop", "symmFunc behler\nrcutRadius 1.0\nnumRadius 2\n");
        r = runPlain(p.path, "--train");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastLine(r.out), "[STOP] too small Rcut for G2.");
        // The stop must come before the file is created; a partial one would be taken as the
        // user's own definition in the next run.
        EXPECT_FALSE(fileExists("kirun.behler"));
    }
}

TEST(DefinitionPrompt, AnswersAndDefaults)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        // Four empty lines answer the four questions in turn: number of G2, their cut-off, number
        // of G3, their cut-off. An empty answer takes the default.
        RunResult r = runPlain(p.path, "--behler", "\n\n\n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, golden("behler_prompt_default.out"));
        EXPECT_EQ(readFile("kirun.behler"),
                  golden(p.isDouble ? "behler_default_double.txt" : "behler_default_float.txt"));

        // No answers at all (end of input) are defaults too.
        r = runPlain(p.path, "--behler-temp", "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile("kirun.behler"),
                  golden(p.isDouble ? "behler_default_double.txt" : "behler_default_float.txt"));
    }

    // Only the leading number of an answer counts, so "8 extra words" is 8. The -7 cannot be a
    // number of functions and falls back to the default, and the next line still answers the next
    // question.
    RunResult r = runPlain(KIRUN_D_BIN, "--behler", "8 extra words\n4.5\n-7\n8\n");
    EXPECT_EQ(r.out, golden("behler_prompt_custom.out"));
    EXPECT_EQ(readFile("kirun.behler"), golden("behler_custom_double.txt"));

    // Unusable answers fall back to their defaults; G3 0 skips its cut-off.
    r = runPlain(KIRUN_BIN, "--behler", "-7\n-2.5\n0\n");
    EXPECT_NE(r.out.find("\n  * There are 50 G2 symmetry functions.\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  * Cutoff of G2 symmetry functions is 6.000000.\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  * There is no G3 symmetry function.\n"), std::string::npos);
    // With no G3 functions the fourth question is not asked. The file still gets two cut-offs, and
    // the last check shows the second equal to the first.
    EXPECT_EQ(r.out.find("cutoff radius for G3"), std::string::npos);
    EXPECT_EQ(readFile("kirun.behler").find("G3 #"), std::string::npos);
    EXPECT_NE(readFile("kirun.behler").find("6.000000  6.000000\n"), std::string::npos);

    r = runPlain(KIRUN_BIN, "--behler", "20\n8\n-7\n0\n");
    // The default for the G3 cut-off is the G2 cut-off just entered, not a fixed number: 8 was
    // answered, so 8.0 is offered, and the unusable 0 turns into 8.000000.
    EXPECT_NE(r.out.find("[default is 8.0]"), std::string::npos);
    EXPECT_NE(r.out.find("\n  * There are 15 x 2 G3 symmetry functions.\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  * Cutoff of G3 symmetry functions is 8.000000.\n"), std::string::npos);

    // Over-long answers are read as far as they go.
    r = runPlain(KIRUN_BIN, "--behler", "12" + std::string(400, ' ') + "x\n\n\n\n");
    // The first answer is 2 + 400 + 1 = 403 characters long, yet its leading 12 is still found.
    // The three empty lines after it answer the other questions.
    EXPECT_NE(r.out.find("\n  * There are 12 G2 symmetry functions.\n"), std::string::npos);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DefinitionPrompt, UnusableAnswersKeepTheOldFile)
{
    ScopedTempDir tmp;
    const std::string old = "Rcut\n5.0\nG2\n1.0 1.0\n";
    // The first two rows fail on the cut-off of one kind of function. The third gets through the
    // questions but asks for a single G2 function, which yields none, so the stop comes from the
    // check on the finished definitions.
    const struct
    {
        const char* answers;
        const char* message;
    } cases[] = {
        {"10\n1.0\n0\n", "[STOP] too small Rcut for G2."},
        {"10\n6.0\n5\n1.5\n", "[STOP] too small Rcut for G3."},
        {"1\n6.0\n5\n6.0\n", "[STOP] there are no G2 functions: kirun.behler"},
    };
    for (const auto& c : cases)
    {
        writeFile("kirun.behler", old);
        RunResult r = runPlain(KIRUN_BIN, "--behler", c.answers);
        EXPECT_EQ(r.status, 1) << c.answers;
        EXPECT_EQ(lastLine(r.out), c.message) << c.answers;
        // The old file must survive unchanged, so the new definitions may not go into it before
        // they have passed the checks.
        EXPECT_EQ(readFile("kirun.behler"), old) << c.answers;
    }
    // The singular report line for one G2 function comes before the stop.
    RunResult r = runPlain(KIRUN_BIN, "--behler", "1\n");
    // Input ends after the first answer, so the other three take their defaults. The line must be
    // printed even though the run stops later.
    EXPECT_NE(r.out.find("\n  * There is 1 G2 symmetry function.\n"), std::string::npos);

    // No temporary file is left behind.
    r = run("ls -a");
    // The exact listing excludes more than a temporary file: the prompt mode must not write a
    // kirun.prop either.
    EXPECT_EQ(r.out, ".\n..\nkirun.behler\n");
}
