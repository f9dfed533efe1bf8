#ifndef LAMMPSSCRIPT_H_
#define LAMMPSSCRIPT_H_

#include <cstdio>
#include <string>
#include <vector>

// A LAMMPS input read command by command, the way LAMMPS itself splits it:
// a line whose last printable character is '&' continues on the next line
// (the '&' is dropped), and a string opened by three double quotes runs on
// until they close it. Comments and variables are left to LAMMPS.
class LammpsScript
{
public:
    // The stream stays the caller's; name is what messages call it.
    LammpsScript(FILE* fp, const std::string& name);

    // The next command (without its line end; it may be empty or a comment).
    // False at the end of the input; stops for a command longer than
    // LAMMPS_MAX_COMMAND characters or a read error.
    bool next(std::string* command);

private:
    FILE* fp;
    std::string name;

    bool readLine(std::string* line);
};

// Longest command taken (continuation lines included).
const size_t LAMMPS_MAX_COMMAND = (size_t) 1 << 24;

// The words of a command as LAMMPS sees them before it substitutes
// variables: the comment from a '#' outside quotes on is removed, words are
// separated by blanks, and a word quoted with ', " or """ is one word without
// its quotes.
std::vector<std::string> commandWords(const std::string& command);

#endif
