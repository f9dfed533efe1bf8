/*
 * Stages runs of the movra driver on fake programs and judges the files they leave. A Workspace
 * writes the inputs and scripts into the current directory, holds the planned words and energies
 * in two maps, and rewrites the plan files from them. The scripts read those files when the driver
 * starts them, so a plan must be laid out before the run it is meant for. A run then starts either
 * through a shell with runLoop, or with runGroup and runGroupIn, which fork a process group, poll
 * it, may kill it and reap what is left. The outcome is checked as text, against a golden file or
 * against the directory of a reference run, with the parts that vary between runs masked or
 * skipped.
 */
#include "LoopTestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace testutil;

namespace looptest
{

namespace
{

// Declared apart from its definition because GCC takes the format attribute on a declaration only;
// with it the compiler checks the arguments against fmt.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints twice: a first pass with no buffer only measures the text, the second fills a string of
// exactly that length.
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // A va_list is used up by the call that reads it, so the measuring pass works on a copy and
    // args stays fresh for the second pass.
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A negative length means a failed conversion and gives an empty string.
    std::string text(length > 0 ? (size_t) length : 0, '\0');
    // The extra byte is for the terminating null, which lands on the string's own terminator;
    // without it the last character would be cut off.
    vsnprintf(&text[0], text.size() + 1, fmt, args);
    va_end(args);
    return text;
}

std::string currentDirectory()
{
    // With a null buffer glibc allocates the result itself, so it has to be freed here. On failure
    // the text falls back to "." and free gets a null pointer, which it ignores.
    char* cwd = getcwd(nullptr, 0);
    const std::string text = cwd != nullptr ? cwd : ".";
    free(cwd);
    return text;
}

std::string directoryOf(const std::string& path)
{
    // "a/b/c" gives "a/b"; a bare name has no slash and gives ".".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The step of a script's run directory and the words of its plan line. The
// words are set in the program's environment, except those the script
// obeys itself; kill= and stop= act once per line (a mark in the working
// directory).
const char* const SCRIPT_HEAD =
    "#!/bin/sh\n"
    "# CAUTION: do not change file names of `%s' and `%s'\n"
    "# A test stand-in of the user's script: the plan line of this run directory\n"
    "# chooses what the fake program does.\n"
    "unset KILL_AT KILL_COUNT_FILE  # the kill points of a test are the driver's own\n"
    "here=$(pwd); step=${here##*/}; up=${here%%/*}; period=${up##*/}\n"
    "top=../../..; key=$period/$step\n"
    "words=$(sed -n \"s|^$key ||p\" $top/%s)\n"
    "[ -n \"$words\" ] || words=$(sed -n 's|^default ||p' $top/%s)\n"
    "set --; kill=; stop=; status=0\n"
    "for w in $words; do\n"
    "  case $w in\n"
    "    kill=*) kill=${w#kill=} ;;\n"
    "    stop=*) stop=${w#stop=} ;;\n"
    "    status=*) status=${w#status=} ;;\n"
    "    *) set -- \"$@\" \"$w\" ;;\n"
    "  esac\n"
    "done\n"
    "mark=$top/killed.%s.$period.$step\n"
    "if [ -n \"$kill\" ] && [ ! -e \"$mark\" ]; then : > \"$mark\"; else kill=; fi\n"
    "smark=$top/stopped.%s.$period.$step\n"
    "if [ -n \"$stop\" ] && [ ! -e \"$smark\" ]; then : > \"$smark\"; else stop=; fi\n"
    "[ -n \"$MOVRA_TEST_STOP\" ] && stop=yes\n"
    "[ \"$kill\" = before ] && kill -9 0\n"
    "[ \"$kill\" = during ] && { (sleep 0.2; kill -9 0) & set -- \"$@\" FAKE_PW_SLEEP=30 FAKE_LAMMPS_SLEEP=30; }\n";

// Joined to the scripts as it stands, not passed through format, so a percent sign here would not
// be doubled. The kill comes first: a script with both kill=after and stop=yes dies before it asks
// for the stop. The cd runs in a subshell and leaves the script in its run directory.
const char* const SCRIPT_TAIL =
    "[ \"$kill\" = after ] && kill -9 0\n"
    "[ -n \"$stop\" ] && (cd $top && movra --stop > /dev/null)\n";

std::string scriptHead(const char* input, const char* output, const char* planFile, const char* program)
{
    return format(SCRIPT_HEAD, input, output, planFile, planFile, program, program);
}

std::string espressoScript()
{
    // The words of the plan line are handed to env as assignments for pw.x alone. The script ends
    // with exit 0 whatever pw.x returned, so a failed calculation shows only in its output files.
    return scriptHead("espresso.in", "espresso.out", "plan.pw", "pw") +
           "env \"$@\" pw.x -in espresso.in 1> espresso.out 2> espresso.err\n" + SCRIPT_TAIL + "exit 0\n";
}

std::string lammpsScript()
{
    // The program's exit status is saved in code before the tail, whose own commands would
    // overwrite $?, and is returned at the end.
    return scriptHead("inp.lammps", "out.lammps", "plan.lammps", "lammps") +
           "env \"$@\" lammps < inp.lammps 1> out.lammps 2> err.lammps\n"
           "code=$?\n" +
           SCRIPT_TAIL + "exit $code\n";
}

// The trainer: a chain of networks, each trained on the whole kirun.train.
// Killed during its run, it has written its networks but not its report
// and potential.
std::string trainerScript()
{
    // The network number is one more than the lines already in kirun.data: a file of two lines
    // gives networks 3. The new chain is built in kirun.data.new and moved into place, so
    // kirun.data is never half written. With 40 lines of training data the report shows 1/40 =
    // 2.500e-02 and 2/40 = 5.000e-02. A status other than 0 leaves before the potential is written
    // and before the tail, so kill=after and stop= have no effect on such a run.
    return scriptHead("kirun.e_out", "kirun.q_out", "plan.train", "train") +
           "n=$(grep -c '' kirun.train)\n"
           "gen=1; : > kirun.data.new\n"
           "if [ -f kirun.data ]; then gen=$(( $(grep -c '' kirun.data) + 1 )); cat kirun.data > kirun.data.new; fi\n"
           "echo \"networks $gen trained on $n lines of kirun.train\" >> kirun.data.new\n"
           "mv kirun.data.new kirun.data\n"
           "[ \"$kill\" = during ] && sleep 30\n"
           "awk -v n=$n 'BEGIN { printf \"  #.     1  RMSE(E): %.3e  RMSE(F): %.3e\\n\", 1.0 / n, 2.0 / n }' "
           "> kirun.e_out\n"
           "[ \"$status\" = 0 ] || exit \"$status\"\n"
           "echo \"potential of networks $gen\" > ffield.kirun\n" +
           SCRIPT_TAIL + "exit 0\n";
}

// Two silicon atoms; lengths in angstrom.
const double CUBIC = 3.8;
const double FCC = 2.72;  // half the cubic lattice constant of the fcc cell

// Writes a pw.x input whose cell is either a cube or the three face-diagonal vectors of an fcc
// lattice.
std::string espressoInput(bool fcc, bool fixedAtom)
{
    std::string text =
        "&CONTROL\n"
        "    calculation = 'scf'\n"
        "    tprnfor     = .true.\n"
        "    tkirun      = .true.\n"
        "/\n"
        "&SYSTEM\n"
        "    ibrav       = 0\n"
        "    ntyp        = 1\n"
        "    nat         = 2\n"
        "    nosym       = .true.\n"
        "    ecutwfc     = 12.0\n"
        "/\n"
        "&ELECTRONS\n"
        "/\n"
        "K_POINTS {automatic}\n"
        " 2  2  2  0 0 0\n"
        "CELL_PARAMETERS {angstrom}\n";
    if (fcc)
    {
        // Each vector has one zero and two entries of FCC, so its length is FCC times sqrt 2, the
        // edge that endState starts from.
        text += format("  0.0 %.4f %.4f\n  %.4f 0.0 %.4f\n  %.4f %.4f 0.0\n", FCC, FCC, FCC, FCC, FCC, FCC);
    }
    else
    {
        text += format("  %.4f 0.0 0.0\n  0.0 %.4f 0.0\n  0.0 0.0 %.4f\n", CUBIC, CUBIC, CUBIC);
    }
    text += "ATOMIC_SPECIES\nSi  -1.0  Si.pz-vbc.UPF\nATOMIC_POSITIONS {angstrom}\n";
    // The three flags after the position say which components may move: 1 1 0 holds the atom in z.
    text += fixedAtom ? "Si  0.0 0.0 0.0  1 1 0\n" : "Si  0.0 0.0 0.0\n";
    // The second atom sits at half of FCC on each axis, 1.36, a quarter of the cubic lattice
    // constant as in diamond; in the cubic cell it sits at the centre, 1.9.
    text += fcc ? format("Si  %.4f %.4f %.4f\n", 0.5 * FCC, 0.5 * FCC, 0.5 * FCC)
                : format("Si  %.4f %.4f %.4f\n", 0.5 * CUBIC, 0.5 * CUBIC, 0.5 * CUBIC);
    return text;
}

// The end state of a fake trajectory (a LAMMPS data file in the MD frame):
// the box grown by a factor, the atoms displaced, the velocities given. The
// first atom keeps its z, for inputs where it is fixed there.
std::string endState(bool fcc, int k)
{
    // State 0 keeps the input cell and state 1 stretches every edge by one percent, so alternating
    // between them changes the box from one trajectory to the next.
    const double grow = k == 0 ? 1.0 : 1.01;
    double box[6];  // x, y, z, xy, xz, yz
    if (fcc)
    {
        // The restricted form of the fcc cell: a = b = c = FCC sqrt 2, 60 degrees.
        const double a = FCC * sqrt(2.0) * grow;
        // LAMMPS wants the first vector along x and the second in the xy plane. For three edges a
        // at 60 degrees that gives xy = xz = a/2, ly = a sqrt(3)/2, yz = a/(2 sqrt 3) and lz = a
        // sqrt(2/3), so all three vectors keep the length a.
        box[0] = a;
        box[1] = a * sqrt(3.0) / 2.0;
        box[2] = a * sqrt(2.0 / 3.0);
        box[3] = 0.5 * a;
        box[4] = 0.5 * a;
        box[5] = a / (2.0 * sqrt(3.0));
    }
    else
    {
        box[0] = box[1] = box[2] = CUBIC * grow;
        box[3] = box[4] = box[5] = 0.0;
    }
    // 0.05 for state 0 and 0.10 for state 1, so the positions tell the two states apart even
    // relative to the box.
    const double shift = 0.05 * (k + 1);
    std::string text = format("end state %d of the fake trajectories\n\n 2  atoms\n 1  atom types\n\n", k);
    // Sixteen decimals in exponent form are enough to read back exactly the same double.
    text += format(" 0.0 %.16e xlo xhi\n 0.0 %.16e ylo yhi\n 0.0 %.16e zlo zhi\n", box[0], box[1], box[2]);
    text += format(" %.16e %.16e %.16e xy xz yz\n\n Masses\n\n 1 28.0855\n\n Atoms\n\n", box[3], box[4], box[5]);
    text += format(" 1 1 %.16e %.16e 0.0\n", shift, 0.5 * shift);
    text += format(" 2 1 %.16e %.16e %.16e\n\n", 0.5 * box[0] + shift, 0.5 * box[1] - shift, 0.5 * box[2] + shift);
    // The first atom also has no velocity in z, in keeping with its fixed coordinate.
    text += format(" Velocities\n\n 1 %.6f %.6f 0.0\n 2 %.6f %.6f %.6f\n", 1.5 + k, -2.0, -1.0, 2.5, 0.5 + k);
    return text;
}

const char* const KIRUN_PROP = "epochs         1\nwithCharge     0\n";

}

// The inputs go to the current directory by relative name, while the directory is remembered as an
// absolute path for the plan files and the end states. Those stay right if the process later
// changes directory.
Workspace::Workspace(bool fcc, bool fixedAtom) : directory(currentDirectory()), fcc(fcc)
{
    writeFile("espresso.in", espressoInput(fcc, fixedAtom));
    writeFile("kirun.prop", KIRUN_PROP);
    writeFile("espresso.sh", espressoScript());
    writeFile("lammps.sh", lammpsScript());
    writeFile("kirun.sh", trainerScript());
    for (int k = 0; k < 2; ++k)
    {
        // Both end states are written here once; the plan only chooses between them by path.
        writeFile(format("end.%d.data", k), endState(fcc, k));
    }
    // No words are planned yet, so this leaves plan files with just their heading line. The
    // scripts then find neither their step nor a default, and the programs run without extra
    // words.
    this->writePlans();
}

void Workspace::settings(const std::string& text, const std::string& fileName) const
{
    writeFile(fileName, text);
}

// Lays out the whole run in memory, following the energy of the last accepted state in current,
// and writes the plan files at the end. It starts by dropping everything planned before, words
// from addWords included, so addWords has to come after it.
void Workspace::plan(const Plan& plan)
{
    this->lines.clear();
    this->energies.clear();
    // Energies are kept in eV and handed to the fake in Ry.
    auto energyWords = [](double eV) { return format("FAKE_PW_ENERGY=%.10f", eV / RY_TO_EV); };

    // Period 0: the start and the first-principles MD, a little lower at
    // every step.
    double current = -15.6 * RY_TO_EV;
    this->energies["period.0/dft.0"] = current;
    this->lines["pw"]["period.0/dft.0"] = energyWords(current);
    for (int s = 1; s <= plan.initialTrain; ++s)
    {
        // The drop grows with the step: 0.01 eV for the first, 0.02 for the second, so two steps
        // end 0.03 eV below the start.
        current -= 0.01 * s;
        const std::string key = format("period.0/dft.%d", s);
        this->energies[key] = current;
        this->lines["pw"][key] = energyWords(current);
    }

    int trajectory = 0;
    // Counts its own calls through trajectory, so the words depend on the order in which
    // trajectories are planned. The first call gives an offset of 0.004 eV, end.0 and a barostat
    // energy of 0.00; the second gives 0.008, end.1 and 0.01; the fourth is back at 0.00. The end
    // state is named by full path because the program runs in a directory of its own below this
    // one.
    auto trajectoryWords = [&](double dft) {
        // The potential's energy differs from the DFT energy by a few meV
        // per trajectory; the end states alternate.
        std::string words = format("FAKE_LAMMPS_PE=%.6f,%.6f FAKE_LAMMPS_END=%s/end.%d.data", dft - 0.3,
                                   dft + 0.004 * (trajectory + 1), this->directory.c_str(), trajectory % 2);
        if (plan.barostat)
        {
            words += format(" FAKE_LAMMPS_ECOUPLE=0.0,%.4f", 0.01 * (trajectory % 3));
        }
        ++trajectory;
        return words;
    };

    for (size_t p = 1; p <= plan.periods.size(); ++p)
    {
        if (plan.apriori)
        {
            // The a-priori calculation moves the reference: the outcomes of this period's steps
            // are measured from an energy 1 eV lower.
            current -= 1.0;
            const std::string key = format("period.%zu/dft.0", p);
            this->energies[key] = current;
            this->lines["pw"][key] = energyWords(current);
            this->lines["lammps"][format("period.%zu/nnp.0", p)] = trajectoryWords(current);
        }
        // Periods and steps are numbered from 1 in the keys but from 0 in the containers; number 0
        // is kept for the a-priori calculation.
        const std::string& steps = plan.periods[p - 1];
        for (size_t s = 1; s <= steps.size(); ++s)
        {
            const std::string key = format("period.%zu/dft.%zu", p, s);
            const char outcome = steps[s - 1];
            double energy = current;
            // Only an accepted step moves current. From an energy E the steps "ARA" give E - 5,
            // then E + 995, then E - 10, the last one counted from the accepted state and not from
            // the rejected one.
            if (outcome == 'A')
            {
                energy = current - 5.0;
                current = energy;
            }
            else if (outcome == 'R')
            {
                energy = current + 1000.0;
            }
            else if (outcome != 'U')
            {
                // Thrown before the plan files are rewritten, so those on disk still hold the
                // previous plan, while the maps are already partly filled with the new one.
                throw std::runtime_error(std::string("unknown outcome: ") + outcome);
            }
            // A step that does not converge is recorded with the unchanged current energy, which
            // its trajectory also uses, although pw.x is never given that energy.
            this->energies[key] = energy;
            this->lines["pw"][key] = outcome == 'U' ? std::string("FAKE_PW_SCF=no") : energyWords(energy);
            this->lines["lammps"][format("period.%zu/nnp.%zu", p, s)] = trajectoryWords(energy);
        }
    }
    this->writePlans();
}

// Creates the line if the key is new. env applies assignments from left to right, so a word added
// here overrides an earlier one of the same name; the value returned by energyOf stays as planned.
void Workspace::addWords(const std::string& program, const std::string& key, const std::string& words)
{
    std::string& line = this->lines[program][key];
    line += (line.empty() ? "" : " ") + words;
    this->writePlans();
}

double Workspace::energyOf(const std::string& key) const
{
    // Looked up with find, since operator[] would enter a zero energy for a mistyped key and hide
    // the mistake.
    const auto it = this->energies.find(key);
    if (it == this->energies.end())
    {
        throw std::runtime_error("no energy for " + key);
    }
    return it->second;
}

void Workspace::writePlans() const
{
    // All three files are written in full each time, also for a program without lines. That
    // removes lines of an earlier plan and means the scripts' sed always has a file to read.
    for (const char* program : {"pw", "lammps", "train"})
    {
        std::string text = "# run directory, then the words of its run\n";
        const auto it = this->lines.find(program);
        if (it != this->lines.end())
        {
            for (const auto& line : it->second)
            {
                text += line.first + " " + line.second + "\n";
            }
        }
        writeFile(this->directory + "/plan." + program, text);
    }
}

std::vector<std::string> loopEnvironment(const std::vector<std::string>& extra)
{
    // The list is complete: nothing is taken over from the environment of the test, so a variable
    // set by the user cannot change a run. The position of LD_PRELOAD matters, as it is extended
    // below by index.
    std::vector<std::string> env = {
        std::string("PATH=") + FAKES_BIN_DIR + ":" + directoryOf(MOVRA_BIN) + ":/usr/bin:/bin",
        "LC_ALL=C",
        "OMP_NUM_THREADS=1",
        "OPENBLAS_NUM_THREADS=1",
        std::string("LD_PRELOAD=") + SEED_SHIM_LIB,
        "MOVRA_TEST_SEED=20270104",
    };
    for (const std::string& word : extra)
    {
        // Preloaded libraries of the caller come after the seed's.
        if (word.compare(0, 11, "LD_PRELOAD=") == 0)
        {
            // A second LD_PRELOAD entry would compete with the first, so the libraries are joined
            // into one space-separated list. 11 is the length of "LD_PRELOAD=".
            env[4] += " " + word.substr(11);
        }
        else
        {
            env.push_back(word);
        }
    }
    return env;
}

RunResult runLoop(const std::string& args, const std::vector<std::string>& extraEnv)
{
    // env -i empties the environment before the words are set. Each word is quoted because the
    // command passes through a shell; args is not, so it may hold several arguments.
    std::string command = "env -i";
    for (const std::string& word : loopEnvironment(extraEnv))
    {
        command += " " + quote(word);
    }
    // timeout stands outside env and so runs without the preloaded libraries. It sends SIGTERM
    // after 60 seconds and SIGKILL 5 seconds later if the run is still there.
    return run("timeout -k 5 60 " + command + " " + MOVRA_BIN + " " + args);
}

std::string normalizeConsole(const std::string& text)
{
    // Both patterns are anchored to the end of the line, which is why the text is masked line by
    // line. "0d 0h 1m 2.50s." becomes a wall time, a closing "12.34s" a row time. The final full
    // stop keeps the second pattern off wall times.
    static const std::regex wallTime(" *[0-9]+d +[0-9]+h +[0-9]+m +[0-9]+\\.[0-9]+s\\.$");
    static const std::regex rowTime("[0-9]+\\.[0-9]{2}[smhd]$");
    std::string result;
    for (const std::string& line : splitLines(text))
    {
        std::string masked = std::regex_replace(line, wallTime, " <wall time>.");
        masked = std::regex_replace(masked, rowTime, "<time>");
        result += masked + "\n";
    }
    return result;
}

std::string recordsText()
{
    const char* const files[] = {"kirun.train", "kirun.data", "ffield.kirun", "movra.xyz", "movra.fpmd",
                                 "movra.per_dft", "movra.per_train", "movra.restart"};
    std::string text;
    for (const char* name : files)
    {
        // A missing file gets a heading of its own, so a record that appears or vanishes changes
        // the text as much as a changed one.
        if (fileExists(name))
        {
            text += std::string("==> ") + name + " <==\n" + readFile(name);
        }
        else
        {
            text += std::string("==> ") + name + " (none) <==\n";
        }
    }
    return text;
}

void expectGolden(const std::string& name, const std::string& text)
{
    const std::string path = std::string(DRIVER_DATA_DIR) + "/loop/" + name;
    // In update mode nothing is compared, so a test passes here whatever the text is.
    if (getenv("KIRUN_UPDATE_GOLDEN") != nullptr)
    {
        writeFile(path, text);
        return;
    }
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(fileExists(path)) << "no golden file " << path;
    const std::string expected = readFile(path);
    if (expected == text)
    {
        return;
    }
    // The first line that differs, then the whole text.
    const std::vector<std::string> a = splitLines(expected);
    const std::vector<std::string> b = splitLines(text);
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
    {
        ++i;
    }
    ADD_FAILURE() << name << " differs at line " << (i + 1) << ":\n  golden: " << (i < a.size() ? a[i] : "(end)")
                  << "\n  actual: " << (i < b.size() ? b[i] : "(end)") << "\n--- actual text ---\n"
                  << text;
}

GroupRun runGroup(const std::string& directory, const std::string& console, double killAfter,
                  const std::vector<std::string>& extraEnv, double timeLimit)
{
    // A negative killAfter makes the condition false at every poll, so the run ends by itself or
    // at the time limit.
    return runGroupIn(
        directory, console, loopEnvironment(extraEnv),
        [killAfter](double seconds) { return killAfter >= 0.0 && seconds >= killAfter; }, timeLimit);
}

// Starts the driver in a new group, polls until it ends, killNow asks for the kill or the time is
// up, then makes sure that no member of the group outlives the call. The subreaper setting stays
// on for the calling process afterwards.
GroupRun runGroupIn(const std::string& directory, const std::string& console, const std::vector<std::string>& env,
                    const std::function<bool(double)>& killNow, double timeLimit)
{
    // Members of the group whose parents die are handed to this process,
    // which waits for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The pointers lead into the strings of env, and everything is built before the fork, so that
    // the child needs only system calls between fork and execve.
    std::vector<char*> envp;
    for (const std::string& word : env)
    {
        envp.push_back(const_cast<char*>(word.c_str()));
    }
    envp.push_back(nullptr);
    const std::string program = MOVRA_BIN;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--calc"), nullptr};
    const std::string consolePath = directory + "/" + console;

    GroupRun result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0)
    {
        // Both child and parent set the group, since either may run first. The group thus exists
        // before the parent can signal it and before the driver starts programs of its own. Once
        // the child has called execve the parent's call fails, which does no harm.
        setpgid(0, 0);
        // Opened before chdir, because consolePath is relative to the directory of the test when
        // directory is.
        const int fd = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(directory.c_str()) != 0)
        {
            // _exit leaves out the exit handlers and buffered output copied from the test process.
            // Status 126 tells a failed setup from 127, a driver that could not be started.
            _exit(126);
        }
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    setpgid(pid, pid);

