// lammps_lj_twin: the lammps layer with a Lennard-Jones model in place of the
// trainer's networks, so that pair_style nnp can be compared with LAMMPS's
// own pair_style lj/cut on the same input. Its potential file holds
//
//     epsilon sigma cutoff          (eV, Angstrom, Angstrom)
//     label label ...               (the elements it knows)
//     per-atom no                   (optional: it gives no per-atom values)
//
// and every pair of atoms interacts with 4 epsilon ((sigma/r)^12 - (sigma/r)^6)
// below the cut-off, unshifted, as lj/cut does; each atom of a pair takes
// half of its energy and virial. Lines beginning with '#' are comments.
#include "Common.h"
#include "LammpsLayer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

// Evaluates the pair sum directly from the positions it is given, with no neighbour list. The
// constructor fills every field from the file or stops the run, so compute and elementIndex can
// rely on a positive sigma and cut-off. After that no method changes the object.
class LennardJones : public ForceModel
{
public:
    explicit LennardJones(const std::string& fileName);

    double cutoff() const override { return this->rc; }
    int elementIndex(const std::string& label) const override;
    // An empty string means that per-atom values can be had; other text is the reason why not.
    std::string atomValuesMissing() const override
    {
        return this->atomValues ? "" : "its file says per-atom no";
    }
    void compute(const double* lattice, int numAtoms, const int* elements, const double* positions, double* energy,
                 double* forces, double* virial, double* atomEnergies, double* atomVirials) override;

private:
    std::string fileName;
    double epsilon;
    double sigma;
    double rc;
    std::vector<std::string> labels;
    // When false, compute stops if it is given an array for atom energies or atom virials.
    bool atomValues;
};

LennardJones::LennardJones(const std::string& fileName)
    : fileName(fileName), epsilon(0.0), sigma(0.0), rc(0.0), atomValues(true)
{
    FILE* fp = fopen(fileName.c_str(), "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %.200s", fileName.c_str());
    }
    char line[LINE_LENGTH];
    std::vector<std::vector<std::string>> rows;
    int status = 0;
    // The loop ends on any status other than 1. A negative one is a failed read and is only acted
    // on below, after the file is closed.
    while ((status = readTextLine(fp, line, sizeof(line))) == 1)
    {
        char* tokens[16];
        // The clamp keeps the range copied below inside tokens, even if text_split reports more
        // than 16. The words are copied into strings because line is overwritten by the next read.
        const int count = std::min(text_split(line, tokens, 16), 16);
        if (count > 0 && tokens[0][0] != '#')
        {
            rows.emplace_back(tokens, tokens + count);
        }
    }
    fclose(fp);

    // The optional row counts only as the third one. Taking it off here lets the check below ask
    // for exactly two rows in both cases.
    if (rows.size() == 3 && rows[2] == std::vector<std::string>({"per-atom", "no"}))
    {
        this->atomValues = false;
        rows.pop_back();
    }
    // The size tests come first, so the rows are indexed only when they exist. Writing !(x > 0.0)
    // instead of x <= 0.0 also rejects NaN. Epsilon may have any sign or be zero.
    if (status < 0 || rows.size() != 2 || rows[0].size() != 3 || !text_to_double(rows[0][0].c_str(), &this->epsilon) ||
        !text_to_double(rows[0][1].c_str(), &this->sigma) || !text_to_double(rows[0][2].c_str(), &this->rc) ||
        !(this->sigma > 0.0) || !(this->rc > 0.0))
    {
        stop_by_format("incorrect Lennard-Jones file: %.200s", fileName.c_str());
    }
    this->labels = rows[1];
}

// The index is the label's position in the file's second row; of a repeated label the first
// position is returned. No return follows the stop, so the method relies on stop_by_format not
// coming back.
int LennardJones::elementIndex(const std::string& label) const
{
    for (size_t k = 0; k < this->labels.size(); ++k)
    {
        if (this->labels[k] == label)
        {
            return (int) k;
        }
    }
    stop_by_format("there is unknown element: %.60s: %.200s", label.c_str(), this->fileName.c_str());
}

