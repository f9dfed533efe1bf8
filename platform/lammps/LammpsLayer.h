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

    // Why the model gives no per-atom energies and virials; empty when it
    // gives them.
    virtual std::string atomValuesMissing() const { return std::string(); }

    // lattice: rows a, b, c; positions and forces: x y z per atom; virial:
    // xx yy zz xy xz yz, W = -dE/de. atomEnergies (one per atom) and
    // atomVirials (6 per atom, the order of virial) are each atom's share,
    // summing to energy and virial; null when not wanted.
    virtual void compute(const double* lattice, int numAtoms, const int* elements, const double* positions,
                         double* energy, double* forces, double* virial, double* atomEnergies,
                         double* atomVirials) = 0;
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
// model and its results back, with the per-atom energies and virials when
// a compute pe/atom or stress/atom asks for them. write_data leaves out the
// coefficients (nocoeff), which would name the pair style zero.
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
    std::string modelFile;
    bool fixDefined;
    std::vector<int> typeElements;  // by atom type, from 1

    // fixes defined so far (id -> style), for the order check
    std::map<std::string, std::string> fixes;
    // per-atom computes of energy or virial (id -> words of the command)
    std::map<std::string, std::vector<std::string>> atomComputes;
    bool withAtomEnergies;
    bool withAtomVirials;

    // per call, kept for the next
    std::vector<int> order;
    std::vector<int> elements;
    std::vector<double> positions;
    std::vector<double> forces;
    std::vector<double> atomEnergies;
    std::vector<double> atomVirials;
    std::vector<double> localEnergies;
    std::vector<double> localVirials;
    std::vector<double*> localVirialRows;

    void runInput(FILE* fp, const std::string& name, int depth);
    void execute(const std::string& command, int depth);
    void command(const std::string& text);
    void pairStyle(const std::vector<std::string>& words, const std::string& command);
    void pairCoeff(const std::vector<std::string>& words);
    void removeFix();
    void checkAtomComputes();
    std::string writeData(const std::vector<std::string>& words, const std::string& text) const;

    static void callback(void* self, int64_t step, int numLocal, int* ids, double** x, double** f);
    void evaluate(int numLocal, const int* ids, double** x, double** f);
};

#endif
