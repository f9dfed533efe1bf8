/*
 * Runs molecular dynamics in LAMMPS on the atoms and cell of an ESPRESSO object: it writes the
 * script and the data file of a run, then reads energies, box, positions and velocities back.
 * LAMMPS wants a along +x and b in the xy plane, so prepareBox turns other cells into that shape
 * and keeps the matrix and its inverse. Positions and velocities are held in the turned frame, and
 * the setters and getters convert on the way in and out, so the box must be prepared before
 * coordinates are set. What onCalculated reads back becomes the start of the next data file.
 */
#include "LAMMPS.h"

#include "DriverCommon.h"

#include <sys/types.h>

#include <cmath>

namespace
{

const char* const SHELL_NAME = "lammps.sh";
const char* const GPU_NAME = "gpu.conf";
const char* const INPUT_NAME = "inp.lammps";
const char* const DATA_NAME = "dat.lammps";
const char* const OUTPUT_NAME = "out.lammps";
const char* const ERROR_NAME = "err.lammps";
const char* const DUMP_NAME = "xyz.lammpstrj";
const char* const RESTART_NAME = "lammps.restart";
// Relative to the directory of the run, like the names in the input script: the potential lies one
// level above it.
const char* const POTENTIAL_PATH = "../ffield.kirun";

// The files of the crash report, the script first.
const char* const CRASH_NAMES[] = {SHELL_NAME, INPUT_NAME, DATA_NAME, OUTPUT_NAME, ERROR_NAME, DUMP_NAME};

// Components below this are zero: the cell needs no rotation, or the
// rotation leaves an axis alone.
const double ZERO_COMPONENT = 1.0e-8;

const char AXES[3] = {'x', 'y', 'z'};

// A sum that is not a number fails the comparison and gives length 0, which refineCell then
// refuses.
double vectorLength(const double* v)
{
    const double sum = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    return sqrt(sum > 0.0 ? sum : 0.0);
}

double dot(const double* u, const double* v)
{
    return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
}

// A line shorter than head compares as unequal, so "Lo" does not start with "Loop".
bool startsWith(const std::string& line, const char* head)
{
    return line.compare(0, strlen(head), head) == 0;
}

// The blank-separated tokens of a line.
std::vector<std::string> tokensOf(const std::string& line)
{
    std::vector<std::string> tokens;
    std::string rest = line;
    std::string token;
    while (Calculator::pollToken(&token, &rest))
    {
        tokens.push_back(token);
    }
    return tokens;
}

// count finite numbers from tokens[first] on.
bool readNumbers(const std::vector<std::string>& tokens, size_t first, int count, double* values)
{
    // Checked before any conversion, so a short row is refused with values untouched. Reading 1
    // number from index 3 needs at least 4 tokens.
    if (tokens.size() < first + (size_t) count)
    {
        return false;
    }
    for (int k = 0; k < count; ++k)
    {
        if (!text_to_double(tokens[first + k].c_str(), &values[k]))
        {
            return false;
        }
    }
    return true;
}

// The 3 x 3 product c = a b.
void multiply(const double* const* a, const double* const* b, double* const* c)
{
    // c must not share storage with a or b, because its entries are written while those of a and b
    // are still being read.
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
}

// The text of a file written whole; false with the message printed.
bool writeText(const std::string& path, const std::string& text)
{
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose is called whether or not the write succeeded, and its result counts too: buffered
    // text may reach the disk only there, so a full disk can show up as late as this.
    if (fclose(fp) != 0 || !written)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }
    return true;
}

}

// The defaults are 10 steps of 0.5 fs at constant volume (nphBoxType 0), without charges and
// starting from the data file. gpu.conf is optional, while a cell that cannot be turned into a
// LAMMPS box stops the driver.
LAMMPS::LAMMPS(ESPRESSO* espresso)
    : Calculator(SHELL_NAME), espresso(espresso), numGpus(0), restart(false), dumpAll(false), coulomb(0), numSteps(10),
      timeStep(0.5), nphBoxType(0), nphPressure(0.0), nphPresDamp(0.0), nphPresTemp(0.0), box_x(0.0), box_y(0.0),
      box_z(0.0), box_xy(0.0), box_xz(0.0), box_yz(0.0), firstPotential(0.0), lastPotential(0.0), firstBarostat(0.0),
      lastBarostat(0.0)
{
    if (this->espresso == nullptr)
    {
        stop_by_error("espresso is null.");
    }
    if (driver_path_exists(GPU_NAME))
    {
        this->readGpuFile(GPU_NAME);
    }
    if (!this->prepareBox(this->espresso->getCell()))
    {
        stop_by_error("cannot resolve box of LAMMPS.");
    }
    // Comes after prepareBox, because setCoords turns the positions with the rotation found there.
    this->prepareAtoms();
}

