#include "ExportPotential.h"
#include "ReaxParam.h"

void exportPotential(const Property* property, const char* fileNameData, const char* fileNameClass,
                     const char* fileNameFfield)
{
    exportToLAMMPS(fileNameData, fileNameClass, fileNameFfield, property->getWithClassical() != 0,
                   property->getWithReaxFF() != 0, property->getWithCharge() != 0, checkReaxFFFile);
}

void checkReaxFFFile(const char* fileName)
{
    // the bond cut-off takes no part in reading the file
    const ReaxParam checked(0.0, fileName);
}
