// Hostile inputs as a user can give them: sizes that overflow, sizes too
// large for any machine, non-finite losses, malformed data and settings,
// damaged stored potentials, and kills of a storing run. Every case ends with
// its own "[STOP] ..." line and status 1 in both precisions, and leaves the
// stored potential as it was.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testutil;

namespace
{

const std::string SIC_SMALL = std::string(TEST_DATA_DIR) + "/sic-small.train";

// The first three configurations of the small SiC set (Si8, Si8, Si4C4).
std::string smallData()
{
    return firstLines(readFile(SIC_SMALL), 36);
}

const char* const SETTINGS =
    "symmFunc     chebyshev\n"
    "elemWeight   0\n"
    "numRadius    3\n"
    "numAngle     2\n"
    "rcutRadius   4.0\n"
    "rcutAngle    3.5\n"
    "models       1\n"
    "layers       2\n"
    "nodes        3\n"
    "activ        tanh\n"
    "epochs       2\n"
    "lbfgs        4\n";

// The settings with further lines, which win over the ones above them.
std::string settingsWith(const std::string& extra)
{
    return std::string(SETTINGS) + extra;
}

// Radii and functions are not set here but in kirun.behler, so a run with these settings needs
// that file beside it.
const char* const BEHLER_SETTINGS =
    "symmFunc     behler\n"
    "elemWeight   1\n"
    "models       1\n"
    "layers       1\n"
    "nodes        3\n"
    "epochs       2\n"
    "lbfgs        4\n";

const char* const BEHLER_FILE =
    "Rcut\n4.0  3.5\n\nG2\n1.0  0.5\n2.0  1.5\n\nG4\n0.5  1.0  0.0\n0.25  2.0  0.5\n";

// Replaces line k, counted from 0. at() throws when there is no such line, so a case cannot run on
// undamaged text unnoticed. The new line may itself contain a newline, which inserts a further
// line, and the result ends with a newline even if the text did not.
std::string withLine(const std::string& text, size_t k, const std::string& line)
{
    std::vector<std::string> lines = splitLines(text);
    lines.at(k) = line;
    std::string result;
    for (const std::string& l : lines)
    {
        result += l + "\n";
    }
    return result;
}

// The names under which a run can store or export a potential. They are compared as a group, so a
// case also fails when it touches a file that it did not name.
const char* const STORED[] = {"kirun.data", "kirun.data_e", "kirun.data_q", "ffield.kirun"};

// An absent file is recorded as "(none)", the same mark that Workspace::lay understands. Comparing
// two snapshots therefore shows a file that was created or deleted as well as one whose content
// changed.
std::map<std::string, std::string> snapshot()
{
    std::map<std::string, std::string> files;
    for (const char* name : STORED)
    {
        files[name] = fileExists(name) ? readFile(name) : std::string("(none)");
    }
    return files;
}

// The files of a run directory: the settings, the data and a potential
// trained by the program itself.
struct Workspace
{
    // File name to content: the undamaged state from which each case starts. Only the constructor
    // fills it; lay works on a copy.
    std::map<std::string, std::string> files;

    // Works in the current directory, so a ScopedTempDir must exist before. The check of the
    // status is an EXPECT because gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    Workspace(const Program& p, const std::string& settings, const std::string& behler = "")
    {
        files["kirun.prop"] = settings;
        files["kirun.train"] = smallData();
        files["kirun.test"] = smallData();
        // Without a definition file the entry is left out, so that lay does not write an empty
        // kirun.behler.
        if (!behler.empty())
        {
            files["kirun.behler"] = behler;
        }
        // The inputs must be on disk before the training, and the training must end before its
        // results are read back into the map below.
        lay();
        RunResult r = runPlain(p.path, "--train");
        EXPECT_EQ(r.status, 0) << p.name << r.out << r.err;
        // From here on, the trained potential belongs to the state that lay restores. One training
        // thus serves all cases of a workspace, however much they damage its files.
        files["kirun.data"] = readFile("kirun.data");
        files["kirun.data_e"] = readFile("kirun.data_e");
    }