LAMMPS::~LAMMPS()
{
}

int LAMMPS::numAtoms() const
{
    return this->espresso->getNumAtoms();
}

// Null stands for no rotation, and convertVectors then copies the vectors unchanged. The same
// holds for rotationOut, the way back.
const double* const* LAMMPS::rotationIn() const
{
    return this->rotateInp ? this->rotateInp->data() : nullptr;
}

const double* const* LAMMPS::rotationOut() const
{
    return this->rotateOut ? this->rotateOut->data() : nullptr;
}

// Keeps the lines in memory so that writeInpFile can put a copy into the directory of each run.
// False means that the file could not be opened, and the lines held before are then kept.
bool LAMMPS::readGpuFile(const char* fileInp)
{
    FILE* fp = driver_open_text(fileInp);
    if (fp == nullptr)
    {
        return false;
    }

    this->gpuLines.clear();
    this->numGpus = 0;
    char line[GPU_LINE_LENGTH];
    int status;
    while ((status = readTextLine(fp, line, sizeof(line))) != 0)
    {
        // A line in pieces would become several lines of the copy.
        if (status < 0)
        {
            fclose(fp);
            stop_by_error(driver_format("too long line in file: %s", fileInp).c_str());
        }
        this->gpuLines.push_back(line);
        // Stops as soon as the count reaches MAX_GPU_LINES, so at most MAX_GPU_LINES - 1 lines are
        // accepted.
        if (++this->numGpus >= MAX_GPU_LINES)
        {
            fclose(fp);
            stop_by_error("too much lines in a file.");
        }
    }
    fclose(fp);
    return true;
}

// Replaces the box and the rotation but does not touch the stored positions and velocities, which
// stay in the frame of the previous rotation. When the rotation changes, setCoords and setVelocs
// have to follow.
void LAMMPS::setCell(const double* const* cell)
{
    if (!this->prepareBox(cell))
    {
        stop_by_error("cannot resolve box of LAMMPS.");
    }
}

// Builds the restricted cell from its six numbers, with the vectors as rows, and turns it back to
// the caller's frame. After a run at constant enthalpy this is the cell as the run left it.
void LAMMPS::getCell(double* const* cell) const
{
    const double rows[3][3] = {
        {this->box_x, 0.0, 0.0}, {this->box_xy, this->box_y, 0.0}, {this->box_xz, this->box_yz, this->box_z}};
    const double* const box[3] = {rows[0], rows[1], rows[2]};
    convertVectors(box, cell, this->rotationOut(), 3);
}

void LAMMPS::setCoords(const double* const* coords)
{
    convertVectors(coords, this->coords.data(), this->rotationIn(), this->numAtoms());
}

void LAMMPS::setVelocs(const double* const* velocs)
{
    convertVectors(velocs, this->velocs.data(), this->rotationIn(), this->numAtoms());
}

void LAMMPS::getCoords(double* const* coords) const
{
    convertVectors(this->coords.data(), coords, this->rotationOut(), this->numAtoms());
}

void LAMMPS::getVelocs(double* const* velocs) const
{
    convertVectors(this->velocs.data(), velocs, this->rotationOut(), this->numAtoms());
}

// Multiplies each row vector by the matrix from the right, v' = v R; ndim is the number of rows, 3
// for a cell and the number of atoms otherwise.
void LAMMPS::convertVectors(const double* const* vec1, double* const* vec2, const double* const* rotate, int ndim)
{
    for (int i = 0; i < ndim; ++i)
    {
        // The copy allows vec1 and vec2 to be the same array: without it, the new x would enter
        // the sums for y and z.
        double v[3] = {vec1[i][0], vec1[i][1], vec1[i][2]};
        for (int j = 0; j < 3; ++j)
        {
            vec2[i][j] = rotate == nullptr ? v[j] : v[0] * rotate[0][j] + v[1] * rotate[1][j] + v[2] * rotate[2][j];
        }
    }
}

