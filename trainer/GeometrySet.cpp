/*
 * Loads atomic configurations from a text file on rank 0, converts them to Angstrom and eV,
 * spreads them over the MPI ranks and prepares their energies for training. Reading builds a table
 * of element kinds, and an atom refers to its kind by the index in that table, as do the
 * statistics vectors. Preparation comes after reading: it builds the neighbour lists, takes the
 * statistics per kind over the ranks, may replace the mean energies by a fit to the total
 * energies, and finally subtracts the means. The collective steps must be entered by the ranks in
 * the same order. A linked reference set supplies the element table and the means, so it has to be
 * read and prepared first.
 */
#include "GeometrySet.h"
#include "DataRecord.h"
#include "MyMPI.h"
#include "Random.h"

#include <cblas.h>
#include <strings.h>

#include <algorithm>

// The Fortran LAPACK routine for symmetric eigenproblems. Fortran takes its arguments by address,
// hence the pointers to plain integers.
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                       double* w, double* work, const int* lwork, int* info);

// The position gives the atomic number: index i holds element i + 1, so "Fe" at index 25 is 26.
// The order must not change.
const char* const ALL_ELEMENTS[NUM_ALL_ELEMENTS] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne",
    "Na", "Mg", "Al", "Si", "P",  "S",  "Cl", "Ar", "K",  "Ca",
    "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn",
    "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr",
    "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd",
    "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb",
    "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U",  "Np", "Pu"
};

const real LENGTH_FACTOR = (real) BOHR_TO_ANGSTROM_DOUBLE;
const real ENERGY_FACTOR = (real) RYDBERG_TO_EV_DOUBLE;
// Forces are an energy over a length, so the factor is the quotient of the other two: 1 Ry/bohr
// becomes about 25.7 eV/Angstrom.
const real FORCE_FACTOR  = ((real) RYDBERG_TO_EV_DOUBLE) / ((real) BOHR_TO_ANGSTROM_DOUBLE);

// Eigenvalues of the normal matrix kept by the pseudo-inverse: above both
// the absolute and the relative (to the largest) limit.
#define EIGEN_CUT_ABSOLUTE 1.0e-8
#define EIGEN_CUT_RELATIVE 1.0e-10

// A stop that every rank meets at the same point: rank 0 reports it, the
// others wait for the abort.
[[noreturn]] static void stop_collectively(const char* message)
{
    // Only rank 0 passes this branch and reaches the message. The condition that leads here must
    // therefore be the same on all ranks; a rank stopping alone would print nothing and just wait.
    if (!mympi_is_root())
    {
        mympi_wait();
    }
    stop_by_error(message);
}

// Multiplies in double and rounds once at the end. The result can still overflow when it is
// narrowed to real, which is why callers test it for finiteness afterwards.
static inline real convertReal(real value, real factor)
{
    return (real) (((double) value) * ((double) factor));
}

static inline bool isFiniteReal(real value)
{
    return std::isfinite(value);
}

// Reads one line into a buffer of DATA_LINE_MAX + 1 characters; false at the
// end of the file. A longer line stops the run. Lines are counted from 1.
static bool readDataLine(FILE* fp, char* line, int* lineNumber, int igeom, const char* fileName)
{
    // The status is 0 at the end of the file and negative for a line that does not fit. The line
    // counter moves for a line that was found, not for the end of the file.
    const int status = readTextLine(fp, line, DATA_LINE_MAX + 1);
    if (status == 0)
    {
        return false;
    }

    ++(*lineNumber);
    if (status < 0)
    {
        stop_by_format("too long line (over %d characters) at the %d -th geometry: %s",
                       DATA_LINE_MAX, igeom, fileName);
    }

    return true;
}

// Whether every line left in the file is blank.
static bool restIsBlank(FILE* fp, char* line, int* lineNumber, int igeom, const char* fileName)
{
    // Reads on into the caller's buffer, so the line held there before is lost, and the line
    // counter moves forward with it.
    while (readDataLine(fp, line, lineNumber, igeom, fileName))
    {
        // strspn gives the index of the first character that is not white space; in a blank line
        // that is the terminator.
        if (line[strspn(line, " \t\r\v\f")] != '\0')
        {
            return false;
        }
    }
    return true;
}

namespace
{

// One atom line as parsed, before it is stored in its geometry.
struct AtomRecord
{
    // Index into the working element table, not the atomic number. The numbers below are stored
    // after conversion: Angstrom, eV/Angstrom and eV.
    int element;
    int atomNum;
    real x, y, z;
    real fx, fy, fz;
    double energy;
    real charge;
};

}

GeometrySet::GeometrySet()
{
    this->numElements = 0;
    // A limit that is not positive switches the rejection by force off.
    this->maxForce = (real) -1.0;
    // The spreads computed later are clamped to these limits; the defaults leave ordinary values
    // as they are.
    this->minEDev = ZERO;
    this->maxEDev = (real) 1.0e8;
    this->minQDev = ZERO;
    this->maxQDev = (real) 1.0e8;
    // When set, the mean atomic energies are fitted to the total energies even if the geometries
    // bring atomic energies of their own.
    this->asHDNNP = false;
    // When set, labels are cut to the bare element symbol, so that "Fe1" and "Fe2" become one
    // kind.
    this->regularElements = false;

    this->numGeometries = 0;
    this->rejGeometries = 0;

    // Not owned: the destructor frees the geometries of this set and leaves the reference alone.
    // It must outlive the calls that use it.
    this->refGeometrySet = nullptr;
    this->presumedEnergies = false;
}

GeometrySet::~GeometrySet()
{
    this->releaseGeometries();
}

