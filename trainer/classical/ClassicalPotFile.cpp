// The Lennard-Jones-like pair potential: the parameter file, its table of
// pair energies and the listing on standard output.
//
// Parameter file: a line with the number n of element kinds, n lines of an
// element name and its constant B, then one line per unordered pair, the two
// names and A1 A2 A3 A4:
//     2
//     Ga  B(Ga)
//     N   B(N)
//     Ga Ga  A1 A2 A3 A4
//     Ga N   A1 A2 A3 A4
//     N  N   A1 A2 A3 A4

#include "ClassicalPot.h"
#include "MyMPI.h"

#include <algorithm>
#include <string>

// The smallest coefficient of r^-12 that any reader takes.
#define CLASSICAL_A1_FLOOR ((real) 1.0e-4)

// Distances of the table: i x 0.01 Angstrom, i = 1 .. 1000.
#define CLASSICAL_TABLE_POINTS 1000
#define CLASSICAL_TABLE_STEP ((real) 0.01)

namespace
{

// A name of the parameter file: one word of at most CLASSICAL_NAME_MAX
// characters.
bool isName(const char* token)
{
    // A longer name is refused, not shortened, since two names could become equal after a cut.
    return strlen(token) <= CLASSICAL_NAME_MAX;
}

}

// Rank 0 reads the file and the others receive the result, so all ranks have to call this
// together. With restoreIfPossible an unreadable file leaves the parameters as they are; without
// it the run stops.
void ClassicalPot::restoreParameters(bool restoreIfPossible)
{
    const char* fileName = this->fileNameClass != nullptr ? this->fileNameClass : "";

    if (restoreIfPossible)
    {
        // All ranks must take the same branch here: one that returned alone would be missing from
        // the wait and the broadcasts below.
        if (!mympi_root_can_read(fileName))
        {
            if (mympi_is_root())
            {
                printf("%s\n", "  * CANNOT restore the Lennard-Jones-like parameters from the file.\n");
                fflush(stdout);
            }
            return;
        }
    }

    if (mympi_is_root())
    {
        printf("%s\n", "  * Restore the Lennard-Jones-like parameters from the file.\n");
        fflush(stdout);

        FILE* fp = fopen(fileName, "r");
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileName);
        }
        this->readParameters(fp);
        fclose(fp);
    }

    mympi_wait();
    // Whole arrays are sent, so entries the file did not name also end up with the values of rank
    // 0. The order of the five calls must be the same on all ranks.
    mympi_share(this->paramA1.data(), this->numPairs);
    mympi_share(this->paramA2.data(), this->numPairs);
    mympi_share(this->paramA3.data(), this->numPairs);
    mympi_share(this->paramA4.data(), this->numPairs);
    mympi_share(this->paramB.data(), this->numElements);
}

// Reads the opened parameter file into the parameters of the elements and
// pairs that it names; everything it does not name keeps its value. Lines
// arrive one by one: nothing is sized from the count line.
void ClassicalPot::readParameters(FILE* fp)
{
    const char* fileName = this->fileNameClass != nullptr ? this->fileNameClass : "";

    char line[LINE_LENGTH];
    char* tokens[2];

    // A status of 0 means that no line is left, and a negative one marks a line that cannot be
    // used; the two lead to different messages.
    int status = readTextLine(fp, line, sizeof(line));
    if (status == 0)
    {
        stop_by_error("cannot read #elements.");
    }

    int numInFile = 0;
    // The order of the conditions matters: tokens[0] is read only after the split has found a
    // word.
    if (status < 0 || text_split(line, tokens, 1) < 1 || !text_to_int(tokens[0], &numInFile) || numInFile <= 0)
    {
        stop_by_format("incorrect #elements: %s", fileName);
    }

    if (this->numElements <= 0)
    {
        stop_by_error("now, you have no elements.");
    }

    // the file's elements, each with the data set's element it matches (or -1)
    std::vector<std::string> fileNames;
    std::vector<int> fileToSet;

    for (int i = 0; i < numInFile; ++i)
    {
        status = readTextLine(fp, line, sizeof(line));
        if (status == 0)
        {
            stop_by_error("cannot read element's data.");
        }

        real valueB = ZERO;
        if (status < 0 || text_split(line, tokens, 2) < 2 || !isName(tokens[0]) || !text_to_real(tokens[1], &valueB))
        {
            stop_by_format("cannot read an element: %s", fileName);
        }

        // Stays -1 when the data set does not have this element, which is allowed: one file may
        // cover more elements than the current set.
        int ielem = -1;
        for (int jelem = 0; jelem < this->numElements; ++jelem)
        {
            if (strcmp(tokens[0], this->geometrySet->getElementName(jelem)) == 0)
            {
                ielem = jelem;
                break;
            }
        }

        if (ielem >= 0)
        {
            this->paramB[ielem] = valueB;
        }

        // Unknown elements are recorded as well, so that position i means the same element in both
        // lists and pair lines naming it resolve to -1. The name is copied into a string because
        // the line buffer is reused for the next row.
        fileNames.push_back(tokens[0]);
        fileToSet.push_back(ielem);
    }

    // The writer ends every line with a line feed: a last line without one
    // has been cut, perhaps inside its last number.
    while ((status = readTextLine(fp, line, sizeof(line))) != 0)
    {
        if (status < 0 || feof(fp) || !this->readPairLine(line, fileNames, fileToSet))
        {
            stop_by_format("cannot read a pair of elements: %s", fileName);
        }
    }
}