bool LAMMPS::inverseMatrix(const double* const* matrix1, double* const* matrix2)
{
    const double* const* m = matrix1;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) +
                       m[0][1] * (m[1][2] * m[2][0] - m[1][0] * m[2][2]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // Written as a negated >= so that a determinant that is not a number is refused as well. The
    // limit is absolute and does not scale with the size of the cell.
    if (!(fabs(det) >= 1.0e-16) || !std::isfinite(det))
    {
        return false;
    }
    // The adjugate is complete before anything is written, so matrix2 may be the same storage as
    // matrix1.
    const double adjugate[3][3] = {{m[1][1] * m[2][2] - m[1][2] * m[2][1], m[0][2] * m[2][1] - m[0][1] * m[2][2],
                                    m[0][1] * m[1][2] - m[0][2] * m[1][1]},
                                   {m[1][2] * m[2][0] - m[1][0] * m[2][2], m[0][0] * m[2][2] - m[0][2] * m[2][0],
                                    m[0][2] * m[1][0] - m[0][0] * m[1][2]},
                                   {m[1][0] * m[2][1] - m[1][1] * m[2][0], m[0][1] * m[2][0] - m[0][0] * m[2][1],
                                    m[0][0] * m[1][1] - m[0][1] * m[1][0]}};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            matrix2[i][j] = adjugate[i][j] / det;
        }
    }
    return true;
}

// Builds the cell with the same lengths and angles but a along +x and b in the xy plane. For a and
// b of length 3 at 120 degrees, cosAB is -0.5 and sinAB 0.866, which gives a = (3, 0, 0) and b =
// (-1.5, 2.598, 0). The z component of c comes from a square root and is never negative.
bool LAMMPS::refineCell(const double* const* cell1, double* const* cell2)
{
    const double* a = cell1[0];
    const double* b = cell1[1];
    const double* c = cell1[2];
    const double lenA = vectorLength(a);
    const double lenB = vectorLength(b);
    const double lenC = vectorLength(c);
    if (!(lenA >= ZERO_COMPONENT) || !(lenB >= ZERO_COMPONENT) || !(lenC >= ZERO_COMPONENT))
    {
        return false;
    }

    const double cosAB = dot(a, b) / (lenA * lenB);
    const double cosAC = dot(a, c) / (lenA * lenC);
    const double cosBC = dot(b, c) / (lenB * lenC);
    const double sinAB = sqrt(std::max(0.0, 1.0 - cosAB * cosAB));
    // Nearly parallel a and b are refused here, since the components of c below are divided by
    // sinAB.
    if (!(sinAB >= 1.0e-4))
    {
        return false;
    }
    // Rounding can make the square of a flat cell's height slightly
    // negative: it is 0 then, and the cell fails as singular.
    const double height = 1.0 - cosAB * cosAB - cosAC * cosAC - cosBC * cosBC + 2.0 * cosAB * cosAC * cosBC;

    cell2[0][0] = lenA;
    cell2[0][1] = 0.0;
    cell2[0][2] = 0.0;
    cell2[1][0] = lenB * cosAB;
    cell2[1][1] = lenB * sinAB;
    cell2[1][2] = 0.0;
    cell2[2][0] = lenC * cosAC;
    // Follows from keeping the product of b and c: cosAB * cosAC + sinAB * cy / lenC must equal
    // cosBC.
    cell2[2][1] = lenC * (cosBC - cosAB * cosAC) / sinAB;
    cell2[2][2] = lenC * sqrt(std::max(0.0, height)) / sinAB;
    return true;
}

