#ifndef DRIVERCOMMON_H_
#define DRIVERCOMMON_H_

// Helpers shared by the driver's classes. The strict number parsing
// (text_to_int, text_to_double: whole token, integers within their type,
// reals finite), the bounded line reader (readTextLine) and the atomic
// replacement of a file (AtomicFile) are the trainer's own, compiled into the
// driver without MPI. The driver has its own failure path: stop_by_error and
// stop_by_format (declared in Common.h) print "[STOP] message" on standard
// output and end the process with status 1; no file is cleaned up.
#include "../trainer/Common.h"

#include <string>

// Whether anything (a file, a directory, ...) stands at the path.
bool driver_path_exists(const char* path);

// A regular file opened for reading, or null (also for a directory, which
// fopen would open for reading on Linux).
FILE* driver_open_text(const char* path);

// Reads one line of any length without its line end into line; false at the
// end of the file. For the outputs of outside programs, which are never
// split or cut.
bool driver_read_line(FILE* fp, std::string* line);

// printf into a string of any length.
std::string driver_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text into a file through a temporary file renamed over it, so that
// an error never leaves a half-written file; false on any error.
bool driver_write_file(const char* fileName, const std::string& text);

#endif