// The set owns its geometries through raw pointers. The vector and the counter are emptied
// together, because other methods loop up to numGeometries and index the vector without a further
// check.
void GeometrySet::releaseGeometries()
{
    for (Geometry* geometry : this->geometries)
    {
        delete geometry;
    }
    this->geometries.clear();
    this->numGeometries = 0;
}

// Sizes the vectors by numElements, so that number must be set before the call. Earlier averages
// are lost.
void GeometrySet::resetStatistics()
{
    const size_t n = (size_t) this->numElements;
    this->elementEAves.assign(n, 0.0);
    this->elementEDevs.assign(n, 0.0);
    this->elementEMaxs.assign(n, 0.0);
    this->elementEMins.assign(n, 0.0);
    this->elementQAves.assign(n, ZERO);
    this->elementQDevs.assign(n, ZERO);
    this->elementQMaxs.assign(n, ZERO);
    this->elementQMins.assign(n, ZERO);
    this->elementFMaxs.assign(n, ZERO);
    this->elementFMins.assign(n, ZERO);
}

// Defines the element table by hand instead of from a file. It needs an empty set, since stored
// atoms hold indices into the present table, which a new one would make meaningless.
void GeometrySet::setElements(int numElements, const char* const* labels, const int* atomNums)
{
    if (this->numGeometries > 0)
    {
        stop_by_error("the data set holds geometries already.");
    }

    if (numElements < 1 || numElements > MAX_ELEMENT_KINDS)
    {
        stop_by_error("#elements is out of range.");
    }

    if (labels == nullptr || atomNums == nullptr)
    {
        stop_by_error("elements are null.");
    }

    // The names are collected in a local table and swapped in after the last check has passed.
    std::vector<std::array<char, ELEMENT_NAME_SIZE>> names((size_t) numElements);
    for (int ielem = 0; ielem < numElements; ++ielem)
    {
        const char* label = labels[ielem];
        const size_t length = label != nullptr ? strlen(label) : 0;
        if (length < 1 || length > ELEMENT_NAME_MAX)
        {
            stop_by_format("incorrect name of element: %s", label != nullptr ? label : "");
        }

        if (atomNums[ielem] < 1)
        {
            stop_by_format("incorrect atomic number of element: %s", label);
        }

        // Filling with zeros first supplies the terminator, as memcpy copies the characters of the
        // label alone.
        names[ielem].fill('\0');
        memcpy(names[ielem].data(), label, length);

        // Compares with the names before this one, which covers each pair once. Case counts here:
        // "Fe" and "FE" are two names.
        for (int jelem = 0; jelem < ielem; ++jelem)
        {
            if (strcmp(names[jelem].data(), label) == 0)
            {
                stop_by_format("element is given twice: %s", label);
            }
        }
    }

    this->numElements = numElements;
    this->elementNames.swap(names);
    this->elementANums.assign(atomNums, atomNums + numElements);
    // No atoms are known yet, so the counts start at zero.
    this->elementMults.assign((size_t) numElements, 0);
    this->resetStatistics();
}

// Works on a cut copy, so the label of the caller stays as it is. Case is ignored: "si2" is cut to
// "si", matches index 13 and gives 14. A label without a known symbol stops the run.
int GeometrySet::elementToAtomNum(const char* label)
{
    char name[ELEMENT_NAME_SIZE];
    name[0] = '\0';
    if (label != nullptr)
    {
        strncpy(name, label, ELEMENT_NAME_MAX);
        // strncpy writes no terminator when the label fills the whole length.
        name[ELEMENT_NAME_MAX] = '\0';
    }

    toRealElementName(name);

    if (name[0] != '\0')
    {
        for (int i = 0; i < NUM_ALL_ELEMENTS; ++i)
        {
            if (strcasecmp(name, ALL_ELEMENTS[i]) == 0)
            {
                return i + 1;
            }
        }
    }

    stop_by_format("cannot resolve the atomic number of the element: %s", label != nullptr ? label : "");
}

// Cuts the label in place to at most two characters, ending at the first digit or separator:
// "Fe12" becomes "Fe", "H_a" becomes "H", and "1H" becomes empty. The buffer must be writable.
void GeometrySet::toRealElementName(char* label)
{
    if (label == nullptr)
    {
        return;
    }

    int length = 0;
    // The test for the terminator has to come before strchr, because strchr also finds the
    // terminating zero of its search string and would report a match there.
    while (length < 2 && label[length] != '\0' && strchr("0123456789: #*+-_~", label[length]) == nullptr)
    {
        ++length;
    }

    label[length] = '\0';
}

// Reads one geometry on the calling rank without sharing it. The force limit does not apply, since
// the reader leaves its loop before that test.
void GeometrySet::readFirstGeometry(const char* fileName, bool withCharge)
{
    this->readGeometrySet__(fileName, withCharge, true);
}