// Sets the six box numbers and the pair of rotations together. False means a singular cell or a
// rotation that would mix an axis on which an atom is partly fixed; in the latter case the new box
// and rotations are already in place.
bool LAMMPS::prepareBox(const double* const* cell)
{
    // Dropped first, so that a cell which is already restricted leaves both null, which means no
    // rotation.
    this->rotateInp.reset();
    this->rotateOut.reset();

    const double* a = cell[0];
    const double* b = cell[1];
    const double* c = cell[2];

    // Already restricted: a along +x, b in the xy plane. A left-handed cell
    // of this shape (or one with a or b pointing backwards) is no box for
    // LAMMPS, whose lengths must be positive: it is turned like any other.
    if (fabs(a[1]) <= ZERO_COMPONENT && fabs(a[2]) <= ZERO_COMPONENT && fabs(b[2]) <= ZERO_COMPONENT && a[0] > 0.0 &&
        b[1] > 0.0 && c[2] > 0.0)
    {
        this->box_x = a[0];
        this->box_y = b[1];
        this->box_z = c[2];
        this->box_xy = b[0];
        this->box_xz = c[0];
        this->box_yz = c[1];
        return true;
    }

    RowArray<double> restricted(3, 3);
    RowArray<double> inverse(3, 3);
    if (!refineCell(cell, restricted.data()) || !inverseMatrix(cell, inverse.data()))
    {
        return false;
    }
    std::unique_ptr<RowArray<double>> rotation(new RowArray<double>(3, 3));
    std::unique_ptr<RowArray<double>> back(new RowArray<double>(3, 3));
    // The cell times R must give the restricted cell, so R is the inverse of the cell times the
    // restricted one. With a = (0, 2, 0), b = (-2, 0, 0) and c = (0, 0, 2), the restricted cell is
    // 2 on the diagonal and R has the rows (0, -1, 0), (1, 0, 0) and (0, 0, 1): a R = (2, 0, 0)
    // and b R = (0, 2, 0). For a left-handed cell the matrix also mirrors.
    multiply(inverse.data(), restricted.data(), rotation->data());
    if (!inverseMatrix(rotation->data(), back->data()))
    {
        return false;
    }

    this->box_x = restricted[0][0];
    this->box_y = restricted[1][1];
    this->box_z = restricted[2][2];
    this->box_xy = restricted[1][0];
    this->box_xz = restricted[2][0];
    this->box_yz = restricted[2][1];
    this->rotateInp = std::move(rotation);
    this->rotateOut = std::move(back);
    // Has to come last, because the check reads the matrices through rotationIn and rotationOut.
    return this->checkFixedAxes();
}

bool LAMMPS::checkFixedAxes() const
{
    // An atom fixed in one component, or free in one, keeps that axis: the
    // rotation must not mix it with the other two.
    bool named[3] = {false, false, false};
    const bool* const* fixeds = this->espresso->getFixeds();
    for (int i = 0; i < this->numAtoms(); ++i)
    {
        const int numFixed = (fixeds[i][0] ? 1 : 0) + (fixeds[i][1] ? 1 : 0) + (fixeds[i][2] ? 1 : 0);
        for (int k = 0; k < 3; ++k)
        {
            // An atom fixed only in z names z, and so does one fixed in x and y but free in z.
            // Atoms fixed in all components or in none name no axis, since any rotation keeps
            // their state.
            if ((numFixed == 1 && fixeds[i][k]) || (numFixed == 2 && !fixeds[i][k]))
            {
                named[k] = true;
            }
        }
    }

    const double* const* matrices[2] = {this->rotationIn(), this->rotationOut()};
    for (int k = 0; k < 3; ++k)
    {
        bool mixed = false;
        for (int m = 0; named[k] && m < 2 && matrices[m] != nullptr; ++m)
        {
            for (int j = 0; j < 3; ++j)
            {
                // Axis k is left alone when row k and column k of the matrix are zero off the
                // diagonal: the row tells where k goes, the column what comes into k.
                mixed =
                    mixed ||
                    (j != k && (fabs(matrices[m][k][j]) > ZERO_COMPONENT || fabs(matrices[m][j][k]) > ZERO_COMPONENT));
            }
        }
        if (mixed)
        {
            printf("\ninconsistent shape of cell for fixed atoms w/ %c-axis.\n", AXES[k]);
            return false;
        }
    }
    return true;
}

// Sizes both arrays to the atom count before setCoords writes into them.
bool LAMMPS::prepareAtoms()
{
    const int natom = this->numAtoms();
    this->coords.resize(natom, 3);
    this->velocs.resize(natom, 3);
    this->setCoords(this->espresso->getCoords());
    return true;
}

void LAMMPS::nameOfShell(char* name) const
{
    snprintf(name, NAME_LENGTH, "%s", SHELL_NAME);
}

// Index 0 gives the script and 5 the trajectory; any other index returns false and leaves name as
// it was.
bool LAMMPS::nameOfCrash(int index, char* name) const
{
    const int count = (int) (sizeof(CRASH_NAMES) / sizeof(CRASH_NAMES[0]));
    if (index < 0 || index >= count)
    {
        return false;
    }
    snprintf(name, NAME_LENGTH, "%s", CRASH_NAMES[index]);
    return true;
}

// The order of the species gives the order of the LAMMPS atom types, since dataText writes type
// ispecs + 1. Each name is preceded by a blank, so the list can be appended directly to a command:
// Si and O give " Si O".
std::string LAMMPS::elementList() const
{
    std::string text;
    for (const std::string& elem : this->espresso->getElems())
    {
        text += " " + elem;
    }
    return text;
}