    auto elapsed = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    int status = 0;
    bool done = false;
    while (!done)
    {
        // Looked at before killNow, so a run that has already ended is not reported as killed.
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
        {
            done = true;
            break;
        }
        const double t = elapsed();
        // Called anew at each poll, about every 0.2 ms, so the condition may watch files as well
        // as the time.
        const bool killing = killNow(t);
        if (killing || t >= timeLimit)
        {
            // If the kill condition and the time limit are met in the same poll, the run counts as
            // killed, not as hung.
            result.killed = killing;
            result.hung = !result.killed;
            kill(-pid, SIGKILL);
            // The leader is dead or dying, so this wait may block; it also fetches the status that
            // is decoded below.
            waitpid(pid, &status, 0);
            done = true;
            break;
        }
        const timespec pause = {0, 200000};  // 0.2 ms
        nanosleep(&pause, nullptr);
    }
    result.seconds = elapsed();
    // SIGKILL gives 128 + 9 = 137. A kill= word in a script gives the same status but leaves
    // killed false.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // Whatever is left of the group (a script, a fake) after the run has
    // ended, or has been killed, could write into a reused directory: the
    // group must empty within five seconds (the members that died are waited
    // for meanwhile), else it is killed and counted as left.
    if (result.killed || result.hung)
    {
        kill(-pid, SIGKILL);
    }
    result.groupEmpty = false;
    for (int k = 0; k < 5000 && !result.groupEmpty; ++k)
    {
        // Reaps members that have died. A process not yet waited for still counts as part of its
        // group, so without this loop the group would never look empty.
        while (waitpid(-pid, nullptr, WNOHANG) > 0)
        {
        }
        // Signal 0 is not delivered, it only tests for members. Just ESRCH means that there are
        // none; another error still means that something is there.
        result.groupEmpty = kill(-pid, 0) != 0 && errno == ESRCH;
        if (!result.groupEmpty)
        {
            const timespec pause = {0, 1000000};  // 1 ms
            nanosleep(&pause, nullptr);
        }
    }
    // groupEmpty stays false after this kill, so the caller learns that the run left processes
    // behind even though they are gone now.
    if (!result.groupEmpty)
    {
        kill(-pid, SIGKILL);
        // Waits until no child of the group remains; a wait broken off by a signal is repeated.
        while (waitpid(-pid, nullptr, 0) > 0 || errno == EINTR)
        {
        }
    }
    return result;
}

