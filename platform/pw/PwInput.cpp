/*
 * Locates the assignments of a pw.x input by their byte ranges and rebuilds the text without some
 * of them. parse() runs scanText() once, takes the settings it needs from the resulting list and
 * stores ranges into its own copy of the text; cleanedText() later marks those bytes and copies
 * the others. The ranges fit only the text of the same parse() call, so parse() resets all fields
 * first. The path methods join the directory and prefix found, with a fallback directory given by
 * the caller.
 */
#include "PwInput.h"

#include "Common.h"

#include <cctype>

namespace
{

// Leaves out the line feed on purpose: trimming and removal with this test cannot run into a
// neighbouring line.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isSpace(char c)
{
    return isBlank(c) || c == '\n';
}

bool isIdentStart(char c)
{
    return std::isalpha((unsigned char) c) || c == '_';
}

// '%' belongs to a name so that a key such as a%b is read as one key.
bool isIdentChar(char c)
{
    return std::isalnum((unsigned char) c) || c == '_' || c == '%';
}

std::string lower(std::string word)
{
    for (char& c : word)
    {
        c = (char) std::tolower((unsigned char) c);
    }
    return word;
}

// Where the line holding position i ends (its line feed, or the end).
size_t lineEnd(const std::string& text, size_t i)
{
    const size_t e = text.find('\n', i);
    return e == std::string::npos ? text.size() : e;
}

// Gives the text size, not one past it, when the last line has no line feed.
size_t nextLine(const std::string& text, size_t i)
{
    const size_t e = lineEnd(text, i);
    return e < text.size() ? e + 1 : e;
}

struct Value
{
    // Content without its quotes, doubled quotes already reduced to one; quoted is what still
    // tells the string '.true.' from the word .true.
    std::string text;
    bool quoted;
};

// One "key = values" of a namelist, with the extent of its text.
struct Assignment
{
    std::string group;  // namelist name, lower case
    std::string key;    // lower case
    bool indexed;       // key(...) = ...
    // Half-open range from the first letter of the key to just behind the last value, or behind
    // the '=' while no value has been read.
    size_t begin;
    size_t end;
    std::vector<Value> values;
};

// Half-open range; end is the position of the line feed, so a directly following line begins at
// end + 1. countAtomLines() relies on this.
struct Line
{
    size_t begin;
    size_t end;
};

struct Scan
{
    std::vector<Assignment> assignments;
    std::vector<Line> cardLines;  // lines outside namelists
};

// Splits the text into namelist assignments and card lines.
bool scanText(const std::string& t, Scan* scan, std::string* error)
{
    const size_t n = t.size();
    size_t i = 0;
    bool inGroup = false;
    std::string group;
    // Index of the assignment that receives values, or -1 when there is none and values are
    // dropped. An index stays valid when the vector grows; a pointer would not.
    long current = -1;

    auto addValue = [&](const std::string& value, bool quoted, size_t end) {
        if (current >= 0)
        {
            Assignment& a = scan->assignments[current];
            a.values.push_back({value, quoted});
            // Only values extend the range, so a comma or comment behind the last one stays
            // outside it.
            a.end = end;
        }
    };
    auto endGroup = [&]() {
        inGroup = false;
        current = -1;
        i = nextLine(t, i);
    };

    while (i < n)
    {
        if (!inGroup)
        {
            size_t j = i;
            while (j < n && isBlank(t[j]))
            {
                ++j;
            }
            if (j < n && t[j] == '&')
            {
                size_t k = j + 1;
                while (k < n && isIdentChar(t[k]))
                {
                    ++k;
                }
                group = lower(t.substr(j + 1, k - j - 1));
                // A stray "&end" outside a namelist opens nothing and is not recorded as a card
                // line either.
                if (group == "end")
                {
                    i = nextLine(t, i);
                    continue;
                }
                inGroup = true;
                current = -1;
                // Resumes right behind the name, so assignments on the same line as "&name" are
                // read.
                i = k;
                continue;
            }
            scan->cardLines.push_back({i, lineEnd(t, i)});
            i = nextLine(t, i);
            continue;
        }

        const char c = t[i];
        if (isSpace(c) || c == ',')
        {
            ++i;
            continue;
        }
        if (c == '!' || c == '#')
        {
            i = lineEnd(t, i);
            continue;
        }
        if (c == '/')
        {
            endGroup();  // the rest of that line is not read
            continue;
        }
        if (c == '&')
        {
            size_t k = i + 1;
            while (k < n && isIdentChar(t[k]))
            {
                ++k;
            }
            const std::string word = lower(t.substr(i + 1, k - i - 1));
            if (word == "end")
            {
                endGroup();
                continue;
            }
            // Another "&name" before the current namelist was closed switches the group, and
            // values wait for a new key.
            group = word;
            current = -1;
            i = k;
            continue;
        }
        if (c == '\'' || c == '"')
        {
            std::string value;
            size_t k = i + 1;
            bool closed = false;
            while (k < n)
            {
                if (t[k] == c)
                {
                    // A doubled quote is content: 'a''b' yields a'b. Line feeds are content too,
                    // so a string may span lines.
                    if (k + 1 < n && t[k + 1] == c)
                    {
                        value += c;
                        k += 2;
                        continue;
                    }
                    closed = true;
                    ++k;
                    break;
                }
                value += t[k++];
            }
            if (!closed)
            {
                *error = "a string in the namelist &" + group + " is not closed";
                return false;
            }
            addValue(value, true, k);
            i = k;
            continue;
        }
        // A name is a key only if '=' follows, perhaps after an index or on a later line. In "x =
        // t y = 1" the t is followed by y and falls through to the value words, while y starts a
        // new assignment.
        if (isIdentStart(c))
        {
            size_t k = i;
            while (k < n && isIdentChar(t[k]))
            {
                ++k;
            }
            size_t m = k;
            while (m < n && isSpace(t[m]))
            {
                ++m;
            }
            bool indexed = false;
            if (m < n && t[m] == '(')
            {
                const size_t close = t.find(')', m);
                // For "a(1) = 2", q runs from behind the ')' to the '=' and m moves there. The
                // stored key is a alone, with indexed set; without the '=' the word is treated as
                // a value.
                if (close != std::string::npos)
                {
                    size_t q = close + 1;
                    while (q < n && isSpace(t[q]))
                    {
                        ++q;
                    }
                    if (q < n && t[q] == '=')
                    {
                        indexed = true;
                        m = q;
                    }
                }
            }
            if (m < n && t[m] == '=')
            {
                scan->assignments.push_back(
                    {group, lower(t.substr(i, k - i)), indexed, i, m + 1, {}});
                current = (long) scan->assignments.size() - 1;
                i = m + 1;
                continue;
            }
        }
        // A value word: up to a separator, a comment, a quote or the end.
        size_t k = i;
        // The cases above have taken every character that stops this loop, so at least one is
        // consumed here and the scan always advances.
        while (k < n && !isSpace(t[k]) && t[k] != ',' && t[k] != '/' && t[k] != '!' &&
               t[k] != '#' && t[k] != '\'' && t[k] != '"')
        {
            ++k;
        }
        addValue(t.substr(i, k - i), false, k);
        i = k;
    }
    return true;
}

// The logical words of tkirun; false when the word is none of them.
bool logicalWord(const std::string& word, bool* value)
{
    const std::string w = lower(word);
    if (w == ".true." || w == "true" || w == ".t." || w == "t")
    {
        *value = true;
        return true;
    }
    if (w == ".false." || w == "false" || w == ".f." || w == "f")
    {
        *value = false;
        return true;
    }
    return false;
}

// Drops trailing blanks only, since Fortran does not count them in a string; leading ones stay.
std::string trimRight(std::string word)
{
    while (!word.empty() && isBlank(word.back()))
    {
        word.pop_back();
    }
    return word;
}

// The atom lines that follow the ATOMIC_POSITIONS header: a label and three
// numbers, blank and comment lines passed over, up to the first other line.
int countAtomLines(const std::string& t, const std::vector<Line>& lines)
{
    // Without a header, first stays at the size and the count is 0. With one, first is at least 1,
    // which makes lines[l - 1] below valid.
    size_t first = lines.size();
    for (size_t l = 0; l < lines.size(); ++l)
    {
        std::string line = t.substr(lines[l].begin, lines[l].end - lines[l].begin);
        char* tokens[1];
        if (text_split(&line[0], tokens, 1) > 0 && lower(tokens[0]) == "atomic_positions")
        {
            first = l + 1;
            break;
        }
    }

    int count = 0;
    for (size_t l = first; l < lines.size(); ++l)
    {
        if (lines[l].begin != lines[l - 1].end + 1)
        {
            break;  // a namelist lies between
        }
        std::string line = t.substr(lines[l].begin, lines[l].end - lines[l].begin);
        char* tokens[4];
        const int ntoken = text_split(&line[0], tokens, 4);
        if (ntoken == 0 || tokens[0][0] == '!' || tokens[0][0] == '#')
        {
            continue;
        }
        // Only whether the three numbers parse matters; x itself is not used. The header of the
        // next card fails this test and ends the count.
        double x = 0.0;
        if (ntoken < 4 || !text_to_double(tokens[1], &x) || !text_to_double(tokens[2], &x) ||
            !text_to_double(tokens[3], &x))
        {
            break;
        }
        ++count;
    }
    return count;
}

}

