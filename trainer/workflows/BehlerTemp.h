#ifndef BEHLERTEMP_H_
#define BEHLERTEMP_H_

// Asks on standard input for the counts and cut-offs of the G2 and G3
// functions, then writes the definition file (replacing an existing one).
void generateBehler(const char* fileName);

#endif
