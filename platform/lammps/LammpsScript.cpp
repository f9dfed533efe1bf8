/*
 * Joins the physical lines of a stream into whole commands and splits a command into words. next()
 * pulls lines through readLine() and goes on while a trailing '&' or an open triple quote asks for
 * more; commandWords() needs only the finished text and never touches the stream.
 */
#include "LammpsScript.h"

#include "Common.h"

#include <cctype>

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Whether the text leaves a triple-quoted string open.
bool opensTripleQuote(const std::string& text)
{
    // Parity of the marks: one leaves a string open, two close it. Stepping by 3 keeps marks from
    // overlapping, so """" counts once.
    bool open = false;
    for (size_t pos = text.find("\"\"\""); pos != std::string::npos; pos = text.find("\"\"\"", pos + 3))
    {
        open = !open;
    }
    return open;
}

}

LammpsScript::LammpsScript(FILE* fp, const std::string& name) : fp(fp), name(name)
{
}

bool LammpsScript::readLine(std::string* line)
{
    line->clear();
    int c = 0;
    while ((c = getc(this->fp)) != EOF && c != '\n')
    {
        if (line->size() >= LAMMPS_MAX_COMMAND)
        {
            stop_by_format("a command of %.200s is longer than %zu characters.", this->name.c_str(),
                           LAMMPS_MAX_COMMAND);
        }
        line->push_back((char) c);
    }
    if (ferror(this->fp))
    {
        stop_by_format("cannot read %.200s", this->name.c_str());
    }
    // An empty line counts as read because its line feed was seen; a last line without a line feed
    // counts if it holds text.
    return c == '\n' || !line->empty();
}

bool LammpsScript::next(std::string* command)
{
    command->clear();
    std::string line;
    bool any = false;
    while (this->readLine(&line))
    {
        any = true;
        if (command->size() + line.size() > LAMMPS_MAX_COMMAND)
        {
            stop_by_format("a command of %.200s is longer than %zu characters.", this->name.c_str(),
                           LAMMPS_MAX_COMMAND);
        }

        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }

        // Tests the joined text, since the opening mark may lie lines back. It must come before
        // the '&' test: inside an open string '&' is plain text.
        if (opensTripleQuote(*command + line))
        {
            *command += line;
            *command += '\n';
            continue;
        }

        size_t end = line.size();
        while (end > 0 && isBlank(line[end - 1]))
        {
            --end;
        }
        if (end > 0 && line[end - 1] == '&')
        {
            *command += line.substr(0, end - 1);
            *command += ' ';
            continue;
        }

        *command += line;
        return true;
    }
    // Input that ends within a continuation still yields what was gathered as a last command.
    return any;
}

std::vector<std::string> commandWords(const std::string& command)
{
    std::vector<std::string> words;
    size_t pos = 0;
    const size_t size = command.size();
    while (pos < size)
    {
        while (pos < size && isBlank(command[pos]))
        {
            ++pos;
        }
        if (pos >= size || command[pos] == '#')
        {
            break;
        }

        std::string word;
        // Quoted and bare pieces that touch form one word: a"b c"d gives ab cd.
        while (pos < size && !isBlank(command[pos]) && command[pos] != '#')
        {
            // Tested before the single quote, or """ would be taken as an empty string and a new
            // opening quote.
            if (command.compare(pos, 3, "\"\"\"") == 0)
            {
                const size_t close = command.find("\"\"\"", pos + 3);
                const size_t stop = close == std::string::npos ? size : close;
                word += command.substr(pos + 3, stop - pos - 3);
                pos = close == std::string::npos ? size : close + 3;
            }
            else if (command[pos] == '\'' || command[pos] == '"')
            {
                const size_t close = command.find(command[pos], pos + 1);
                const size_t stop = close == std::string::npos ? size : close;
                word += command.substr(pos + 1, stop - pos - 1);
                pos = close == std::string::npos ? size : close + 1;
            }
            else
            {
                word += command[pos++];
            }
        }
        words.push_back(word);
    }
    return words;
}
