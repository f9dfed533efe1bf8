// Helpers of the ReaxFF parameter tests: the published files of Debian's
// lammps-data, and single edits of ffield.reax.cho by line and token.
#ifndef REAXTESTUTIL_H_
#define REAXTESTUTIL_H_

#include "TestUtil.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace reaxtest
{

const std::string POTENTIALS = "/usr/share/lammps/potentials";
const std::string CHO = POTENTIALS + "/ffield.reax.cho";

typedef std::vector<std::string> Lines;
typedef std::function<void(Lines&)> Edit;

inline Lines readLines(const std::string& path)
{
    std::istringstream in(testutil::readFile(path));
    Lines lines;
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

inline std::string joinLines(const Lines& lines)
{
    std::string text;
    for (const std::string& line : lines)
    {
        text += line + "\n";
    }
    return text;
}

// Line numbers (from 0) of ffield.reax.cho: 39 general parameters, the atoms
// C, H, O (four lines each), six bonds (two lines each), three off-diagonal
// lines, then the angle section.
inline int generalLine(int k) { return 2 + k; }
const int ATOM_COUNT_LINE = 41;
inline int atomLine(int iatom, int l) { return 45 + 4 * (iatom - 1) + (l - 1); }
const int BOND_COUNT_LINE = 57;
inline int bondLine(int ibond, int l) { return 59 + 2 * (ibond - 1) + (l - 1); }
const int OFFDIAG_COUNT_LINE = 71;
inline int offDiagLine(int k) { return 72 + (k - 1); }
const int ANGLE_COUNT_LINE = 75;

inline Lines splitWords(const std::string& line)
{
    std::istringstream in(line);
    Lines words;
    std::string word;
    while (in >> word)
    {
        words.push_back(word);
    }
    return words;
}

inline std::string joinWords(const Lines& words)
{
    std::string line;
    for (const std::string& word : words)
    {
        line += " " + word;
    }
    return line;
}

// The line with its token `index` (from 0, every token counted) replaced.
inline std::string withToken(const std::string& line, size_t index, const std::string& value)
{
    Lines words = splitWords(line);
    words.at(index) = value;
    return joinWords(words);
}

// The line without its token `index`.
inline std::string withoutToken(const std::string& line, size_t index)
{
    Lines words = splitWords(line);
    words.erase(words.begin() + (long) index);
    return joinWords(words);
}

// Edits that the tables combine.
inline Edit setLine(int n, const std::string& text)
{
    return [n, text](Lines& l) { l.at(n) = text; };
}

inline Edit setToken(int n, size_t index, const std::string& value)
{
    return [n, index, value](Lines& l) { l.at(n) = withToken(l.at(n), index, value); };
}

inline Edit dropToken(int n, size_t index)
{
    return [n, index](Lines& l) { l.at(n) = withoutToken(l.at(n), index); };
}

inline Edit keepLines(size_t count)
{
    return [count](Lines& l) { l.resize(count); };
}

// Removes lines [first, first + count).
inline Edit dropLines(int first, int count)
{
    return [first, count](Lines& l) { l.erase(l.begin() + first, l.begin() + first + count); };
}

inline Edit both(Edit a, Edit b)
{
    return [a, b](Lines& l) { a(l); b(l); };
}

inline std::string editedCho(const Edit& edit)
{
    Lines lines = readLines(CHO);
    edit(lines);
    return joinLines(lines);
}

}

#endif
