#ifndef PWLAUNCH_H_
#define PWLAUNCH_H_

#include <cstdio>
#include <string>

// How a pw.x process finds its place and its input.

// The rank of this process in an MPI launch, from the variables that the
// launchers set (Open MPI, PMIx, MPICH, MVAPICH, Slurm); 0 when launched
// alone. The layer never starts MPI itself: pw.x, its child, does.
int launchedRank();

// The index in argv of the input file that pw.x reads, as it finds it: the
// word after the last of -in, -i, -inp or -input. -1 when the input comes
// from standard input; -2, with a message, when such a word ends the line.
int findInputArgument(int argc, char** argv, std::string* error);

// Largest input text taken.
const size_t PW_MAX_INPUT = (size_t) 256 << 20;

// Reads a whole stream or file, at most PW_MAX_INPUT bytes.
bool readStream(FILE* fp, const std::string& name, std::string* text, std::string* error);
bool readFileText(const std::string& path, std::string* text, std::string* error);

#endif
