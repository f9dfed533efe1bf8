#ifndef PWRECORD_H_
#define PWRECORD_H_

#include <string>
#include <vector>

// The result of one pw.x calculation, in the units of the trainer's data
// files: Rydberg and bohr.
struct PwResult
{
    double cell[3][3];               // rows a1, a2, a3, bohr
    std::vector<std::string> labels;  // species label of each atom
    std::vector<double> positions;    // x y z of each atom, bohr
    std::vector<double> forces;       // fx fy fz of each atom, Ry/bohr
    double energy;                    // total energy, Ry

    int numAtoms() const { return (int) labels.size(); }
};

// Largest number of atoms a result may hold.
const int PW_MAX_ATOMS = 1000000;

// Reads the converged result of a calculation from the XML data file that
// pw.x writes (<outdir>/<prefix>.xml, Hartree atomic units): the atoms, cell
// and positions, total energy and forces of its output section. False, with a
// message, unless the file is a complete document that holds a converged SCF
// and every one of these values, finite.
bool readPwXml(const std::string& path, PwResult* result, std::string* error);

// Writes the result as one block of the trainer's data layout, atomically:
// header "N 0 Etot", the three cell rows, then per atom its label, position,
// Etot/N as its atomic energy (pw.x gives no per-atom energies, hence the
// flag 0), its force and 0 for the charge and the electrostatic columns.
// Every value is written with full double precision.
bool writeKirunRecord(const std::string& path, const PwResult& result, std::string* error);

#endif