    // Writes the files into the current directory, without any others.
    void lay(const std::map<std::string, std::string>& changes = {}) const
    {
        // Removing first keeps the output of one case, such as an exported ffield.kirun, from
        // reaching the next. unlink just fails for a name that is not there, and its result is not
        // needed. The comparison files kirun.etot, kirun.eatom and kirun.force are not in this
        // list and so survive a lay, which the test of non-finite network values relies on.
        for (const char* name : {"kirun.prop", "kirun.train", "kirun.test", "kirun.behler", "kirun.data",
                                 "kirun.data_e", "kirun.data_q", "kirun.class", "ffield.kirun", "kirun.gdist"})
        {
            unlink(name);
        }
        // The changes go into a copy and win over the entries of the same name, so the next case
        // again starts from the undamaged state.
        std::map<std::string, std::string> all = files;
        for (const auto& change : changes)
        {
            all[change.first] = change.second;
        }
        for (const auto& file : all)
        {
            if (file.second != "(none)")
            {
                writeFile(file.first, file.second);
            }
        }
    }

    // at() throws for a name the workspace does not hold, where the map's own operator[] would
    // need a non-const map and insert an empty text.
    const std::string& operator[](const std::string& name) const { return files.at(name); }
};

struct StopCase
{
    std::string name;
    // The arguments as one string, which may hold several words, as in "--test --omp 200".
    std::string args;
    std::map<std::string, std::string> changes;  // "(none)": the file is absent
    // The text after "[STOP] ". It is compared with the whole last line of the output, so it must
    // be complete, including the file name at its end.
    std::string message;
};

// Every case stops with its message and status 1 and leaves the stored files
// as they were; nothing in the output claims a finished optimisation.
void expectStops(const Program& p, const Workspace& w, const std::vector<StopCase>& cases,
                 const std::string& prefix = "")
{
    for (const StopCase& c : cases)
    {
        SCOPED_TRACE(std::string(p.name) + ": " + c.name);
        // The order matters: the snapshot has to be taken after the damaged files are laid, since
        // those are the state that the run must leave alone.
        w.lay(c.changes);
        const std::map<std::string, std::string> before = snapshot();
        // With a prefix, such as a ulimit, the command runs in a bash of its own, so the limit
        // does not touch the test process. exec then replaces that bash by the program, whose
        // status is the one seen here. timeout ends a hanging run after 120 s and sends KILL 5 s
        // later if it is still there, so a hang fails the case instead of blocking the suite.
        RunResult r = prefix.empty() ? runPlain(p.path, c.args)
                                     : run("timeout -k 5 120 bash -c " + quote(prefix + " exec " + quote(p.path) +
                                                                                " " + c.args));
        // Status 1 tells a stop by the program itself from an abort or a kill, which a shell
        // reports as 128 plus the signal number, and from the 124 that timeout returns.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Being the last line also means that nothing was printed after the stop.
        EXPECT_EQ(lastLine(r.out), "[STOP] " + c.message) << r.err;
        EXPECT_EQ(snapshot(), before);
        for (const char* claim : {"Converged.", "All epochs have been done.", "COMPLETELY OPTIMIZED"})
        {
            EXPECT_EQ(r.out.find(claim), std::string::npos) << claim;
        }
    }
}

// A stored header of many-body descriptors for 127 elements.
std::string manyElementHeader(int m2, int m3)
{
    std::string text = "1 0 1 0\n" + std::to_string(m2) + " " + std::to_string(m3) +
                       " 0.0 4.0\n0\n1 3 5 1\n127\n";
    for (int e = 0; e < 127; ++e)
    {
        text += "X" + std::to_string(e) + " 0.5 1.0 1\n";
    }
    return text;
}

}  // namespace