// Parses the file on the calling rank and replaces the content of the set. The element table is
// built in local vectors and moved into the members at the end. If a reference set is linked, its
// table is taken over in the same order, which keeps element indices comparable between the two
// sets; without one, kinds are added in the order in which they first appear.
void GeometrySet::readGeometrySet__(const char* fileName, bool withCharge, bool single)
{
    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }

    this->releaseGeometries();
    this->rejGeometries = 0;
    this->geometries.reserve(512);
    this->presumedEnergies = false;

    // the working element table
    const GeometrySet* refSet = this->refGeometrySet;
    std::vector<std::array<char, ELEMENT_NAME_SIZE>> names;
    std::vector<int> aNums;
    std::vector<int> mults;

    if (refSet != nullptr)
    {
        names = refSet->elementNames;
        aNums = refSet->elementANums;
        // The names come from the reference, the counts do not: they describe the atoms of this
        // file.
        mults.assign(names.size(), 0);
    }
    else
    {
        // One place more than the limit, because a new kind is appended before the number of kinds
        // is checked.
        names.reserve(MAX_ELEMENT_KINDS + 1);
        aNums.reserve(MAX_ELEMENT_KINDS + 1);
        mults.reserve(MAX_ELEMENT_KINDS + 1);
    }

    char line[DATA_LINE_MAX + 1];
    char label[DATA_LINE_MAX + 1];
    char written[ELEMENT_NAME_SIZE];
    std::vector<AtomRecord> atoms;
    datarecord::Atom atomLine;
    int lineNumber = 0;

    const double energyFactor = (double) ENERGY_FACTOR;

    while (true)
    {
        // Counts the geometries accepted so far, from 0. A rejected geometry does not advance it,
        // so the number in a message can be lower than the position in the file.
        const int igeom = this->numGeometries;

        // header; blank lines may only end the file
        if (!readDataLine(fp, line, &lineNumber, igeom, fileName))
        {
            break;
        }

        datarecord::Head head;
        const datarecord::Status headStatus = datarecord::readHead(line, &head);
        if (headStatus == datarecord::MALFORMED)
        {
            // Kept for the message, since looking for further blank lines moves the counter on.
            const int headLine = lineNumber;
            const bool blank = line[strspn(line, " \t\r\v\f")] == '\0';
            // Blank lines at the end of the file finish the reading normally. A blank line
            // followed by more data stops the run and is reported with its own line number.
            if (blank && restIsBlank(fp, line, &lineNumber, igeom, fileName))
            {
                break;
            }
            stop_by_format("cannot read the header of the %d -th geometry at line %d: %s", igeom, headLine, fileName);
        }

        const int natom = head.numAtoms;
        const int flag = head.flag;
        const bool summing = head.shortForm;
        // Stays in Rydberg while the atoms are read and is converted once, when it is stored in
        // the geometry.
        double etot = head.energy;

        if (natom < 1)
        {
            stop_by_format("#atoms of the %d -th geometry is not positive: %s", igeom, fileName);
        }

        // Tests the converted energy too, because a finite number in the file may overflow on
        // multiplication.
        if (headStatus == datarecord::NOT_FINITE || !std::isfinite(etot * RYDBERG_TO_EV_DOUBLE))
        {
            stop_by_format("NaN at the total energy of the %d -th geometry: %s", igeom, fileName);
        }

        // lattice
        real lattice[9];
        for (int ivec = 0; ivec < 3; ++ivec)
        {
            if (!readDataLine(fp, line, &lineNumber, igeom, fileName))
            {
                stop_by_format("too less lines: %s", fileName);
            }

            // The row is parsed in double and then converted; the two sources of bad values, the
            // text and the conversion, end in the same status.
            double row[3];
            datarecord::Status status = datarecord::readCellRow<real>(line, row);
            if (status == datarecord::MALFORMED)
            {
                stop_by_format("cannot read lattice of the %d -th geometry: %s", igeom, fileName);
            }

            real* vec = &lattice[3 * ivec];
            // The status is part of the loop condition, so a value that is not finite ends the
            // loop and is still seen by the test after it.
            for (int k = 0; k < 3 && status == datarecord::GOOD; ++k)
            {
                vec[k] = convertReal((real) row[k], LENGTH_FACTOR);
                status = isFiniteReal(vec[k]) ? datarecord::GOOD : datarecord::NOT_FINITE;
            }

            if (status != datarecord::GOOD)
            {
                stop_by_format("NaN at the lattice of the %d -th geometry: %s", igeom, fileName);
            }
        }

        // atoms; the geometry is allocated once its lines are all there, so
        // that a wrong count cannot claim memory the file does not fill
        atoms.clear();
        // The largest force of this geometry, still in the units of the file.
        real fmax = ZERO;

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            if (!readDataLine(fp, line, &lineNumber, igeom, fileName))
            {
                stop_by_format("too less lines: %s", fileName);
            }

            const datarecord::Status status = datarecord::readAtom<real>(line, &atomLine);
            if (status == datarecord::MALFORMED)
            {
                stop_by_format("cannot read the %d -th atom of the %d -th geometry: %s", iatom, igeom, fileName);
            }

            if (status == datarecord::NOT_FINITE)
            {
                stop_by_format("NaN at the %d -th atom of the %d -th geometry: %s", iatom, igeom, fileName);
            }

            // Order of the values: position in 0 to 2, force in 4 to 6, charge in 7, electrostatic
            // force in 9 to 11; the two energies are taken by their named positions.
            const double* v = atomLine.values;
            const real x = (real) v[0], y = (real) v[1], z = (real) v[2];
            double energy = v[datarecord::ATOM_ENERGY];
            real fx = (real) v[4], fy = (real) v[5], fz = (real) v[6];
            const real charge = (real) v[7];
            const double eenergy = v[datarecord::ATOM_ELECTROSTATIC_ENERGY];
            const real efx = (real) v[9], efy = (real) v[10], efz = (real) v[11];

            snprintf(label, sizeof(label), "%s", atomLine.label.c_str());

            // Must come before the copy below, whose target has room for a short element name,
            // while the label buffer holds a whole line.
            if (strlen(label) > ELEMENT_NAME_MAX)
            {
                stop_by_format("too long name of element at the %d -th atom of the %d -th geometry: %s",
                               iatom, igeom, fileName);
            }

            // Keeps the label as the file has it, for the message in case the element cannot be
            // resolved.
            memcpy(written, label, strlen(label) + 1);
            // Without this cut "Fe1" and "Fe2" stay two kinds with separate statistics, though
            // both have atomic number 26.
            if (this->regularElements)
            {
                toRealElementName(label);
            }

            int ielem = -1;
            const int nelem = (int) names.size();
            for (int jelem = 0; jelem < nelem; ++jelem)
            {
                // An exact comparison, so "Fe" and "FE" are different kinds even though both
                // resolve to the same atomic number.
                if (strcmp(label, names[jelem].data()) == 0)
                {
                    ielem = jelem;
                    break;
                }
            }

            if (ielem >= 0)
            {
                mults[ielem]++;
            }
            else if (refSet != nullptr)
            {
                stop_by_format("incorrect kind of element: %s", fileName);
            }
            else
            {
                // the label as written names a bad element in the message;
                // cutting it again changes nothing
                const int atomNum = elementToAtomNum(written);

                std::array<char, ELEMENT_NAME_SIZE> name;
                name.fill('\0');
                memcpy(name.data(), label, strlen(label));  // at most ELEMENT_NAME_MAX, checked above
                names.push_back(name);
                aNums.push_back(atomNum);
                mults.push_back(1);
                // nelem was taken before the append, so it is the index of the new entry.
                ielem = nelem;

                if ((int) names.size() > MAX_ELEMENT_KINDS)
                {
                    stop_by_format("too much kinds of elements: %s", fileName);
                }
            }

            const double fx2 = (double) fx;
            const double fy2 = (double) fy;
            const double fz2 = (double) fz;
            // The norm is formed in double from the forces as read, before the electrostatic part
            // is removed. The limit on the force thus applies to the full force, with or without
            // charges.
            const real fnorm = (real) sqrt(fx2 * fx2 + fy2 * fy2 + fz2 * fz2);
            fmax = std::max(fmax, fnorm);

            // Adds the atomic energy before the electrostatic part is taken from it. With an
            // atomic energy of -10 and an electrostatic part of -2, the total gets -10 here and +2
            // below, hence -8, the same as the atom keeps. Subtracting first would remove that
            // part twice.
            if (summing)
            {
                etot += energy;
            }

            // Leaves the part of energy and force that is not electrostatic; the total loses the
            // same amount as the atom.
            if (withCharge)
            {
                fx -= efx;
                fy -= efy;
                fz -= efz;
                energy -= eenergy;
                etot -= eenergy;
            }

            AtomRecord atom;
            atom.element = ielem;
            atom.atomNum = aNums[ielem];
            atom.x = convertReal(x, LENGTH_FACTOR);
            atom.y = convertReal(y, LENGTH_FACTOR);
            atom.z = convertReal(z, LENGTH_FACTOR);
            atom.fx = convertReal(fx, FORCE_FACTOR);
            atom.fy = convertReal(fy, FORCE_FACTOR);
            atom.fz = convertReal(fz, FORCE_FACTOR);
            atom.energy = energy * energyFactor;
            atom.charge = charge;

            // what the conversion and the subtraction give must stay finite
            if (!isFiniteReal(atom.x) || !isFiniteReal(atom.y) || !isFiniteReal(atom.z) ||
                !isFiniteReal(atom.fx) || !isFiniteReal(atom.fy) || !isFiniteReal(atom.fz) ||
                !std::isfinite(atom.energy) || !std::isfinite(etot * RYDBERG_TO_EV_DOUBLE))
            {
                stop_by_format("NaN at the %d -th atom of the %d -th geometry: %s", iatom, igeom, fileName);
            }
            atoms.push_back(atom);
        }

        // The set becomes the owner as soon as the pointer is in the vector.
        Geometry* geometry = new Geometry(lattice, natom, flag != 0);
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const AtomRecord& atom = atoms[iatom];
            geometry->setAtom(iatom, atom.element, atom.atomNum, atom.x, atom.y, atom.z,
                              atom.fx, atom.fy, atom.fz, atom.energy, atom.charge);
        }

        geometry->setTotEnergy(etot * RYDBERG_TO_EV_DOUBLE);

        this->geometries.push_back(geometry);
        this->numGeometries++;

        // Leaves before the force test, so a single read keeps its geometry whatever its forces
        // are.
        if (single)
        {
            break;
        }

        // reject a geometry with too large forces
        if (this->maxForce > ZERO && convertReal(fmax, FORCE_FACTOR) > this->maxForce)
        {
            // Takes back the counts made while parsing, so that they match the geometries that
            // stay. The kind itself remains in the table, because removing it would shift the
            // indices of atoms already stored.
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                mults[atoms[iatom].element]--;
            }

            delete geometry;
            this->geometries.pop_back();
            this->numGeometries--;
            this->rejGeometries++;
        }
    }

    // Also met when the file held geometries but the force limit rejected them all.
    if (this->numGeometries < 1)
    {
        stop_by_format("there are no geometries: %s", fileName);
    }

    // A kind can lose its last atom through a rejection. That stops the run here, whereas with a
    // reference set a kind without atoms is allowed and gets zero statistics later.
    if (refSet == nullptr)
    {
        for (size_t ielem = 0; ielem < names.size(); ++ielem)
        {
            if (mults[ielem] < 1)
            {
                stop_by_format("there are no atoms of %s: %s", names[ielem].data(), fileName);
            }
        }
    }

    this->numElements = (int) names.size();
    this->elementNames.swap(names);
    this->elementANums.swap(aNums);
    this->elementMults.swap(mults);
    this->elementNames.shrink_to_fit();
    this->elementANums.shrink_to_fit();
    this->elementMults.shrink_to_fit();
    // Follows the assignment of numElements, from which it takes the sizes.
    this->resetStatistics();

    fclose(fp);
}

