#ifndef LAMMPSLAYER_H_
#define LAMMPSLAYER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A potential as the layer hands it to LAMMPS: whole configurations in,
// energy, forces and virial out (the conventions of PotentialEvaluator).
class ForceModel
{
public:
    virtual ~ForceModel() {}

    // no interaction reaches further (Angstrom)
    virtual double cutoff() const = 0;

    // index of an element label; stops for a label the potential lacks
    virtual int elementIndex(const std::string& label) const = 0;

    // lattice: rows a, b, c; positions and forces: x y z per atom; virial:
    // xx yy zz xy xz yz, W = -dE/de.
    virtual void compute(const double* lattice, int numAtoms, const int* elements, const double* positions,
                         double* energy, double* forces, double* virial) = 0;
};

// Reads the potential named by pair_coeff; stops on any problem with it.
typedef std::unique_ptr<ForceModel> (*ForceModelLoader)(const std::string& fileName);

// The program: Debian's LAMMPS library running an input in which
//     pair_style nnp
//     pair_coeff * * FILE E1 E2 ...
// are served by a ForceModel. Every other command goes to LAMMPS as it is.
// pair_style nnp is held back; at its pair_coeff the layer loads FILE, maps
// atom type k to the label Ek, and issues
//     pair_style zero CUTOFF
//     pair_coeff * *
//     fix kirun_nnp all external pf/callback 1 1
//     fix_modify kirun_nnp energy yes virial yes
// so that the potential's forces come before those of later fixes (setforce)
// and its energy and virial enter pe, pressure and the barostat. The
// callback hands LAMMPS's box and atoms (in the order of their ids) to the
// model and its results back.
class LammpsLayer
{
public:
    explicit LammpsLayer(ForceModelLoader loader);
    ~LammpsLayer();

    LammpsLayer(const LammpsLayer&) = delete;
    LammpsLayer& operator=(const LammpsLayer&) = delete;

    // Arguments as LAMMPS takes them; the input is standard input or the
    // file of -in (or -i). Returns the exit status.
    int run(int argc, char** argv);

private:
    ForceModelLoader loader;
    void* lmp;

    // pair_style nnp was given and waits for its pair_coeff
    bool heldStyle;
    // read_restart came after the last pair_style: the restart file holds
    // the pair style zero of the layer, not the potential
    bool restartPending;
    // the model and the fix that serves it
    std::unique_ptr<ForceModel> model;
    bool fixDefined;
    std::vector<int> typeElements;  // by atom type, from 1

    // fixes defined so far (id -> style), for the order check
    std::map<std::string, std::string> fixes;

    // per call, kept for the next
    std::vector<int> order;
    std::vector<int> elements;
    std::vector<double> positions;
    std::vector<double> forces;

    void runInput(FILE* fp, const std::string& name, int depth);
    void execute(const std::string& command, int depth);
    void command(const std::string& text);
    void pairStyle(const std::vector<std::string>& words, const std::string& command);
    void pairCoeff(const std::vector<std::string>& words);
    void removeFix();

    static void callback(void* self, int64_t step, int numLocal, int* ids, double** x, double** f);
    void evaluate(int numLocal, const int* ids, double** x, double** f);
};

#endif