// 1. Descriptor counts formed from settings or a stored header overflow int.
TEST(Hardening, SizesThatOverflowStop)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        // m3 is left out on purpose: each case that uses these settings appends its own value.
        const std::string manyBody = "symmFunc many-body\nelemWeight 0\nm2 4\nrouter 4.0\nmodels 1\nlayers 1\n"
                                     "nodes 3\nepochs 2\nlbfgs 4\n";
        // For the stored layout of 127 elements the data are cut right before the header of the
        // third configuration, Si4C4. Only the two Si8 configurations remain, so the settings and
        // data of that run are small and the large count comes from the stored header alone.
        const std::vector<StopCase> cases = {
            {"many-body m3 65536", "--train", {{"kirun.prop", manyBody + "m3 65536\n"}},
             "too many symmetry functions."},
            {"element-resolved Chebyshev", "--train", {{"kirun.prop", settingsWith("numAngle 1000000\n")}},
             "too many symmetry functions."},
            {"element-resolved radial functions", "--train",
             {{"kirun.prop", settingsWith("numRadius 999999\n")}}, "too many symmetry functions."},
            // one element now, 127 in the stored layout of the first layers
            {"stored layout of 127 elements", "--train",
             {{"kirun.prop", manyBody + "m3 100\nrestart 1\n"},
              {"kirun.train", smallData().substr(0, smallData().find("8 0 -77.1249905300"))},
              {"kirun.data", manyElementHeader(4, 100)}},
             "incorrect #elements: kirun.data"},
            {"stored element count", "--train",
             {{"kirun.prop", settingsWith("restart 1\n")}, {"kirun.data", withLine(w["kirun.data"], 4, "1000000")}},
             "incorrect #elements: kirun.data"},
        };
        expectStops(p, w, cases);
    }
}

// 2. Sizes too large for any machine end with a message, never an abort or
// the out-of-memory killer.
TEST(Hardening, HugeSizesStopInsteadOfAborting)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        const std::string header = w["kirun.data"];
        // 340000 rows are short as a file, but each one asks for descriptors. The case lays them
        // with elemWeight 0 appended after elemWeight 1, and the later line wins.
        std::string manyBehlerRows = "Rcut\n4.0\nG2\n1.0 0.5\n2.0 1.5\nG4\n";
        for (int k = 0; k < 340000; ++k)
        {
            manyBehlerRows += "0.5 1.0\n";
        }
        const std::vector<StopCase> cases = {
            {"nodes", "--train", {{"kirun.prop", settingsWith("nodes 1000000000\n")}}, "nodes is too large: kirun.prop"},
            {"layers", "--train", {{"kirun.prop", settingsWith("layers 2000000\n")}}, "layers is too large: kirun.prop"},
            {"models", "--train", {{"kirun.prop", settingsWith("models 99999999\n")}}, "models is too large: kirun.prop"},
            {"functions", "--train", {{"kirun.prop", settingsWith("numRadius 5000000\n")}},
             "numRadius is too large: kirun.prop"},
            {"L-BFGS memory", "--train", {{"kirun.prop", settingsWith("lbfgs 1000000000\n")}},
             "lbfgs is too large: kirun.prop"},
            {"charge models", "--train-charge",
             {{"kirun.prop", settingsWith("withCharge 1\nmodels 2147483647\n")}}, "models is too large: kirun.prop"},
            {"parameters beyond any count", "--train", {{"kirun.prop", settingsWith("nodes 40000\n")}},
             "too many parameters of neural networks."},
            {"definition-file rows beyond the descriptors' count", "--train",
             {{"kirun.prop", std::string(BEHLER_SETTINGS) + "elemWeight 0\n"}, {"kirun.behler", manyBehlerRows}},
             "too many symmetry functions."},
            {"a cut-off far beyond the cell", "--train",
             {{"kirun.prop", BEHLER_SETTINGS}, {"kirun.behler", "Rcut\n4.0 127\nG2\n1.0 0.5\nG4\n0.5 1.0\n"}},
             "too many neighbors for detecting neighbors."},
            {"stored layers", "--test", {{"kirun.data", withLine(header, 3, "2000000000 3 3 1")}},
             "cannot peek file: kirun.data"},
            {"stored nodes", "--test", {{"kirun.data", withLine(header, 3, "2 99999999 3 1")}},
             "cannot peek file: kirun.data"},
            {"negative stored layers", "--test", {{"kirun.data", withLine(header, 3, "-3 3 3 1")}},
             "cannot peek file: kirun.data"},
            {"negative stored models", "--export", {{"kirun.data", withLine(header, 3, "2 3 3 -5")}},
             "cannot peek file: kirun.data"},
            {"stored elements", "--test", {{"kirun.data", withLine(header, 4, "2147483647")}},
             "incorrect #elements: kirun.data"},
        };
        expectStops(p, w, cases);

        // Within every count, but more memory than the process may have.
        const std::vector<StopCase> memory = {
            {"networks beyond the memory", "--train", {{"kirun.prop", settingsWith("nodes 8000\nmodels 4\n")}},
             "cannot allocate memory for neural networks."},
        };
        // ulimit -v counts in units of 1024 bytes, so the limit is 1.024e9 bytes. The weights
        // between two layers of 8000 nodes number 6.4e7; for 4 models at 4 bytes each they alone
        // take 1.024e9 bytes, and double precision needs twice that.
        expectStops(p, w, memory, "ulimit -v 1000000;");
    }
}

