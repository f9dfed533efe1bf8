#ifndef DATARECORD_H_
#define DATARECORD_H_

// The record of one configuration in the data files (kirun.train,
// kirun.test) and in what the pw.x layer writes, in Rydberg and bohr:
//
//   N flag Etot                       head line (more fields may follow)
//   a1x a1y a1z                       three cell rows
//   a2x a2y a2z
//   a3x a3y a3z
//   label x y z e fx fy fz q eq efx efy efz     N atom lines
//
// flag 1 says that the atomic energies e are valid; q, eq and ef are the
// charge and the electrostatic energy and force of the atom. The head may
// also take the short form "N" or "N flag" (no total energy, valid atomic
// energies).
//
// The lines are parsed with the strict number parsing of Common.h; each
// reader keeps its own messages and decides what a status means for it.
// Values are read into doubles; the columns kept in the build's precision
// are checked to be finite in the precision asked for (T). Header-only and
// without MPI, for the trainer, its tools and the layers of platform/.

#include "Common.h"

#include <string>
#include <vector>

namespace datarecord
{

// How the numbers of a line read, from best to worst: all good; one written
// as a number that is not a finite one (as read or in the precision asked
// for); a field missing or no number at all.
enum Status
{
    GOOD = 0,
    NOT_FINITE = 1,
    MALFORMED = 2,
};

inline Status worse(Status a, Status b)
{
    return a > b ? a : b;
}

// Numbers of an atom line after its label, and the places of its two
// energies among them (double precision in every build).
const int ATOM_NUMBERS = 12;
const int ATOM_ENERGY = 3;
const int ATOM_ELECTROSTATIC_ENERGY = 8;

// One field as a number finite in T.
template <class T>
Status field(const TextFields& fields, int i, double* value)
{
    double v = 0.0;
    if (fields.toDouble(i, &v))
    {
        if (!std::isfinite((T) v))
        {
            return NOT_FINITE;
        }
        *value = v;
        return GOOD;
    }
    return fields.isNumberLike(i) ? NOT_FINITE : MALFORMED;
}

struct Head
{
    int numAtoms = 0;   // as written, not checked
    int flag = 1;       // 1 in the short form
    double energy = 0;  // 0 in the short form
    bool shortForm = false;
    int count = 0;      // fields of the line
};

// A head line: the full form "N flag Etot ...", or the short form "N" or
// "N flag". NOT_FINITE for a total energy that is no finite number.
inline Status readHead(char* line, Head* head)
{
    const TextFields fields(line);
    *head = Head();
    head->count = fields.count();
    if (!fields.toInt(0, &head->numAtoms))
    {
        return MALFORMED;
    }
    int flag = 0;
    if (fields.count() >= 3 && fields.toInt(1, &flag))
    {
        head->flag = flag;
        return field<double>(fields, 2, &head->energy);
    }
    if (fields.count() == 1 || (fields.count() == 2 && fields.toInt(1, &flag)))
    {
        head->shortForm = true;
        return GOOD;
    }
    return MALFORMED;
}

// A cell row: its first three fields (count: how many the line has).
template <class T>
Status readCellRow(char* line, double row[3], int* count = nullptr)
{
    const TextFields fields(line);
    Status status = GOOD;
    for (int k = 0; k < 3; ++k)
    {
        status = worse(status, field<T>(fields, k, &row[k]));
    }
    if (count != nullptr)
    {
        *count = fields.count();
    }
    return status;
}

struct Atom
{
    std::string label;
    double values[ATOM_NUMBERS] = {};  // x y z e fx fy fz q eq efx efy efz
    int count = 0;                     // fields of the line, label included
};

// An atom line: a label and twelve numbers (further fields may follow); the
// energies are finite doubles, the other columns finite in T.
template <class T>
Status readAtom(char* line, Atom* atom)
{
    const TextFields fields(line);
    atom->count = fields.count();
    if (atom->count < ATOM_NUMBERS + 1)
    {
        return MALFORMED;
    }
    atom->label = fields.word(0);
    Status status = GOOD;
    for (int k = 0; k < ATOM_NUMBERS && status != MALFORMED; ++k)
    {
        const bool energy = k == ATOM_ENERGY || k == ATOM_ELECTROSTATIC_ENERGY;
        status = worse(status, energy ? field<double>(fields, k + 1, &atom->values[k])
                                      : field<T>(fields, k + 1, &atom->values[k]));
    }
    return status;
}

// A whole record at full precision.
struct Record
{
    int flag = 0;
    double energy = 0.0;
    double cell[3][3] = {};
    std::vector<std::string> labels;
    std::vector<double> positions;     // x y z per atom
    std::vector<double> atomEnergies;  // e per atom
    std::vector<double> forces;        // fx fy fz per atom
    std::vector<double> extras;        // q eq efx efy efz per atom; empty: all zero