PwInput::PwInput() : kirun(false), prefix("pwscf"), hasOutdir(false)
{
}

bool PwInput::parse(const std::string& inputText, std::string* error)
{
    text = inputText;
    kirun = false;
    prefix = "pwscf";
    outdir.clear();
    hasOutdir = false;
    kirunSpans.clear();
    diskIoNone.clear();

    Scan scan;
    if (!scanText(text, &scan, error))
    {
        return false;
    }

    // 0 means not known and turns the atom count check off.
    int nat = 0;
    for (const Assignment& a : scan.assignments)
    {
        // The group is not looked at: a tkirun in any namelist counts and is removed.
        if (a.key == "tkirun")
        {
            bool value = false;
            if (a.indexed || a.values.size() != 1 || a.values[0].quoted ||
                !logicalWord(a.values[0].text, &value))
            {
                const size_t length = a.end - a.begin < 80 ? a.end - a.begin : 80;
                *error = "tkirun must be set to .true. or .false.: " + text.substr(a.begin, length);
                return false;
            }
            kirun = value;
            // Every occurrence is kept for removal, though the last one decides the flag.
            kirunSpans.push_back({a.begin, a.end});
            continue;
        }
        if (a.indexed || a.values.empty())
        {
            continue;
        }
        const std::string value = trimRight(a.values[0].text);
        if (a.group == "control" && a.key == "prefix" && !value.empty())
        {
            prefix = value;
        }
        else if (a.group == "control" && a.key == "outdir")
        {
            outdir = value;
            // An empty string counts as unset and also cancels an earlier outdir, so the fallback
            // of outDir() applies.
            hasOutdir = !value.empty();
        }
        else if (a.group == "control" && a.key == "disk_io")
        {
            if (lower(value) == "none")
            {
                // All settings of 'none' since the last other value are collected: if just the
                // final one were removed, an earlier one would take hold.
                diskIoNone.push_back({a.begin, a.end});
            }
            else
            {
                diskIoNone.clear();  // a later setting holds
            }
        }
        else if (a.group == "system" && a.key == "nat")
        {
            if (!text_to_int(value.c_str(), &nat))
            {
                nat = 0;
            }
        }
    }

    // Only a surplus is an error; fewer atom lines than nat pass here.
    if (kirun && nat > 0)
    {
        const int count = countAtomLines(text, scan.cardLines);
        if (count > nat)
        {
            *error = "ATOMIC_POSITIONS holds " + std::to_string(count) + " atoms but nat is " +
                     std::to_string(nat) + ": pw.x would leave out the rest";
            return false;
        }
    }
    return true;
}