// A collective call. Rank 0 reads and the others drop what they held; afterwards the element table
// is equal on all ranks, while the geometries are divided. The atom counts per kind remain those
// of the whole file. A single process keeps the geometries in file order.
void GeometrySet::readGeometrySet(const char* fileName, bool withCharge)
{
    if (mympi_is_root())
    {
        this->readGeometrySet__(fileName, withCharge, false);
    }
    else
    {
        this->releaseGeometries();
        this->rejGeometries = 0;
        this->presumedEnergies = false;
    }

    mympi_wait();

    const int numProcs = mympi_get_num_procs();
    if (numProcs > 1)
    {
        // The number of kinds goes first, as the other ranks need it to size their buffers.
        mympi_share(&this->numElements, 1);

        const size_t n = (size_t) this->numElements;
        if (!mympi_is_root())
        {
            // The storage must exist before the tables are shared, since the data are written into
            // it directly.
            this->elementANums.assign(n, 0);
            this->elementMults.assign(n, 0);
            std::array<char, ELEMENT_NAME_SIZE> empty;
            empty.fill('\0');
            this->elementNames.assign(n, empty);
            this->resetStatistics();
        }

        if (this->numElements > 0)
        {
            mympi_share(this->elementANums.data(), this->numElements);
            mympi_share(this->elementMults.data(), this->numElements);
            for (int ielem = 0; ielem < this->numElements; ++ielem)
            {
                // The names have a fixed size, so they travel as plain characters and bring their
                // terminators along.
                mympi_share(this->elementNames[ielem].data(), ELEMENT_NAME_SIZE);
            }
        }

        this->splitGeometrySet();
    }
}

