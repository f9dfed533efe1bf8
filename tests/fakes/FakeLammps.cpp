// A scriptable stand-in for LAMMPS with the pair style nnp, for the runs of
// the driver's MD adapter that the real program does not give on demand:
// chosen energies, an end state that does not follow from the start, a
// damaged log or dump, an exit status, a slow run, a crash. It runs in
// milliseconds, so that loop tests can run many trajectories. Built as
// build/tests/fakes/bin/lammps; a test puts that directory first on PATH.
//
// Input. It reads its input as LAMMPS does (standard input, or the file
// after -in or -i) and follows the commands the driver writes:
//   read_data FILE        the start state: a LAMMPS data file (header counts,
//                         "xlo xhi", "ylo yhi", "zlo zhi", "xy xz yz", the
//                         sections Atoms (id type x y z, or id type q x y z),
//                         Velocities and Masses)
//   read_restart FILE     the start state from a restart file of this fake
//                         (which is a data file, see write_restart)
//   pair_coeff * * FILE E1 E2 ...
//                         FILE must exist; one element per atom type
//   dump ID all custom N FILE COLUMNS
//                         a frame every N steps from step 0; columns among
//                         id type element x y z vx vy vz q
//   dump_modify ID element E1 E2 ...
//                         the element words of the dump (default: those of
//                         pair_coeff)
//   thermo_style custom KEYWORDS
//                         columns among step time cpu pe ke etotal ecouple
//                         temp press vol density (others print 0)
//   thermo N, timestep DT (ps), run N
//   write_restart FILE    the end state as a data file
// Every other command (units, group, velocity, fix, ...) is accepted and
// ignored: atoms move as the plan says, frozen or not. A missing start
// file, potential or run, a malformed data file or an unknown dump column
// ends the call as LAMMPS does: "ERROR: ..." on standard output, status 1.
//
// Output. The log goes to standard output in LAMMPS's layout: set-up lines,
// "Per MPI rank memory allocation ...", the thermo header, one row per
// thermo step (and the last step), "Loop time of ...", closing lines. The
// dump and the restart are written as named by the input.
//
// Plan. What a call does is set by environment variables FAKE_LAMMPS_<KEY>
// (the key in capitals, FAKE_LAMMPS_PE=-20,-21), each overridden for one
// call by the plan file: FAKE_LAMMPS_PLAN=FILE holds one line of
// blank-separated key=value words per call; lines beginning with '#' and
// empty lines do not count. The k-th call takes the k-th line (the count is
// kept in FILE.count), and calls after the last line take the last line.
// Keys:
//   pe=E0,E1        potential energy (eV) of the first and of the last thermo
//                   row (default -10,-10); rows between are interpolated.
//                   Words such as nan and inf are printed as such.
//   ecouple=B0,B1   the barostat energy column the same way (default 0,0)
//   end=ballistic|still|FILE
//                   the end state: positions moved by velocity x time with
//                   box and velocities kept (default); the start state
//                   unchanged; or box, positions and velocities of the data
//                   file FILE (same atom count), whatever the start held.
//                   Frames and rows between are interpolated.
//   out=complete|no-per-mpi|blank-before-loop|no-loop|short-row|empty
//                   the log: whole; without the "Per MPI" line; with an
//                   empty line before "Loop"; ending after the last row;
//                   with a last row of three columns; nothing at all (not
//                   even an error)
//   dump=complete|missing|truncated|short|nan|bad-box
//                   the dump (damage in its last frame): whole; not written;
//                   ending in the middle of the last atom line; without the
//                   last atom line; "nan" as the first atom's vx; a first box
//                   line of two numbers
//   restart=written|missing
//                   whether write_restart writes its file
//   status=N        exit status after everything is written (default 0)
//   sleep=SECONDS   waits that long after the set-up lines, before any
//                   result is written
//   crash=signal    killed by SIGSEGV after the set-up lines: no rows, no
//                   dump, no restart
//   log=FILE        appends what the call was given: "call N pid P" (N the
//                   number of the call in the plan, from 1; 0 without a
//                   plan), "args: ...", "input:", the input text,
//                   "end of input", and when a start file was read
//                   "start: FILE", its text and "end of start"
// FILE paths of end= and log= are taken from the run directory, where the
// fake runs: give them absolute. A malformed plan or setting ends the call
// with status 2 and a message on standard error.

