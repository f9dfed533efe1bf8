#ifndef EXPORT_H_
#define EXPORT_H_

// Writes the potential file for LAMMPS: the stored-network header, the
// classical pair parameters or the ReaxFF parameters when one of them was
// removed from the training data, the energy networks and, with charges,
// the charge networks. Called on one process.
void exportToLAMMPS(const char* fileNameData, const char* fileNameClass, const char* fileNameFfield,
                    bool withClassical, bool withReaxFF, bool withCharge);

#endif