// Deals the geometries of rank 0 out in turn after shuffling them, so that neighbouring, often
// similar, entries of the file land on different ranks.
void GeometrySet::splitGeometrySet()
{
    const int numProcs = mympi_get_num_procs();
    const int rank = mympi_get_this_rank();

    // rank 0 takes the geometries out of the set and shuffles them
    std::vector<Geometry*> read;
    int n = 0;

    if (rank == 0)
    {
        // Moves the pointers out, which leaves the member vector free to collect the share of rank
        // 0 itself. The originals are deleted at the end of the method.
        read.swap(this->geometries);
        this->numGeometries = 0;
        n = (int) read.size();

        for (int i = n - 1; i >= 1; --i)
        {
            int j = (int) (((real) (i + 1)) * random_real());
            // The product can round up to i + 1, which is n in the first step; the clamp keeps the
            // index inside the array.
            j = std::max(0, std::min(j, n - 1));
            if (j != i)
            {
                std::swap(read[i], read[j]);
            }
        }
    }

    mympi_share(&n, 1);

    // n has just been shared, so all ranks decide this alike and may stop together.
    if (n < numProcs)
    {
        stop_collectively("#geometries < #MPI-processes.");
    }

    // The first n % numProcs ranks get one more: 10 geometries on 3 ranks give 4, 3 and 3. This
    // matches the deal below, where rank 0 receives numbers 0, 3, 6 and 9.
    const int count = n / numProcs + (rank < (n % numProcs) ? 1 : 0);
    int minCount = count;
    mympi_min(&minCount, 1);
    if (minCount < 1)
    {
        stop_collectively("#geometries is not positive.");
    }

    this->geometries.clear();
    this->geometries.reserve((size_t) count);

    for (int k = 0; k < n; ++k)
    {
        const int owner = k % numProcs;
        // Rank 0 takes part in each transfer as the sender, another rank only in its own. Both
        // sides go through k in the same order, and k serves as the identifier of the transfer.
        if (rank != 0 && rank != owner)
        {
            continue;
        }

        Geometry* geometry = Geometry::transfer(rank == 0 ? read[k] : nullptr, owner, k);
        if (rank == owner)
        {
            this->geometries.push_back(geometry);
        }
    }

    this->numGeometries = (int) this->geometries.size();
    if (this->numGeometries != count)
    {
        stop_by_error("error in splitting geometries.");
    }

    // The set now holds the geometries returned by the transfers, so the originals can go. On the
    // other ranks this list is empty.
    for (Geometry* geometry : read)
    {
        delete geometry;
    }
}

void GeometrySet::haveReadGeometrySet(const Property* property, bool withCharge, const ReferencePotential* reference,
                                      bool showing)
{
    // True selects the full report with statistics, false none.
    this->haveReadGeometrySet(property, withCharge, reference, showing ? 1 : 0);
}