// Separates a malformed line, which returns false, from a well-formed line about elements that are
// not in use, which returns true and changes nothing.
bool ClassicalPot::readPairLine(char* line, const std::vector<std::string>& names, const std::vector<int>& nameToSet)
{
    char* tokens[6];
    real values[4];
    bool valid = text_split(line, tokens, 6) >= 6 && isName(tokens[0]) && isName(tokens[1]);
    // All four numbers are converted before any is stored, so a bad line cannot leave a pair half
    // updated.
    for (int k = 0; valid && k < 4; ++k)
    {
        valid = text_to_real(tokens[2 + k], &values[k]);
    }
    if (!valid)
    {
        return false;
    }

    // Turns a name into the data set's index through the two parallel lists; the first match wins,
    // and -1 stands for a name that is absent or mapped to no element.
    auto setIndexOf = [&](const char* name) -> int {
        for (size_t i = 0; i < names.size(); ++i)
        {
            if (names[i] == name)
            {
                return nameToSet[i];
            }
        }
        return -1;
    };

    const int ielem = setIndexOf(tokens[0]);
    const int jelem = setIndexOf(tokens[1]);
    if (ielem >= 0 && jelem >= 0)
    {
        const int ipair = pairIndex(ielem, jelem);
        // Values below the floor, zero and negative ones included, are raised to it: -3 is stored
        // as 0.0001, so a named pair keeps a repulsive r^-12 term. Pairs that no line names stay
        // at 0.
        this->paramA1[ipair] = std::max(CLASSICAL_A1_FLOOR, values[0]);
        // "Ga N" and "N Ga" lead to the same slot, so if a pair is given twice the later line
        // replaces the earlier one.
        this->paramA2[ipair] = values[1];
        this->paramA3[ipair] = values[2];
        this->paramA4[ipair] = values[3];
    }
    return true;
}

// Unlike the overload that takes a file name, this one neither broadcasts nor changes
// fileNameClass, so each process that needs the parameters has to call it.
void ClassicalPot::initializePotential(const std::vector<std::string>& pairLines, const char* sourceName)
{
    std::fill(this->paramA1.begin(), this->paramA1.end(), ZERO);
    std::fill(this->paramA2.begin(), this->paramA2.end(), ZERO);
    std::fill(this->paramA3.begin(), this->paramA3.end(), ZERO);
    std::fill(this->paramA4.begin(), this->paramA4.end(), ZERO);
    std::fill(this->paramB.begin(), this->paramB.end(), ZERO);

    std::vector<std::string> names;
    std::vector<int> nameToSet;
    for (int ielem = 0; ielem < this->numElements; ++ielem)
    {
        // The names come from the data set itself, so each maps to its own index and the lines
        // need no element header.
        names.push_back(this->geometrySet->getElementName(ielem));
        nameToSet.push_back(ielem);
    }

    char line[LINE_LENGTH];
    for (const std::string& pairLine : pairLines)
    {
        // One byte is kept for the terminating zero that the copy below includes: a line of
        // sizeof(line) - 1 characters is the longest that fits.
        if (pairLine.size() >= sizeof(line))
        {
            stop_by_format("cannot read a pair of elements: %s", sourceName != nullptr ? sourceName : "");
        }
        // readPairLine takes a modifiable buffer, so it gets a copy and the caller's strings stay
        // unchanged.
        memcpy(line, pairLine.c_str(), pairLine.size() + 1);
        if (!this->readPairLine(line, names, nameToSet))
        {
            stop_by_format("cannot read a pair of elements: %s", sourceName != nullptr ? sourceName : "");
        }
    }
}

