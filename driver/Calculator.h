#ifndef CALCULATOR_H_
#define CALCULATOR_H_

#include <string>
#include <vector>

// The base of the driver's adapters of outside programs. An adapter never
// starts a program itself: the base keeps the lines of its run script, read
// once from the working directory at construction, and calculate() performs
// one run in a run directory: the adapter writes its inputs there, the base
// writes the script there and runs it through the shell with the run
// directory as the current directory, comes back, and lets the adapter read
// the results. A failed run has the files the adapter names copied into
// movra.CRASH in the working directory.
class Calculator
{
public:
    // Buffers of names (nameOfShell, nameOfCrash) and of pollToken.
    static const int NAME_LENGTH = 512;
    static const int TOKEN_LENGTH = 512;
    // Script lines hold at most 511 characters; a script at most 2047 lines.
    static const int SCRIPT_LINE_LENGTH = 512;
    static const int MAX_LINES = 2048;

    // Reads the run script; when that fails, stops with "error in reading
    // the file: %s".
    explicit Calculator(const char* fileShell);
    virtual ~Calculator();

    Calculator(const Calculator&) = delete;
    Calculator& operator=(const Calculator&) = delete;

    // Replaces the stored lines with those of the file; false (with a
    // message) when it cannot be opened or holds no line. A line of more
    // than 511 characters or a 2048th line stops the driver.
    bool readShellFile(const char* fileShell);
    void deallocateShellLines();

    // One run in directory (relative to the working directory, or absolute);
    // true when it succeeded. With omittingError a run whose results cannot
    // be read (onCalculated false) counts as success, without a report.
    bool calculate(const char* directory, bool omittingError);

    // Takes the first token off line into token: tokens are separated by
    // blanks only (a tab is part of a token). line is left holding what
    // follows the blank after the token. False when no token is left. The
    // buffers hold TOKEN_LENGTH characters; a longer token is cut.
    bool pollToken(char* token, char* line) const;

    // The same on strings of any length.
    static bool pollToken(std::string* token, std::string* line);

    // Writes movra.CRASH in the working directory with the files of
    // nameOfCrash in directory, each under its path in square brackets, as a
    // failed run does; for a run that the caller finds failed although the
    // runner did not (false when the report cannot be created).
    bool writeCrashReport(const char* directory) const;

    int getNumLines() const
    {
        return this->numLines;
    }

    const std::string& getShellLine(int i) const
    {
        return this->shellLines[i];
    }

    // The adapter's hooks, called by calculate() in this order.

    // The name of the run script (at most NAME_LENGTH - 1 characters).
    virtual void nameOfShell(char* name) const = 0;

    // The name of the index-th file of the crash report, true; false past
    // the last one.
    virtual bool nameOfCrash(int index, char* name) const = 0;

    // Writes the adapter's inputs into the run directory; false on failure.
    virtual bool writeInpFile(const char* directory) const = 0;

    // Called once the script is written, before it runs; false aborts.
    virtual bool onCalculating(const char* directory) = 0;

    // Reads and keeps the results from the run directory; false when they
    // are missing or unusable.
    virtual bool onCalculated(const char* directory) = 0;

private:
    int numLines;
    std::vector<std::string> shellLines;

    bool writeShellFile(const std::string& path) const;
    bool runShell(const char* directory, const char* name, const std::string& path);
};

#endif
