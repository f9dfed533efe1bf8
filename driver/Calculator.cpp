/*
 * Carries out one run of an outside program for the adapters derived from Calculator. The
 * constructor loads the script's lines, and calculate() then follows a fixed sequence: inputs,
 * script, onCalculating(), the shell inside the run directory, the way back, onCalculated().
 * Relative paths, those of the crash report among them, are resolved against the working
 * directory, so the current directory is changed just for the time the script runs. Failures
 * before the script starts simply return false; a failing script, or unreadable results that the
 * caller does not excuse, also lead to movra.CRASH.
 */
#include "Calculator.h"

#include "DriverCommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{

const char* const CRASH_FILE = "movra.CRASH";

// Where the driver was before a run: an open descriptor of the directory,
// which follows the directory when a script renames it, and its name for
// messages.
class SavedDirectory
{
public:
    // O_PATH needs no read permission on the directory, and O_CLOEXEC keeps the descriptor out of
    // the script's process.
    SavedDirectory() : fd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        if (this->fd >= 0)
        {
            // With a null buffer glibc allocates one of the needed size, which has to be freed
            // here.
            char* cwd = getcwd(nullptr, 0);
            this->name = cwd != nullptr ? cwd : ".";
            free(cwd);
        }
    }

    ~SavedDirectory()
    {
        if (this->fd >= 0)
        {
            close(this->fd);
        }
    }

    // A copy would close the same descriptor a second time.
    SavedDirectory(const SavedDirectory&) = delete;
    SavedDirectory& operator=(const SavedDirectory&) = delete;

    bool isOpen() const
    {
        return this->fd >= 0;
    }

    // Goes back; a directory that was removed meanwhile counts as a failure,
    // since nothing could be written there.
    bool restore() const
    {
        // The descriptor of a removed directory can still be entered, so the link count, zero
        // after the removal, is what tells.
        struct stat st;
        return fchdir(this->fd) == 0 && fstat(this->fd, &st) == 0 && st.st_nlink > 0;
    }

    const std::string& getName() const
    {
        return this->name;
    }

private:
    int fd;
    std::string name;
};

// Copies a file byte for byte: its lines may have any length.
void copyContents(FILE* from, FILE* to)
{
    char buffer[8192];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), from)) > 0)
    {
        fwrite(buffer, 1, count, to);
    }
}

}

Calculator::Calculator(const char* fileShell) : numLines(0)
{
    if (!this->readShellFile(fileShell))
    {
        stop_by_error(driver_format("error in reading the file: %s", fileShell).c_str());
    }
}

Calculator::~Calculator()
{
}

void Calculator::deallocateShellLines()
{
    this->shellLines.clear();
    this->numLines = 0;
}

bool Calculator::readShellFile(const char* fileShell)
{
    FILE* fp = driver_open_text(fileShell);
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", fileShell);
        return false;
    }

    // The old lines go only once the new file is open, so a failed open leaves the previous script
    // in place.
    this->deallocateShellLines();
    char line[SCRIPT_LINE_LENGTH];
    int status;
    while ((status = readTextLine(fp, line, sizeof(line))) != 0)
    {
        // A long line must not reach the shell in pieces: each piece would
        // run as a command of its own.
        if (status < 0)
        {
            fclose(fp);
            stop_by_error(driver_format("too long line in file: %s", fileShell).c_str());
        }
        this->shellLines.push_back(line);
        if (++this->numLines >= MAX_LINES)
        {
            fclose(fp);
            stop_by_error("too much lines in a file.");
        }
    }
    fclose(fp);

    if (this->numLines < 1)
    {
        printf("\nthere are no lines in the file: %s:\n\n", fileShell);
        return false;
    }
    return true;
}

bool Calculator::writeShellFile(const std::string& path) const
{
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
    {
        return false;
    }
    for (const std::string& line : this->shellLines)
    {
        fprintf(fp, "%s\n", line.c_str());
    }
    // Both results count: ferror() covers the earlier writes, fclose() the flush of what was still
    // buffered, as on a full disk.
    const bool ok = ferror(fp) == 0;
    return (fclose(fp) == 0) && ok;
}