#include "Common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char* const KEYS[] = {"pe", "ecouple", "end", "out", "dump", "restart", "status", "sleep", "crash", "log"};

const double MVV2E = 1.0364269e-4;            // amu (A/ps)^2 to eV
const double BOLTZ = 8.617343e-5;             // eV/K
const double AMU_PER_A3 = 1.0 / 0.602214129;  // amu/A^3 to g/cm^3

[[noreturn]] void planError(const std::string& message)
{
    fflush(stdout);
    fprintf(stderr, "fake lammps: %s\n", message.c_str());
    exit(2);
}

// LAMMPS's own way to fail.
[[noreturn]] void lammpsError(const std::string& message)
{
    printf("ERROR: %s (fake lammps)\n", message.c_str());
    fflush(stdout);
    exit(1);
}

bool readWhole(const std::string& path, std::string* text)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
    {
        return false;
    }
    text->clear();
    char buffer[8192];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), fp)) > 0)
    {
        text->append(buffer, count);
    }
    fclose(fp);
    return true;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string word; in >> word;)
    {
        words.push_back(word);
    }
    return words;
}

std::string upper(std::string word)
{
    for (char& c : word)
    {
        c = (char) toupper((unsigned char) c);
    }
    return word;
}

bool knownKey(const std::string& key)
{
    for (const char* k : KEYS)
    {
        if (key == k)
        {
            return true;
        }
    }
    return false;
}

// The plan line of this call as key=value words; also the call number.
std::map<std::string, std::string> planLine(const char* plan, int* call)
{
    std::map<std::string, std::string> words;
    *call = 0;
    if (plan == nullptr || plan[0] == '\0')
    {
        return words;
    }
    std::string text;
    if (!readWhole(plan, &text))
    {
        planError(std::string("cannot read the plan: ") + plan);
    }
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(text))
    {
        const std::vector<std::string> w = wordsOf(line);
        if (!w.empty() && line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] != '#')
        {
            lines.push_back(line);
        }
    }

    const std::string countFile = std::string(plan) + ".count";
    std::string countText;
    int done = 0;
    if (readWhole(countFile, &countText) && !text_to_int(countText.c_str(), &done))
    {
        planError("malformed call count: " + countFile);
    }
    AtomicFile file(countFile.c_str());
    if (file.get() == nullptr)
    {
        planError("cannot write file: " + countFile);
    }
    fprintf(file.get(), "%d\n", done + 1);
    if (!file.commit())
    {
        planError("cannot write file: " + countFile);
    }
    *call = done + 1;
    if (lines.empty())
    {
        return words;
    }

    std::istringstream in(lines[(size_t) done < lines.size() ? done : lines.size() - 1]);
    for (std::string word; in >> word;)
    {
        const size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        if (eq == std::string::npos || !knownKey(key))
        {
            planError("unknown plan word: " + word);
        }
        words[key] = word.substr(eq + 1);
    }
    return words;
}

// Two numbers "A,B"; strtod, so that nan and inf pass.
void pairOf(const std::string& key, const std::string& value, double* first, double* last)
{
    const size_t comma = value.find(',');
    const std::string a = value.substr(0, comma);
    const std::string b = comma == std::string::npos ? a : value.substr(comma + 1);
    char* end = nullptr;
    *first = strtod(a.c_str(), &end);
    const bool goodA = !a.empty() && *end == '\0';
    *last = strtod(b.c_str(), &end);
    if (!goodA || b.empty() || *end != '\0')
    {
        planError(key + " must be two numbers A,B: " + value);
    }
}