// Writes a group, a setforce and a velocity command for each pattern that occurs. The patterns
// refer to the axes of the turned frame, which is valid because checkFixedAxes refuses rotations
// that would mix a partly fixed axis.
std::string LAMMPS::freezeText() const
{
    // Patterns xyz of 1 (free) and 0 (fixed), in the order 000, 001, ...,
    // 110; all free (111) needs no group.
    const bool* const* fixeds = this->espresso->getFixeds();
    const int natom = this->numAtoms();
    std::vector<int> patterns((size_t) natom);
    for (int i = 0; i < natom; ++i)
    {
        // An atom fixed only in x gives 0 + 2 + 1 = 3, the digits 011 and thus the words "0.0 NULL
        // NULL": zero in x, untouched in y and z.
        patterns[i] = (fixeds[i][0] ? 0 : 4) + (fixeds[i][1] ? 0 : 2) + (fixeds[i][2] ? 0 : 1);
    }

    std::string text;
    for (int pattern = 0; pattern < 7; ++pattern)
    {
        const int digits[3] = {(pattern >> 2) & 1, (pattern >> 1) & 1, pattern & 1};
        std::string ids;
        for (int i = 0; i < natom; ++i)
        {
            if (patterns[i] != pattern)
            {
                continue;
            }
            // Runs of neighbouring atoms are shortened to ranges and ids count from 1: the indices
            // 0, 1, 2 and 4 become " 1:3 5".
            int last = i;
            while (last + 1 < natom && patterns[last + 1] == pattern)
            {
                ++last;
            }
            ids += driver_format(" %d", i + 1);
            if (last > i)
            {
                ids += driver_format(":%d", last + 1);
            }
            i = last;
        }
        if (ids.empty())
        {
            continue;
        }

        std::string words;
        for (int k = 0; k < 3; ++k)
        {
            words += driver_format(" %s", digits[k] != 0 ? "NULL" : "0.0");
        }
        text += driver_format("group          atoms%d%d%d id", digits[0], digits[1], digits[2]) + ids + "\n";
        text += driver_format("fix            freeze%d%d%d atoms%d%d%d setforce", digits[0], digits[1], digits[2],
                              digits[0], digits[1], digits[2]) +
                words + "\n";
        // Needed beside setforce: without force an atom keeps the velocity it has, so the fixed
        // components must also start at zero.
        text += driver_format("velocity       atoms%d%d%d set", digits[0], digits[1], digits[2]) + words + "\n";
    }
    return text;
}

std::string LAMMPS::ensembleText() const
{
    if (this->nphBoxType == 0)
    {
        return "fix            myEnse all nve\n";
    }

    // The pressure is passed twice below, as start and stop value, so it stays constant during the
    // run. The damping time is held in fs and the metal units want ps, so 1000 becomes 1.
    const double p = this->nphPressure;
    const double damp = this->nphPresDamp / 1000.0;
    const double temp = this->nphPresTemp;
    // One group (F1), two with their own barostats (F2), two coupled (F3),
    // two and their tilt (F4).
    auto one = [&](const char* w) {
        return driver_format("fix            myEnse all nph %s %.16e %.16e %.16e ptemp %.16e\n", w, p, p, damp, temp);
    };
    auto two = [&](const char* w1, const char* w2) {
        return driver_format("fix            myEnse all nph %s %.16e %.16e %.16e %s %.16e %.16e %.16e ptemp %.16e\n",
                             w1, p, p, damp, w2, p, p, damp, temp);
    };
    auto coupled = [&](const char* w1, const char* w2, const char* couple) {
        return driver_format(
            "fix            myEnse all nph %s %.16e %.16e %.16e %s %.16e %.16e %.16e couple %s ptemp %.16e\n", w1, p, p,
            damp, w2, p, p, damp, couple, temp);
    };
    auto tilted = [&](const char* w1, const char* w2, const char* tilt) {
        return driver_format(
            "fix            myEnse all nph %s %.16e %.16e %.16e %s %.16e %.16e %.16e %s 0.0 0.0 %.16e ptemp %.16e\n",
            w1, p, p, damp, w2, p, p, damp, tilt, damp, temp);
    };

    // Types 4 to 6 act on x and y, 7 to 9 on y and z, 10 to 12 on x and z, each time in the order
    // coupled, independent, independent with tilt. Type 8 is therefore y and z with a barostat
    // each.
    switch (this->nphBoxType)
    {
    case 1:
        return one("iso");
    case 2:
        return one("aniso");
    case 4:
        return coupled("x", "y", "xy");
    case 5:
        return two("x", "y");
    case 6:
        return tilted("x", "y", "xy");
    case 7:
        return coupled("y", "z", "yz");
    case 8:
        return two("y", "z");
    case 9:
        return tilted("y", "z", "yz");
    case 10:
        return coupled("x", "z", "xz");
    case 11:
        return two("x", "z");
    case 12:
        return tilted("x", "z", "xz");
    case 13:
        return one("x");
    case 14:
        return one("y");
    case 15:
        return one("z");
    default:  // 3, and any value out of range
        return one("tri");
    }
}

