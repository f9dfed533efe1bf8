#ifndef LAMMPS_H_
#define LAMMPS_H_

#include "Calculator.h"
#include "ESPRESSO.h"
#include "RowArray.h"

#include <memory>
#include <string>
#include <vector>

// The adapter of the molecular-dynamics program LAMMPS, run by the script
// lammps.sh: one short trajectory with the current potential (the period
// directory's ffield.kirun, named "../ffield.kirun" from the run directory).
//
// LAMMPS wants a restricted triclinic box: a along x, b in the xy plane, c
// with a positive z component. The adapter turns the DFT cell into that box
// with a rotation (or, for a left-handed cell, a rotation with a reflection)
// and hands positions and velocities over in that frame, so that every atom
// keeps its fractional coordinates. Vectors are rows: v of the DFT frame is
// v . rotateInp in the MD frame, and back by v . rotateOut.
//
// Each run writes inp.lammps and dat.lammps (and the copy of gpu.conf) into
// the run directory; afterwards it reads the first and last potential and
// barostat energies from the log out.lammps and the final box, positions and
// velocities from the last frame of the dump xyz.lammpstrj. LAMMPS writes
// lammps.restart beside them; the next trajectory after an accepted one
// reads the working directory's copy of it, "../../../lammps.restart".
class LAMMPS : public Calculator
{
public:
    // gpu.conf: at most 2047 lines of at most 511 characters.
    static const int GPU_LINE_LENGTH = 512;
    static const int MAX_GPU_LINES = 2048;

    // Reads lammps.sh and the optional gpu.conf of the working directory and
    // takes the starting box and positions from the DFT adapter, which it
    // borrows for the whole run (atom count, species, fixed components).
    // A null adapter, or a cell that has no restricted form, stops.
    explicit LAMMPS(ESPRESSO* espresso);
    ~LAMMPS() override;

    void setRestart(bool restart)
    {
        this->restart = restart;
    }

    void setDumpAll(bool dumpAll)
    {
        this->dumpAll = dumpAll;
    }

    // 0: no charges; 1: charges with Ewald summation; 2: with PPPM.
    void setCoulomb(int coulomb)
    {
        this->coulomb = coulomb;
    }

    void setNumSteps(int numSteps)
    {
        this->numSteps = numSteps;
    }

    void setTimeSteps(double timeStep)  // fs
    {
        this->timeStep = timeStep;
    }

    // 0: constant energy; 1 to 15: constant enthalpy with the box coupling
    // of the settings word (iso, aniso, tri, xy-iso, ...); other values: tri.
    void setNphBoxType(int nphBoxType)
    {
        this->nphBoxType = nphBoxType;
    }

    void setNphPressure(double nphPressure)  // bar
    {
        this->nphPressure = nphPressure;
    }

    void setNphPresDamp(double nphPresDamp)  // fs
    {
        this->nphPresDamp = nphPresDamp;
    }

    void setNphPresTemp(double nphPresTemp)  // K
    {
        this->nphPresTemp = nphPresTemp;
    }

    // Energies of the first and of the last thermo row of the last run, eV.
    double getFirstPotential() const
    {
        return this->firstPotential;
    }

    double getLastPotential() const
    {
        return this->lastPotential;
    }

    double getFirstBarostat() const
    {
        return this->firstBarostat;
    }

    double getLastBarostat() const
    {
        return this->lastBarostat;
    }

    // The cell (rows a, b, c, angstrom) in the DFT frame: recomputes the box
    // and the rotations; a cell without restricted form stops.
    void setCell(const double* const* cell);
    void getCell(double* const* cell) const;

    // Positions (angstrom) and velocities (angstrom/ps) of all atoms, in the
    // DFT frame.
    void setCoords(const double* const* coords);
    void setVelocs(const double* const* velocs);
    void getCoords(double* const* coords) const;
    void getVelocs(double* const* velocs) const;

    // The box of the cell and the rotations between the frames; false (with
    // a message for a fixed atom whose axis the rotation would mix) when the
    // cell has no restricted form.
    bool prepareBox(const double* const* cell);

    // Positions of the DFT adapter in the MD frame, velocities zero.
    bool prepareAtoms();

    // matrix2 = the inverse of matrix1 (3 x 3); false, matrix2 untouched,
    // when the determinant is below 1e-16 in magnitude (or not finite).
    static bool inverseMatrix(const double* const* matrix1, double* const* matrix2);

    // The restricted triclinic cell of cell1 (same lengths and angles):
    // false for a vector shorter than 1e-8 or a and b nearly parallel.
    static bool refineCell(const double* const* cell1, double* const* cell2);

    // vec2[i] = vec1[i] . rotate for ndim rows; a copy without rotation.
    // vec1 and vec2 may be the same rows.
    static void convertVectors(const double* const* vec1, double* const* vec2, const double* const* rotate, int ndim);

    // Stores the lines of gpu.conf; false when it cannot be opened. A line
    // over 511 characters or a 2048th line stops.
    bool readGpuFile(const char* fileInp);

    void nameOfShell(char* name) const override;
    bool nameOfCrash(int index, char* name) const override;
    bool writeInpFile(const char* directory) const override;
    bool onCalculating(const char* directory) override;
    bool onCalculated(const char* directory) override;

    // The two readers of onCalculated: the log and the dump.
    bool onCalculatedOut(const char* directory);
    bool onCalculatedTrj(const char* directory);

private:
    ESPRESSO* espresso;

    int numGpus;
    std::vector<std::string> gpuLines;

    bool restart;
    bool dumpAll;
    int coulomb;
    int numSteps;
    double timeStep;
    int nphBoxType;
    double nphPressure;
    double nphPresDamp;
    double nphPresTemp;

    std::unique_ptr<RowArray<double>> rotateInp;
    std::unique_ptr<RowArray<double>> rotateOut;

    double box_x;
    double box_y;
    double box_z;
    double box_xy;
    double box_xz;
    double box_yz;

    double firstPotential;
    double lastPotential;
    double firstBarostat;
    double lastBarostat;

    RowArray<double> coords;
    RowArray<double> velocs;

    int numAtoms() const;
    bool checkFixedAxes() const;
    const double* const* rotationIn() const;
    const double* const* rotationOut() const;

    std::string inputText() const;
    std::string dataText() const;
    std::string freezeText() const;
    std::string ensembleText() const;
    std::string elementList() const;
};

#endif