    int numAtoms() const { return (int) this->labels.size(); }
};

// Reads the next record of a file in its strict form: a head of exactly
// three fields with N >= 1 (and at most maxAtoms), cell rows of exactly
// three numbers, atom lines of exactly thirteen fields, every number a
// finite double. False at the end of the file or at a line that is no head
// (error empty), or on a malformed or cut record (error says which part).
inline bool readRecord(FILE* fp, Record* record, int maxAtoms, std::string* error)
{
    error->clear();
    *record = Record();
    char line[4096];
    Head head;
    if (readTextLine(fp, line, sizeof(line)) != 1 || readHead(line, &head) != GOOD || head.count != 3 ||
        head.numAtoms < 1 || head.numAtoms > maxAtoms)
    {
        return false;
    }
    record->flag = head.flag;
    record->energy = head.energy;

    for (int k = 0; k < 3; ++k)
    {
        int count = 0;
        if (readTextLine(fp, line, sizeof(line)) != 1 || readCellRow<double>(line, record->cell[k], &count) != GOOD ||
            count != 3)
        {
            *error = "a malformed cell row";
            return false;
        }
    }
    Atom atom;
    for (int i = 0; i < head.numAtoms; ++i)
    {
        if (readTextLine(fp, line, sizeof(line)) != 1 || readAtom<double>(line, &atom) != GOOD ||
            atom.count != ATOM_NUMBERS + 1)
        {
            *error = "a malformed or missing atom line";
            return false;
        }
        const double* v = atom.values;
        record->labels.push_back(atom.label);
        record->positions.insert(record->positions.end(), v, v + 3);
        record->atomEnergies.push_back(v[ATOM_ENERGY]);
        record->forces.insert(record->forces.end(), v + 4, v + 7);
        record->extras.insert(record->extras.end(), v + 7, v + 12);
    }
    return true;
}

// Writes a record with every value at full precision; empty extras are
// written as zeros.
inline void writeRecord(FILE* fp, const Record& record)
{
    const int n = record.numAtoms();
    fprintf(fp, "%d %d %.16e\n", n, record.flag, record.energy);
    for (int k = 0; k < 3; ++k)
    {
        fprintf(fp, "%.16e %.16e %.16e\n", record.cell[k][0], record.cell[k][1], record.cell[k][2]);
    }
    for (int i = 0; i < n; ++i)
    {
        const double* x = &record.positions[3 * i];
        const double* f = &record.forces[3 * i];
        fprintf(fp, "%s %.16e %.16e %.16e %.16e %.16e %.16e %.16e", record.labels[i].c_str(), x[0], x[1], x[2],
                record.atomEnergies[i], f[0], f[1], f[2]);
        if (record.extras.empty())
        {
            fprintf(fp, " 0.0 0.0 0.0 0.0 0.0\n");
        }
        else
        {
            const double* e = &record.extras[5 * i];
            fprintf(fp, " %.16e %.16e %.16e %.16e %.16e\n", e[0], e[1], e[2], e[3], e[4]);
        }
    }
}

}

#endif