// The lattice holds the cell vectors a, b, c one after another. The element argument is unnamed
// because all kinds share one epsilon and sigma. The two per-atom arrays may be null, in which
// case they are skipped; the other outputs are overwritten.
void LennardJones::compute(const double* lattice, int numAtoms, const int*, const double* positions, double* energy,
                           double* forces, double* virial, double* atomEnergies, double* atomVirials)
{
    if ((atomEnergies != nullptr || atomVirials != nullptr) && !this->atomValues)
    {
        stop_by_error("the Lennard-Jones twin was asked for per-atom values.");
    }

    // Fractional coordinates in [0, 1), and the images that can lie within
    // the cut-off: the cell's heights across its three pairs of faces.
    const double* a = lattice;
    const double* b = lattice + 3;
    const double* c = lattice + 6;
    // The cross products b x c, c x a and a x b are normal to the three pairs of faces. They serve
    // twice: for the heights and for the fractional coordinates.
    const double bc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const double ca[3] = {c[1] * a[2] - c[2] * a[1], c[2] * a[0] - c[0] * a[2], c[0] * a[1] - c[1] * a[0]};
    const double ab[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    // The volume is signed, negative for a left-handed cell. The division by it below needs that
    // sign, while the heights take its absolute value.
    const double volume = a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2];
    const double* normals[3] = {bc, ca, ab};
    int reach[3];
    for (int k = 0; k < 3; ++k)
    {
        const double* n = normals[k];
        const double height = std::fabs(volume) / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Wrapped atoms differ by less than one cell, so image n is more than (|n| - 1) heights
        // away. With a cut-off of 10 and a height of 4 the reach is ceil(2.5) + 1 = 4, and
        // anything beyond image 4 is over 16 away. Without the + 1, pairs near opposite faces
        // could be lost.
        reach[k] = (int) std::ceil(this->rc / height) + 1;
    }

    std::vector<double> wrapped(3 * (size_t) numAtoms);
    for (int i = 0; i < numAtoms; ++i)
    {
        const double* r = positions + 3 * i;
        double s[3];
        for (int k = 0; k < 3; ++k)
        {
            s[k] = (r[0] * normals[k][0] + r[1] * normals[k][1] + r[2] * normals[k][2]) / volume;
            // Floor also brings negative values into the cell: -0.25 becomes 0.75. The reach above
            // holds only for atoms wrapped this way.
            s[k] -= std::floor(s[k]);
        }
        for (int d = 0; d < 3; ++d)
        {
            wrapped[3 * i + d] = s[0] * a[d] + s[1] * b[d] + s[2] * c[d];
        }
    }

    *energy = 0.0;
    // The pair loop only adds to the outputs, so whatever the caller left in them must be cleared
    // first.
    for (int k = 0; k < 3 * numAtoms; ++k)
    {
        forces[k] = 0.0;
    }
    for (int k = 0; k < 6; ++k)
    {
        virial[k] = 0.0;
    }
    for (int i = 0; atomEnergies != nullptr && i < numAtoms; ++i)
    {
        atomEnergies[i] = 0.0;
    }
    for (int i = 0; atomVirials != nullptr && i < 6 * numAtoms; ++i)
    {
        atomVirials[i] = 0.0;
    }

    const double rc2 = this->rc * this->rc;
    for (int i = 0; i < numAtoms; ++i)
    {
        // Starting at i visits each pair of different atoms once. The image loops run over both
        // signs, so no second visit with i and j exchanged is needed. For i == j, images n and -n
        // are the same pair seen twice, hence the half weight.
        for (int j = i; j < numAtoms; ++j)
        {
            // a pair of one atom with its own images counts half
            const double weight = i == j ? 0.5 : 1.0;
            for (int n0 = -reach[0]; n0 <= reach[0]; ++n0)
                for (int n1 = -reach[1]; n1 <= reach[1]; ++n1)
                    for (int n2 = -reach[2]; n2 <= reach[2]; ++n2)
                    {
                        if (i == j && n0 == 0 && n1 == 0 && n2 == 0)
                        {
                            continue;
                        }
                        double d[3];
                        for (int k = 0; k < 3; ++k)
                        {
                            d[k] = wrapped[3 * j + k] + n0 * a[k] + n1 * b[k] + n2 * c[k] - wrapped[3 * i + k];
                        }
                        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                        // A pair at exactly the cut-off does not interact. Comparing squares saves
                        // a square root.
                        if (r2 >= rc2)
                        {
                            continue;
                        }
                        // This is (sigma/r)^6. At r = sigma it is 1 and the energy is 0; at the
                        // minimum it is 0.5, which gives e = 4 epsilon (0.25 - 0.5) = -epsilon and
                        // no force.
                        const double s6 = std::pow(this->sigma * this->sigma / r2, 3);
                        const double e = weight * 4.0 * this->epsilon * (s6 * s6 - s6);
                        *energy += e;
                        // force on j along d, over r
                        const double fpair = weight * 24.0 * this->epsilon * (2.0 * s6 * s6 - s6) / r2;
                        for (int k = 0; k < 3; ++k)
                        {
                            // Equal and opposite parts keep the total force at zero. For an atom
                            // and its own image the two lines cancel, yet the pair still adds to
                            // energy and virial.
                            forces[3 * j + k] += fpair * d[k];
                            forces[3 * i + k] -= fpair * d[k];
                        }
                        // The order is xx, yy, zz, xy, xz, yz, for the total and for each atom.
                        // Repulsion gives positive diagonal terms.
                        const double w[6] = {fpair * d[0] * d[0], fpair * d[1] * d[1], fpair * d[2] * d[2],
                                             fpair * d[0] * d[1], fpair * d[0] * d[2], fpair * d[1] * d[2]};
                        for (int k = 0; k < 6; ++k)
                        {
                            virial[k] += w[k];
                        }
                        if (atomEnergies != nullptr)
                        {
                            // For i == j both halves land on the same atom, so the atom energies
                            // still add up to the total.
                            atomEnergies[i] += 0.5 * e;
                            atomEnergies[j] += 0.5 * e;
                        }
                        for (int k = 0; atomVirials != nullptr && k < 6; ++k)
                        {
                            atomVirials[6 * i + k] += 0.5 * w[k];
                            atomVirials[6 * j + k] += 0.5 * w[k];
                        }
                    }
        }
    }
}

// Has the signature the layer expects of a loader; the caller owns the model it gets.
std::unique_ptr<ForceModel> loadLennardJones(const std::string& fileName)
{
    return std::unique_ptr<ForceModel>(new LennardJones(fileName));
}

}

int main(int argc, char** argv)
{
    // The layer receives the loader function, not a model, so main itself reads no potential file.
    LammpsLayer layer(loadLennardJones);
    return layer.run(argc, argv);
}
