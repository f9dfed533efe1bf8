#ifndef KIRUNRECORD_H_
#define KIRUNRECORD_H_

#include "PwRecord.h"

#include <string>
#include <vector>

// One block of a data file in the trainer's layout, with every column kept
// at full precision (the trainer's own reader converts units and rounds).
struct KirunBlock
{
    int flag;                          // per-atom-energy flag of the header
    PwResult result;                   // energy from the header
    std::vector<double> atomEnergies;  // fifth column
    std::vector<double> extras;        // five columns per atom: charge, electrostatic energy, force
};

// Reads the blocks of a data file up to its end or a line that is no header.
// False, with a message, on a malformed or truncated block.
bool readKirunBlocks(const std::string& path, std::vector<KirunBlock>* blocks, std::string* error);

#endif