// Writes the layout that readParameters expects: count, elements, then pairs. Only rank 0 writes,
// from its own copy of the parameters, but all ranks have to call this because of the wait at the
// end.
void ClassicalPot::storeParameters()
{
    const char* fileName = this->fileNameClass != nullptr ? this->fileNameClass : "";

    if (mympi_is_root())
    {
        printf("%s\n", "  * Store the Lennard-Jones-like parameters to the file.\n");
        fflush(stdout);

        AtomicFile file(fileName);
        FILE* fp = file.get();
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileName);
        }

        const int nelem = this->numElements;
        fprintf(fp, "%d\n", nelem);

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            fprintf(fp, "%s " REAL_OUT "\n", this->geometrySet->getElementName(ielem),
                    (double) this->paramB[ielem]);
        }

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            // Starting at ielem visits each unordered pair once. Lines do not follow the storage
            // order: with 3 elements, pair (0, 2) at index 3 is written before pair (1, 1) at
            // index 2, so the index has to be computed.
            for (int jelem = ielem; jelem < nelem; ++jelem)
            {
                const int ipair = pairIndex(ielem, jelem);
                fprintf(fp, "%s %s " REAL_OUT " " REAL_OUT " " REAL_OUT " " REAL_OUT "\n",
                        this->geometrySet->getElementName(ielem), this->geometrySet->getElementName(jelem),
                        (double) this->paramA1[ipair], (double) this->paramA2[ipair],
                        (double) this->paramA3[ipair], (double) this->paramA4[ipair]);
            }
        }

        if (!file.commit())
        {
            stop_by_format("cannot open file: %s", fileName);
        }
    }

    mympi_wait();
}

void ClassicalPot::printPotential()
{
    // The suffix is appended to the full name, so "lj.dat" gives "lj.dat.csv".
    const std::string tableName = std::string(this->fileNameClass != nullptr ? this->fileNameClass : "") + ".csv";

    if (mympi_is_root())
    {
        printf("%s\n", "  * Print the classical potential to the csv-file.\n");
        fflush(stdout);

        AtomicFile file(tableName.c_str());
        FILE* fp = file.get();
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", tableName.c_str());
        }

        const int nelem = this->numElements;

        fprintf(fp, "R/Angstrom");
        // The column titles and the values below use the same pair of loops; a change of order in
        // one must be made in the other.
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int jelem = ielem; jelem < nelem; ++jelem)
            {
                fprintf(fp, ", %s-%s", this->geometrySet->getElementName(ielem),
                        this->geometrySet->getElementName(jelem));
            }
        }
        fprintf(fp, "\n");

        // Starts at 1 because the inverse powers have no value at r = 0; the last row is at 1000 *
        // 0.01 = 10 Angstrom.
        for (int i = 1; i <= CLASSICAL_TABLE_POINTS; ++i)
        {
            // Computed from the counter instead of by repeated addition, so rounding errors do not
            // pile up along the table.
            const real r = ((real) i) * CLASSICAL_TABLE_STEP;
            fprintf(fp, "%.8e", (double) r);
            for (int ielem = 0; ielem < nelem; ++ielem)
            {
                for (int jelem = ielem; jelem < nelem; ++jelem)
                {
                    // Distances at or beyond the cut-off give 0: with a cut-off of 6 Angstrom, the
                    // rows from about 6 to 10 hold zeros.
                    fprintf(fp, ", %.8e", (double) this->pairEnergy(pairIndex(ielem, jelem), r));
                }
            }
            fprintf(fp, "\n");
        }

        if (!file.commit())
        {
            stop_by_format("cannot open file: %s", tableName.c_str());
        }
    }

    mympi_wait();
}

// Has no rank check of its own, so the caller decides which process prints.
void ClassicalPot::showParameters(const bool* accepted) const
{
    printf("%s\n", "  Lennard-Jones-like Potential:\n");

    const int nelem = this->numElements;
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        for (int jelem = ielem; jelem < nelem; ++jelem)
        {
            const int ipair = pairIndex(ielem, jelem);
            // The flags are looked up by pair index, not by printed position; a null array marks
            // nothing.
            const bool marked = accepted != nullptr && !accepted[ipair];
            // The listing shows the bare coefficients of the inverse powers; the shift that brings
            // energy and slope to zero at the cut-off is not part of it.
            printf("      %-6s %-6s :   %+.3e /r^12  %+.3e /r^10  %+.3e /r^8  %+.3e /r^6%s\n",
                   this->geometrySet->getElementName(ielem), this->geometrySet->getElementName(jelem),
                   (double) this->paramA1[ipair], (double) this->paramA2[ipair],
                   (double) this->paramA3[ipair], (double) this->paramA4[ipair],
                   marked ? "  [ERROR]" : "");
        }
    }

    printf("\n");
    fflush(stdout);
}