std::string PwInput::cleanedText() const
{
    const size_t n = text.size();
    // One mark per byte keeps positions valid until the final copy, and overlapping spans do no
    // harm.
    std::vector<char> removed(n, 0);

    // An assignment goes with the comma that follows it, or else with the one
    // before it, so that the other assignments of its line stay valid.
    auto removeSpan = [&](const Span& span) {
        size_t b = span.begin;
        size_t e = span.end;
        size_t f = e;
        while (f < n && isBlank(text[f]))
        {
            ++f;
        }
        // "a=1, tkirun=.true., b=2" loses the comma and blank behind the value and becomes "a=1,
        // b=2".
        if (f < n && text[f] == ',')
        {
            e = f + 1;
            while (e < n && isBlank(text[e]))
            {
                ++e;
            }
        }
        else
        {
            // "a=1, tkirun=.true." has no comma behind, so b moves back to the one before and
            // "a=1" remains. With no comma on either side only the span itself goes.
            size_t g = b;
            while (g > 0 && isBlank(text[g - 1]))
            {
                --g;
            }
            if (g > 0 && text[g - 1] == ',')
            {
                b = g - 1;
            }
        }
        for (size_t i = b; i < e; ++i)
        {
            removed[i] = 1;
        }
    };

    for (const Span& span : kirunSpans)
    {
        removeSpan(span);
    }
    if (hasDroppedDiskIo())
    {
        for (const Span& span : diskIoNone)
        {
            removeSpan(span);
        }
    }

    // A line left blank by a removal goes as a whole.
    for (size_t begin = 0; begin < n;)
    {
        const size_t end = lineEnd(text, begin);
        bool touched = false;
        bool blank = true;
        for (size_t i = begin; i < end; ++i)
        {
            touched = touched || removed[i];
            blank = blank && (removed[i] || isBlank(text[i]));
        }
        // Lines that were blank from the start are not touched and stay.
        if (touched && blank)
        {
            // end + 1 takes in the line feed; the test against n covers a last line that has none.
            for (size_t i = begin; i < end + 1 && i < n; ++i)
            {
                removed[i] = 1;
            }
        }
        begin = end + 1;
    }

    std::string result;
    result.reserve(n);
    for (size_t i = 0; i < n; ++i)
    {
        if (!removed[i])
        {
            result += text[i];
        }
    }
    return result;
}

std::string PwInput::outDir(const char* tmpDir) const
{
    if (hasOutdir)
    {
        return outdir;
    }
    if (tmpDir != nullptr && tmpDir[0] != '\0')
    {
        return tmpDir;
    }
    return "./";
}

// dir must not be empty because of back(); outDir() ensures that. "./" and "pwscf.xml" give
// "./pwscf.xml", "out" gives "out/pwscf.xml".
static std::string joinPath(const std::string& dir, const std::string& name)
{
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string PwInput::xmlPath(const char* tmpDir) const
{
    return joinPath(outDir(tmpDir), prefix + ".xml");
}

// Needs the same tmpDir as xmlPath(), or the two can point to different directories when the input
// sets no outdir.
std::string PwInput::saveDir(const char* tmpDir) const
{
    return joinPath(outDir(tmpDir), prefix + ".save");
}
