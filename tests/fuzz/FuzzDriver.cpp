// The trainer's mutation fuzzer. It runs every case of the corpus once as it
// stands, then mutated copies of the cases, and counts as a finding every run
// that ends with a status other than 0 or 1, with a signal, with a sanitizer
// report, or that does not end within its time. A finding is written as a
// case directory of its own (the mutated files and the manifest), ready to
// be kept in the corpus as a regression case.
//
// A case is a directory of the corpus holding the files of a working
// directory and a manifest "FUZZ" of "key: value" lines:
//   args:     arguments of the program
//   program:  kirun (default) or the name of a harness; both precisions run
//   targets:  the files the mutator may change
//   stdin:    a file of the case fed to standard input (optional)
//   ranks:    MPI ranks (default 1)
// Lines beginning with '#' are comments.
//
//   kirun_fuzz [--seed N] [--time SECONDS] [--iterations N] [--jobs N]
//              [--corpus DIR] [--bin DIR] [--findings DIR] [--case NAME]...
//
// Iteration i mutates case i modulo the number of cases with a generator
// seeded by (seed, i), so a seed fixes the sequence; the time only decides
// how far it goes.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// One corpus case, held in memory. After loading, the workers share it and change nothing but
// seconds, which the unmutated pass sets before any mutated run reads it.
struct Case
{
    std::string name;
    std::string dir;
    std::string program = "kirun";
    std::vector<std::string> args;
    std::vector<std::string> targets;
    std::string stdinFile;
    int ranks = 1;
    std::map<std::string, std::string> files;  // name -> contents
    double seconds = 0.0;                       // time of the unmutated run
};

struct Options
{
    unsigned long seed = 1;
    double seconds = 60.0;
    // Negative means no count, and the time limit decides. Zero or more replaces the time limit
    // altogether; 0 gives the unmutated runs alone.
    long iterations = -1;
    int jobs = 2;
    std::string corpus = FUZZ_CORPUS_DIR;
    std::string bin;
    std::string findings;
    std::vector<std::string> only;
};

// What one run left: how it ended and what it printed. runIn fills it, record judges it.
struct Outcome
{
    int status = 0;      // exit status, or 128 + signal
    bool hung = false;
    std::string err;
    std::string out;

    // Status 1 passes because it is the program's own orderly stop on bad input. The output is
    // searched as well, so a report counts even when the process still ends with 0 or 1, as may
    // happen when a launcher stands between.
    bool failed() const
    {
        return hung || (status != 0 && status != 1) || sanitizerReport(err) || sanitizerReport(out);
    }

    static bool sanitizerReport(const std::string& text)
    {
        // The last mark is no sanitizer's: the C++ runtime prints it when an exception is not
        // caught.
        static const char* const MARKS[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                            "runtime error:", "ERROR: UndefinedBehaviorSanitizer",
                                            "AddressSanitizer:DEADLYSIGNAL", "terminate called"};
        for (const char* mark : MARKS)
        {
            if (text.find(mark) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }

    // The hang comes first because a hung run is killed by runIn: its status would read 137 and
    // hide the cause. A sanitizer report comes next, as it tells more than the bare status.
    std::string verdict() const
    {
        if (hung)
        {
            return "hang";
        }
        if (sanitizerReport(err) || sanitizerReport(out))
        {
            return "sanitizer report (status " + std::to_string(status) + ")";
        }
        return "status " + std::to_string(status);
    }
};

// Status 2 keeps a failure of the fuzzer itself apart from status 1, which main returns when there
// are findings.
[[noreturn]] void fail(const std::string& message)
{
    fprintf(stderr, "kirun_fuzz: %s\n", message.c_str());
    exit(2);
}

// A file that cannot be opened reads as empty text, with no error. A case directory without a
// manifest therefore loads with the default program, no arguments and no targets.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
    {
        fail("cannot write " + path);
    }
}

// Splits at white space with no quoting, so an argument or file name in a manifest cannot contain
// a blank.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
    {
        result.push_back(word);
    }
    return result;
}

