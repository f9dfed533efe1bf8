#ifndef COMMON_H_
#define COMMON_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>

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
// that does not fit (the rest of that line is skipped).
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

// Writes a file through a temporary file in the same directory, renamed over
// the target only when everything was written, so that an error never leaves
// a half-written file in place of the old one.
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

#endif
