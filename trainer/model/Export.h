#ifndef EXPORT_H_
#define EXPORT_H_

// Checks a ReaxFF parameter file as its reader does; stops with the
// reader's message.
typedef void (*ReaxFFFileCheck)(const char* fileName);

// Writes the potential file for LAMMPS: the stored-network header, the
// classical pair parameters or the ReaxFF parameters when one of them was
// removed from the training data, the energy networks and, with charges,
// the charge networks. Every input is checked before the output is touched,
// the ReaxFF file by checkReaxFF. Called on one process.
void exportToLAMMPS(const char* fileNameData, const char* fileNameClass, const char* fileNameFfield,
                    bool withClassical, bool withReaxFF, bool withCharge, ReaxFFFileCheck checkReaxFF);

#endif