std::string trim(const std::string& text)
{
    const size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
    {
        return "";
    }
    const size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// Sorted, because readdir gives no fixed order: the position of a case decides which iterations
// mutate it, and a seed could not be repeated otherwise. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
    {
        return names;
    }
    while (struct dirent* entry = readdir(d))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds a case from its manifest and files, and ends the fuzzer on a manifest it cannot accept.
// Targets and stdin are checked last, once the files are known.
Case loadCase(const std::string& corpus, const std::string& name)
{
    Case c;
    c.name = name;
    c.dir = corpus + "/" + name;

    std::istringstream manifest(readFile(c.dir + "/FUZZ"));
    std::string line;
    while (std::getline(manifest, line))
    {
        line = trim(line);
        if (line.empty() || line[0] == '#')
        {
            continue;
        }
        // The first colon separates key and value, so later ones belong to the value: "args: a:b"
        // gives the key args and the value a:b.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
        {
            fail(name + ": manifest line without a key: " + line);
        }
        const std::string key = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "args")
        {
            c.args = words(value);
        }
        else if (key == "program")
        {
            c.program = value;
        }
        else if (key == "targets")
        {
            c.targets = words(value);
        }
        else if (key == "stdin")
        {
            c.stdinFile = value;
        }
        else if (key == "ranks")
        {
            c.ranks = atoi(value.c_str());
            // atoi gives 0 for text that is no number, so that is refused here too.
            if (c.ranks < 1)
            {
                fail(name + ": ranks must be positive");
            }
        }
        else
        {
            fail(name + ": unknown manifest key: " + key);
        }
    }

    for (const std::string& file : listDir(c.dir))
    {
        // The manifest stays out of files: it is not copied into the run directories and cannot be
        // a target. Subdirectories of a case are not loaded either.
        if (file != "FUZZ" && !isDirectory(c.dir + "/" + file))
        {
            c.files[file] = readFile(c.dir + "/" + file);
        }
    }
    // The mutation loop reaches a target with files[target], which would quietly create an empty
    // file under a misspelt name.
    for (const std::string& target : c.targets)
    {
        if (c.files.count(target) == 0)
        {
            fail(name + ": target is not a file of the case: " + target);
        }
    }
    if (!c.stdinFile.empty() && c.files.count(c.stdinFile) == 0)
    {
        fail(name + ": stdin is not a file of the case: " + c.stdinFile);
    }
    return c;
}

// ---------------------------------------------------------------------------
// Mutations

const char* const NUMBERS[] = {
    "0", "-1", "1", "2", "3", "127", "128", "65536", "1000000", "1000001", "2147483647", "2147483648",
    "-2147483648", "99999999999", "1e30", "1e38", "3.5e38", "1e39", "1e308", "1e309", "-1e308", "1e-320",
    "nan", "-nan", "NaN", "inf", "-inf", "0.0", "-0.0", "1.0.0", "0x10", "6abc", "1e", "+", "-5.5",
};

// The half-open range [begin, end) of a word, as offsets into the text it was found in. Any edit
// of that text makes it stale.
struct Token
{
    size_t begin;
    size_t end;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Finds the blank-separated words that strtod accepts to their last character. In "Si 0.5 6abc"
// that is just 0.5, at [3, 6). Words such as nan, inf and 0x10 count as numbers too.
std::vector<Token> numberTokens(const std::string& text)
{
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && isBlank(text[i]))
        {
            ++i;
        }
        const size_t begin = i;
        while (i < text.size() && !isBlank(text[i]))
        {
            ++i;
        }
        if (i > begin)
        {
            // The copy ends where the word ends, so *stop == '\0' means that the whole word was
            // consumed.
            const std::string token = text.substr(begin, i - begin);
            char* stop = nullptr;
            strtod(token.c_str(), &stop);
            if (stop != token.c_str() && *stop == '\0')
            {
                tokens.push_back({begin, i});
            }
        }
    }
    return tokens;
}

// Each line keeps its newline, so joinLines restores the text byte for byte. "a\nb" becomes "a\n"
// and "b"; only the last line can lack a newline.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
    {
        text += line;
    }
    return text;
}

