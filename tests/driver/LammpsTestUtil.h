#ifndef LAMMPSTESTUTIL_H_
#define LAMMPSTESTUTIL_H_

// The MD adapter for tests: an 8-atom SiC cell and its espresso.in, the two
// adapters built on it, LAMMPS data files and dumps read back on the test's
// own terms, and the 3 x 3 algebra to compare frames.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "ESPRESSO.h"
#include "LAMMPS.h"
#include "RowArray.h"
#include "TemplateFiles.h"

#include <array>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace drivertest
{

typedef std::array<double, 3> Vec3;
typedef std::array<Vec3, 3> Mat3;

inline Mat3 multiply(const Mat3& a, const Mat3& b)
{
    Mat3 c{};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    return c;
}

inline Mat3 transpose(const Mat3& a)
{
    Mat3 t{};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            t[i][j] = a[j][i];
        }
    }
    return t;
}

inline double determinant(const Mat3& m)
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// By Cramer's rule, written apart from the adapter's.
inline Mat3 inverse(const Mat3& m)
{
    const double det = determinant(m);
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
        }
    }
    return r;
}

// The row vector v times m.
inline Vec3 times(const Vec3& v, const Mat3& m)
{
    Vec3 r{};
    for (int j = 0; j < 3; ++j)
    {
        r[j] = v[0] * m[0][j] + v[1] * m[1][j] + v[2] * m[2][j];
    }
    return r;
}

inline double maxAbs(const Mat3& m)
{
    double largest = 0.0;
    for (const Vec3& row : m)
    {
        for (double v : row)
        {
            largest = std::max(largest, std::fabs(v));
        }
    }
    return largest;
}

// Rows (lx, 0, 0), (xy, ly, 0), (xz, yz, lz) of a box lx ly lz xy xz yz.
inline Mat3 boxMatrix(const double* box)
{
    return Mat3{{{box[0], 0.0, 0.0}, {box[3], box[1], 0.0}, {box[4], box[5], box[2]}}};
}

// The vectors of a table of rows, and back.
inline std::vector<Vec3> vectorsOf(const RowArray<double>& rows)
{
    std::vector<Vec3> vectors((size_t) rows.rows());
    for (int i = 0; i < rows.rows(); ++i)
    {
        vectors[i] = {rows[i][0], rows[i][1], rows[i][2]};
    }
    return vectors;
}

inline RowArray<double> rowsOf(const std::vector<Vec3>& vectors)
{
    RowArray<double> rows((int) vectors.size(), 3);
    for (size_t i = 0; i < vectors.size(); ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            rows[(int) i][k] = vectors[i][k];
        }
    }
    return rows;
}

inline RowArray<double> rowsOf(const Mat3& m)
{
    return rowsOf(std::vector<Vec3>(m.begin(), m.end()));
}

// Zinc-blende SiC (a = 4.36 A) in a cell whose a and b lie in the xy plane
// but not along x: the MD frame turns about z only, so that atoms may be
// fixed in z. The restricted box has three negative tilts.
const Mat3 SIC_CELL = {{{3.78, 2.17, 0.0}, {-2.25, 3.74, 0.0}, {-0.12, -0.09, 4.33}}};

// Fractional coordinates, displaced from the perfect crystal: Si, then C.
const double SIC_FRACTIONS[8][3] = {{0.01, -0.005, 0.002},  {0.004, 0.497, 0.51},  {0.495, 0.006, 0.503},
                                    {0.502, 0.509, -0.004}, {0.252, 0.247, 0.255}, {0.246, 0.754, 0.748},
                                    {0.757, 0.251, 0.746},  {0.749, 0.745, 0.256}};

// espresso.in of the cell; flags[i] (when given) follows atom i's
// position, as pw.x's movement flags (" 0 0 1").
inline std::string sicInput(const Mat3& cell = SIC_CELL, const std::vector<std::string>& flags = {})
{
    std::ostringstream in;
    in.precision(17);
    in << "&CONTROL\n  calculation = 'scf'\n  tprnfor = .true.\n  tkirun = .true.\n/\n"
          "&SYSTEM\n  ibrav = 0, nat = 8, ntyp = 2, nosym = .true.\n  ecutwfc = 20.0\n/\n"
          "&ELECTRONS\n/\nK_POINTS {gamma}\nCELL_PARAMETERS {angstrom}\n";
    for (const Vec3& row : cell)
    {
        in << "  " << row[0] << " " << row[1] << " " << row[2] << "\n";
    }
    in << "ATOMIC_SPECIES\nSi -1.0 Si.pz-vbc.UPF\nC -1.0 C.UPF\nATOMIC_POSITIONS {crystal}\n";
    for (int i = 0; i < 8; ++i)
    {
        in << (i < 4 ? "Si " : "C  ") << SIC_FRACTIONS[i][0] << " " << SIC_FRACTIONS[i][1] << " " << SIC_FRACTIONS[i][2]
           << (i < (int) flags.size() ? flags[i] : "") << "\n";
    }
    return in.str();
}