std::string LAMMPS::inputText() const
{
    const std::string elements = this->elementList();
    // The dump writes the steps that are multiples of the interval. With 10 steps and dumpAll off
    // these are 0 and 10, so the last frame, the one onCalculatedTrj reads, is the end of the run
    // in both cases.
    const int interval = this->dumpAll ? 1 : this->numSteps;

    std::string text = "units          metal\n"
                       "boundary       p p p\n"
                       "box            tilt large\n";
    text += this->coulomb != 0 ? "atom_style     charge\n" : "atom_style     atomic\n";
    // On a restart the box, positions and velocities come from the restart file, three levels
    // above the run, and not from dat.lammps, although writeInpFile still writes that file. The
    // step counter is set back to 0 so that the last step of the run is again a multiple of the
    // dump interval.
    if (this->restart)
    {
        text += driver_format("read_restart   ../../../%s\n", RESTART_NAME);
        text += "reset_timestep 0\n";
    }
    else
    {
        text += driver_format("read_data      ./%s\n", DATA_NAME);
    }
    text += this->coulomb != 0 ? "pair_style     nnp/coul/long 10.0\n" : "pair_style     nnp\n";
    if (this->coulomb != 0)
    {
        text += this->coulomb == 2 ? "kspace_style   pppm 1.0e-6\n" : "kspace_style   ewald 1.0e-6\n";
        text += "kspace_modify  gewald 0.5\n";
    }
    text += driver_format("pair_coeff     * * %s", POTENTIAL_PATH) + elements + "\n\n";

    const std::string freeze = this->freezeText();
    if (!freeze.empty())
    {
        text += freeze + "\n";
    }

    text += driver_format("dump           myDump all custom %d %s element x y z vx vy vz", interval, DUMP_NAME);
    text += this->coulomb != 0 ? " q\n" : "\n";
    // LAMMPS gives no fixed order of atoms by itself; sorting by id lets onCalculatedTrj assign
    // row i to atom i.
    text += "dump_modify    myDump sort id\n";
    text += "dump_modify    myDump format float %.16e\n";
    text += "dump_modify    myDump element" + elements + "\n\n";

    // onCalculatedOut picks columns by position: pe must stay the 4th and, at constant enthalpy,
    // ecouple the 7th.
    text += this->nphBoxType == 0 ? "thermo_style   custom step time cpu pe ke etotal temp\n"
                                  : "thermo_style   custom step time cpu pe ke etotal ecouple temp press vol density\n";
    text += "thermo_modify  format float %.16e\n";
    // A row for every step, so that the first row belongs to step 0 and the last to the final
    // step.
    text += "thermo         1\n\n";

    text += this->ensembleText();
    // Held in fs, written in ps: 0.5 becomes 0.0005.
    text += driver_format("timestep       %.16e\n", this->timeStep / 1000.0);
    text += driver_format("run            %d\n\n", this->numSteps);
    text += driver_format("write_restart  ./%s\n\n", RESTART_NAME);
    return text;
}

