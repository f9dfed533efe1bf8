#ifndef ESPRESSO_H_
#define ESPRESSO_H_

#include "Calculator.h"
#include "RowArray.h"

#include <string>
#include <vector>

// The adapter of Quantum ESPRESSO's pw.x, run by the script espresso.sh.
// At construction it reads the user's espresso.in, refuses inputs that the
// driver cannot use, and parses the cell, the species and the atoms. From
// then on it holds the current geometry: every run repeats the user's file
// line for line, with the cell and the positions replaced by the current
// ones in angstrom, and reads the total energy and the forces back from
// espresso.out. pw.x writes the training record pwscf.kirun beside it.
class ESPRESSO : public Calculator
{
public:
    // Lines of espresso.in hold at most 511 characters and labels at most 7;
    // at most 2047 lines are repeated in every run.
    static const int INPUT_LINE_LENGTH = 512;
    static const int LABEL_LENGTH = 8;
    static const int MAX_LINES = 2048;

    // Units of the cards.
    static const int UNIT_BOHR = 1;
    static const int UNIT_ANGSTROM = 2;
    static const int UNIT_ALAT = 3;
    static const int UNIT_CRYSTAL = 4;

    // Reads espresso.sh and then fileInp; an input that cannot be used
    // stops the driver.
    explicit ESPRESSO(const char* fileInp);
    ~ESPRESSO() override;

    int getNumSpecs() const
    {
        return this->numSpecs;
    }

    const std::vector<std::string>& getElems() const
    {
        return this->elems;
    }

    const double* getMasses() const  // g/mol
    {
        return this->masses.data();
    }

    int getNumAtoms() const
    {
        return this->numAtoms;
    }

    const int* getISpecs() const
    {
        return this->ispecs.data();
    }

    const double* const* getCoords() const  // angstrom
    {
        return this->coords.data();
    }

    const bool* const* getFixeds() const
    {
        return this->fixeds.data();
    }

    const double* const* getCell() const  // angstrom, the vectors as rows
    {
        return this->cell.data();
    }

    double getEnergy() const  // eV, of the last run
    {
        return this->energy;
    }

    const double* const* getForces() const  // eV/angstrom, of the last run
    {
        return this->forces.data();
    }

    bool isConverged() const
    {
        return this->converged;
    }

    // Copy the values; the caller's arrays are not kept.
    void setCell(const double* const* cell);
    void setCoords(const double* const* coords);

    // The steps of reading the input, in the order the constructor runs them.
    bool readInpFile(const char* fileInp);
    bool parseSpecs();
    bool parseCell();
    bool parseAtoms();
    void showGeometry() const;

    // The element part of a label (at most its first two characters, cut
    // before a digit, ':', blank, '#', '*', '+', '-', '_' or '~'), and its
    // atomic number; an element that is not in the table stops the driver.
    static std::string toRealElementName(const std::string& label);
    static int elementToAtomNum(const std::string& label);
    static double atomNumToMass(int atomNum);

    // A copy of a line without its comment, with the separators of the
    // input (, = ( ) { } [ ] " ' tab CR LF) as blanks and no trailing blanks.
    static std::string cleanLine(const std::string& line);

    void nameOfShell(char* name) const override;
    bool nameOfCrash(int index, char* name) const override;
    bool writeInpFile(const char* directory) const override;
    bool onCalculating(const char* directory) override;
    bool onCalculated(const char* directory) override;

private:
    typedef std::vector<std::string> Tokens;

    // What the main lines of the input set, as readInpFile finds it.
    struct Checks
    {
        bool calculation = true;
        bool tprnfor = false;
        bool tkirun = false;
        bool nosym = false;
        bool ibrav = false;
        bool prefix = false;
        bool outdir = false;
        int numSpecies = 0;  // ntyp; 0 while unset
        int numAtoms = 0;    // nat; 0 while unset
    };

    std::vector<std::string> mainLines;
    int numMains;
    std::vector<std::string> specLines;
    int numSpecs;
    std::vector<std::string> atomLines;
    int numAtoms;
    int unitAtoms;
    std::vector<std::string> cellLines;
    int numCells;
    int unitCells;
    bool cellDefined;

    bool converged;
    double energy;
    std::vector<std::string> elems;
    std::vector<double> masses;
    std::vector<int> ispecs;
    RowArray<double> coords;
    RowArray<bool> fixeds;
    RowArray<double> forces;
    RowArray<double> cell;

    void deallocateAllLines();
    void deallocateSpecs();
    void deallocateAtoms();
    void deallocateCell();

    static Tokens toTokens(const std::string& cleaned);
    static const std::string* tokenAfter(const Tokens& tokens, const char* key);

    // The checks of one cleaned main line, on its tokens: a key counts
    // wherever it stands, and the token after it is its value.
    static void checkLogical(const char* key, bool* status, const Tokens& tokens);
    static void checkCalculation(bool* status, const Tokens& tokens);
    static void checkForce(bool* status, const Tokens& tokens);
    static void checkKirun(bool* status, const Tokens& tokens);
    static void checkNosym(bool* status, const Tokens& tokens);
    static void checkIBrav(bool* status, const Tokens& tokens);
    static void checkPrefix(bool* status, const Tokens& tokens);
    static void checkOutdir(bool* status, const Tokens& tokens);
    static void checkExists(const char* key, bool* status, const Tokens& tokens);
    static void parseNumSpecies(int* count, const Tokens& tokens);
    static void parseNumAtoms(int* count, const Tokens& tokens);
    static void parseCount(const char* key, int* count, const Tokens& tokens);
    static bool isAtomicSpecies(const Tokens& tokens);
    static bool isAtomicPositions(const Tokens& tokens);
    static bool isCellParameters(const Tokens& tokens);
    static bool isCard(const Tokens& tokens, const char* card);

    // The main lines' checks of one line.
    static void scanMainLine(Checks* checks, const Tokens& tokens);
    // The refusals after the last line; false with the message printed.
    bool decideInput(const Checks& checks, const char* fileInp) const;

    void clearResults();
    bool readOutFile(FILE* fp);
};

#endif
