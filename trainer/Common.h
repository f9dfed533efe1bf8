#ifndef COMMON_H_
#define COMMON_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <climits>

#include <string>
#include <vector>

#ifdef KIRUN_DOUBLE
typedef double real;
#define REAL_SCAN "%lf"
#define REAL_OUT "%.16e"
#define PRECISION_LABEL "DOUBLE"
#else
typedef float real;
#define REAL_SCAN "%f"
#define REAL_OUT "%.8e"
#define PRECISION_LABEL "SINGLE"
#endif

#define ZERO ((real)0)
#define ONE ((real)1)

// Buffer sizes of the trainer's text handling.
#define MESSAGE_LENGTH 256
#define LINE_LENGTH 256
#define KEY_LENGTH 32
#define WORD_LENGTH 64

// The single failure path: rank 0 prints "[STOP] message", every other rank
// writes the message to standard error, then the whole job is aborted with
// code 1 and this process exits with status 1. Safe to call from OpenMP
// worker threads; it never returns.
[[noreturn]] void stop_by_error(const char* message);

// Formats the message into a buffer of MESSAGE_LENGTH characters (longer
// messages are cut) and takes the failure path.
[[noreturn]] void stop_by_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads one text line of at most size - 1 characters into line, without its
// line end. Returns 1 for a line, 0 at the end of the file, and -1 for a line
// that does not fit or holds a null character (the rest of that line is
// skipped).
int readTextLine(FILE* fp, char* line, int size);

// Strict number parsing shared by every reader. A token is a number only
// when the whole token is one: optional blanks around it, an optional sign,
// digits (for reals an optional fraction and exponent, at least one digit).
// Integers must lie within the range of their type; reals must be finite
// (also after the conversion to real). "nan", "inf", hexadecimal forms and
// trailing characters ("6abc", "1.0.0", "1e30" for an integer) are refused.
// The value is written only on success.
bool text_to_int(const char* token, int* value);
bool text_to_long(const char* token, long long* value);
bool text_to_double(const char* token, double* value);
bool text_to_real(const char* token, real* value);

// Splits a line in place at blanks (spaces, tabs, carriage returns, line
// feeds) into at most maxTokens tokens; returns how many tokens the line has
// (which may exceed maxTokens: only the first maxTokens are stored).
int text_split(char* line, char** tokens, int maxTokens);

// The blank-separated fields of a line (split in place), read with the
// strict number parsing. number reports a field that is written as a number
// but is none the strict parsing accepts ("nan", "inf", "1e400", "1.5" where
// an integer is meant, hexadecimal forms): such a field is a damaged value,
// never text that may follow the values of a line.
class TextFields
{
public:
    static const int MAX_FIELDS = 16;

    explicit TextFields(char* line);

    int count() const { return this->numFields; }  // may exceed MAX_FIELDS
    const char* word(int i) const;                  // null beyond the stored fields
    bool toInt(int i, int* value) const;
    bool toLong(int i, long long* value) const;
    bool toDouble(int i, double* value) const;
    bool toReal(int i, real* value) const;
    bool isNumberLike(int i) const;

    // How many of the first max fields are integers (into values), or -1
    // when the field after them is a damaged number.
    int leadingInts(int max, int* values) const;

private:
    char* fields[MAX_FIELDS];
    int numFields;
};

// Sizes that come from input are combined in wide, saturating arithmetic:
// a sum or product that does not fit (or a negative operand) gives
// LLONG_MAX, which every limit refuses.
long long size_add(long long a, long long b);
long long size_mul(long long a, long long b);

// Results that must be numbers: finite_values tells whether every one of
// count values is finite; check_finite stops with "<what> is NaN or
// infinite." when one is not.
template <typename T>
bool finite_values(const T* values, long long count)
{
    bool finite = true;
    for (long long i = 0; i < count; ++i)
    {
        finite = finite && std::isfinite(values[i]);
    }
    return finite;
}
void check_finite(const real* values, long long count, const char* what);
void check_finite(double value, const char* what);

// Reads one blank-separated token of at most size - 1 characters, skipping
// the blanks before it. Returns 1 for a token followed by a blank or a line
// end, 0 at the end of the file before any token, and -1 for a token that is
// too long or that the end of the file cuts off (the trainer ends every value
// it writes with a blank or a line feed, so a file that ends inside a token
// has been cut).
int readTextToken(FILE* fp, char* token, int size);