bool Calculator::calculate(const char* directory, bool omittingError)
{
    // Removed first, so that a report found after the call comes from this run.
    remove(CRASH_FILE);

    char name[NAME_LENGTH];
    // Emptied beforehand, so that a hook that writes nothing is noticed below.
    name[0] = '\0';
    this->nameOfShell(name);
    name[NAME_LENGTH - 1] = '\0';
    if (name[0] == '\0')
    {
        puts("\nname of shell does not defined.");
        return false;
    }

    struct stat st;
    // mkdir() makes just the last part of the path; a missing parent directory is a failure.
    if (stat(directory, &st) != 0 && mkdir(directory, 0777) != 0)
    {
        printf("\ncannot mkdir: %s\n\n", directory);
        return false;
    }

    if (!this->writeInpFile(directory))
    {
        printf("\ncannot write input file: %s\n\n", directory);
        return false;
    }

    const std::string path = std::string(directory) + "/" + name;
    if (!this->writeShellFile(path))
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }

    if (!this->onCalculating(directory))
    {
        printf("\nerror on calculating: %s\n\n", directory);
        return false;
    }

    // fopen() creates files without execute permission, which starting ./name needs.
    if (chmod(path.c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) != 0)
    {
        printf("\ncannot chmod the file: %s\n\n", path.c_str());
        return false;
    }

    const SavedDirectory saved;
    if (!saved.isOpen())
    {
        puts("\ncannot get cwd.");
        return false;
    }

    if (chdir(directory) != 0)
    {
        printf("\ncannot chdir to %s.\n\n", directory);
        return false;
    }

    // The command is fixed: nothing of the settings or of any file reaches
    // the shell but through the script itself.
    const std::string command = std::string("./") + name;
    // Flushed so that the driver's earlier messages stand before the script's output when both go
    // to one file.
    fflush(stdout);
    bool good = true;
    if (system(command.c_str()) != 0)
    {
        printf("\nerror in executing the shell: %s\n\n", path.c_str());
        good = false;
    }

    // Everything after this (results, crash report, the loop's own files)
    // belongs in the working directory.
    if (!saved.restore())
    {
        stop_by_error(driver_format("cannot chdir to %s.", saved.getName().c_str()).c_str());
    }

    // The results are read even with omittingError, which only excuses a false from
    // onCalculated(); a script that ends with a nonzero status is reported either way.
    if (good)
    {
        if (this->onCalculated(directory) || omittingError)
        {
            return true;
        }
        printf("\nerror on calculated: %s\n\n", directory);
    }

    this->writeCrashReport(directory);
    return false;
}

bool Calculator::writeCrashReport(const char* directory) const
{
    FILE* fp = fopen(CRASH_FILE, "w");
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", CRASH_FILE);
        return false;
    }

    char name[NAME_LENGTH];
    for (int index = 0;; ++index)
    {
        name[0] = '\0';
        if (!this->nameOfCrash(index, name))
        {
            break;
        }
        name[NAME_LENGTH - 1] = '\0';
        const std::string path = std::string(directory) + "/" + name;
        // The heading is written before the file is tried, so a file that the run did not produce
        // shows up as an empty section.
        fprintf(fp, "[%s]\n", path.c_str());
        FILE* in = driver_open_text(path.c_str());
        if (in != nullptr)
        {
            copyContents(in, fp);
            fputc('\n', fp);
            fclose(in);
        }
    }
    fclose(fp);
    return true;
}

bool Calculator::pollToken(char* token, char* line) const
{
    std::string rest = line;
    std::string word;
    const bool found = pollToken(&word, &rest);
    snprintf(token, TOKEN_LENGTH, "%s", word.c_str());
    // rest is a tail of line: it fits.
    memmove(line, rest.c_str(), rest.size() + 1);
    return found;
}

// Consumes line from the left: leading blanks, the token and one blank after it go, and further
// blanks are skipped by the next call. From "  a  b" the token is "a" and " b" is left. The token
// is cleared first, so the two arguments must be different strings.
bool Calculator::pollToken(std::string* token, std::string* line)
{
    token->clear();
    const size_t begin = line->find_first_not_of(' ');
    if (begin == std::string::npos)
    {
        line->clear();
        return false;
    }
    const size_t end = line->find(' ', begin);
    if (end == std::string::npos)
    {
        *token = line->substr(begin);
        line->clear();
    }
    else
    {
        *token = line->substr(begin, end - begin);
        line->erase(0, end + 1);
    }
    return true;
}