// 3. Losses that are no numbers, and an optimiser that cannot start, end
// the run with a message before any store.
TEST(Hardening, NonFiniteLossesAndFailedStartsAreNoSuccess)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        const std::string data = w["kirun.train"];
        // the second atom of the first configuration on the first one
        std::vector<std::string> lines = splitLines(data);
        std::istringstream first(lines[4]);
        std::string label, x, y, z;
        first >> label >> x >> y >> z;
        std::istringstream second(lines[5]);
        std::string label2, rest, skip;
        // The three skipped words are the second atom's own coordinates. What getline then puts
        // into rest starts with the blank before the next field, so the line can be joined again
        // without adding one.
        second >> label2 >> skip >> skip >> skip;
        std::getline(second, rest);
        const std::string oneSpot = withLine(data, 5, label2 + " " + x + " " + y + " " + z + rest);
        const std::string manyBody = "symmFunc many-body\nelemWeight 0\nm2 4\nm3 2\nrouter 4.0\nmodels 1\n"
                                     "layers 1\nnodes 3\nepochs 2\nlbfgs 4\n";

        // The two energies fail at different places. 1e308 is a valid double but overflows when it
        // is converted from Rydberg to eV, a factor of about 13.6, so reading stops. 1e200
        // survives that, but its square, 1e400, is beyond the largest double of about 1.8e308, so
        // the loss is what fails. In the L-BFGS case, 4e6 weights between two layers of 2000 nodes
        // times a memory of 1000000 steps ask for some 4e12 numbers.
        const std::vector<StopCase> cases = {
            {"nan learning rate", "--train", {{"kirun.prop", settingsWith("lbfgs 0\nlearnRate nan\n")}},
             "incorrect 'learnRate'"},
            {"total energy of 1e308", "--train", {{"kirun.train", withLine(data, 0, "8 0 1e308")}},
             "NaN at the total energy of the 0 -th geometry: kirun.train"},
            {"total energy that overflows the loss", "--train", {{"kirun.train", withLine(data, 0, "8 0 1e200")}},
             "loss function is NaN or infinite."},
            {"total energy that overflows the loss, Adam", "--train",
             {{"kirun.prop", settingsWith("lbfgs 0\n")}, {"kirun.train", withLine(data, 0, "8 0 1e200")}},
             "loss function is NaN or infinite."},
            {"two atoms on one spot", "--train", {{"kirun.prop", manyBody}, {"kirun.train", oneSpot}},
             "loss function is NaN or infinite."},
            {"nan in the definition file", "--train",
             {{"kirun.prop", BEHLER_SETTINGS}, {"kirun.behler", "Rcut\n4.0\nG2\n1.0 nan\n"}},
             "cannot read G2: kirun.behler"},
            {"L-BFGS memory that cannot be had", "--train",
             {{"kirun.prop", settingsWith("nodes 2000\nlbfgs 1000000\n")}}, "cannot allocate data of L-BFGS."},
        };
        expectStops(p, w, cases);

        // All ranks see the same summed loss and stop together, once.
        for (int nprocs : {2, 3})
        {
            w.lay({{"kirun.train", withLine(data, 0, "8 0 1e200")}});
            const std::map<std::string, std::string> before = snapshot();
            RunResult r = runMpi(p.path, nprocs, "--train");
            EXPECT_EQ(r.status, 1) << nprocs << r.out << r.err;
            EXPECT_EQ(lastLine(r.out), "[STOP] loss function is NaN or infinite.") << nprocs;
            // The first and the last "[STOP]" are at the same place only if there is just one, so
            // the ranks do not each print it.
            EXPECT_EQ(r.out.find("[STOP]"), r.out.rfind("[STOP]")) << nprocs;
            EXPECT_EQ(snapshot(), before) << nprocs;
        }
    }
}

