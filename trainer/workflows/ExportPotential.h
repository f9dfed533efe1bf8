#ifndef EXPORTPOTENTIAL_H_
#define EXPORTPOTENTIAL_H_

#include "Export.h"
#include "Property.h"

// The export mode: the potential file for LAMMPS from the stored networks
// and the reference potential that the stored settings name, each input
// checked by its own reader first. Called on one process.
void exportPotential(const Property* property, const char* fileNameData, const char* fileNameClass,
                     const char* fileNameFfield);

// The check of a ReaxFF parameter file before it is exported: its reader's.
void checkReaxFFFile(const char* fileName);

#endif