// Turns freshly read geometries into training data. The order matters: neighbour lists first, then
// the reference potential is removed, then statistics are taken of what remains, and last the
// means are subtracted. It changes the energies in place, so a second call on the same geometries
// would work on shifted values.
void GeometrySet::haveReadGeometrySet(const Property* property, bool withCharge, const ReferencePotential* reference,
                                      int showing)
{
    // Every rank takes part in the collective steps below; only a set that
    // is empty on all ranks has nothing to prepare.
    int totalGeometries = this->numGeometries;
    mympi_sum(&totalGeometries, 1);
    if (totalGeometries < 1)
    {
        return;
    }

    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    // a shuffled work order spreads large and small geometries over the threads
    const int numGeoms = this->numGeometries;
    // A permutation of the indices, so each geometry is prepared exactly once and no two threads
    // work on the same one.
    std::vector<int> order((size_t) numGeoms);
    for (int i = 0; i < numGeoms; ++i)
    {
        order[i] = i;
    }
    for (int i = numGeoms - 1; i >= 1; --i)
    {
        int j = (int) (((real) (i + 1)) * random_real());
        j = std::max(0, std::min(j, numGeoms - 1));
        if (j != i)
        {
            std::swap(order[i], order[j]);
        }
    }

    const real cutoff = property->getRcutoff();

    Geometry** geoms = this->geometries.data();
    const int* work = order.data();

#pragma omp parallel for schedule(static)
    for (int k = 0; k < numGeoms; ++k)
    {
        geoms[work[k]]->haveSetAtoms(cutoff, withCharge);
    }

    // Comes before the statistics, so that averages and spreads describe the energies and forces
    // left after the removal.
    if (reference != nullptr)
    {
        reference->removeFrom(this, property, geoms, work, numGeoms);
    }

    // statistics of the energies, charges and force magnitudes per element
    const int nelem = this->numElements;
    this->resetStatistics();
    // Start values that lose against ordinary data. A rank without atoms of a kind passes them on,
    // and the maximum or minimum over the ranks then ignores them. Force maxima can start at zero
    // because magnitudes are not negative.
    std::fill(this->elementEMaxs.begin(), this->elementEMaxs.end(), -1.0e8);
    std::fill(this->elementEMins.begin(), this->elementEMins.end(), 1.0e8);
    std::fill(this->elementQMaxs.begin(), this->elementQMaxs.end(), (real) -1.0e8);
    std::fill(this->elementQMins.begin(), this->elementQMins.end(), (real) 1.0e8);
    std::fill(this->elementFMaxs.begin(), this->elementFMaxs.end(), ZERO);
    std::fill(this->elementFMins.begin(), this->elementFMins.end(), (real) 1.0e8);

    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const Geometry* geometry = geoms[igeom];
        const int natom = geometry->getNumAtoms();
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            const double e = geometry->doubleEnergy(iatom);
            const real q = geometry->getCharge(iatom);
            const real* force = geometry->getForce(iatom);
            const real f = sqrt(force[0] * force[0] + force[1] * force[1] + force[2] * force[2]);

            this->elementEAves[ielem] += e;
            this->elementQAves[ielem] += q;
            this->elementEMaxs[ielem] = std::max(this->elementEMaxs[ielem], e);
            this->elementEMins[ielem] = std::min(this->elementEMins[ielem], e);
            this->elementQMaxs[ielem] = std::max(this->elementQMaxs[ielem], q);
            this->elementQMins[ielem] = std::min(this->elementQMins[ielem], q);
            this->elementFMaxs[ielem] = std::max(this->elementFMaxs[ielem], f);
            this->elementFMins[ielem] = std::min(this->elementFMins[ielem], f);
        }
    }

    // The averages need the sums over all ranks, since the divisor is the atom count of the whole
    // set. The second pass below then measures deviations from the common mean, not from a local
    // one.
    mympi_sum(this->elementEAves.data(), nelem);
    mympi_sum(this->elementQAves.data(), nelem);
    mympi_max(this->elementEMaxs.data(), nelem);
    mympi_max(this->elementQMaxs.data(), nelem);
    mympi_max(this->elementFMaxs.data(), nelem);
    mympi_min(this->elementEMins.data(), nelem);
    mympi_min(this->elementQMins.data(), nelem);
    mympi_min(this->elementFMins.data(), nelem);

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        const int mult = this->elementMults[ielem];
        if (mult >= 1)
        {
            this->elementEAves[ielem] /= (double) mult;
            this->elementQAves[ielem] /= (real) mult;
        }
        else
        {
            this->elementEAves[ielem] = 0.0;
            this->elementQAves[ielem] = ZERO;
            this->elementEMaxs[ielem] = 0.0;
            this->elementEMins[ielem] = 0.0;
            this->elementQMaxs[ielem] = ZERO;
            this->elementQMins[ielem] = ZERO;
            this->elementFMaxs[ielem] = ZERO;
            this->elementFMins[ielem] = ZERO;
        }
    }

    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const Geometry* geometry = geoms[igeom];
        const int natom = geometry->getNumAtoms();
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            const double de = geometry->doubleEnergy(iatom) - this->elementEAves[ielem];
            const real dq = geometry->getCharge(iatom) - this->elementQAves[ielem];
            this->elementEDevs[ielem] += de * de;
            this->elementQDevs[ielem] += dq * dq;
        }
    }

    mympi_sum(this->elementEDevs.data(), nelem);
    mympi_sum(this->elementQDevs.data(), nelem);

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        const int mult = this->elementMults[ielem];
        double edev = 0.0;
        real qdev = ZERO;
        if (mult >= 1)
        {
            // Root mean square deviation, divided by the full count. A kind with a single atom
            // gives 0, which the lower limit below can raise.
            edev = sqrt(this->elementEDevs[ielem] / (double) mult);
            qdev = sqrt(this->elementQDevs[ielem] / (real) mult);
        }

        this->elementEDevs[ielem] = std::min(std::max(edev, (double) this->minEDev), (double) this->maxEDev);
        this->elementQDevs[ielem] = std::min(std::max(qdev, this->minQDev), this->maxQDev);
    }

    // fit the mean atomic energies to the total energies, decided alike on every rank
    int withoutKIRUN = this->isWithKIRUN() ? 0 : 1;
    mympi_sum(&withoutKIRUN, 1);

    this->presumedEnergies = false;
    if (this->asHDNNP || withoutKIRUN > 0)
    {
        // Overwrites the averages and spreads of the energies found above; the minima and maxima
        // stay those of the atomic energies.
        this->presumeAtomicEnergies();
        this->presumedEnergies = true;
    }

    // shift the energies by the mean atomic energies
    const double* means = this->refGeometrySet != nullptr
                        ? this->refGeometrySet->elementEAves.data() : this->elementEAves.data();

    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        Geometry* geometry = geoms[igeom];
        const int natom = geometry->getNumAtoms();
        // The atoms and the total are shifted by the same amount. With means of -6 for H and -3
        // for O, a water molecule has a shift of -15, so its total rises by 15.
        double shift = 0.0;
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const double mean = means[geometry->getElement(iatom)];
            geometry->addEnergy(iatom, -mean);
            shift += mean;
        }
        geometry->addTotEnergy(-shift);
    }

    this->showGeometrySet(showing);
}