// 4. Data and settings that are not what they seem are refused, never read
// in part.
TEST(Hardening, MalformedDataAndSettingsAreNeverMisread)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        const std::string data = w["kirun.train"];
        std::vector<std::string> lines = splitLines(data);
        // Cutting at the last blank drops exactly one field of the second atom. The message counts
        // atoms and configurations from 0, hence "1 -th atom of the 0 -th geometry".
        std::string cut = lines[5];
        const std::string shortAtom = withLine(data, 5, cut.substr(0, cut.rfind(' ')));

        const std::vector<StopCase> cases = {
            {"atom count one too small", "--train", {{"kirun.train", withLine(data, 0, "7 0 -63.2652530700")}},
             "cannot read the header of the 1 -th geometry at line 12: kirun.train"},
            {"non-integer head in mid-file", "--train", {{"kirun.train", withLine(data, 12, "8.0 0 -63.2189655900")}},
             "cannot read the header of the 1 -th geometry at line 13: kirun.train"},
            {"blank line between blocks", "--train", {{"kirun.train", withLine(data, 12, "\n" + lines[12])}},
             "cannot read the header of the 1 -th geometry at line 13: kirun.train"},
            {"token 1.0.0", "--train", {{"kirun.train", withLine(data, 6, "Si 1.0.0 5.3 5.3 -7.9 0 0 0 0 0 0 0 0")}},
             "cannot read the 2 -th atom of the 0 -th geometry: kirun.train"},
            {"atom line short of a field", "--train", {{"kirun.train", shortAtom}},
             "cannot read the 1 -th atom of the 0 -th geometry: kirun.train"},
            {"epochs 1e30", "--train", {{"kirun.prop", settingsWith("epochs 1e30\n")}}, "incorrect 'epochs'"},
            {"nodes 6abc", "--train", {{"kirun.prop", settingsWith("nodes 6abc\n")}}, "incorrect 'nodes'"},
            {"models that wrap", "--train", {{"kirun.prop", settingsWith("models 4294967297\n")}}, "incorrect 'models'"},
            {"rcutRadius nan", "--train", {{"kirun.prop", settingsWith("rcutRadius nan\n")}}, "incorrect 'rcutRadius'"},
            {"maxForce inf", "--train", {{"kirun.prop", settingsWith("maxForce inf\n")}}, "incorrect 'maxForce'"},
            {"operand with trailing text", "--debug 0.001x", {}, "cannot read the value of the weight/bias-shift."},
        };
        expectStops(p, w, cases);

        // Blank lines at the very end are no data and no error.
        w.lay({{"kirun.train", data + "\n   \n\t\n"}});
        RunResult r = runPlain(p.path, "--train");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("All epochs have been done."), std::string::npos);
    }
}