std::string LAMMPS::dataText() const
{
    const int natom = this->numAtoms();
    const int nspec = this->espresso->getNumSpecs();
    const int* ispecs = this->espresso->getISpecs();
    const double* masses = this->espresso->getMasses();

    // LAMMPS skips the first line of a data file, so the text starts with an empty one.
    std::string text = "\n";
    text += driver_format(" %d  atoms\n", natom);
    text += driver_format(" %d  atom types\n\n", nspec);
    text += driver_format(" %.16e %.16e xlo xhi\n", 0.0, this->box_x);
    text += driver_format(" %.16e %.16e ylo yhi\n", 0.0, this->box_y);
    text += driver_format(" %.16e %.16e zlo zhi\n", 0.0, this->box_z);
    // Written even when the tilts are zero: it makes the box triclinic, and the dump then has
    // three numbers in each line of the box bounds, as onCalculatedTrj requires.
    text += driver_format(" %.16e %.16e %.16e xy xz yz\n\n", this->box_xy, this->box_xz, this->box_yz);

    text += " Atoms\n\n";
    for (int i = 0; i < natom; ++i)
    {
        const double* x = this->coords[i];
        if (this->coulomb != 0)
        {
            // The style charge expects the charge between the type and the position; it starts as
            // 0.0.
            text += driver_format(" %d %d %.16e %.16e %.16e %.16e\n", i + 1, ispecs[i] + 1, 0.0, x[0], x[1], x[2]);
        }
        else
        {
            text += driver_format(" %d %d %.16e %.16e %.16e\n", i + 1, ispecs[i] + 1, x[0], x[1], x[2]);
        }
    }

    // Must come after the Atoms section, because LAMMPS assigns velocities to atoms it already
    // knows.
    text += "\n Velocities\n\n";
    for (int i = 0; i < natom; ++i)
    {
        const double* v = this->velocs[i];
        text += driver_format(" %d %.16e %.16e %.16e\n", i + 1, v[0], v[1], v[2]);
    }

    text += "\n Masses\n\n";
    for (int k = 0; k < nspec; ++k)
    {
        text += driver_format(" %d %.16e\n", k + 1, masses[k]);
    }
    return text + "\n";
}

bool LAMMPS::writeInpFile(const char* directory) const
{
    const std::string dir(directory);
    if (!writeText(dir + "/" + INPUT_NAME, this->inputText()) || !writeText(dir + "/" + DATA_NAME, this->dataText()))
    {
        return false;
    }
    // Without lines from gpu.conf no such file is written into the run.
    if (this->gpuLines.empty())
    {
        return true;
    }
    std::string gpu;
    for (const std::string& line : this->gpuLines)
    {
        gpu += line + "\n";
    }
    return writeText(dir + "/" + GPU_NAME, gpu);
}

// Removes the output of an earlier run in the same directory, so that a run that fails early
// cannot be read back with old results. The result of remove is ignored because the files are
// usually absent.
bool LAMMPS::onCalculating(const char* directory)
{
    const char* const stale[] = {OUTPUT_NAME, ERROR_NAME, DUMP_NAME};
    for (const char* name : stale)
    {
        remove((std::string(directory) + "/" + name).c_str());
    }
    return true;
}

bool LAMMPS::onCalculated(const char* directory)
{
    // Both readers run, so that a crash report comes with every complaint.
    const bool out = this->onCalculatedOut(directory);
    const bool trj = this->onCalculatedTrj(directory);
    return out && trj;
}

// Takes the potential and barostat energies of the first and last thermo rows. The members are set
// only after both rows have been read, so a failure leaves the earlier values.
bool LAMMPS::onCalculatedOut(const char* directory)
{
    const std::string path = std::string(directory) + "/" + OUTPUT_NAME;
    FILE* fp = driver_open_text(path.c_str());
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }

    // The thermo rows of the run: the second line after "Per MPI rank
    // memory ..." (the header comes between) and the line before "Loop time
    // of ...". Lines are read whole, whatever their length.
    std::string line;
    if (!driver_read_line(fp, &line))
    {
        fclose(fp);
        printf("\nno lines in the file: %s\n\n", path.c_str());
        return false;
    }
    std::string previous;
    std::string firstRow;
    int afterPerMpi = -1;
    while (!(line.size() >= 4 && startsWith(line, "Loop")))
    {
        if (line.size() >= 8 && startsWith(line, "Per MPI "))
        {
            afterPerMpi = 0;
        }
        else if (afterPerMpi >= 0 && ++afterPerMpi == 2)
        {
            firstRow = line;
        }
        // Keeps the line just examined, so that when "Loop" appears previous holds the row before
        // it; line is overwritten by the next read.
        previous.swap(line);
        if (!driver_read_line(fp, &line))
        {
            fclose(fp);
            printf("\ntoo less lines in the file: %s\n\n", path.c_str());
            return false;
        }
    }
    fclose(fp);
    const std::string& lastRow = previous;

    // The potential energy is the 4th column, the barostat's (ecouple) the
    // 7th at constant enthalpy; both must be finite numbers.
    double potentials[2] = {0.0, 0.0};
    double barostats[2] = {0.0, 0.0};
    const std::string* rows[2] = {&firstRow, &lastRow};
    const char* const which[2] = {"first", "last"};
    for (int r = 0; r < 2; ++r)
    {
        const std::vector<std::string> tokens = tokensOf(*rows[r]);
        if (!readNumbers(tokens, 3, 1, &potentials[r]))
        {
            printf("\ncannot read %s potential energy from the file: %s\n\n", which[r], path.c_str());
            return false;
        }
        if (this->nphBoxType != 0 && !readNumbers(tokens, 6, 1, &barostats[r]))
        {
            printf("\ncannot read %s barostat energy from the file: %s\n\n", which[r], path.c_str());
            return false;
        }
    }

    this->firstPotential = potentials[0];
    this->lastPotential = potentials[1];
    this->firstBarostat = barostats[0];
    this->lastBarostat = barostats[1];
    return true;
}