// A configuration: box (origin 0 unless read otherwise), atoms in id order.
struct State
{
    double lo[3] = {0.0, 0.0, 0.0};
    double hi[3] = {0.0, 0.0, 0.0};
    double tilt[3] = {0.0, 0.0, 0.0};  // xy xz yz
    std::vector<int> types;
    std::vector<double> charges;
    std::vector<double> x;       // 3 per atom
    std::vector<double> v;       // 3 per atom
    std::vector<double> masses;  // by type, from 1 at index 0
    bool withCharges = false;

    int numAtoms() const
    {
        return (int) types.size();
    }

    double volume() const
    {
        return (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
    }
};

bool number(const std::string& word, double* value)
{
    return text_to_double(word.c_str(), value);
}

// A data file in the layout the driver writes (and this fake's restarts).
State readData(const std::string& path, const std::string& text)
{
    State s;
    int numAtoms = -1;
    int numTypes = -1;
    std::string section;
    std::vector<bool> seenAtom, seenVelocity;
    const auto bad = [&](const std::string& line) { lammpsError("malformed line in " + path + ": " + line); };
    const std::vector<std::string> lines = splitLines(text);
    // The first line is the title, whatever it holds.
    for (size_t n = 1; n < lines.size(); ++n)
    {
        const std::string& line = lines[n];
        const std::vector<std::string> w = wordsOf(line);
        if (w.empty())
        {
            continue;
        }
        if (w[0] == "Atoms" || w[0] == "Velocities" || w[0] == "Masses")
        {
            if (numAtoms < 1 || numTypes < 1)
            {
                bad(line);
            }
            section = w[0];
            if (s.types.empty())
            {
                s.types.assign((size_t) numAtoms, 0);
                s.charges.assign((size_t) numAtoms, 0.0);
                s.x.assign(3 * (size_t) numAtoms, 0.0);
                s.v.assign(3 * (size_t) numAtoms, 0.0);
                s.masses.assign((size_t) numTypes, 0.0);
                seenAtom.assign((size_t) numAtoms, false);
                seenVelocity.assign((size_t) numAtoms, false);
            }
            continue;
        }
        if (section.empty())
        {
            double a = 0.0, b = 0.0, c = 0.0;
            if (w.size() == 2 && w[1] == "atoms" && text_to_int(w[0].c_str(), &numAtoms) && numAtoms >= 1 &&
                numAtoms <= 1000000)
            {
                continue;
            }
            if (w.size() == 3 && w[1] == "atom" && w[2] == "types" && text_to_int(w[0].c_str(), &numTypes) &&
                numTypes >= 1 && numTypes <= 1000)
            {
                continue;
            }
            const char* const bounds[3][2] = {{"xlo", "xhi"}, {"ylo", "yhi"}, {"zlo", "zhi"}};
            bool taken = false;
            for (int k = 0; k < 3 && !taken; ++k)
            {
                if (w.size() == 4 && w[2] == bounds[k][0] && w[3] == bounds[k][1] && number(w[0], &a) &&
                    number(w[1], &b) && b > a)
                {
                    s.lo[k] = a;
                    s.hi[k] = b;
                    taken = true;
                }
            }
            if (!taken && w.size() == 6 && w[3] == "xy" && w[4] == "xz" && w[5] == "yz" && number(w[0], &a) &&
                number(w[1], &b) && number(w[2], &c))
            {
                s.tilt[0] = a;
                s.tilt[1] = b;
                s.tilt[2] = c;
                taken = true;
            }
            if (!taken)
            {
                bad(line);
            }
            continue;
        }

        int id = 0;
        if (!text_to_int(w[0].c_str(), &id) || id < 1)
        {
            bad(line);
        }
        if (section == "Masses")
        {
            double mass = 0.0;
            if (id > numTypes || w.size() != 2 || !number(w[1], &mass) || mass <= 0.0)
            {
                bad(line);
            }
            s.masses[id - 1] = mass;
            continue;
        }
        if (id > numAtoms)
        {
            bad(line);
        }
        const size_t i = (size_t) id - 1;
        if (section == "Atoms")
        {
            int type = 0;
            const size_t first = w.size() == 6 ? 3 : 2;
            s.withCharges = w.size() == 6;
            if ((w.size() != 5 && w.size() != 6) || !text_to_int(w[1].c_str(), &type) || type < 1 || type > numTypes ||
                (w.size() == 6 && !number(w[2], &s.charges[i])))
            {
                bad(line);
            }
            s.types[i] = type;
            for (size_t k = 0; k < 3; ++k)
            {
                if (!number(w[first + k], &s.x[3 * i + k]))
                {
                    bad(line);
                }
            }
            seenAtom[i] = true;
        }
        else
        {
            if (w.size() != 4)
            {
                bad(line);
            }
            for (size_t k = 0; k < 3; ++k)
            {
                if (!number(w[1 + k], &s.v[3 * i + k]))
                {
                    bad(line);
                }
            }
            seenVelocity[i] = true;
        }
    }
    if (s.types.empty())
    {
        lammpsError("no atoms in " + path);
    }
    for (int i = 0; i < numAtoms; ++i)
    {
        if (!seenAtom[i])
        {
            lammpsError("atom " + std::to_string(i + 1) + " is missing in " + path);
        }
    }
    for (double mass : s.masses)
    {
        if (mass <= 0.0)
        {
            lammpsError("a mass is missing in " + path);
        }
    }
    return s;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

std::string dataText(const State& s)
{
    std::string text = "fake lammps restart\n\n";
    text += format("%d atoms\n%d atom types\n\n", s.numAtoms(), (int) s.masses.size());
    const char* const bounds[3] = {"xlo xhi", "ylo yhi", "zlo zhi"};
    for (int k = 0; k < 3; ++k)
    {
        text += format("%.16e %.16e %s\n", s.lo[k], s.hi[k], bounds[k]);
    }
    text += format("%.16e %.16e %.16e xy xz yz\n\nMasses\n\n", s.tilt[0], s.tilt[1], s.tilt[2]);
    for (size_t t = 0; t < s.masses.size(); ++t)
    {
        text += format("%zu %.16e\n", t + 1, s.masses[t]);
    }
    text += "\nAtoms\n\n";
    for (int i = 0; i < s.numAtoms(); ++i)
    {
        const double* x = &s.x[3 * (size_t) i];
        text += s.withCharges
                    ? format("%d %d %.16e %.16e %.16e %.16e\n", i + 1, s.types[i], s.charges[i], x[0], x[1], x[2])
                    : format("%d %d %.16e %.16e %.16e\n", i + 1, s.types[i], x[0], x[1], x[2]);
    }
    text += "\nVelocities\n\n";
    for (int i = 0; i < s.numAtoms(); ++i)
    {
        const double* v = &s.v[3 * (size_t) i];
        text += format("%d %.16e %.16e %.16e\n", i + 1, v[0], v[1], v[2]);
    }
    return text;
}

// The value a fraction f of the way from a to b; the ends exactly, so that
// nan and inf at one end leave the other.
double along(double a, double b, double f)
{
    return f <= 0.0 ? a : f >= 1.0 ? b : a + f * (b - a);
}

// The state a fraction f of the way from a to b.
State between(const State& a, const State& b, double f)
{
    State s = a;
    for (int k = 0; k < 3; ++k)
    {
        s.lo[k] = along(a.lo[k], b.lo[k], f);
        s.hi[k] = along(a.hi[k], b.hi[k], f);
        s.tilt[k] = along(a.tilt[k], b.tilt[k], f);
    }
    for (size_t k = 0; k < s.x.size(); ++k)
    {
        s.x[k] = along(a.x[k], b.x[k], f);
        s.v[k] = along(a.v[k], b.v[k], f);
    }
    return s;
}

double kinetic(const State& s)
{
    double sum = 0.0;
    for (int i = 0; i < s.numAtoms(); ++i)
    {
        const double* v = &s.v[3 * (size_t) i];
        sum += s.masses[s.types[i] - 1] * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    return 0.5 * MVV2E * sum;
}

struct Input
{
    std::string startFile;
    bool fromRestart = false;
    std::string potential;
    std::vector<std::string> pairElements;
    std::string dumpFile;
    int dumpEvery = 0;
    std::vector<std::string> dumpColumns;
    std::vector<std::string> dumpElements;
    std::vector<std::string> thermo = {"step", "temp", "pe", "ke", "etotal", "press"};
    int thermoEvery = 0;
    double timeStep = 0.001;
    int numSteps = -1;
    std::string restartFile;
};

Input parseInput(const std::string& text)
{
    Input in;
    for (const std::string& line : splitLines(text))
    {
        const std::vector<std::string> w = wordsOf(line);
        if (w.empty())
        {
            continue;
        }
        const std::string& c = w[0];
        int count = 0;
        double value = 0.0;
        if ((c == "read_data" || c == "read_restart") && w.size() >= 2)
        {
            in.startFile = w[1];
            in.fromRestart = c == "read_restart";
        }
        else if (c == "pair_coeff" && w.size() >= 4)
        {
            in.potential = w[3];
            in.pairElements.assign(w.begin() + 4, w.end());
        }
        else if (c == "dump" && w.size() >= 6 && w[3] == "custom")
        {
            if (!text_to_int(w[4].c_str(), &in.dumpEvery) || in.dumpEvery < 1)
            {
                lammpsError("illegal dump command: " + line);
            }
            in.dumpFile = w[5];
            in.dumpColumns.assign(w.begin() + 6, w.end());
            const char* const known[] = {"id", "type", "element", "x", "y", "z", "vx", "vy", "vz", "q"};
            for (const std::string& column : in.dumpColumns)
            {
                bool ok = false;
                for (const char* k : known)
                {
                    ok = ok || column == k;
                }
                if (!ok)
                {
                    lammpsError("unknown dump column: " + column);
                }
            }
        }
        else if (c == "dump_modify" && w.size() >= 3 && w[2] == "element")
        {
            in.dumpElements.assign(w.begin() + 3, w.end());
        }
        else if (c == "thermo_style" && w.size() >= 2 && w[1] == "custom")
        {
            in.thermo.assign(w.begin() + 2, w.end());
        }
        else if (c == "thermo" && w.size() == 2 && text_to_int(w[1].c_str(), &count) && count >= 0)
        {
            in.thermoEvery = count;
        }
        else if (c == "timestep" && w.size() == 2 && number(w[1], &value) && value > 0.0)
        {
            in.timeStep = value;
        }
        else if (c == "run")
        {
            if (w.size() < 2 || !text_to_int(w[1].c_str(), &in.numSteps) || in.numSteps < 0)
            {
                lammpsError("illegal run command: " + line);
            }
        }
        else if (c == "write_restart" && w.size() >= 2)
        {
            in.restartFile = w[1];
        }
        else if (c == "read_data" || c == "read_restart" || c == "pair_coeff" || c == "timestep" || c == "thermo")
        {
            lammpsError("illegal command: " + line);
        }
    }
    return in;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

void appendLog(const std::string& path, const std::string& entry)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || write(fd, entry.data(), entry.size()) != (ssize_t) entry.size())
    {
        planError("cannot write file: " + path);
    }
    close(fd);
}

void writeText(const std::string& path, const std::string& text)
{
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr || fwrite(text.data(), 1, text.size(), fp) != text.size() || fclose(fp) != 0)
    {
        lammpsError("cannot write file: " + path);
    }
}

std::string thermoName(const std::string& keyword)
{
    static const std::map<std::string, std::string> names = {
        {"step", "Step"},  {"time", "Time"},       {"cpu", "CPU"},        {"pe", "PotEng"},
        {"ke", "KinEng"},  {"etotal", "TotEng"},   {"temp", "Temp"},      {"press", "Press"},
        {"vol", "Volume"}, {"density", "Density"}, {"ecouple", "Ecouple"}};
    const auto it = names.find(keyword);
    return it == names.end() ? keyword : it->second;
}

// One frame of the dump; damage applies to this frame.
std::string frameText(const State& s, int step, const Input& in, const std::vector<std::string>& elements,
                      const std::string& damage)
{
    const double xy = s.tilt[0], xz = s.tilt[1], yz = s.tilt[2];
    const double xlo = s.lo[0] + std::min({0.0, xy, xz, xy + xz});
    const double xhi = s.hi[0] + std::max({0.0, xy, xz, xy + xz});
    const double ylo = s.lo[1] + std::min(0.0, yz);
    const double yhi = s.hi[1] + std::max(0.0, yz);

    std::string text = format("ITEM: TIMESTEP\n%d\nITEM: NUMBER OF ATOMS\n%d\n", step, s.numAtoms());
    text += "ITEM: BOX BOUNDS xy xz yz pp pp pp\n";
    text += damage == "bad-box" ? format("%.16e %.16e\n", xlo, xhi) : format("%.16e %.16e %.16e\n", xlo, xhi, xy);
    text += format("%.16e %.16e %.16e\n", ylo, yhi, xz);
    text += format("%.16e %.16e %.16e\n", s.lo[2], s.hi[2], yz);
    text += "ITEM: ATOMS";
    for (const std::string& column : in.dumpColumns)
    {
        text += " " + column;
    }
    text += "\n";

    const int natom = s.numAtoms();
    for (int i = 0; i < natom; ++i)
    {
        if (damage == "short" && i == natom - 1)
        {
            break;
        }
        std::string line;
        for (size_t c = 0; c < in.dumpColumns.size(); ++c)
        {
            const std::string& column = in.dumpColumns[c];
            const int type = s.types[i];
            std::string word;
            if (column == "id")
            {
                word = std::to_string(i + 1);
            }
            else if (column == "type")
            {
                word = std::to_string(type);
            }
            else if (column == "element")
            {
                word = (size_t) type <= elements.size() ? elements[type - 1] : std::to_string(type);
            }
            else if (column == "q")
            {
                word = format("%.16e", s.charges[i]);
            }
            else
            {
                const bool velocity = column[0] == 'v';
                const int k = column.back() - 'x';
                const double value = velocity ? s.v[3 * (size_t) i + k] : s.x[3 * (size_t) i + k];
                word = damage == "nan" && i == 0 && column == "vx" ? "nan" : format("%.16e", value);
            }
            line += (c > 0 ? " " : "") + word;
        }
        if (damage == "truncated" && i == natom - 1)
        {
            // cut after its third word, without a line end
            size_t cut = 0;
            for (int blanks = 0; blanks < 3 && cut != std::string::npos; ++blanks)
            {
                cut = line.find(' ', cut + 1);
            }
            text += line.substr(0, cut);
            break;
        }
        text += line + "\n";
    }
    return text;
}

std::string thermoRow(const State& s, const Input& in, int step, double pe, double ecouple)
{
    const double ke = kinetic(s);
    const int natom = s.numAtoms();
    const double dof = natom > 1 ? 3.0 * natom - 3.0 : 3.0;
    double mass = 0.0;
    for (int i = 0; i < natom; ++i)
    {
        mass += s.masses[s.types[i] - 1];
    }
    std::string row = format("%8d ", step);
    for (const std::string& keyword : in.thermo)
    {
        double value = 0.0;
        if (keyword == "step")
        {
            continue;
        }
        if (keyword == "time")
        {
            value = step * in.timeStep;
        }
        else if (keyword == "pe")
        {
            value = pe;
        }
        else if (keyword == "ke")
        {
            value = ke;
        }
        else if (keyword == "etotal")
        {
            value = pe + ke;
        }
        else if (keyword == "ecouple")
        {
            value = ecouple;
        }
        else if (keyword == "temp")
        {
            value = 2.0 * ke / (dof * BOLTZ);
        }
        else if (keyword == "vol")
        {
            value = s.volume();
        }
        else if (keyword == "density")
        {
            value = mass / s.volume() * AMU_PER_A3;
        }
        row += format("%.16e ", value);
    }
    return row;
}

}