// Least-squares fit of one energy per kind, such that the energies summed over the atoms of a
// geometry come close to its total energy. It solves the normal equations with a pseudo-inverse,
// because compositions may not determine the energies uniquely. Collective: the ranks contribute
// their own geometries and end with the same result.
void GeometrySet::presumeAtomicEnergies()
{
    const int n = this->numElements;
    if (n < 1)
    {
        return;
    }

    const int numGeoms = this->numGeometries;

    // composition table, n x G column-major
    std::vector<double> comps((size_t) n * (size_t) std::max(numGeoms, 1), 0.0);
    std::vector<double> energies((size_t) std::max(numGeoms, 1), 0.0);
    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        double* comp = &comps[(size_t) n * igeom];
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            comp[geometry->getElement(iatom)] += 1.0;
        }
        energies[igeom] = geometry->doubleTotEnergy();
    }

    // normal matrix over all ranks
    std::vector<double> matrix((size_t) n * n, 0.0);
    // A rank without geometries skips the product but still joins the sum with its zero matrix.
    if (numGeoms > 0)
    {
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, n, n, numGeoms,
                    1.0, comps.data(), n, comps.data(), n, 0.0, matrix.data(), n);
    }
    mympi_sum(matrix.data(), n * n);

    // pseudo-inverse from the eigen decomposition
    std::vector<double> eigens((size_t) n, 0.0);
    std::vector<double> work((size_t) (3 * n), 0.0);
    // LAPACK asks for at least 3n - 1 places of work space.
    const int lwork = 3 * n;
    int info = 0;
    // On return the matrix holds the eigenvectors as columns and no longer the normal matrix.
    dsyev_("V", "U", &n, matrix.data(), &n, eigens.data(), work.data(), &lwork, &info);
    if (info != 0)
    {
        stop_by_error("error in LAPACK(dsyev).");
    }

    double eigenMax = 0.0;
    for (int j = 0; j < n; ++j)
    {
        eigenMax = std::max(eigenMax, eigens[j]);
    }
    // Example: with a largest eigenvalue of 5.0e4 the relative limit is 5.0e-6 and prevails over
    // the absolute one.
    const double eigenCut = std::max(EIGEN_CUT_ABSOLUTE, EIGEN_CUT_RELATIVE * eigenMax);

    // Eigenvectors divided by their eigenvalues. Columns at or below the limit stay zero, which
    // drops directions the data do not determine. For water alone with a total of -15, the
    // eigenvalue 0 is dropped and the fit gives -6 for H and -3 for O: 2 * -6 - 3 = -15, the
    // solution of smallest norm.
    std::vector<double> scaled((size_t) n * n, 0.0);
    for (int j = 0; j < n; ++j)
    {
        if (eigens[j] > eigenCut)
        {
            const double scale = 1.0 / eigens[j];
            for (int i = 0; i < n; ++i)
            {
                scaled[i + (size_t) n * j] = matrix[i + (size_t) n * j] * scale;
            }
        }
    }

    std::vector<double> pinv((size_t) n * n, 0.0);
    // The scaled eigenvectors times the transposed eigenvectors give the pseudo-inverse.
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, n, n, n,
                1.0, scaled.data(), n, matrix.data(), n, 0.0, pinv.data(), n);
    // The decomposition ran on each rank separately; taking the result of rank 0 rules out
    // differences in rounding or in the signs of eigenvectors.
    mympi_share(pinv.data(), n * n);

    // means
    std::vector<double> vec((size_t) n, 0.0);
    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const double* comp = &comps[(size_t) n * igeom];
        for (int k = 0; k < n; ++k)
        {
            vec[k] += comp[k] * energies[igeom];
        }
    }
    mympi_sum(vec.data(), n);

    cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, 1.0, pinv.data(), n, vec.data(), 1,
                0.0, this->elementEAves.data(), 1);

    // spreads from the squared residuals
    std::fill(vec.begin(), vec.end(), 0.0);
    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const double* comp = &comps[(size_t) n * igeom];
        double fitted = 0.0;
        for (int k = 0; k < n; ++k)
        {
            fitted += comp[k] * this->elementEAves[k];
        }
        const double resid = energies[igeom] - fitted;
        for (int k = 0; k < n; ++k)
        {
            vec[k] += comp[k] * resid * resid;
        }
    }
    mympi_sum(vec.data(), n);

    cblas_dgemv(CblasColMajor, CblasNoTrans, n, n, 1.0, pinv.data(), n, vec.data(), 1,
                0.0, this->elementEDevs.data(), 1);

    for (int k = 0; k < n; ++k)
    {
        // The fit does not force the variances to be positive, so negative ones are set to zero
        // before the root.
        const double dev = sqrt(std::max(0.0, this->elementEDevs[k]));
        this->elementEDevs[k] = std::min((double) this->maxEDev, std::max((double) this->minEDev, dev));
    }
}