// 5. Stored potentials that are damaged are refused by restoring and by the
// export, and nothing is written.
TEST(Hardening, DamagedStoredPotentialsAreRefused)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        const std::string header = w["kirun.data"];
        const std::string energy = w["kirun.data_e"];
        // The energy file starts with a weight, so replacing the text up to the first blank
        // damages exactly one number and leaves the count of numbers as it was.
        std::string nanWeight = energy;
        nanWeight.replace(0, nanWeight.find(' '), "nan");
        // Where the energy file is cut decides the name in the message: the last number is a bias,
        // while a cut after 40 characters falls into the weights. The same damage to the header is
        // reported differently by --test, which fails on peeking at the file, and by --train with
        // restart 1, which names the part that is wrong.
        const std::vector<StopCase> cases = {
            {"energy file cut inside its last number", "--test", {{"kirun.data_e", energy.substr(0, energy.size() - 6)}},
             "cannot scan neural network @bias1"},
            {"nan weight", "--test", {{"kirun.data_e", nanWeight}}, "cannot scan neural network @weight"},
            {"activation code 7", "--test", {{"kirun.data", withLine(header, 3, "2 3 7 1")}},
             "cannot peek file: kirun.data"},
            {"activation code 0 on restart", "--train",
             {{"kirun.prop", settingsWith("restart 1\n")}, {"kirun.data", withLine(header, 3, "2 3 0 1")}},
             "incorrect activation of energy's neural network: kirun.data"},
            {"nan cut-off", "--test", {{"kirun.data", withLine(header, 1, "3 2 nan 3.5")}},
             "cannot peek file: kirun.data"},
            {"nan cut-off on restart", "--train",
             {{"kirun.prop", settingsWith("restart 1\n")}, {"kirun.data", withLine(header, 1, "3 2 nan 3.5")}},
             "incorrect Rcut of Chebyshev: kirun.data"},
            {"normalisation of 1e30", "--test", {{"kirun.data", withLine(header, 5, "Si 1e30 0.5 14")}},
             "incorrect normalization of symmetry functions: kirun.data"},
            {"export of an empty energy file", "--export", {{"kirun.data_e", ""}}, "cannot scan neural network @weight"},
            {"export of a garbage energy file", "--export", {{"kirun.data_e", "garbage\n"}},
             "cannot scan neural network @weight"},
            {"export of a cut energy file", "--export", {{"kirun.data_e", energy.substr(0, 40)}},
             "cannot scan neural network @weight"},
            {"export of too many weights", "--export", {{"kirun.data_e", energy + energy}},
             "too many data in neural network: kirun.data_e"},
        };
        expectStops(p, w, cases);

        // This trains a second potential in the same directory. Laying its files removes those of
        // the first workspace, whose cases are finished by now.
        Workspace b(p, BEHLER_SETTINGS, BEHLER_FILE);
        const std::string behler = b["kirun.data"];
        const std::vector<StopCase> behlerCases = {
            {"negative Behler eta", "--test", {{"kirun.data", withLine(behler, 2, "-1.0 0.5")}},
             "cannot peek file: kirun.data"},
            {"negative Behler zeta", "--export", {{"kirun.data", withLine(behler, 4, "0.5 -1.0 0.0")}},
             "cannot peek file: kirun.data"},
            {"negative Behler eta on restart", "--train",
             {{"kirun.prop", std::string(BEHLER_SETTINGS) + "restart 1\n"},
              {"kirun.data", withLine(behler, 2, "-1.0 0.5")}},
             "incorrect G2 of Behler: kirun.data"},
        };
        expectStops(p, b, behlerCases);
    }
}

