#ifndef REAXPARAM_H_
#define REAXPARAM_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Atomic numbers that the element map covers (1 to 256).
#define REAX_NUM_ATOM_NUMS 256

// One value per pair of elements, n x n, zero until set; table[i][j] is the
// value of the pair (i, j). ReaxParam keeps every table symmetric.
class ReaxPairTable
{
public:
    void allocate(int numElems);

    double* operator[](int i) { return this->values.data() + (size_t) i * (size_t) this->size; }
    const double* operator[](int i) const { return this->values.data() + (size_t) i * (size_t) this->size; }

private:
    int size = 0;
    std::vector<double> values;
};

// The parameters of a ReaxFF force-field file ("ffield.reax"): the general
// parameters of the bond-order correction, the coordination terms and the
// van der Waals taper, the atom, bond and off-diagonal sections, and the
// values derived from them. Only the leading sections of the file are read;
// the angle, torsion and hydrogen-bond sections behind them are not.
//
// Units are the file's: lengths in Angstrom, energies in kcal/mol. Element
// indices follow the order of the atom section, from 0. Everything is
// complete when the constructor returns; any error in the file stops the
// program with a message.
class ReaxParam
{
public:
    // rcut: neighbour cut-off of the bond-order terms (5.0 when not positive).
    ReaxParam(double rcut, const char* fileName);

    // The same from the text of such a file, read by the caller.
    struct TextSource {};
    ReaxParam(double rcut, const std::string& text, TextSource);
    virtual ~ReaxParam();

    ReaxParam(const ReaxParam&) = delete;
    ReaxParam& operator=(const ReaxParam&) = delete;

    // Collective: every rank reads the file on the calling thread, rank 0
    // first, so that an error in the file stops the job with rank 0's
    // message alone, before any other rank reads it. The set is complete and
    // read-only: the threads of a rank may share it.
    static std::shared_ptr<const ReaxParam> readByEveryRank(double rcut, const char* fileName);

    // Element index of an atomic number, -1 when the file does not list it.
    int atomNumToElement(int atomNum) const;

    int numElems;
    std::vector<int> atomNums;

    double rcut_bond;
    double rcut_vdw;
    double BO_cut;

    std::vector<double> mass;
    std::vector<double> r_atom_sigma;
    std::vector<double> r_atom_pi;
    std::vector<double> r_atom_pipi;
    ReaxPairTable r_pair_sigma;
    ReaxPairTable r_pair_pi;
    ReaxPairTable r_pair_pipi;

    ReaxPairTable p_bo1;
    ReaxPairTable p_bo2;
    ReaxPairTable p_bo3;
    ReaxPairTable p_bo4;
    ReaxPairTable p_bo5;
    ReaxPairTable p_bo6;

    ReaxPairTable De_sigma;
    ReaxPairTable De_pi;
    ReaxPairTable De_pipi;
    ReaxPairTable p_be1;
    ReaxPairTable p_be2;

    ReaxPairTable ovc_corr;
    ReaxPairTable v13_corr;

    // 1 for a pair of elements that the bond section lists, else 0.
    ReaxPairTable bond_listed;

    double p_boc1;
    double p_boc2;
    std::vector<double> p_boc3_atom;
    std::vector<double> p_boc4_atom;
    std::vector<double> p_boc5_atom;
    ReaxPairTable p_boc3;
    ReaxPairTable p_boc4;
    ReaxPairTable p_boc5;

    ReaxPairTable p_over1;
    std::vector<double> p_over2;
    double p_over3;
    double p_over4;
    std::vector<double> p_over5;
    double p_over6;
    double p_over7;
    double p_over8;

    std::vector<double> Val;
    std::vector<double> Val_e;
    std::vector<double> Val_boc;
    std::vector<double> Val_ang;

    std::vector<double> p_lp2;
    std::vector<double> n_lp_opt;
    double r1_lp;
    double r2_lp;
    double lambda_lp;

    bool shielding;
    bool innerWall;
    double swa_vdw;
    double swb_vdw;
    double Tap_vdw[8];

    std::vector<double> D_vdw_atom;
    std::vector<double> alpha_vdw_atom;
    std::vector<double> gammaw_atom;
    std::vector<double> r_vdw_atom;
    std::vector<double> p_core1_atom;
    std::vector<double> p_core2_atom;
    std::vector<double> p_core3_atom;
    ReaxPairTable D_vdw;
    ReaxPairTable alpha_vdw;
    ReaxPairTable gammaw;
    ReaxPairTable r_vdw;
    double p_vdw;
    ReaxPairTable p_core1;
    ReaxPairTable p_core2;
    ReaxPairTable p_core3;

    int atomNumMap[REAX_NUM_ATOM_NUMS];

private:
    // The element symbols as the file writes them, for messages.
    std::vector<std::string> symbols;

    void initialize(double rcut);
    void readFFieldReax(FILE* fp);
    void readGeneralParameters(FILE* fp);
    void readAtomParameters(FILE* fp);
    void readBondParameters(FILE* fp);
    void readOffDiagParameters(FILE* fp);

    void modifyParameters();
    void modifyParametersBondOrder();
    void modifyParametersLonePairNumber();
    void modifyParametersVanDerWaalsEnergy();
    void createAtomNumMap();

    void allocateAllData();
    void setPairData(ReaxPairTable& table, int i, int j, double value);

    // Replaces every pair value below 1e-16 by the geometric mean of the two
    // element values (or by their arithmetic mean).
    void mixPairData(ReaxPairTable& table, const std::vector<double>& atomData, bool geometric);

    // Stops with the message when the pair value is not a number (two
    // element values of opposite sign under a square root).
    void checkMixed(const ReaxPairTable& table, const char* name, int i, int j) const;

    [[noreturn]] void stopForElement(const char* message, int i) const;
    [[noreturn]] void stopForPair(const char* message, int i, int j) const;
};

#endif
