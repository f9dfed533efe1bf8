#include "Export.h"
#include "Common.h"
#include "MyMPI.h"
#include "NNIO.h"
#include "Property.h"

#include <string>
#include <vector>

#define EXPORT_LINE_LENGTH 1024

// Callers use the result without a null test, so a failure has to end in stop_by_format.
static FILE* export_open(const char* fileName)
{
    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    return fp;
}

// Copies a whole file, unchanged; returns its last character, or '\n' for
// an empty file.
static char export_copy(FILE* src, FILE* dst)
{
    char buffer[EXPORT_LINE_LENGTH];
    char last = '\n';
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), src)) > 0)
    {
        fwrite(buffer, 1, n, dst);
        // n is at least 1 here. A file of 2500 bytes arrives as 1024, 1024 and 452 bytes, and the
        // result is buffer[451] of the last block.
        last = buffer[n - 1];
    }
    return last;
}

// The pair lines of a classical parameter file, after checking the whole
// file: the element count, its element lines and n(n + 1)/2 pair lines.
static std::vector<std::string> export_read_class(FILE* fp, const char* fileName)
{
    char line[EXPORT_LINE_LENGTH];
    char copy[EXPORT_LINE_LENGTH];

    if (readTextLine(fp, line, sizeof(line)) != 1)
    {
        stop_by_error("cannot read #elements.");
    }

    int nelem = 0;
    if (!TextFields(line).toInt(0, &nelem) || nelem < 1 || nelem > MAX_ELEMENT_KINDS)
    {
        stop_by_format("incorrect #elements: %s", fileName);
    }

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        const int status = readTextLine(fp, line, sizeof(line));
        if (status == 0)
        {
            stop_by_error("cannot read element's data.");
        }

        real value = ZERO;
        if (status < 0 || !TextFields(line).toReal(1, &value))
        {
            stop_by_format("cannot read an element: %s", fileName);
        }
    }

    const long long npair = (long long) nelem * (nelem + 1) / 2;
    std::vector<std::string> pairs;

    for (long long ipair = 0; ipair < npair; ++ipair)
    {
        const int status = readTextLine(fp, line, sizeof(line));
        memcpy(copy, line, sizeof(line));
        TextFields fields(copy);
        // the numbers as the trainer reads them; a last line without its
        // line feed has been cut
        bool ok = status == 1 && !feof(fp) && fields.count() >= 6;
        for (int k = 2; ok && k < 6; ++k)
        {
            real value = ZERO;
            ok = fields.toReal(k, &value);
        }
        if (!ok)
        {
            stop_by_format("cannot read a pair of elements: %s", fileName);
        }

        pairs.push_back(std::string(line));
    }

    return pairs;
}

void exportToLAMMPS(const char* fileNameData, const char* fileNameClass, const char* fileNameFfield,
                    bool withClassical, bool withReaxFF, bool withCharge, ReaxFFFileCheck checkReaxFF)
{
    char fileNameEnergy[256];
    char fileNameCharge[256];
    NNIO::toEnergyFileName(fileNameData, fileNameEnergy);
    NNIO::toChargeFileName(fileNameData, fileNameCharge);

    if (mympi_is_root())
    {
        printf("\n  * Export the data of neural networks to the file \"%s\"\n\n", fileNameFfield);
        fflush(stdout);
    }

    // The stored files are read as one store: a training that stores them
    // meanwhile waits until the export is done.
    const NNIO::Reading reading(fileNameData);

    FILE* fpData = export_open(fileNameData);
    FILE* fpClass = withClassical ? export_open(fileNameClass) : nullptr;
    FILE* fpReax = withReaxFF ? export_open(fileNameClass) : nullptr;
    FILE* fpEnergy = export_open(fileNameEnergy);
    FILE* fpCharge = withCharge ? export_open(fileNameCharge) : nullptr;

    // Every input is checked before the output is touched: the stored
    // networks as restoring reads them, then the classical parameters.
    {
        Property property;
        property.peekProperty(fileNameData, true);
        NNIO::checkStoredNN(fileNameData, &property, withCharge);
    }

    std::vector<std::string> pairs;
    if (withClassical)
    {
        pairs = export_read_class(fpClass, fileNameClass);
    }
    if (withReaxFF)
    {
        checkReaxFF(fileNameClass);
    }

    AtomicFile file(fileNameFfield);
    FILE* fpFfield = file.get();
    if (fpFfield == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameFfield);
    }

    export_copy(fpData, fpFfield);

    if (withClassical)
    {
        fprintf(fpFfield, "%d\n", (int) pairs.size());
        for (const std::string& pair : pairs)
        {
            fprintf(fpFfield, "%s\n", pair.c_str());
        }
    }

    if (withReaxFF)
    {
        fprintf(fpFfield, ">>> ReaxFF\n");
        if (export_copy(fpReax, fpFfield) != '\n')
        {
            // the end marker on a line of its own
            fprintf(fpFfield, "\n");
        }
        fprintf(fpFfield, "<<< ReaxFF\n");
    }

    export_copy(fpEnergy, fpFfield);

    if (withCharge)
    {
        export_copy(fpCharge, fpFfield);
    }

    fclose(fpData);
    if (fpClass != nullptr) fclose(fpClass);
    if (fpReax != nullptr) fclose(fpReax);
    fclose(fpEnergy);
    if (fpCharge != nullptr) fclose(fpCharge);

    if (!file.commit())
    {
        stop_by_format("cannot open file: %s", fileNameFfield);
    }
}
