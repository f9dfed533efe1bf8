#ifndef SETTINGS_TABLE_H_
#define SETTINGS_TABLE_H_

// Settings files of "key value" lines, read and written through a table of
// rows, one row per key: the field it sets, its kind and default, the checks
// made right after it is read (each with its own message), its line in the
// template, and what a program adds of its own (whether the field is shared
// between processes, its place in a stored header). The table is data of
// the settings class; this engine only reads, writes and walks it.
//
// The engine never ends a program: reading returns the message of the first
// problem ("" when there is none), and each program takes its own failure
// path with it. It uses the strict number parsing of Common.h and nothing
// of MPI.
//
// Reading, line by line: a line longer than the limit stops; the first word
// of a line is its key, the second its value (further words are ignored). A
// line without words, or whose first word begins with '#' or '!', is
// skipped; the end word ("endProperty", any case) ends the reading. Keys
// are matched ignoring case. Integer values are whole tokens within int,
// real values whole finite numbers (finite also in the field's precision),
// and a choice is one of its words (ignoring case). A later line for a key
// overrides an earlier one.

#include "Common.h"

#include <strings.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace settings
{

enum class Kind
{
    Int,
    Float,
    Double,
    Word,    // a word kept as it stands
    Choice,  // one of a list of words, kept as the code of that word
};

// One word of a choice and the code it stands for.
struct Choice
{
    const char* word;
    int code;
};

// A value as it was read, handed to a row's own way of setting it.
struct Value
{
    int integer;       // Int and Choice
    double number;     // every numeric kind, and the code of a choice
    const char* word;  // the token as it stands
};

// The limits and texts of one kind of file; every message holds one "%s",
// the file's name.
struct Format
{
    const char* blanks = " \t\r\n\v\f";  // separators between words
    int maxLine = LINE_LENGTH - 1;       // characters of a line
    int maxKey = 0;                      // characters of a key (0: no limit)
    int maxWord = 0;                     // characters of a word value (0: no limit)
    const char* endWord = "endProperty";
    const char* tooLongLine = "too long line in file: %s";
    const char* tooLongKey = "too long key word in file: %s";
    const char* tooLongWord = "too long word in file: %s";
    const char* unknownKey = "unknown key word: %s";  // its "%s" is the key
    const char* unknownChoice = "???";                 // a template's word of a code without one
};

template <class R>
struct Row
{
    // A check fails when fails(value) is true; its message's "%s" is the
    // settings file's name.
    struct Check
    {
        bool (*fails)(double value);
        const char* message;
    };

    const char* key = nullptr;  // null: a field without a key (shared, defaulted)
    Kind kind = Kind::Int;
    int R::*intField = nullptr;  // Int and Choice
    float R::*floatField = nullptr;
    double R::*doubleField = nullptr;
    std::string R::*wordField = nullptr;

    double initial = 0.0;             // default of a numeric field
    const char* initialWord = "";     // default of a word field
    unsigned modes = ~0u;             // the modes in which the row is in force
    const char* incorrect = nullptr;  // unreadable value; null: "incorrect '<key>'"
    std::vector<Check> checks;
    std::vector<Choice> choices;
    const char* incorrectChoice = nullptr;  // "%s" the word, then the file name
    void (*apply)(R& record, const Value& value) = nullptr;  // replaces storing

    const char* line = nullptr;  // the template's printf form; null: not written
    const char* (*lineOf)(double value) = nullptr;  // the form chosen by the value
    int group = 0;               // a blank line in the template between groups
    bool (*written)(const R& record) = nullptr;  // null: always written

    bool shared = true;  // handed from the reading process to the others
    int headerLine = -1; // a stored header's line that carries the field
    int headerField = -1;

    Row& check(bool (*fails)(double), const char* message)
    {
        this->checks.push_back(Check{fails, message});
        return *this;
    }
    Row& when(unsigned modeMask)
    {
        this->modes = modeMask;
        return *this;
    }
    Row& unreadable(const char* message)
    {
        this->incorrect = message;
        return *this;
    }
    Row& setBy(void (*function)(R&, const Value&))
    {
        this->apply = function;
        return *this;
    }
    Row& templ(int groupNumber, const char* form, bool (*writtenIf)(const R&) = nullptr)
    {
        this->group = groupNumber;
        this->line = form;
        this->written = writtenIf;
        return *this;
    }
    Row& templ(int groupNumber, const char* (*formOf)(double), bool (*writtenIf)(const R&) = nullptr)
    {
        this->group = groupNumber;
        this->lineOf = formOf;
        this->written = writtenIf;
        return *this;
    }
    // Another name of a field that a row states in full: read only.
    Row& alias()
    {
        this->shared = false;
        return *this;
    }
    Row& header(int lineNumber, int field)
    {
        this->headerLine = lineNumber;
        this->headerField = field;
        return *this;
    }

    bool hasField() const
    {
        return this->intField != nullptr || this->floatField != nullptr || this->doubleField != nullptr ||
               this->wordField != nullptr;
    }
};

// Rows of each kind. A row of an integer or real key without a field (null)
// must set its value through setBy.
template <class R>
Row<R> integer(const char* key, int R::*field, int initial)
{
    Row<R> row;
    row.key = key;
    row.kind = Kind::Int;
    row.intField = field;
    row.initial = initial;
    return row;
}

template <class R>
Row<R> number(const char* key, float R::*field, double initial)
{
    Row<R> row;
    row.key = key;
    row.kind = Kind::Float;
    row.floatField = field;
    row.initial = initial;
    return row;
}

template <class R>
Row<R> number(const char* key, double R::*field, double initial)
{
    Row<R> row;
    row.key = key;
    row.kind = Kind::Double;
    row.doubleField = field;
    row.initial = initial;
    return row;
}

template <class R>
Row<R> word(const char* key, std::string R::*field, const char* initial)
{
    Row<R> row;
    row.key = key;
    row.kind = Kind::Word;
    row.wordField = field;
    row.initialWord = initial;
    return row;
}

// incorrect: for a word that is none of the choices, "%s" the word, then
// the file name.
template <class R>
Row<R> choice(const char* key, int R::*field, int initial, std::vector<Choice> choices, const char* incorrect)
{
    Row<R> row = integer(key, field, initial);
    row.kind = Kind::Choice;
    row.choices = std::move(choices);
    row.incorrectChoice = incorrect;
    return row;
}

template <class R>
class Table
{
public:
    Table(std::vector<Row<R>> rows, Format format = Format()) : rows(std::move(rows)), format(format) {}

    const std::vector<Row<R>>& getRows() const { return this->rows; }
    const Format& getFormat() const { return this->format; }

    // The defaults of every row with a field.
    void setDefaults(R& record) const
    {
        for (const Row<R>& row : this->rows)
        {
            if (!row.shared || !row.hasField())
            {
                continue;
            }
            if (row.intField != nullptr)
            {
                record.*row.intField = (int) row.initial;
            }
            else if (row.floatField != nullptr)
            {
                record.*row.floatField = (float) row.initial;
            }
            else if (row.doubleField != nullptr)
            {
                record.*row.doubleField = row.initial;
            }
            else
            {
                record.*row.wordField = row.initialWord;
            }
        }
    }

    // Reads the key lines of an open file into the record, in the given
    // mode; "" or the message of the first problem.
    std::string read(R& record, FILE* fp, const char* fileName, unsigned mode) const
    {
        std::vector<char> line((size_t) this->format.maxLine + 1);
        for (;;)
        {
            const int status = readTextLine(fp, line.data(), (int) line.size());
            if (status == 0)
            {
                return "";
            }
            if (status < 0)
            {
                return message(this->format.tooLongLine, fileName);
            }
            std::string error;
            if (!this->readLine(record, line.data(), fileName, mode, &error))
            {
                return error;
            }
        }
    }

    // One line of a file: false at the end word (error empty) or on a
    // problem (error set).
    bool readLine(R& record, char* line, const char* fileName, unsigned mode, std::string* error) const
    {
        char* value = nullptr;
        char* key = this->splitLine(line, &value);
        error->clear();
        if (key == nullptr || key[0] == '#' || key[0] == '!')
        {
            return true;
        }
        if (strcasecmp(key, this->format.endWord) == 0)
        {
            return false;
        }
        if (this->format.maxKey > 0 && (int) strlen(key) > this->format.maxKey)
        {
            *error = message(this->format.tooLongKey, fileName);
            return false;
        }

        const Row<R>* row = this->find(key, mode);
        if (row == nullptr)
        {
            *error = message(this->format.unknownKey, key);
            return false;
        }
        *error = this->take(record, *row, value, fileName);
        return error->empty();
    }

    // Writes the template lines of the mode from the record's values;
    // false on a write error.
    bool write(const R& record, FILE* fp, unsigned mode) const
    {
        bool first = true;
        int group = 0;
        for (const Row<R>& row : this->rows)
        {
            if ((row.line == nullptr && row.lineOf == nullptr) || (row.modes & mode) == 0 ||
                (row.written != nullptr && !row.written(record)))
            {
                continue;
            }
            if (!first && row.group != group)
            {
                fprintf(fp, "\n");
            }
            first = false;
            group = row.group;

            const double value = numberOf(record, row);
            const char* form = row.lineOf != nullptr ? row.lineOf(value) : row.line;
            if (row.kind == Kind::Int)
            {
                fprintf(fp, form, record.*row.intField);
            }
            else if (row.kind == Kind::Float || row.kind == Kind::Double)
            {
                fprintf(fp, form, value);
            }
            else if (row.kind == Kind::Word)
            {
                fprintf(fp, form, (record.*row.wordField).c_str());
            }
            else
            {
                fprintf(fp, form, this->wordOf(row, record.*row.intField));
            }
        }
        return ferror(fp) == 0;
    }

    // Calls onInt(int&) or onReal(float&/double&) for each shared numeric
    // field, in the order of the rows (the same on every process).
    template <class OnInt, class OnReal>
    void forEachShared(R& record, OnInt onInt, OnReal onReal) const
    {
        for (const Row<R>& row : this->rows)
        {
            if (!row.shared)
            {
                continue;
            }
            if (row.intField != nullptr)
            {
                onInt(record.*row.intField);
            }
            else if (row.floatField != nullptr)
            {
                onReal(record.*row.floatField);
            }
            else if (row.doubleField != nullptr)
            {
                onReal(record.*row.doubleField);
            }
        }
    }

    // Whether a number passes the row's checks, and for a choice is one of
    // its codes.
    static bool accepts(const Row<R>& row, double value)
    {
        for (const typename Row<R>::Check& check : row.checks)
        {
            if (check.fails(value))
            {
                return false;
            }
        }
        if (row.kind == Kind::Choice)
        {
            for (const Choice& c : row.choices)
            {
                if ((double) c.code == value)
                {
                    return true;
                }
            }
            return false;
        }
        return true;
    }

    // The fields of one line of a stored header, given as numbers by their
    // place: whether each passes its row's checks and fits its field. Rows
    // outside the mode are left out.
    bool acceptsHeader(int headerLine, const double* values, int count, unsigned mode) const
    {
        for (const Row<R>& row : this->rows)
        {
            if (row.headerLine == headerLine && (row.modes & mode) != 0 &&
                (row.headerField >= count || !accepts(row, values[row.headerField]) ||
                 !fits(row, values[row.headerField])))
            {
                return false;
            }
        }
        return true;
    }

    // Sets the fields of a header line when acceptsHeader, none otherwise.
    bool takeHeader(R& record, int headerLine, const double* values, int count, unsigned mode) const
    {
        if (!this->acceptsHeader(headerLine, values, count, mode))
        {
            return false;
        }
        for (const Row<R>& row : this->rows)
        {
            if (row.headerLine == headerLine && (row.modes & mode) != 0)
            {
                store(record, row, values[row.headerField]);
            }
        }
        return true;
    }

    [[gnu::format(printf, 1, 2)]] static std::string message(const char* format, ...)
    {
        char text[MESSAGE_LENGTH];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        return text;
    }

private:
    std::vector<Row<R>> rows;
    Format format;

    // The key (null on a line without words) and its value (null when
    // missing), cut out of the line in place.
    char* splitLine(char* line, char** value) const
    {
        const char* blanks = this->format.blanks;
        *value = nullptr;
        char* p = line + strspn(line, blanks);
        if (*p == '\0')
        {
            return nullptr;
        }
        char* key = p;
        p += strcspn(p, blanks);
        if (*p != '\0')
        {
            *p++ = '\0';
            p += strspn(p, blanks);
            if (*p != '\0')
            {
                *value = p;
                p += strcspn(p, blanks);
                *p = '\0';
            }
        }
        return key;
    }

    const Row<R>* find(const char* key, unsigned mode) const
    {
        for (const Row<R>& row : this->rows)
        {
            if (row.key != nullptr && (row.modes & mode) != 0 && strcasecmp(row.key, key) == 0)
            {
                return &row;
            }
        }
        return nullptr;
    }

    std::string take(R& record, const Row<R>& row, const char* token, const char* fileName) const
    {
        Value value{0, 0.0, token};
        bool ok = token != nullptr;
        if (ok && this->format.maxWord > 0 && (row.kind == Kind::Word || row.kind == Kind::Choice) &&
            (int) strlen(token) > this->format.maxWord)
        {
            return message(this->format.tooLongWord, fileName);
        }
        if (ok && row.kind == Kind::Int)
        {
            ok = text_to_int(token, &value.integer);
            value.number = value.integer;
        }
        else if (ok && (row.kind == Kind::Float || row.kind == Kind::Double))
        {
            ok = text_to_double(token, &value.number) && fits(row, value.number);
        }
        if (!ok)
        {
            return row.incorrect != nullptr ? std::string(row.incorrect) : message("incorrect '%s'", row.key);
        }

        if (row.kind == Kind::Choice)
        {
            const Choice* found = nullptr;
            for (const Choice& c : row.choices)
            {
                if (strcasecmp(token, c.word) == 0)
                {
                    found = &c;
                }
            }
            if (found == nullptr)
            {
                return message(row.incorrectChoice, token, fileName);
            }
            value.integer = found->code;
            value.number = found->code;
        }
        if (row.kind == Kind::Float)
        {
            value.number = (float) value.number;
        }

        for (const typename Row<R>::Check& check : row.checks)
        {
            if (check.fails(value.number))
            {
                return message(check.message, fileName);
            }
        }

        if (row.apply != nullptr)
        {
            row.apply(record, value);
        }
        else if (row.kind == Kind::Word)
        {
            record.*row.wordField = token;
        }
        else
        {
            store(record, row, value.number);
        }
        return "";
    }

    // Whether a number read for the row is finite in the field's precision
    // (and, for an integer field, an integer within int).
    static bool fits(const Row<R>& row, double value)
    {
        if (row.kind == Kind::Float)
        {
            return std::isfinite((float) value);
        }
        if (row.kind == Kind::Int || row.kind == Kind::Choice)
        {
            return value >= INT_MIN && value <= INT_MAX && value == (double) (int) value;
        }
        return std::isfinite(value);
    }

    static void store(R& record, const Row<R>& row, double value)
    {
        if (row.intField != nullptr)
        {
            record.*row.intField = (int) value;
        }
        else if (row.floatField != nullptr)
        {
            record.*row.floatField = (float) value;
        }
        else if (row.doubleField != nullptr)
        {
            record.*row.doubleField = value;
        }
    }

    static double numberOf(const R& record, const Row<R>& row)
    {
        if (row.intField != nullptr)
        {
            return record.*row.intField;
        }
        if (row.floatField != nullptr)
        {
            return record.*row.floatField;
        }
        if (row.doubleField != nullptr)
        {
            return record.*row.doubleField;
        }
        return 0.0;
    }

    const char* wordOf(const Row<R>& row, int code) const
    {
        for (const Choice& c : row.choices)
        {
            if (c.code == code)
            {
                return c.word;
            }
        }
        return this->format.unknownChoice;
    }
};

}

#endif