// Reads the file twice: once through to find the last frame, then from that place on. Box,
// positions and velocities are replaced only when the whole frame has been read.
bool LAMMPS::onCalculatedTrj(const char* directory)
{
    const std::string path = std::string(directory) + "/" + DUMP_NAME;
    FILE* fp = driver_open_text(path.c_str());
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }

    // The last frame begins after the last line "ITEM: BOX BOUNDS ...".
    std::string line;
    off_t frame = -1;
    while (driver_read_line(fp, &line))
    {
        if (line.size() >= 9 && startsWith(line, "ITEM: BOX"))
        {
            // The position after the heading, so the seek lands on the first line of bounds; -1
            // remains when there is no frame.
            frame = ftello(fp);
        }
    }

    // xlo_bound xhi_bound xy, ylo_bound yhi_bound xz, zlo_bound zhi_bound yz
    double bounds[3][3];
    bool good = frame >= 0 && fseeko(fp, frame, SEEK_SET) == 0;
    for (int k = 0; good && k < 3; ++k)
    {
        good = driver_read_line(fp, &line) && readNumbers(tokensOf(line), 0, 3, bounds[k]);
    }
    if (!good)
    {
        fclose(fp);
        printf("\nincorrect box in the file: %s\n\n", path.c_str());
        return false;
    }
    const double xy = bounds[0][2];
    const double xz = bounds[1][2];
    const double yz = bounds[2][2];
    // The dump gives the bounds of the box around the tilted cell, which reach below the true
    // origin by the negative tilts. With xy = -1, xz = 0.5 and a length of 10 from 0, the x bounds
    // are -1 and 10.5: lo is -1 + 1 - 0 = 0, and the length below is 11.5 - 1 - 0.5 = 10.
    const double lo[3] = {bounds[0][0] - std::min(0.0, xy) - std::min(0.0, xz), bounds[1][0] - std::min(0.0, yz),
                          bounds[2][0]};

    // The header "ITEM: ATOMS element x y z vx vy vz", then one atom per
    // line in the order of the ids; the element word is not used, columns
    // after the velocities (the charge) are ignored.
    if (!driver_read_line(fp, &line))
    {
        fclose(fp);
        printf("\nincorrect atom in the file: %s\n\n", path.c_str());
        return false;
    }
    const int natom = this->numAtoms();
    RowArray<double> positions(natom, 3);
    RowArray<double> velocities(natom, 3);
    for (int i = 0; i < natom; ++i)
    {
        if (!driver_read_line(fp, &line))
        {
            fclose(fp);
            printf("\nnot enough atoms in the file: %s\n\n", path.c_str());
            return false;
        }
        double values[6];
        // Token 0 is the element, so the six numbers start at 1.
        if (!readNumbers(tokensOf(line), 1, 6, values))
        {
            fclose(fp);
            printf("\nincorrect atom in the file: %s\n\n", path.c_str());
            return false;
        }
        for (int k = 0; k < 3; ++k)
        {
            // Moves the origin of the box to 0, where dataText puts it, since a barostat may have
            // shifted the lower bounds.
            positions[i][k] = values[k] - lo[k];
            velocities[i][k] = values[k + 3];
        }
    }
    fclose(fp);

    // The rotations stay as they are: the box of the dump is still in the turned frame, so the
    // getters lead back to the caller's frame as before.
    this->box_xy = xy;
    this->box_xz = xz;
    this->box_yz = yz;
    this->box_x = bounds[0][1] - bounds[0][0] - fabs(xy) - fabs(xz);
    this->box_y = bounds[1][1] - bounds[1][0] - fabs(yz);
    this->box_z = bounds[2][1] - bounds[2][0];
    this->coords = positions;
    this->velocs = velocities;
    return true;
}