// One mutation of a text; returns its description.
std::string mutate(std::string* text, std::mt19937_64& rng)
{
    // Every choice draws from rng, so adding, removing or reordering draws changes what an
    // existing seed produces. With n == 0 nothing is drawn.
    auto pick = [&](size_t n) { return n == 0 ? (size_t) 0 : (size_t) (rng() % n); };
    // Of ten equally likely kinds, 0 to 3 replace a number, 4 to 8 are one line or text edit each,
    // and 9 changes a byte. A kind that does not fit the text falls through to the byte change:
    // kind 2 on a text without numbers ends there.
    const int kind = (int) (rng() % 10);

    if (kind <= 3)
    {
        std::vector<Token> tokens = numberTokens(*text);
        if (!tokens.empty())
        {
            const Token t = tokens[pick(tokens.size())];
            const char* number = NUMBERS[pick(sizeof(NUMBERS) / sizeof(NUMBERS[0]))];
            text->replace(t.begin, t.end - t.begin, number);
            return std::string("number -> ") + number;
        }
    }

    std::vector<std::string> lines = splitLines(*text);
    if (kind == 4 && !lines.empty())
    {
        lines.erase(lines.begin() + (long) pick(lines.size()));
        *text = joinLines(lines);
        return "line deleted";
    }
    if (kind == 5 && !lines.empty())
    {
        const size_t k = pick(lines.size());
        // The copy goes in before the original and needs its own newline, or the two would merge.
        // Duplicating the last line of "a\nb" gives "a\nb\nb".
        std::string copy = lines[k];
        if (copy.empty() || copy.back() != '\n')
        {
            copy += '\n';
        }
        lines.insert(lines.begin() + (long) k, copy);
        *text = joinLines(lines);
        return "line duplicated";
    }
    if (kind == 6)
    {
        static const size_t LENGTHS[] = {40, 260, 1100, 5000};
        const size_t length = LENGTHS[pick(4)];
        const bool digits = (rng() % 2) == 0;
        std::string token(length, digits ? '9' : 'x');
        // The + 1 allows insertion at the very end. The position may lie inside a word, which is
        // then split; the blank after the token keeps it apart from what follows.
        text->insert(pick(text->size() + 1), token + " ");
        return "long token of " + std::to_string(length);
    }
    if (kind == 7 && !text->empty())
    {
        // The new length is 0 to size - 1, so at least one byte goes and the file may become
        // empty.
        text->resize(pick(text->size()));
        return "cut";
    }
    if (kind == 8 && lines.size() >= 2)
    {
        // Both picks may hit the same line, which changes nothing. Moving an unterminated last
        // line up joins it to its successor: "a\nb" becomes "ba\n". A swap is symmetric, so the
        // order in which the two draws are evaluated does not matter.
        std::swap(lines[pick(lines.size())], lines[pick(lines.size())]);
        *text = joinLines(lines);
        return "lines swapped";
    }

    // There is no byte to change in an empty text, which an earlier cut in the same iteration can
    // leave behind.
    if (text->empty())
    {
        *text = "\n";
        return "empty file became a line";
    }
    const size_t at = pick(text->size());
    // Either any byte value, one flipped bit, or a character that matters to number and line
    // parsing. The first and last may pick the value already there; the bit flip always changes
    // the byte.
    const int how = (int) (rng() % 3);
    if (how == 0)
    {
        (*text)[at] = (char) (rng() % 256);
    }
    else if (how == 1)
    {
        (*text)[at] = (char) ((unsigned char) (*text)[at] ^ (1u << (rng() % 8)));
    }
    else
    {
        // The array ends with a terminating null, which the sizeof(BYTES) - 1 below leaves out of
        // the choice.
        static const char BYTES[] = " \n\t-+.e0x#!";
        (*text)[at] = BYTES[pick(sizeof(BYTES) - 1)];
    }
    return "byte flipped";
}

// ---------------------------------------------------------------------------
// Runs

std::string makeTempDir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/kirun-fuzz-XXXXXX";
    // mkdtemp writes the name it chose over the X characters, so templ holds the real path
    // afterwards.
    if (mkdtemp(&templ[0]) == nullptr)
    {
        fail("cannot create a temporary directory");
    }
    return templ;
}

// Empties a directory before removing it, since rmdir refuses one with entries. listDir also
// returns dot files, so the captured output goes too. Errors are ignored.
void removeTree(const std::string& dir)
{
    for (const std::string& name : listDir(dir))
    {
        const std::string path = dir + "/" + name;
        if (isDirectory(path))
        {
            removeTree(path);
        }
        else
        {
            unlink(path.c_str());
        }
    }
    rmdir(dir.c_str());
}