// 6. A training run that stores every epoch, killed at random moments,
// leaves a potential that the next run restores, and no temporary files.
TEST(Hardening, KilledTrainingLeavesARestorablePotential)
{
    ScopedTempDir tmp;
    // The fixed seed gives the same sequence of waits each time; the point that the killed run has
    // reached still depends on the machine.
    std::mt19937 rng(17);
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        // The run must still be busy when it is killed: the error targets of 1.0e-12 are out of
        // reach and 100000 epochs are far more than it gets time for. epochsStore 1 makes it store
        // after each epoch.
        const std::string settings = settingsWith("epochs 100000\nepochsStore 1\nrestart 1\n") +
                                     "rmseEnergy 1.0e-12\nrmseForce 1.0e-12\nepochsOnlyE 1\nepochsApproxF 1\n";
        int stores = 0;
        for (int trial = 0; trial < 5; ++trial)
        {
            SCOPED_TRACE(std::string(p.name) + " trial " + std::to_string(trial));
            // Only the first trial starts from the workspace. The later ones restart from what the
            // killed run before them left, so a damaged file would also show up there.
            if (trial == 0)
            {
                w.lay({{"kirun.prop", settings}});
            }

            // fork instead of runPlain, because the process id is needed to kill the program while
            // it runs.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
            {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                execl(p.path, p.path, "--train", (char*) nullptr);
                // Reached only when execl fails. _exit leaves without running the exit handlers or
                // flushing the buffers that the child has inherited from the test process.
                _exit(127);
            }
            // a moment into the storing epochs
            const auto start = std::chrono::steady_clock::now();
            const std::string before = readFile("kirun.data_e");
            // Waits until the energy file differs from its first content, which proves at least
            // one store. The bound of 30 s keeps a run that never stores from hanging the test;
            // the count of stores at the end then fails.
            while (readFile("kirun.data_e") == before &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // The random wait of up to 300 ms spreads the kills over the epochs, so that they can
            // also fall into the middle of a store.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
            // SIGKILL cannot be caught, so the program gets no chance to tidy up.
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            // True only if the signal ended the process. A run that had finished or stopped by
            // itself would make the trial meaningless. waitpid has also made sure that nothing
            // writes to the files any more.
            ASSERT_TRUE(WIFSIGNALED(status));
            stores += readFile("kirun.data_e") != before ? 1 : 0;

            // the next run restores what the killed one left
            RunResult r = runPlain(p.path, "--test");
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("  * Restore the neural network from the file."), std::string::npos);
            for (const char* name : {"kirun.data.new", "kirun.data.tmp", "kirun.data_e.new"})
            {
                EXPECT_FALSE(fileExists(name)) << name;
            }
        }
        // Each of the five trials must have seen a store, or its kill would have tested nothing.
        EXPECT_EQ(stores, 5);
    }
}

namespace
{

// The text with every number in exponent form (every weight and bias of a
// stored energy file) replaced by value.
std::string everyNumber(const std::string& text, const std::string& value)
{
    // A word counts as a number to replace if it contains the letter e; integers and other words
    // without one stay. Words are joined by single blanks again, so the spacing of the text is not
    // kept, but the order and number of words are.
    std::istringstream in(text);
    std::string result;
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::string word;
        std::string out;
        while (words >> word)
        {
            out += (word.find('e') != std::string::npos ? value : word) + " ";
        }
        result += out + "\n";
    }
    return result;
}

const char* const COMPARISONS[] = {"kirun.etot", "kirun.eatom", "kirun.force"};

}  // namespace