// Velocities handed to the adapter (A/ps, DFT frame), of a few hundred K.
inline std::vector<Vec3> sicVelocities()
{
    std::vector<Vec3> v(8);
    for (int i = 0; i < 8; ++i)
    {
        v[i] = {2.5 - 0.7 * i, 0.4 * i - 1.6, 1.2 - 0.3 * i};
    }
    return v;
}

struct Adapters
{
    std::unique_ptr<ESPRESSO> espresso;
    std::unique_ptr<LAMMPS> lammps;
};

// Both adapters on an input, in the current directory (with the default
// scripts); their reports stay out of the test's output.
inline Adapters adaptersOf(const std::string& input)
{
    TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
    TemplateFiles::templateShellOfLAMMPS("lammps.sh", false);
    testutil::writeFile("espresso.in", input);
    CaptureStdout capture;
    Adapters adapters;
    adapters.espresso.reset(new ESPRESSO("espresso.in"));
    adapters.lammps.reset(new LAMMPS(adapters.espresso.get()));
    return adapters;
}

// The adapter's state in the DFT frame.
inline Mat3 cellOf(const LAMMPS& lammps)
{
    RowArray<double> cell(3, 3);
    lammps.getCell(cell.data());
    return Mat3{{{cell[0][0], cell[0][1], cell[0][2]},
                 {cell[1][0], cell[1][1], cell[1][2]},
                 {cell[2][0], cell[2][1], cell[2][2]}}};
}

inline std::vector<Vec3> coordsOf(const LAMMPS& lammps, int numAtoms)
{
    RowArray<double> rows(numAtoms, 3);
    lammps.getCoords(rows.data());
    return vectorsOf(rows);
}

inline std::vector<Vec3> velocsOf(const LAMMPS& lammps, int numAtoms)
{
    RowArray<double> rows(numAtoms, 3);
    lammps.getVelocs(rows.data());
    return vectorsOf(rows);
}

// A data file as the adapter writes it: the box and the atoms.
struct DataFile
{
    double box[6] = {0, 0, 0, 0, 0, 0};  // lx ly lz xy xz yz
    std::vector<int> types;
    std::vector<Vec3> x;
    std::vector<Vec3> v;
    std::vector<double> masses;
};

inline DataFile readDataFile(const std::string& path)
{
    DataFile data;
    std::string section;
    for (const std::string& line : testutil::splitLines(testutil::readFile(path)))
    {
        const std::vector<std::string> w = testutil::splitWords(line);
        if (w.size() == 1)
        {
            section = w[0];
        }
        else if (w.size() == 4 && (w[2] == "xlo" || w[2] == "ylo" || w[2] == "zlo"))
        {
            data.box[w[2][0] - 'x'] = std::stod(w[1]) - std::stod(w[0]);
        }
        else if (w.size() == 6 && w[3] == "xy")
        {
            for (int k = 0; k < 3; ++k)
            {
                data.box[3 + k] = std::stod(w[k]);
            }
        }
        else if (section == "Atoms" && w.size() >= 5)
        {
            const size_t first = w.size() - 3;
            data.types.push_back(std::stoi(w[1]));
            data.x.push_back({std::stod(w[first]), std::stod(w[first + 1]), std::stod(w[first + 2])});
        }
        else if (section == "Velocities" && w.size() == 4)
        {
            data.v.push_back({std::stod(w[1]), std::stod(w[2]), std::stod(w[3])});
        }
        else if (section == "Masses" && w.size() == 2)
        {
            data.masses.push_back(std::stod(w[1]));
        }
    }
    return data;
}

// The difference of two positions as the shortest image in a cell.
inline Vec3 imageDifference(const Vec3& a, const Vec3& b, const Mat3& cell)
{
    const Vec3 d = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    Vec3 f = times(d, inverse(cell));
    for (double& v : f)
    {
        v -= std::round(v);
    }
    return times(f, cell);
}

// A run tree as the loop makes it: the working directory holds the
// scripts, movra_dat/period.1 the potential, and each trajectory runs in
// movra_dat/period.1/nnp.N.
inline void makeRunTree(const std::string& potential)
{
    makeDirectory("movra_dat");
    makeDirectory("movra_dat/period.1");
    testutil::writeFile("movra_dat/period.1/ffield.kirun", potential);
}

// One run through the runner, its report captured.
inline bool calculate(LAMMPS* lammps, const std::string& directory, std::string* out)
{
    CaptureStdout capture;
    const bool result = lammps->calculate(directory.c_str(), false);
    *out = capture.text();
    return result;
}

// What onCalculated says and finds in a run directory.
struct Reading
{
    bool result;
    std::string out;
};

inline Reading readOutputs(LAMMPS* lammps, const std::string& directory)
{
    CaptureStdout capture;
    const bool result = lammps->onCalculated(directory.c_str());
    return {result, capture.text()};
}

inline double length(const Vec3& v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

}

#endif