// Runs one program in dir and waits for it, at most about timeout seconds. The child leads a
// process group of its own, so that a kill reaches the processes that stay in that group and not
// the fuzzer. Its output goes to files in dir, which must still exist when they are read back at
// the end.
Outcome runIn(const Options& options, const Case& c, const std::string& program, const std::string& dir,
              double timeout)
{
    std::vector<std::string> argv;
    const std::string path = options.bin + "/" + program;
    if (c.ranks > 1)
    {
        argv = {MPIRUN_BIN, "--oversubscribe", "-n", std::to_string(c.ranks), path};
    }
    else
    {
        argv = {path};
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    const std::string outName = dir + "/.fuzz.out";
    const std::string errName = dir + "/.fuzz.err";
    const std::string inName = c.stdinFile.empty() ? "/dev/null" : dir + "/" + c.stdinFile;

    // Everything the child needs is made before the fork: other threads may
    // hold locks of the allocator.
    std::vector<char*> args;
    for (const std::string& a : argv)
    {
        // These pointers refer to the strings in argv, which must stay unchanged until the child
        // has called execv.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
    {
        fail("cannot fork");
    }
    if (pid == 0)
    {
        // Parent and child both set the group. Whichever runs first, the group exists before the
        // parent can signal it.
        setpgid(0, 0);
        // Opened before the chdir, so that the names still resolve when TMPDIR is a relative path.
        const int fdIn = open(inName.c_str(), O_RDONLY);
        const int fdOut = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fdErr = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || fdIn < 0 || fdOut < 0 || fdErr < 0)
        {
            // 125 here and 127 after a failed execv are neither 0 nor 1, so a run that could not
            // start is reported instead of passing. _exit leaves the stdio buffers copied from the
            // parent unflushed.
            _exit(125);
        }
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);

    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    int wstatus = 0;
    while (true)
    {
        // Polled without blocking, so that the time limit can be checked between calls.
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
        {
            break;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > timeout)
        {
            outcome.hung = true;
            kill(-pid, SIGKILL);
            // Reaps the killed child, which would otherwise remain a zombie, and fills wstatus for
            // the status below.
            waitpid(pid, &wstatus, 0);
            break;
        }
        // Most of the waiting in a short run would be the poll itself, hence 2 ms during the first
        // second and 20 ms after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(elapsed < 1.0 ? 2 : 20));
    }
    kill(-pid, SIGKILL);  // whatever the run left behind

    // A run killed by SIGSEGV, signal 11, gives 139, as a shell would report it.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    outcome.out = readFile(outName);
    outcome.err = readFile(errName);
    return outcome;
}

// The programs of a case: both precisions.
std::vector<std::string> programsOf(const Case& c)
{
    return {c.program, c.program + "_d"};
}

// A summary entry; the files of the finding are already on disk when it is added.
struct Finding
{
    std::string name;
    std::string what;
};

// Guards findings and counts while workers run. main reads both without it, after joining the
// workers.
std::mutex lock;
std::vector<Finding> findings;
std::map<std::string, std::pair<long, long>> counts;  // case -> runs, status-1 runs

// Counts a run and, if it failed, saves it as a case that loadCase can read. The lock is held to
// the end, so workers do not mix their files or their lines on the terminal.
void record(const Options& options, const Case& c, const std::string& program, long iteration,
            const std::map<std::string, std::string>& files, const std::string& mutations, const Outcome& o)
{
    std::lock_guard<std::mutex> guard(lock);
    counts[c.name].first++;
    counts[c.name].second += o.status == 1 ? 1 : 0;
    if (!o.failed())
    {
        return;
    }

    // The suffix keeps the two precisions of one iteration apart. Case "si" with seed 7 and
    // iteration 12 gives si-7-12 and si-7-12-d; the unmutated pass, iteration -1, gives si-7--1.
    const std::string name = c.name + "-" + std::to_string(options.seed) + "-" + std::to_string(iteration) +
                             (program.size() > 2 && program.compare(program.size() - 2, 2, "_d") == 0 ? "-d" : "");
    const std::string dir = options.findings + "/" + name;
    // Results are not checked, as the directories may exist already. If one is really missing,
    // writeFile fails and ends the fuzzer.
    mkdir(options.findings.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // These are the inputs as given to the run, not what the program left in its directory.
    for (const auto& file : files)
    {
        writeFile(dir + "/" + file.first, file.second);
    }

    // The leading '#' makes loadCase skip this line and the next.
    std::string manifest = "# found by kirun_fuzz --seed " + std::to_string(options.seed) + ", iteration " +
                           std::to_string(iteration) + " with " + program + ": " + o.verdict() + "\n";
    manifest += "# mutations: " + mutations + "\n";
    std::string args;
    for (const std::string& a : c.args)
    {
        args += (args.empty() ? "" : " ") + a;
    }
    manifest += "args: " + args + "\n";
    // The name without "_d", because programsOf adds that suffix again when the case is loaded.
    manifest += "program: " + c.program + "\n";
    std::string targets;
    for (const std::string& t : c.targets)
    {
        targets += (targets.empty() ? "" : " ") + t;
    }
    manifest += "targets: " + targets + "\n";
    if (!c.stdinFile.empty())
    {
        manifest += "stdin: " + c.stdinFile + "\n";
    }
    if (c.ranks > 1)
    {
        manifest += "ranks: " + std::to_string(c.ranks) + "\n";
    }
    writeFile(dir + "/FUZZ", manifest);
    // The log lies beside the case directory, so it does not become one of the case's files when
    // the directory is moved into the corpus.
    writeFile(options.findings + "/" + name + ".log",
              "== " + o.verdict() + "\n== stdout\n" + o.out + "\n== stderr\n" + o.err);

    findings.push_back({name, o.verdict() + " (" + mutations + ")"});
    printf("  FINDING %s: %s\n", name.c_str(), findings.back().what.c_str());
    fflush(stdout);
}

// Runs one set of files of a case with both programs.
void runFiles(const Options& options, const Case& c, long iteration,
              const std::map<std::string, std::string>& files, const std::string& mutations, double timeout,
              double* seconds)
{
    for (const std::string& program : programsOf(c))
    {
        // Each program gets a fresh directory, so files written by the first cannot influence the
        // second.
        const std::string dir = makeTempDir();
        for (const auto& file : files)
        {
            writeFile(dir + "/" + file.first, file.second);
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = runIn(options, c, program, dir, timeout);
        // Keeps the longer of the two runs. Mutated runs pass null: several workers may share the
        // case then, and a write would be a race.
        if (seconds != nullptr)
        {
            *seconds = std::max(*seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        record(options, c, program, iteration, files, mutations, outcome);
        removeTree(dir);
    }
}

// "build/bin/prog" gives "build/bin", and a name without a slash gives ".".
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    char self[4096];
    // readlink adds no terminating null, so the length n marks the end. The programs are looked
    // for beside the fuzzer unless --bin says otherwise.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    options.bin = n > 0 ? directoryOf(std::string(self, (size_t) n)) : ".";

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Every option takes a value, so this test comes before the name is known: an unknown
        // option at the end is reported as lacking its value.
        if (i + 1 >= argc)
        {
            fail("missing value of " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--seed")
        {
            options.seed = strtoul(value.c_str(), nullptr, 10);
        }
        else if (arg == "--time")
        {
            options.seconds = atof(value.c_str());
        }
        else if (arg == "--iterations")
        {
            options.iterations = atol(value.c_str());
        }
        else if (arg == "--jobs")
        {
            // Without at least one worker, no case would run at all.
            options.jobs = std::max(1, atoi(value.c_str()));
        }
        else if (arg == "--corpus")
        {
            options.corpus = value;
        }
        else if (arg == "--bin")
        {
            options.bin = value;
        }
        else if (arg == "--findings")
        {
            options.findings = value;
        }
        else if (arg == "--case")
        {
            options.only.push_back(value);
        }
        else
        {
            fail("unknown option " + arg);
        }
    }
    // the programs run in directories of their own
    char absolute[PATH_MAX];
    if (realpath(options.bin.c_str(), absolute) == nullptr)
    {
        fail("no such directory: " + options.bin);
    }
    options.bin = absolute;
    // Set after bin is absolute, so the default is absolute too. A path given with --findings
    // stays as it is; the fuzzer itself does not change directory.
    if (options.findings.empty())
    {
        options.findings = options.bin + "/fuzz-findings";
    }
    return options;
}

// The children inherit these settings, which replace any from the caller. It must run before the
// first worker starts, since setenv is not meant to run alongside threads that read the
// environment.
void setEnvironment()
{
    // A sanitizer report is a finding; leaks of the MPI library are not.
    setenv("ASAN_OPTIONS",
           "detect_leaks=0:exitcode=86:abort_on_error=0:allocator_may_return_null=1:"
           "hard_rss_limit_mb=6000:handle_abort=1:detect_stack_use_after_return=0",
           1);
    // Undefined behaviour stops the program at once with 87, and the address sanitizer uses 86;
    // both lie outside the accepted 0 and 1.
    setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=87:print_stacktrace=1", 1);
    // One thread per process keeps parallel jobs from crowding each other and stretching the
    // measured times.
    setenv("OMP_NUM_THREADS", "1", 1);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 1);
    setenv("OMPI_MCA_btl_vader_single_copy_mechanism", "none", 1);
    // a run without a launcher starts no daemon of its own
    setenv("OMPI_MCA_ess_singleton_isolated", "1", 1);
}

}

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    setEnvironment();

    std::vector<Case> cases;
    for (const std::string& name : listDir(options.corpus))
    {
        if (!isDirectory(options.corpus + "/" + name))
        {
            continue;
        }
        // A --case name that matches nothing is passed over without a message, unless no case
        // remains.
        if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), name) == options.only.end())
        {
            continue;
        }
        cases.push_back(loadCase(options.corpus, name));
    }
    if (cases.empty())
    {
        fail("no cases in " + options.corpus);
    }

    // The clock starts before the unmutated pass, so that pass uses up part of --time.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    printf("  kirun_fuzz: %zu cases, seed %lu, %.0f s, %d jobs, programs from %s\n", cases.size(), options.seed,
           options.seconds, options.jobs, options.bin.c_str());
    fflush(stdout);

    // Every case as it stands: the corpus itself must pass, and its times
    // set the limits of the mutated runs.
    {
        std::atomic<size_t> next(0);
        std::vector<std::thread> workers;
        for (int j = 0; j < options.jobs; ++j)
        {
            workers.emplace_back([&] {
                // The shared counter gives each index to one worker, so a case's seconds is
                // written by a single thread.
                for (size_t k = next++; k < cases.size(); k = next++)
                {
                    // No time is known yet, so this pass has a fixed limit of 300 s per run.
                    runFiles(options, cases[k], -1, cases[k].files, "none", 300.0, &cases[k].seconds);
                }
            });
        }
        for (std::thread& w : workers)
        {
            // All times must be in place before the mutated runs derive their limits from them.
            w.join();
        }
    }

    std::atomic<long> next(0);
    std::vector<std::thread> workers;
    for (int j = 0; j < options.jobs; ++j)
    {
        workers.emplace_back([&] {
            while (true)
            {
                const long i = next++;
                // Tested between iterations only: a run in progress when the time is up still
                // finishes and is recorded.
                if ((options.iterations >= 0 && i >= options.iterations) ||
                    (options.iterations < 0 && elapsed() >= options.seconds))
                {
                    break;
                }
                const Case& c = cases[(size_t) i % cases.size()];
                // Such a case has just its unmutated runs, and its iteration number is used up.
                // Drawing a target below would divide by zero.
                if (c.targets.empty())
                {
                    continue;
                }

                // The generator depends on seed and i alone, not on the worker or the timing. Seed
                // 1 and iteration 5 give 1000008; neighbouring seeds share no value within their
                // first 1000003 iterations.
                std::mt19937_64 rng(options.seed * 1000003ULL + (unsigned long long) i);
                // A copy, because other workers may be using the same case.
                std::map<std::string, std::string> files = c.files;
                std::string mutations;
                // One to three mutations, which may fall on the same file and then build on each
                // other.
                const int count = 1 + (int) (rng() % 3);
                for (int m = 0; m < count; ++m)
                {
                    const std::string& target = c.targets[rng() % c.targets.size()];
                    mutations += (m > 0 ? "; " : "") + target + ": " + mutate(&files[target], rng);
                }

                // At least 30 s, so that a loaded machine does not turn a quick case into a hang.
                // A case that took 0.5 s gets 30 s, one that took 4 s gets 80 s.
                const double timeout = std::max(30.0, 20.0 * c.seconds);
                runFiles(options, c, i, files, mutations, timeout, nullptr);
            }
        });
    }
    for (std::thread& w : workers)
    {
        w.join();
    }

    long runs = 0;
    long stopped = 0;
    printf("\n  %-36s %8s %8s\n", "case", "runs", "[STOP]");
    for (const auto& entry : counts)
    {
        printf("  %-36s %8ld %8ld\n", entry.first.c_str(), entry.second.first, entry.second.second);
        // Both precisions and the unmutated pass are included, so this exceeds the number of
        // iterations.
        runs += entry.second.first;
        stopped += entry.second.second;
    }
    printf("\n  %ld runs (%ld ended with status 1) in %.0f s, %zu findings", runs, stopped, elapsed(),
           findings.size());
    if (!findings.empty())
    {
        printf(", written to %s", options.findings.c_str());
    }
    printf("\n");
    // Status 1 tells a calling script that something was found, in the unmutated pass as well as
    // in the mutated runs.
    return findings.empty() ? 0 : 1;
}