// Prints nothing for 0, ranges per kind for 1, and names with atom counts for 2. For a value other
// than 0 it contains a collective sum, so all ranks must call it with the same value even though
// rank 0 alone prints.
void GeometrySet::showGeometrySet(int showing)
{
    if (showing == 0)
    {
        return;
    }

    int counts[2] = {this->numGeometries, 0};
    for (int igeom = 0; igeom < this->numGeometries; ++igeom)
    {
        counts[1] += this->geometries[igeom]->getNumAtoms();
    }
    // Geometries and atoms are divided over the ranks and have to be summed. The rejected
    // geometries and the counts per kind are already known in full on rank 0.
    mympi_sum(counts, 2);

    if (!mympi_is_root())
    {
        return;
    }

    printf("  %s\n", "Geometry Set:");
    printf("  %s%d\n", "  Total Geometries    = ", counts[0] + this->rejGeometries);
    printf("  %s%d\n", "  Accepted Geometries = ", counts[0]);
    if (this->maxForce > ZERO)
    {
        printf("  %s%d", "  Rejected Geometries = ", this->rejGeometries);
        printf("  (Force > %.3e eV/A)\n", (double) this->maxForce);
    }
    else
    {
        printf("  %s%d\n", "  Rejected Geometries = ", this->rejGeometries);
    }
    printf("  %s%d\n", "  Number of Atoms     = ", counts[1]);
    printf("  %s%d\n", "  Number of Elements  = ", this->numElements);
    printf("  %s\n", "  List of Elements:");

    // Guards the reads below against statistics vectors whose size does not fit the element table.
    const bool withStatistics = (int) this->elementEMins.size() == this->numElements;

    for (int ielem = 0; ielem < this->numElements; ++ielem)
    {
        if (showing == 1 && withStatistics)
        {
            printf("        %-6s->%9d atoms  E: [ %+.3e eV   , %+.3e eV   ]\n",
                   this->elementNames[ielem].data(), this->elementMults[ielem],
                   this->elementEMins[ielem], this->elementEMaxs[ielem]);
            printf("                                 F: [  %.3e eV/A ,  %.3e eV/A ]\n",
                   (double) this->elementFMins[ielem], (double) this->elementFMaxs[ielem]);
            printf("                                 Q: [ %+.3e e    , %+.3e e    ]\n",
                   (double) this->elementQMins[ielem], (double) this->elementQMaxs[ielem]);
        }
        else if (showing == 2)
        {
            printf("        %-6s->%9d atoms\n", this->elementNames[ielem].data(), this->elementMults[ielem]);
        }
    }

    printf("\n");

    // The fitted energies are shown only if the last preparation made the fit; a new read clears
    // the flag.
    if (showing == 1 && this->presumedEnergies)
    {
        printf("  %s\n", "  Presumed Atomic Energy (from Total Energy)");
        for (int ielem = 0; ielem < this->numElements; ++ielem)
        {
            printf("        %-6s :   %+.3e (+/- %.3e) eV\n", this->elementNames[ielem].data(),
                   this->elementEAves[ielem], this->elementEDevs[ielem]);
        }
        printf("\n");
    }

    fflush(stdout);
}

// The index counts the geometries on this rank. The set keeps the ownership, so the pointer is
// invalid once the set is read again or destroyed.
const Geometry* GeometrySet::getGeometry(int igeom) const
{
    if (igeom < 0 || igeom >= this->numGeometries)
    {
        stop_by_error("index of geometry is out of range.");
    }
    return this->geometries[igeom];
}

// Gives write access to a geometry of the set. Changes made through it do not update the
// statistics, which are computed during preparation.
Geometry* GeometrySet::getEditableGeometry(int igeom)
{
    if (igeom < 0 || igeom >= this->numGeometries)
    {
        stop_by_error("index of geometry is out of range.");
    }
    return this->geometries[igeom];
}

// Uses the member numElements, so it works inside member functions only. The argument is evaluated
// twice and should have no side effects.
#define CHECK_ELEMENT(ielem) \
    if ((ielem) < 0 || (ielem) >= this->numElements) \
    { \
        stop_by_error("index of element is out of range."); \
    }

const char* GeometrySet::getElementName(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementNames[ielem].data();
}

int GeometrySet::getElementANum(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementANums[ielem];
}

// After a collective read this is the number of atoms in the whole set, not in the share of this
// rank.
int GeometrySet::getElementMult(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementMults[ielem];
}

// Narrowed to real; doubleElementEAve returns the stored value in full precision. After
// preparation it is the mean atomic energy or, if the fit was made, the fitted one.
real GeometrySet::getElementEAve(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return (real) this->elementEAves[ielem];
}

real GeometrySet::getElementEDev(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return (real) this->elementEDevs[ielem];
}

double GeometrySet::doubleElementEAve(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementEAves[ielem];
}

double GeometrySet::doubleElementEDev(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementEDevs[ielem];
}

real GeometrySet::getElementQAve(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementQAves[ielem];
}

real GeometrySet::getElementQDev(int ielem) const
{
    CHECK_ELEMENT(ielem);
    return this->elementQDevs[ielem];
}

// Looks at the geometries of this rank and is true for an empty set; an answer for the whole set
// has to be combined over the ranks, as the preparation does.
bool GeometrySet::isWithKIRUN() const
{
    for (int igeom = 0; igeom < this->numGeometries; ++igeom)
    {
        if (!this->geometries[igeom]->isWithKIRUN())
        {
            return false;
        }
    }
    return true;
}
