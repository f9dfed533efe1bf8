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