// Threads for one parallel loop of work units (atoms, neighbour entries,
// values), each thread taking at least grain of them: from 1 to the threads
// the process may use. A short loop runs on fewer threads, or on the calling
// thread alone, where starting and ending a team would cost more than the
// threads save.
int threads_for_work(double work, double grain);

// The thread count of the calling thread's parallel regions held at threads
// (never raised) while the object lives, and put back when it goes: every
// region of one small evaluation then takes the same team, products of the
// OpenMP build of OpenBLAS included, which follow the OpenMP count. Teams of
// changing sizes make the runtime end and start threads.
class ThreadCountScope
{
public:
    explicit ThreadCountScope(int threads);
    ~ThreadCountScope();
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

private:
    int saved;
};

// Memory. check_memory stops with "cannot allocate memory for <what>." when
// bytes exceed what this process can still obtain (the available memory and
// swap, and what its address-space limit leaves), so that a large request
// ends with a message instead of the out-of-memory killer. An allocation that
// fails all the same takes the failure path with the same message, naming
// what the innermost AllocationScope of the process says is being allocated.
void check_memory(double bytes, const char* what);
bool memory_fits(double bytes);
void install_allocation_handler();

class AllocationScope
{
public:
    explicit AllocationScope(const char* what);
    ~AllocationScope();

    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

private:
    const char* previous;
};

// The advisory lock of a group of files replaced as one: an exclusive
// flock on "<marker>.lock" (the marker is the group's last member), which
// stays in the directory. Processes wait for each other; inside one process
// the lock is taken once and counted, so nested holders do not wait for
// themselves. Where the file cannot be created or the file system has no
// locks, nothing is locked.
class FileGroupLock
{
public:
    explicit FileGroupLock(const std::vector<std::string>& members);
    ~FileGroupLock();

    FileGroupLock(const FileGroupLock&) = delete;
    FileGroupLock& operator=(const FileGroupLock&) = delete;

    static std::string lockName(const std::vector<std::string>& members);

private:
    std::string name;
};

// Replaces a group of files as one, also when the process is killed at any
// moment: afterwards the group holds either all old or all new contents.
// Every member is written to "<name>.new" except the last one, the marker,
// which is written to "<name>.tmp". commit closes and syncs them, renames
// the marker's file to "<name>.new" (from then on the new group is
// complete), renames every other member into place and the marker last.
// The group's lock is held from construction to destruction, so no reader
// ever sees a store in progress. Recovery (by the constructor and by
// FileGroupReading) finishes a complete group or removes the files of an
// incomplete one, so no temporary file is left behind. Members that are not
// opened keep their old contents.
class AtomicFileGroup
{
public:
    explicit AtomicFileGroup(const std::vector<std::string>& members);
    ~AtomicFileGroup();  // removes what was not committed

    AtomicFileGroup(const AtomicFileGroup&) = delete;
    AtomicFileGroup& operator=(const AtomicFileGroup&) = delete;

    FILE* open(int member);  // null on failure; the marker must be opened
    bool commit();           // false on any write or rename error

    // Under the group's lock only. Stops with "cannot open file: %s" when a
    // rename fails.
    static void recover(const std::vector<std::string>& members);

private:
    FileGroupLock lock;
    std::vector<std::string> members;
    std::vector<FILE*> files;
    bool done;

    static std::string tempName(const std::vector<std::string>& members, size_t member);
};

// A reader of a group: waits for a store in progress, finishes or discards
// one that was interrupted, and keeps every writer out while it lives, so
// that what is read meanwhile is one committed group.
class FileGroupReading
{
public:
    explicit FileGroupReading(const std::vector<std::string>& members);

private:
    FileGroupLock lock;
};

// Writes a file through a temporary file in the same directory, renamed over
// the target only when everything was written, so that an error never leaves
// a half-written file in place of the old one. The failure path removes the
// temporary files of every AtomicFile not yet committed
// (remove_unfinished_files).
class AtomicFile
{
public:
    AtomicFile(const char* fileName);
    ~AtomicFile();  // removes the temporary file unless committed

    FILE* get() const { return fp; }
    bool commit();  // closes and renames; false on any write error

private:
    char fileName[1024];
    char tempName[1100];
    FILE* fp;
    bool done;
};

// Removes the temporary files of the AtomicFiles not committed yet; the
// failure path calls it before the process ends.
void remove_unfinished_files();

#endif