std::string differenceFrom(const std::string& reference, const std::string& directory)
{
    const char* const exact[] = {"kirun.train", "kirun.data", "ffield.kirun", "lammps.restart", "movra.xyz",
                                 "movra.fpmd", "movra.per_dft", "movra.per_train"};
    for (const char* name : exact)
    {
        const std::string a = reference + "/" + name;
        const std::string b = directory + "/" + name;
        // A record missing on both sides counts as equal, one missing on a single side is a
        // difference.
        if (fileExists(a) != fileExists(b))
        {
            return std::string(name) + (fileExists(a) ? " is missing" : " should not exist");
        }
        if (fileExists(a) && readFile(a) != readFile(b))
        {
            const std::vector<std::string> la = splitLines(readFile(a));
            const std::vector<std::string> lb = splitLines(readFile(b));
            size_t i = 0;
            while (i < la.size() && i < lb.size() && la[i] == lb[i])
            {
                ++i;
            }
            return std::string(name) + " differs at line " + std::to_string(i + 1) + ": expected \"" +
                   (i < la.size() ? la[i] : "(end)") + "\", found \"" + (i < lb.size() ? lb[i] : "(end)") + "\"";
        }
    }
    if (fileExists(directory + "/movra.journal"))
    {
        return "movra.journal is left";
    }

    const std::vector<std::string> ra = splitLines(readFile(reference + "/movra.restart"));
    const std::vector<std::string> rb = splitLines(readFile(directory + "/movra.restart"));
    // At least six lines are needed because the number of atoms is read from the sixth.
    if (ra.size() != rb.size() || ra.size() < 6)
    {
        return "movra.restart has " + std::to_string(rb.size()) + " lines, not " + std::to_string(ra.size());
    }
    const int numAtoms = std::atoi(ra[5].c_str());
    for (size_t i = 0; i < ra.size(); ++i)
    {
        // Two blocks of numAtoms lines follow the first six, and the second holds the velocities.
        // With two atoms, indices 6 and 7 are compared and 8 and 9 are skipped.
        const bool velocity = (int) i >= 6 + numAtoms && (int) i < 6 + 2 * numAtoms;
        if (velocity || ra[i] == rb[i])
        {
            continue;
        }
        if (i == 1)
        {
            // The energy exactly, the kinetic energy of velocities drawn by
            // another process to rounding.
            const std::vector<std::string> wa = splitWords(ra[i]);
            const std::vector<std::string> wb = splitWords(rb[i]);
            const double ka = std::strtod(wa.at(1).c_str(), nullptr);
            const double kb = std::strtod(wb.at(1).c_str(), nullptr);
            // The first word has to match as text; the second may differ by 1e-12 of the expected
            // value, so an expected zero must be met exactly.
            if (wa.at(0) == wb.at(0) && std::fabs(ka - kb) <= 1.0e-12 * std::fabs(ka))
            {
                continue;
            }
        }
        return "movra.restart differs at line " + std::to_string(i + 1) + ": expected \"" + ra[i] + "\", found \"" +
               rb[i] + "\"";
    }
    return "";
}

// Copies one level only. The target is created if needed, and files already there under other
// names stay.
void copyInputs(const std::string& from, const std::string& to)
{
    mkdir(to.c_str(), 0777);
    DIR* dir = opendir(from.c_str());
    if (dir == nullptr)
    {
        throw std::runtime_error("cannot open " + from);
    }
    while (dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is copied as a file with that
        // content, while directories, "." and ".." are passed over.
        if (stat((from + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        {
            writeFile(to + "/" + name, readFile(from + "/" + name));
            // writeFile receives only the content, so the permission bits are set afterwards; this
            // keeps scripts executable if they were.
            chmod((to + "/" + name).c_str(), st.st_mode & 07777);
        }
    }
    closedir(dir);
}

}
