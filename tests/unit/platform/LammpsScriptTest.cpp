// The lammps layer's reading of an input: commands as LAMMPS splits them,
// and the words by which the layer recognises pair_style and pair_coeff.
#include <gtest/gtest.h>

#include "LammpsScript.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Runs LammpsScript over text held in memory and collects what next() delivers until it returns
// false.
std::vector<std::string> commandsOf(const std::string& text)
{
    // The cast drops const only to fit the signature of fmemopen; mode "r" does not write to the
    // buffer.
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::vector<std::string> commands;
    LammpsScript script(fp, "input");
    std::string command;
    while (script.next(&command))
    {
        commands.push_back(command);
    }
    // The script reads from fp, so the stream is closed only after the last next().
    fclose(fp);
    return commands;
}

}

TEST(LammpsScript, SplitsCommandsAsLammpsDoes)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::vector<std::string> commands;
    };
    // A blank line counts as an empty command. In a continuation the & becomes one blank, blanks
    // behind it go and the next line's indent stays, so 1 + 1 + 2 = 4 blanks stand before Si.
    // Inside triple quotes neither & nor a line end has this effect.
    const Case cases[] = {
        {"lines", "units metal\nrun 10\n", {"units metal", "run 10"}},
        {"no final line end, blank and CRLF lines", "units metal\r\n\nrun 10", {"units metal", "", "run 10"}},
        {"continuation with blanks after the &", "pair_coeff * * ffield.kirun &  \n  Si C\nrun 1\n",
         {"pair_coeff * * ffield.kirun    Si C", "run 1"}},
        {"continued twice", "fix 1 all &\nnph &\niso 0 0 1\n", {"fix 1 all  nph  iso 0 0 1"}},
        {"triple quotes span lines", "print \"\"\"a\nb &\"\"\"\nrun 0\n", {"print \"\"\"a\nb &\"\"\"", "run 0"}},
        {"empty input", "", {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(commandsOf(c.text), c.commands) << c.name;
    }
}

TEST(LammpsScript, WordsLeaveCommentsAndQuotesOut)
{
    struct Case
    {
        const char* command;
        std::vector<std::string> words;
    };
    // A # opens a comment even when joined to a word, but not inside quotes. Quotes are stripped
    // and keep their blanks together as one word; an unclosed quote runs to the end of the
    // command.
    const Case cases[] = {
        {"  pair_coeff   * *\tffield.kirun Si C  ", {"pair_coeff", "*", "*", "ffield.kirun", "Si", "C"}},
        {"pair_style nnp # the networks", {"pair_style", "nnp"}},
        {"pair_style nnp#comment", {"pair_style", "nnp"}},
        {"# pair_style nnp", {}},
        {"pair_coeff * * 'my file' Si", {"pair_coeff", "*", "*", "my file", "Si"}},
        {"pair_coeff * * \"a # b\" Si", {"pair_coeff", "*", "*", "a # b", "Si"}},
        {"print \"\"\"two\nlines\"\"\"", {"print", "two\nlines"}},
        {"print 'never closed", {"print", "never closed"}},
        {"", {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(commandWords(c.command), c.words) << c.command;
    }
}