int main(int argc, char** argv)
{
    std::map<std::string, std::string> settings;
    for (const char* key : KEYS)
    {
        const char* value = getenv(("FAKE_LAMMPS_" + upper(key)).c_str());
        if (value != nullptr)
        {
            settings[key] = value;
        }
    }
    int call = 0;
    for (const auto& word : planLine(getenv("FAKE_LAMMPS_PLAN"), &call))
    {
        settings[word.first] = word.second;
    }
    auto setting = [&](const char* key, const char* fallback) {
        const auto it = settings.find(key);
        return it == settings.end() ? std::string(fallback) : it->second;
    };
    auto oneOf = [&](const char* key, std::initializer_list<const char*> words, const char* fallback) {
        const std::string value = setting(key, fallback);
        for (const char* w : words)
        {
            if (value == w)
            {
                return value;
            }
        }
        planError(std::string("unknown value of ") + key + ": " + value);
    };

    double pe[2], ecouple[2];
    pairOf("pe", setting("pe", "-10,-10"), &pe[0], &pe[1]);
    pairOf("ecouple", setting("ecouple", "0,0"), &ecouple[0], &ecouple[1]);
    const std::string out =
        oneOf("out", {"complete", "no-per-mpi", "blank-before-loop", "no-loop", "short-row", "empty"}, "complete");
    const std::string dump = oneOf("dump", {"complete", "missing", "truncated", "short", "nan", "bad-box"}, "complete");
    const std::string restart = oneOf("restart", {"written", "missing"}, "written");
    const std::string crash = oneOf("crash", {"none", "signal"}, "none");
    int status = 0;
    if (!text_to_int(setting("status", "0").c_str(), &status) || status < 0 || status > 255)
    {
        planError("status must be 0 to 255: " + setting("status", ""));
    }
    double seconds = 0.0;
    if (!text_to_double(setting("sleep", "0").c_str(), &seconds) || seconds < 0.0 || seconds > 3600.0)
    {
        planError("sleep must be 0 to 3600 seconds: " + setting("sleep", ""));
    }

    if (out == "empty" && freopen("/dev/null", "w", stdout) == nullptr)
    {
        planError("cannot silence the log");
    }

    // The input: standard input, or the file after -in / -i.
    std::string inputName;
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (strcmp(argv[i], "-in") == 0 || strcmp(argv[i], "-i") == 0)
        {
            inputName = argv[i + 1];
        }
    }
    std::string text;
    if (inputName.empty())
    {
        char buffer[8192];
        size_t count;
        while ((count = fread(buffer, 1, sizeof(buffer), stdin)) > 0)
        {
            text.append(buffer, count);
        }
    }
    else if (!readWhole(inputName, &text))
    {
        lammpsError("cannot open input script " + inputName);
    }

    const std::string log = setting("log", "");
    std::string entry;
    if (!log.empty())
    {
        entry = "call " + std::to_string(call) + " pid " + std::to_string((long) getpid()) + "\nargs:";
        for (int i = 1; i < argc; ++i)
        {
            entry += std::string(" ") + argv[i];
        }
        entry += "\ninput:\n" + text + (text.empty() || text.back() == '\n' ? "" : "\n") + "end of input\n";
    }

    printf("LAMMPS (29 Sep 2021 - Update 2) (the kirun test fake)\n");
    const Input in = parseInput(text);
    std::string startText;
    if (!in.startFile.empty() && !readWhole(in.startFile, &startText))
    {
        if (!log.empty())
        {
            appendLog(log, entry);
        }
        lammpsError("cannot open file " + in.startFile);
    }
    if (!log.empty())
    {
        if (!in.startFile.empty())
        {
            entry += "start: " + in.startFile + "\n" + startText +
                     (startText.empty() || startText.back() == '\n' ? "" : "\n") + "end of start\n";
        }
        appendLog(log, entry);
    }
    if (in.startFile.empty())
    {
        lammpsError("run command before simulation box is defined");
    }
    const State start = readData(in.startFile, startText);
    if (in.potential.empty() || !exists(in.potential))
    {
        lammpsError("cannot open the potential file: " + in.potential);
    }
    if (in.pairElements.size() != start.masses.size())
    {
        lammpsError("incorrect args for pair coefficients");
    }
    if (in.numSteps < 0)
    {
        lammpsError("no run command in the input");
    }

    // The end state.
    const std::string endMode = setting("end", "ballistic");
    State end = start;
    if (endMode == "ballistic")
    {
        for (size_t k = 0; k < end.x.size(); ++k)
        {
            end.x[k] += end.v[k] * in.numSteps * in.timeStep;
        }
    }
    else if (endMode != "still")
    {
        std::string endText;
        if (!readWhole(endMode, &endText))
        {
            planError("cannot read the end state: " + endMode);
        }
        const State given = readData(endMode, endText);
        if (given.numAtoms() != start.numAtoms())
        {
            planError("the end state has another atom count: " + endMode);
        }
        end = start;
        for (int k = 0; k < 3; ++k)
        {
            end.lo[k] = given.lo[k];
            end.hi[k] = given.hi[k];
            end.tilt[k] = given.tilt[k];
        }
        end.x = given.x;
        end.v = given.v;
    }

    printf("%s\n", in.fromRestart ? "Reading restart file ..." : "Reading data file ...");
    printf("  triclinic box = (%.7f %.7f %.7f) to (%.7f %.7f %.7f) with tilt (%.8f %.8f %.8f)\n", start.lo[0],
           start.lo[1], start.lo[2], start.hi[0], start.hi[1], start.hi[2], start.tilt[0], start.tilt[1],
           start.tilt[2]);
    printf("  %d atoms\n", start.numAtoms());
    printf("Setting up Verlet run ...\n  Unit style    : metal\n  Current step  : 0\n  Time step     : %g\n",
           in.timeStep);
    fflush(stdout);
    if (crash == "signal")
    {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    timespec wait = {(time_t) seconds, (long) ((seconds - std::floor(seconds)) * 1e9)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR)
    {
    }

    // The log: set-up, header, rows, loop line.
    const int n = in.numSteps;
    const auto fraction = [n](int step) { return n > 0 ? (double) step / n : 1.0; };
    std::string logText;
    if (out != "no-per-mpi")
    {
        logText += "Per MPI rank memory allocation (min/avg/max) = 3.038 | 3.038 | 3.038 Mbytes\n";
    }
    for (const std::string& keyword : in.thermo)
    {
        logText += thermoName(keyword) + " ";
    }
    logText += "\n";
    for (int step = 0; step <= n; ++step)
    {
        if (!(step == n || (in.thermoEvery > 0 && step % in.thermoEvery == 0) || step == 0))
        {
            continue;
        }
        const double f = fraction(step);
        std::string row =
            thermoRow(between(start, end, f), in, step, along(pe[0], pe[1], f), along(ecouple[0], ecouple[1], f));
        if (step == n && out == "short-row")
        {
            row = format("%8d %.16e %.16e", step, step * in.timeStep, 0.0);
        }
        logText += row + "\n";
    }
    if (out == "blank-before-loop")
    {
        logText += "\n";
    }
    if (out != "no-loop")
    {
        logText += format("Loop time of 0.001 on 1 procs for %d steps with %d atoms\n\n", n, start.numAtoms());
        logText += "Total # of neighbors = 0\nNeighbor list builds = 0\nDangerous builds = 0\n";
        if (!in.restartFile.empty())
        {
            logText += "System init for write_restart ...\n";
        }
        logText += "Total wall time: 0:00:00\n";
    }
    fputs(logText.c_str(), stdout);
    fflush(stdout);

    if (!in.dumpFile.empty() && dump != "missing")
    {
        std::vector<std::string> elements = in.dumpElements.empty() ? in.pairElements : in.dumpElements;
        std::string frames;
        int last = 0;
        for (int step = 0; step <= n; step += in.dumpEvery)
        {
            last = step;
        }
        for (int step = 0; step <= n; step += in.dumpEvery)
        {
            frames +=
                frameText(between(start, end, fraction(step)), step, in, elements, step == last ? dump : "complete");
        }
        writeText(in.dumpFile, frames);
    }
    if (!in.restartFile.empty() && restart == "written")
    {
        writeText(in.restartFile, dataText(end));
    }
    return status;
}