// 7. Stored networks whose values are no numbers in the working precision:
// testing, the force check and the export stop naming what is not finite,
// and the comparison files of an earlier test stay as they were.
TEST(Hardening, NonFiniteNetworkValuesStop)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        // twisted tanh, which grows without a bound
        Workspace w(p, settingsWith("activ twtanh\n"));
        const std::string header = w["kirun.data"];
        const std::string energy = w["kirun.data_e"];
        const std::string tinyDeviation = withLine(header, 5, "Si 2.28e-02 1.0e-30 14");
        // weights that overflow the network's energy in the precision
        const std::string overflowing = everyNumber(energy, p.isDouble ? "1.0e200" : "1.0e20");

        // The replaced weights are themselves valid in the working precision. It is their products
        // through the layers that overflow: 1.0e20 * 1.0e20 = 1e40 exceeds float's 3.4e38, and
        // 1.0e200 squared exceeds double's 1.8e308.
        std::vector<StopCase> cases = {
            {"normalisation deviation of 1e-30", "--test", {{"kirun.data", tinyDeviation}},
             "incorrect normalization of symmetry functions: kirun.data"},
            {"normalisation deviation of 1e-30, force check", "--force", {{"kirun.data", tinyDeviation}},
             "incorrect normalization of symmetry functions: kirun.data"},
            {"normalisation deviation of 1e-30, export", "--export", {{"kirun.data", tinyDeviation}},
             "incorrect normalization of symmetry functions: kirun.data"},
            {"weights overflowing the energy", "--test", {{"kirun.data_e", overflowing}},
             "energy of neural network is NaN or infinite."},
            {"weights overflowing the energy, force check", "--force", {{"kirun.data_e", overflowing}},
             "energy of neural network is NaN or infinite."},
        };
        // Weights of 1e11 in three successive layers give energies of the order of 1e33, which
        // float still holds, while their squares near 1e66 do not fit. Double holds both, so this
        // case exists for single precision only.
        if (!p.isDouble)
        {
            // finite energies whose squared errors overflow
            cases.push_back({"weights of 1e11", "--test", {{"kirun.data_e", everyNumber(energy, "1.0e11")}},
                             "RMSE(Etot) is NaN or infinite."});
        }

        // Written once, before the cases, because lay leaves these names alone. The check after
        // the loop thus covers the whole series of failed runs.
        for (const char* name : COMPARISONS)
        {
            writeFile(name, std::string("an earlier ") + name + "\n");
        }
        expectStops(p, w, cases);
        for (const char* name : COMPARISONS)
        {
            EXPECT_EQ(readFile(name), std::string("an earlier ") + name + "\n") << p.name;
        }
        // grep -c prints the number of matching names, so "0" means that no file with tmp in its
        // name, hidden ones included, is left.
        EXPECT_EQ(run("ls -a | grep -c tmp").out, "0\n") << p.name << run("ls -a").out;
        EXPECT_FALSE(fileExists("ffield.kirun")) << p.name;
    }
}

// 8. Under a limit of the address space, a thread count that the process
// cannot serve ends with a message instead of a hang, and a count left to
// the defaults is lowered to what fits.
TEST(Hardening, ThreadsBeyondTheAddressSpaceStopOrAreLowered)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        Workspace w(p, SETTINGS);
        const std::vector<StopCase> cases = {
            {"--omp 200", "--test --omp 200", {}, "cannot allocate memory for 200 threads."},
            {"--omp 2000000", "--test --omp 2000000", {}, "cannot allocate memory for 2000000 threads."},
        };
        expectStops(p, w, cases, "ulimit -v 1000000;");

        for (const char* environment : {"", "OMP_NUM_THREADS=500"})
        {
            SCOPED_TRACE(std::string(p.name) + " " + environment);
            w.lay();
            // environment stands unquoted on purpose: when it is empty, env simply gets the
            // program as its first argument. The ulimit is the same as for the refused counts
            // above.
            RunResult r = run("timeout -k 5 120 bash -c " +
                              quote(std::string("ulimit -v 1000000; exec env ") + environment + " " + quote(p.path) +
                                    " --test"));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The count is taken from the program's own output. A value from OMP_NUM_THREADS is
            // treated like a default and lowered, here from 500 to below 8, whereas the same kind
            // of excess given by --omp stops the run.
            const double threads = printedValue(r.out, "    #Threads of OpenMP, per Process =");
            EXPECT_GE(threads, 1.0) << r.out;
            EXPECT_LT(threads, 8.0) << r.out;
            EXPECT_NE(r.out.find("RMSE(Etot)"), std::string::npos) << r.out;
        }
    }
}
