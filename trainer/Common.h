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

#endif
