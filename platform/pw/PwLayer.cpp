// pw.x: runs Quantum ESPRESSO's pw.x and, when its input sets the flag
// tkirun, writes the result of the calculation as a record of the trainer's
// data files, <prefix>.kirun in the working directory.
//
// Launched like pw.x itself, alone or as every rank of an MPI launch:
//
//     mpirun -n 4 pw.x -in PW.inp > PW.out
//
// Each rank reads the input (rank 0 alone when it comes from standard
// input), drops the tkirun assignments that pw.x would refuse, and runs the
// real pw.x with the same arguments, a cleaned copy standing for the input;
// MPI is started by that child, not here. Rank 0 first removes a stale
// record, and after a run that ended with status 0 and had tkirun set reads
// <outdir>/<prefix>.xml and writes the record atomically.
//
// The exit status is pw.x's when it is not 0. With tkirun set and no
// complete, converged record written, the status is not 0 either and the
// reason goes to standard error.
//
// Environment: KIRUN_PW_PROGRAM, the pw.x to run (default /usr/bin/pw.x);
// ESPRESSO_TMPDIR, pw.x's own default of outdir.

#include "PwInput.h"
#include "PwLaunch.h"
#include "PwRecord.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const char* const DEFAULT_PROGRAM = "/usr/bin/pw.x";

bool isRoot = true;

int stop(const std::string& message, int status)
{
    if (isRoot)
    {
        fflush(stdout);
        fprintf(stderr, "[STOP] %s\n", message.c_str());
    }
    return status;
}

// The cleaned copy of the input, removed when the run is over.
class TempInput
{
public:
    ~TempInput()
    {
        if (!name.empty())
        {
            unlink(name.c_str());
        }
    }

    bool create(const std::string& text, std::string* error)
    {
        const char* dir = getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") +
                              "/kirun-pw-input.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = mkstemp(buffer.data());
        if (fd < 0)
        {
            *error = "cannot create a temporary file: " + pattern;
            return false;
        }
        name = buffer.data();
        size_t done = 0;
        while (done < text.size())
        {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                close(fd);
                *error = "cannot write file: " + name;
                return false;
            }
            done += (size_t) n;
        }
        if (close(fd) != 0)
        {
            *error = "cannot write file: " + name;
            return false;
        }
        return true;
    }

    const std::string& path() const { return name; }

private:
    std::string name;
};

volatile sig_atomic_t childPid = 0;
volatile sig_atomic_t pendingSignal = 0;

// Signals meant for pw.x (a launcher or a batch system ending the job) are
// passed on to it, so that it never outlives the layer.
void forwardSignal(int sig)
{
    if (childPid > 0)
    {
        kill((pid_t) childPid, sig);
    }
    else
    {
        pendingSignal = sig;
    }
}

void installForwarding()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    {
        sigaction(sig, &action, nullptr);
    }
}

// Runs the program and waits for it; its exit status, 128 + the signal that
// ended it, or -1 when it could not be started.
int runProgram(std::vector<char*>& args, const std::string& stdinPath, std::string* error)
{
    installForwarding();
    const pid_t pid = fork();
    if (pid < 0)
    {
        *error = std::string("cannot start pw.x: ") + strerror(errno);
        return -1;
    }
    if (pid == 0)
    {
        if (!stdinPath.empty())
        {
            const int fd = open(stdinPath.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, STDIN_FILENO) < 0)
            {
                fprintf(stderr, "[STOP] cannot open file: %s\n", stdinPath.c_str());
                _exit(127);
            }
            close(fd);
        }
        execv(args[0], args.data());
        fprintf(stderr, "[STOP] cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }

    childPid = pid;
    if (pendingSignal != 0)
    {
        kill(pid, pendingSignal);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
        {
            *error = std::string("cannot wait for pw.x: ") + strerror(errno);
            return -1;
        }
    }
    childPid = 0;
    if (WIFSIGNALED(status))
    {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// True when the program is this very layer, which would then start itself
// again and again.
bool isThisProgram(const char* program)
{
    char self[PATH_MAX];
    char other[PATH_MAX];
    return realpath("/proc/self/exe", self) != nullptr && realpath(program, other) != nullptr &&
           strcmp(self, other) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the files of a directory, then the directory; what lies deeper
// stays (and with it the directory).
void removeDirectory(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
    {
        return;
    }
    while (const dirent* entry = readdir(dir))
    {
        const std::string file = path + "/" + entry->d_name;
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            !isDirectory(file))
        {
            unlink(file.c_str());
        }
    }
    closedir(dir);
    rmdir(path.c_str());
}

}

int main(int argc, char** argv)
{
    isRoot = launchedRank() == 0;
    std::string error;

    const int inputArg = findInputArgument(argc, argv, &error);
    if (inputArg == -2)
    {
        return stop(error, 1);
    }
    const bool fromStdin = inputArg < 0;

    const char* program = getenv("KIRUN_PW_PROGRAM");
    if (program == nullptr || program[0] == '\0')
    {
        program = DEFAULT_PROGRAM;
    }
    if (isThisProgram(program))
    {
        return stop(std::string("KIRUN_PW_PROGRAM names this layer, not Quantum ESPRESSO's pw.x: ") +
                        program,
                    1);
    }

    // Every rank that has the input cleans its own copy; standard input
    // reaches rank 0 only.
    PwInput input;
    TempInput cleaned;
    const bool withInput = !fromStdin || isRoot;
    if (withInput)
    {
        std::string text;
        const bool read = fromStdin ? readStream(stdin, "from standard input", &text, &error)
                                    : readFileText(argv[inputArg], &text, &error);
        if (!read || !input.parse(text, &error) || !cleaned.create(input.cleanedText(), &error))
        {
            return stop(error, 1);
        }
    }

    std::vector<char*> args;
    args.push_back(const_cast<char*>(program));
    for (int i = 1; i < argc; ++i)
    {
        args.push_back(i == inputArg ? const_cast<char*>(cleaned.path().c_str()) : argv[i]);
    }
    args.push_back(nullptr);

    const char* tmpDir = getenv("ESPRESSO_TMPDIR");
    const bool withKirun = isRoot && input.withKirun();
    const std::string record = input.recordPath();
    const std::string xml = input.xmlPath(tmpDir);
    const std::string save = input.saveDir(tmpDir);
    bool saveExisted = true;
    if (isRoot)
    {
        remove(record.c_str());  // a failed run must not leave an older record
        if (withKirun)
        {
            remove(xml.c_str());  // nor an older XML file to read it from
            saveExisted = isDirectory(save);
        }
    }

    const int status = runProgram(args, fromStdin && isRoot ? cleaned.path() : std::string(),
                                  &error);
    if (status < 0)
    {
        return stop(error, 1);
    }
    if (status != 0 && !isRoot)
    {
        // The launcher ends the whole job when the first rank fails: leave
        // rank 0 the moment it needs to say why, as it does for every rank.
        sleep(2);
    }
    if (!withKirun)
    {
        return status;
    }

    int result = status;
    if (status != 0)
    {
        stop("pw.x ended with status " + std::to_string(status) + ": no record written to " + record,
             status);
    }
    else
    {
        PwResult data;
        if (!readPwXml(xml, &data, &error) || !writeKirunRecord(record, data, &error))
        {
            result = stop("no record written to " + record + ": " + error, 1);
        }
    }
    if (input.hasDroppedDiskIo())
    {
        // disk_io = 'none' asked for no files: remove what was written for the record.
        remove(xml.c_str());
        if (!saveExisted)
        {
            removeDirectory(save);
        }
    }
    return result;
}
