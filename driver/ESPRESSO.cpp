/*
 * Runs pw.x for the driver, with the user's input file as a template. The constructor reads that
 * file once, checks its settings and turns its cards into numbers; a run then writes the template
 * with the current cell and positions, and reads the energy and the forces from the output. The
 * order of parsing matters: parseAtoms() looks its labels up in the result of parseSpecs() and
 * needs the cell of parseCell() for alat and crystal positions. The object keeps lengths in
 * Angstrom, energies in eV and forces in eV/Angstrom, whatever units the input file uses.
 */
#include "ESPRESSO.h"

#include "DriverCommon.h"

#include <strings.h>

#include <cmath>

namespace
{

const double RY_TO_EV = 13.605691930242388;
const double BOHR_TO_ANGSTROM = 0.52917720859;
// From Ry/bohr to eV/Angstrom, about 25.711: a printed force of 0.01 becomes about 0.257.
const double RYBOHR_TO_EVANG = RY_TO_EV / BOHR_TO_ANGSTROM;

const char* const SHELL_NAME = "espresso.sh";
const char* const INPUT_NAME = "espresso.in";
const char* const OUTPUT_NAME = "espresso.out";
const char* const ERROR_NAME = "espresso.err";
const char* const RECORD_NAME = "pwscf.kirun";
const char* const CRASH_NAME = "CRASH";

// The files of the crash report, the script first.
const char* const CRASH_NAMES[] = {SHELL_NAME, INPUT_NAME, OUTPUT_NAME, ERROR_NAME, CRASH_NAME, RECORD_NAME};

// A row of the table below. The atomic number is not stored: it is the row's index plus one, so
// rows must not be moved or left out.
struct Element
{
    const char* symbol;
    double mass;  // g/mol
};

// The elements 1 to 109 in order of atomic number, with standard atomic
// weights.
const Element ELEMENTS[] = {
    {"H", 1.00794}, {"He", 4.0026}, {"Li", 6.941}, {"Be", 9.01218}, {"B", 10.811}, {"C", 12.0107},
    {"N", 14.00674}, {"O", 15.9994}, {"F", 18.9984}, {"Ne", 20.1797}, {"Na", 22.98977},
    {"Mg", 24.305}, {"Al", 26.98154}, {"Si", 28.0855}, {"P", 30.97376}, {"S", 32.066},
    {"Cl", 35.4527}, {"Ar", 39.948}, {"K", 39.0983}, {"Ca", 40.078}, {"Sc", 44.95591},
    {"Ti", 47.867}, {"V", 50.9415}, {"Cr", 51.9961}, {"Mn", 54.93805}, {"Fe", 55.845},
    {"Co", 58.9332}, {"Ni", 58.6934}, {"Cu", 63.546}, {"Zn", 65.39}, {"Ga", 69.723}, {"Ge", 72.61},
    {"As", 74.9216}, {"Se", 78.96}, {"Br", 79.904}, {"Kr", 83.8}, {"Rb", 85.4678}, {"Sr", 87.62},
    {"Y", 88.90585}, {"Zr", 91.224}, {"Nb", 92.90638}, {"Mo", 95.94}, {"Tc", 98.0}, {"Ru", 101.07},
    {"Rh", 102.9055}, {"Pd", 106.42}, {"Ag", 107.8682}, {"Cd", 112.411}, {"In", 114.818},
    {"Sn", 118.71}, {"Sb", 121.76}, {"Te", 127.6}, {"I", 126.90447}, {"Xe", 131.29},
    {"Cs", 132.90545}, {"Ba", 137.327}, {"La", 138.9055}, {"Ce", 140.116}, {"Pr", 140.90765},
    {"Nd", 144.24}, {"Pm", 145.0}, {"Sm", 150.36}, {"Eu", 151.964}, {"Gd", 157.25},
    {"Tb", 158.92534}, {"Dy", 162.5}, {"Ho", 164.93032}, {"Er", 167.26}, {"Tm", 168.93421},
    {"Yb", 173.04}, {"Lu", 174.967}, {"Hf", 178.49}, {"Ta", 180.9479}, {"W", 183.84},
    {"Re", 186.207}, {"Os", 190.23}, {"Ir", 192.217}, {"Pt", 195.078}, {"Au", 196.96655},
    {"Hg", 200.59}, {"Tl", 204.3833}, {"Pb", 207.2}, {"Bi", 208.98038}, {"Po", 209.0},
    {"At", 210.0}, {"Rn", 222.0}, {"Fr", 223.0}, {"Ra", 226.0}, {"Ac", 227.0}, {"Th", 232.0381},
    {"Pa", 231.03588}, {"U", 238.0289}, {"Np", 237.0}, {"Pu", 244.0}, {"Am", 243.0}, {"Cm", 247.0},
    {"Bk", 247.0}, {"Cf", 251.0}, {"Es", 252.0}, {"Fm", 257.0}, {"Md", 258.0}, {"No", 259.0},
    {"Lr", 262.0}, {"Rf", 261.0}, {"Db", 262.0}, {"Sg", 266.0}, {"Bh", 264.0}, {"Hs", 277.0},
    {"Mt", 268.0}};

const int NUM_ELEMENTS = (int) (sizeof(ELEMENTS) / sizeof(ELEMENTS[0]));

// Ignores case, so "SCF", ".TRUE." and "atomic_species" are all understood. Species labels are
// compared this way too, which makes "Fe1" and "FE1" the same species.
bool sameWord(const std::string& word, const char* other)
{
    return strcasecmp(word.c_str(), other) == 0;
}

bool isOneOf(const std::string& word, const char* const* words, int count)
{
    for (int i = 0; i < count; ++i)
    {
        if (sameWord(word, words[i]))
        {
            return true;
        }
    }
    return false;
}

// The unit word of a card header (the token after the card's name): its
// number among words (from 1), or 0.
int unitOfCard(const std::vector<std::string>& tokens, const char* const* words, int count)
{
    // The size test stands in the loop condition so that a header without a unit gives 0, which
    // readInpFile() refuses, instead of reading past the tokens. The result depends on the order
    // of the words, so the lists there must agree with the UNIT_ constants: "ATOMIC_POSITIONS
    // {crystal}" gives 4.
    for (int i = 0; tokens.size() > 1 && i < count; ++i)
    {
        if (sameWord(tokens[1], words[i]))
        {
            return i + 1;
        }
    }
    return 0;
}

double rowLength(const double* row)
{
    return sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
}

}

// The base constructor has read espresso.sh before the body starts, so a missing script stops the
// driver first. Each step below runs only if the one before it succeeded, and a failure ends the
// process; an object that exists therefore has species, a cell and atoms.
ESPRESSO::ESPRESSO(const char* fileInp)
    : Calculator(SHELL_NAME), numMains(0), numSpecs(0), numAtoms(0), unitAtoms(0), numCells(0),
      unitCells(0), cellDefined(false), converged(false), energy(0.0)
{
    const char* stop = nullptr;
    if (!this->readInpFile(fileInp))
    {
        stop = "error in reading the file: %s";
    }
    else if (!this->parseSpecs())
    {
        stop = "error in reading ATOMIC_SPECIES: %s";
    }
    else if (!this->parseCell())
    {
        stop = "error in reading CELL_PARAMETERS: %s";
    }
    else if (!this->parseAtoms())
    {
        stop = "error in reading ATOMIC_POSITIONS: %s";
    }
    if (stop != nullptr)
    {
        stop_by_error(driver_format(stop, fileInp).c_str());
    }
    this->showGeometry();
}

ESPRESSO::~ESPRESSO()
{
}

void ESPRESSO::deallocateAllLines()
{
    this->mainLines.clear();
    this->numMains = 0;
    this->specLines.clear();
    this->atomLines.clear();
    this->cellLines.clear();
    this->numCells = 0;
    this->unitAtoms = 0;
    this->unitCells = 0;
}

void ESPRESSO::deallocateSpecs()
{
    this->numSpecs = 0;
    this->elems.clear();
    this->masses.clear();
}

void ESPRESSO::deallocateAtoms()
{
    this->numAtoms = 0;
    this->ispecs.clear();
    this->coords.clear();
    this->fixeds.clear();
    this->forces.clear();
}

void ESPRESSO::deallocateCell()
{
    this->cell.clear();
    this->cellDefined = false;
}

// Expects the three vectors as rows in Angstrom, since writeInpFile() writes them under {angstrom}
// without conversion. The atoms do not follow a new cell: their positions are kept as Cartesian
// coordinates, even when the input gave them as crystal ones.
void ESPRESSO::setCell(const double* const* cell)
{
    this->cell.copyFrom(cell);
}

// Expects Angstrom and one row per atom in the order of the input file, because species and
// movement flags are kept by the same index.
void ESPRESSO::setCoords(const double* const* coords)
{
    this->coords.copyFrom(coords);
}

// Reduces an input line to words between blanks: the comment is cut off, then separators, brackets
// and quotes become blanks. "tprnfor=.true. ! forces" becomes "tprnfor .true.", and 'scf' loses
// its quotes. A blank line or a pure comment gives an empty string, which readInpFile() uses to
// drop such lines at the end of the template.
std::string ESPRESSO::cleanLine(const std::string& line)
{
    std::string text = line.substr(0, line.find_first_of("!#"));
    for (char& c : text)
    {
        if (strchr(",=(){}[]\"'\t\r\n", c) != nullptr)
        {
            c = ' ';
        }
    }
    const size_t last = text.find_last_not_of(' ');
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

ESPRESSO::Tokens ESPRESSO::toTokens(const std::string& cleaned)
{
    Tokens tokens;
    // pollToken() eats the string it reads from, so it works on a copy.
    std::string rest = cleaned;
    std::string token;
    while (pollToken(&token, &rest))
    {
        tokens.push_back(token);
    }
    return tokens;
}

// Finds the value of a setting wherever the key stands, so "ibrav=0, nat=2" on one line serves
// both keys. Only the first occurrence of the key is looked at, and a key at the end of the line
// gives null: a value on the next line is not found. The pointer leads into tokens and is valid
// only as long as they are.
const std::string* ESPRESSO::tokenAfter(const Tokens& tokens, const char* key)
{
    for (size_t i = 0; i < tokens.size(); ++i)
    {
        if (sameWord(tokens[i], key))
        {
            return i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
        }
    }
    return nullptr;
}

// A missing key or an unknown word leaves the status as earlier lines set it. Among several lines
// with a readable value the last one decides, unlike in parseCount(), where the first does.
void ESPRESSO::checkLogical(const char* key, bool* status, const Tokens& tokens)
{
    static const char* const TRUE_WORDS[] = {".true.", "true", ".t.", "t"};
    static const char* const FALSE_WORDS[] = {".false.", "false", ".f.", "f"};
    const std::string* value = tokenAfter(tokens, key);
    if (value != nullptr && isOneOf(*value, TRUE_WORDS, 4))
    {
        *status = true;
    }
    else if (value != nullptr && isOneOf(*value, FALSE_WORDS, 4))
    {
        *status = false;
    }
}

// Words in neither list leave the status alone; a refused one takes back an earlier "scf".
void ESPRESSO::checkCalculation(bool* status, const Tokens& tokens)
{
    static const char* const REFUSED[] = {"nscf", "bands", "relax", "vc-relax", "md", "vc-md"};
    const std::string* value = tokenAfter(tokens, "calculation");
    if (value != nullptr && sameWord(*value, "scf"))
    {
        *status = true;
    }
    else if (value != nullptr && isOneOf(*value, REFUSED, 6))
    {
        *status = false;
    }
}

void ESPRESSO::checkForce(bool* status, const Tokens& tokens)
{
    checkLogical("tprnfor", status, tokens);
}

void ESPRESSO::checkKirun(bool* status, const Tokens& tokens)
{
    checkLogical("tkirun", status, tokens);
}

void ESPRESSO::checkNosym(bool* status, const Tokens& tokens)
{
    checkLogical("nosym", status, tokens);
}

void ESPRESSO::checkIBrav(bool* status, const Tokens& tokens)
{
    // Compared as text: "00" is refused too.
    const std::string* value = tokenAfter(tokens, "ibrav");
    if (value != nullptr)
    {
        *status = *value == "0";
    }
}

void ESPRESSO::checkPrefix(bool* status, const Tokens& tokens)
{
    checkExists("prefix", status, tokens);
}

void ESPRESSO::checkOutdir(bool* status, const Tokens& tokens)
{
    checkExists("outdir", status, tokens);
}

// Only sets the status and never clears it: the mere presence of the key counts, with or without a
// value, because decideInput() refuses the input for it.
void ESPRESSO::checkExists(const char* key, bool* status, const Tokens& tokens)
{
    for (const std::string& token : tokens)
    {
        if (sameWord(token, key))
        {
            *status = true;
        }
    }
}

void ESPRESSO::parseNumSpecies(int* count, const Tokens& tokens)
{
    parseCount("ntyp", count, tokens);
}

void ESPRESSO::parseNumAtoms(int* count, const Tokens& tokens)
{
    parseCount("nat", count, tokens);
}

// The first usable number stays: once count is positive, later lines cannot change it. Zero,
// negative numbers and text that is no integer are passed over, so count remains below 1 and
// readInpFile() can tell that the setting is missing.
void ESPRESSO::parseCount(const char* key, int* count, const Tokens& tokens)
{
    const std::string* value = tokenAfter(tokens, key);
    int number = 0;
    if (*count < 1 && value != nullptr && text_to_int(value->c_str(), &number) && number >= 1)
    {
        *count = number;
    }
}

bool ESPRESSO::isAtomicSpecies(const Tokens& tokens)
{
    return isCard(tokens, "ATOMIC_SPECIES");
}

bool ESPRESSO::isAtomicPositions(const Tokens& tokens)
{
    return isCard(tokens, "ATOMIC_POSITIONS");
}

bool ESPRESSO::isCellParameters(const Tokens& tokens)
{
    return isCard(tokens, "CELL_PARAMETERS");
}

// The card's name must be the first word of the line; an empty line is no card.
bool ESPRESSO::isCard(const Tokens& tokens, const char* card)
{
    return !tokens.empty() && sameWord(tokens[0], card);
}

// Called for lines read outside the cards, headers included. Lines inside a card do not come here,
// so a species label that equals a key cannot be taken for a setting.
void ESPRESSO::scanMainLine(Checks* checks, const Tokens& tokens)
{
    checkCalculation(&checks->calculation, tokens);
    checkForce(&checks->tprnfor, tokens);
    checkKirun(&checks->tkirun, tokens);
    checkNosym(&checks->nosym, tokens);
    checkIBrav(&checks->ibrav, tokens);
    checkPrefix(&checks->prefix, tokens);
    checkOutdir(&checks->outdir, tokens);
    parseNumSpecies(&checks->numSpecies, tokens);
    parseNumAtoms(&checks->numAtoms, tokens);
}

// Sorts the file's lines with a small state machine. A card's header switches to its state, which
// takes a fixed number of raw lines, blank ones included, and then returns to MAIN: ntyp lines for
// the species, nat for the atoms, three for the cell. The namelists must therefore come before the
// species and atom cards. With nat = 2 the third line after ATOMIC_POSITIONS is a main line again.
bool ESPRESSO::readInpFile(const char* fileInp)
{
    FILE* fp = driver_open_text(fileInp);
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", fileInp);
        return false;
    }

    this->deallocateAllLines();
    this->deallocateSpecs();
    this->deallocateAtoms();
    this->deallocateCell();

    static const char* const ATOM_UNITS[] = {"bohr", "angstrom", "alat", "crystal"};
    static const char* const CELL_UNITS[] = {"bohr", "angstrom"};

    enum State
    {
        MAIN,
        SPECIES,
        ATOMS,
        CELL
    };
    State state = MAIN;
    Checks checks;
    bool seen[3] = {false, false, false};  // species, positions, cell
    bool good = true;

    // A card given twice: pw.x refuses it, and its lines would not fit.
    auto repeated = [&](int card, const char* name) {
        if (seen[card])
        {
            printf("\n%s is given twice in the file: %s\n\n", name, fileInp);
            return true;
        }
        seen[card] = true;
        return false;
    };
    auto appendMain = [&](const char* line) {
        this->mainLines.push_back(line);
        if ((int) this->mainLines.size() >= MAX_LINES)
        {
            fclose(fp);
            stop_by_error("too much lines in a file.");
        }
    };

    char line[INPUT_LINE_LENGTH];
    int status;
    // good is tested before the next read, so an error found in the switch ends the loop and the
    // file is closed in one place below.
    while (good && (status = readTextLine(fp, line, sizeof(line))) != 0)
    {
        if (status < 0)
        {
            printf("\ntoo long line in the file: %s\n\n", fileInp);
            good = false;
            break;
        }

        switch (state)
        {
        case MAIN:
        {
            // The headers of the positions and of the cell are no main
            // lines: the run input writes its own.
            const Tokens tokens = toTokens(cleanLine(line));
            if (!isAtomicPositions(tokens) && !isCellParameters(tokens))
            {
                // The header of ATOMIC_SPECIES passes this test and its lines are added in the
                // SPECIES state, so the species card reaches the run input exactly as the user
                // wrote it.
                appendMain(line);
            }
            scanMainLine(&checks, tokens);
            if (isAtomicSpecies(tokens))
            {
                good = !repeated(0, "ATOMIC_SPECIES");
                state = SPECIES;
            }
            else if (isAtomicPositions(tokens))
            {
                this->unitAtoms = unitOfCard(tokens, ATOM_UNITS, 4);
                if (this->unitAtoms == 0)
                {
                    printf("\nunits of ATOMIC_POSITIONS must be \"{bohr|angstrom|alat|crystal}\".\n");
                    good = false;
                }
                good = good && !repeated(1, "ATOMIC_POSITIONS");
                state = ATOMS;
            }
            else if (isCellParameters(tokens))
            {
                this->unitCells = unitOfCard(tokens, CELL_UNITS, 2);
                if (this->unitCells == 0)
                {
                    printf("\nunits of CELL_PARAMETERS must be \"{bohr|angstrom}\".\n");
                    good = false;
                }
                good = good && !repeated(2, "CELL_PARAMETERS");
                state = CELL;
            }
            break;
        }
        case SPECIES:
            // Noticed at the first line inside the card, not at its header, since without the
            // count the end of the card is unknown.
            if (checks.numSpecies < 1)
            {
                printf("\nnumber of species is not set.\n");
                good = false;
                break;
            }
            this->specLines.push_back(line);
            appendMain(line);
            if ((int) this->specLines.size() >= checks.numSpecies)
            {
                state = MAIN;
            }
            break;
        case ATOMS:
            if (checks.numAtoms < 1)
            {
                printf("\nnumber of atoms is not set.\n");
                good = false;
                break;
            }
            // Kept as text for now: alat and crystal positions need the cell, whose card may come
            // later in the file.
            this->atomLines.push_back(line);
            if ((int) this->atomLines.size() >= checks.numAtoms)
            {
                state = MAIN;
            }
            break;
        case CELL:
            this->cellLines.push_back(line);
            if (this->cellLines.size() >= 3)
            {
                state = MAIN;
            }
            break;
        }
    }
    fclose(fp);
    // A file that ends in the middle of a card is no error up to here; decideInput() finds the
    // missing lines by their number.
    if (!good)
    {
        return false;
    }

    // Comments and blank lines at the end are dropped, since writeInpFile() puts its own blank
    // line before the cell.
    while (!this->mainLines.empty() && cleanLine(this->mainLines.back()).empty())
    {
        this->mainLines.pop_back();
    }
    this->numMains = (int) this->mainLines.size();
    this->numCells = (int) this->cellLines.size();
    return this->decideInput(checks, fileInp);
}

bool ESPRESSO::decideInput(const Checks& checks, const char* fileInp) const
{
    // The later steps build on these settings: readOutFile() fails without the forces that tprnfor
    // prints, ibrav = 0 makes pw.x use the CELL_PARAMETERS of writeInpFile(), and an scf run
    // leaves the atoms where the driver put them.
    if (!(checks.calculation && checks.tprnfor && checks.tkirun && checks.nosym && checks.ibrav))
    {
        printf("\nplease set the following into %s:\n\n", fileInp);
        printf("&CONTROL\n  calculation = 'scf'\n  tprnfor = .true.\n  tkirun = .true.\n/\n\n");
        printf("&SYSTEM\n  ibrav = 0\n  nosym = .true.\n/\n\n");
        return false;
    }
    // Either setting could make pw.x write its files under other names or in another place than
    // the run directory, where onCalculating() and the crash report look for pwscf.kirun.
    if (checks.prefix || checks.outdir)
    {
        printf("\nDO NOT set the following in %s:\n\n", fileInp);
        printf("&CONTROL\n  prefix = ****\n  outdir = ****\n/\n\n");
        return false;
    }

    // The first failed test gives the message. Each count is tested before the lines are compared
    // with it, and each message must hold exactly one %s, for the file name.
    const char* message = nullptr;
    if (checks.numSpecies < 1)
    {
        message = "\nthere are no species in the file: %s\n\n";
    }
    else if ((int) this->specLines.size() < checks.numSpecies)
    {
        message = "\nthere are not enough species in the file: %s\n\n";
    }
    else if (checks.numAtoms < 1)
    {
        message = "\nthere are no atoms in the file: %s\n\n";
    }
    else if ((int) this->atomLines.size() < checks.numAtoms)
    {
        message = "\nthere are not enough atoms in the file: %s\n\n";
    }
    else if (this->cellLines.size() < 3)
    {
        message = "\nthere are not CELL_PARAMETERS in the file: %s\n\n";
    }
    if (message != nullptr)
    {
        printf(message, fileInp);
        return false;
    }
    return true;
}

std::string ESPRESSO::toRealElementName(const std::string& label)
{
    // The symbol ends at the first digit or mark and has at most two characters: "Fe1" gives "Fe",
    // "O_w" gives "O". A label that begins with such a character gives an empty symbol; without
    // any, find_first_of() returns npos and the limit of two applies.
    const size_t end = label.find_first_of("0123456789: #*+-_~");
    return label.substr(0, std::min<size_t>(2, end));
}

// "Si2" is cut to "Si", found at index 13 and returned as 14. An empty or unknown symbol ends the
// process, which is why no return follows the loop.
int ESPRESSO::elementToAtomNum(const std::string& label)
{
    const std::string symbol = toRealElementName(label);
    for (int i = 0; !symbol.empty() && i < NUM_ELEMENTS; ++i)
    {
        if (sameWord(symbol, ELEMENTS[i].symbol))
        {
            return i + 1;
        }
    }
    stop_by_error(driver_format("cannot resolve the atomic number of the element: %s", label.c_str()).c_str());
}

// Gives 0.0 for a number outside the table.
double ESPRESSO::atomNumToMass(int atomNum)
{
    return atomNum >= 1 && atomNum <= NUM_ELEMENTS ? ELEMENTS[atomNum - 1].mass : 0.0;
}

// Takes the label and the mass from each line; what follows them is not checked here. Labels and
// masses are stored at the same index, which is the species number that parseAtoms() keeps for
// each atom.
bool ESPRESSO::parseSpecs()
{
    this->deallocateSpecs();
    if (this->specLines.empty())
    {
        return false;
    }

    for (const std::string& line : this->specLines)
    {
        const Tokens tokens = toTokens(cleanLine(line));
        double mass = 0.0;
        if (tokens.size() < 2 || !text_to_double(tokens[1].c_str(), &mass))
        {
            printf("\nincorrect line in ATOMIC_SPECIES:\n  %s\n\n", line.c_str());
            return false;
        }
        if (tokens[0].size() >= (size_t) LABEL_LENGTH)
        {
            printf("\ntoo long label (over %d characters) in ATOMIC_SPECIES:\n  %s\n\n", LABEL_LENGTH - 1,
                   line.c_str());
            return false;
        }
        // A mass of zero or less asks for the standard weight: "Si 0.0" gets 28.0855. Only then
        // must the label name a known element; with a positive mass it is not looked up.
        if (mass <= 0.0)
        {
            mass = atomNumToMass(elementToAtomNum(tokens[0]));
        }
        this->elems.push_back(tokens[0]);
        this->masses.push_back(mass);
    }
    this->numSpecs = (int) this->elems.size();
    return true;
}

// Reads the first three numbers of each line as one cell vector and ignores the rest of the line.
// Vectors are stored while they are read, so an error in a later line has to discard the earlier
// ones too.
bool ESPRESSO::parseCell()
{
    this->deallocateCell();
    if (this->cellLines.size() < 3)
    {
        return false;
    }

    static const char* const ORDINALS[3] = {"1-st", "2-nd", "3-rd"};
    this->cell.resize(3, 3);
    for (int i = 0; i < 3; ++i)
    {
        const Tokens tokens = toTokens(cleanLine(this->cellLines[i]));
        bool good = tokens.size() >= 3;
        for (int k = 0; good && k < 3; ++k)
        {
            good = text_to_double(tokens[k].c_str(), &this->cell[i][k]);
        }
        if (!good)
        {
            printf("\nincorrect %s line in CELL_PARAMETERS:\n  %s\n\n", ORDINALS[i], this->cellLines[i].c_str());
            this->deallocateCell();
            return false;
        }
        // The unit is tested in the loop condition: vectors in Angstrom stay as they are, and 10
        // bohr become 5.2917720859.
        for (int k = 0; this->unitCells == UNIT_BOHR && k < 3; ++k)
        {
            this->cell[i][k] *= BOHR_TO_ANGSTROM;
        }
    }
    // Set last, since parseAtoms() relies on it before it uses the cell.
    this->cellDefined = true;
    return true;
}

// Turns the stored lines into species numbers, Cartesian positions in Angstrom and movement flags.
// The arrays get their full size first, while numAtoms is set at the very end; each error empties
// the arrays again, so a failure leaves no half-read atoms.
bool ESPRESSO::parseAtoms()
{
    this->deallocateAtoms();
    if (this->atomLines.empty() || this->numSpecs < 1)
    {
        return false;
    }

    const int natom = (int) this->atomLines.size();
    this->ispecs.assign((size_t) natom, 0);
    this->coords.resize(natom, 3);
    this->fixeds.resize(natom, 3);
    this->forces.resize(natom, 3);

    double scale = 1.0;
    if (this->unitAtoms == UNIT_BOHR)
    {
        scale = BOHR_TO_ANGSTROM;
    }
    else if (this->unitAtoms == UNIT_ALAT || this->unitAtoms == UNIT_CRYSTAL)
    {
        if (!this->cellDefined)
        {
            printf("\ncell is not defined but unit of ATOMIC_POSITIONS is %s.\n",
                   this->unitAtoms == UNIT_ALAT ? "alat" : "crystal");
            this->deallocateAtoms();
            return false;
        }
        // One alat is the length of the first cell vector, already in Angstrom here. With a first
        // vector of (0, 2.7, 2.7) it is about 3.818, and an alat coordinate of 0.25 becomes about
        // 0.955. A zero length would put all atoms at the origin. Crystal positions do not use the
        // scale.
        scale = rowLength(this->cell[0]);
        if (this->unitAtoms == UNIT_ALAT && !(scale > 0.0))
        {
            printf("\nlattice constant is not positive.\n");
            this->deallocateAtoms();
            return false;
        }
    }

    for (int i = 0; i < natom; ++i)
    {
        const std::string& line = this->atomLines[i];
        const Tokens tokens = toTokens(cleanLine(line));
        double position[3] = {0.0, 0.0, 0.0};
        // A label and three coordinates are required; tokens beyond them matter only as flags.
        bool good = tokens.size() >= 4;
        for (int k = 0; good && k < 3; ++k)
        {
            good = text_to_double(tokens[k + 1].c_str(), &position[k]);
        }
        if (!good)
        {
            printf("\nincorrect line in ATOMIC_POSITIONS:\n  %s\n\n", line.c_str());
            this->deallocateAtoms();
            return false;
        }
        if (tokens[0].size() >= (size_t) LABEL_LENGTH)
        {
            printf("\ntoo long label (over %d characters) in ATOMIC_POSITIONS:\n  %s\n\n", LABEL_LENGTH - 1,
                   line.c_str());
            this->deallocateAtoms();
            return false;
        }

        // The movement flags of pw.x, 0 marking a fixed component; all three
        // or none.
        int flags[3] = {1, 1, 1};
        bool withFlags = tokens.size() >= 7;
        for (int k = 0; withFlags && k < 3; ++k)
        {
            withFlags = text_to_int(tokens[k + 4].c_str(), &flags[k]);
        }
        for (int k = 0; k < 3; ++k)
        {
            // "Si 0 0 0 1 0 1" fixes only the second component. If one of the three flags is
            // missing or no integer, withFlags is false and the atom is free, whatever was read
            // into flags before.
            this->fixeds[i][k] = withFlags && flags[k] == 0;
        }

        int ispec = 0;
        // Compares the whole label and not the element, so "Fe1" and "Fe2" can be separate species
        // of iron. If a label is listed twice, its first entry is used.
        while (ispec < this->numSpecs && !sameWord(tokens[0], this->elems[ispec].c_str()))
        {
            ++ispec;
        }
        if (ispec >= this->numSpecs)
        {
            printf("\nincorrect element in ATOMIC_POSITIONS:\n  %s\n\n", line.c_str());
            this->deallocateAtoms();
            return false;
        }
        this->ispecs[i] = ispec;

        for (int k = 0; k < 3; ++k)
        {
            if (this->unitAtoms == UNIT_CRYSTAL)
            {
                // The fractions multiply the cell vectors, which are the rows of cell: in a cubic
                // cell of 4 Angstrom (0.5, 0.5, 0) becomes (2, 2, 0). The cell was converted by
                // parseCell(), so no further scale is needed.
                this->coords[i][k] = position[0] * this->cell[0][k] + position[1] * this->cell[1][k] +
                                     position[2] * this->cell[2][k];
            }
            else
            {
                this->coords[i][k] = position[k] * scale;
            }
        }
    }
    this->numAtoms = natom;
    return true;
}

// Shows the geometry as it was understood, after conversion, so that it can be compared with the
// input. Movement flags appear in the notation of pw.x, 0 for a fixed component, and only for
// atoms that have one.
void ESPRESSO::showGeometry() const
{
    printf("  %s\n\n", "[ LATTICE VECTORS / Angstrom ]");
    const char* const rowNames[3] = {"a", "b", "c"};
    for (int i = 0; i < 3 && this->cellDefined; ++i)
    {
        printf("    %s  = %12.8f %12.8f %12.8f\n", rowNames[i], this->cell[i][0], this->cell[i][1], this->cell[i][2]);
    }
    printf("\n");

    printf("  %s\n\n", "[ ATOMIC POSITIONS / Angstrom ]");
    for (int i = 0; i < this->numAtoms; ++i)
    {
        const bool* fixed = this->fixeds[i];
        printf("%5d    %-5s %10.6f %10.6f %10.6f", i + 1, this->elems[this->ispecs[i]].c_str(), this->coords[i][0],
               this->coords[i][1], this->coords[i][2]);
        if (fixed[0] || fixed[1] || fixed[2])
        {
            printf("    %d  %d  %d", fixed[0] ? 0 : 1, fixed[1] ? 0 : 1, fixed[2] ? 0 : 1);
        }
        printf("\n");
    }
    printf("\n");

    printf("  %s\n\n", "[ ATOMIC MASSES / (g/mol) ]");
    for (int i = 0; i < this->numSpecs; ++i)
    {
        printf("%5d    %-5s %10.5f\n", i + 1, this->elems[i].c_str(), this->masses[i]);
    }
    printf("\n");
}

void ESPRESSO::nameOfShell(char* name) const
{
    snprintf(name, NAME_LENGTH, "%s", SHELL_NAME);
}

// Returning false for the index after the last name is what ends the loop of writeCrashReport().
bool ESPRESSO::nameOfCrash(int index, char* name) const
{
    const int count = (int) (sizeof(CRASH_NAMES) / sizeof(CRASH_NAMES[0]));
    if (index < 0 || index >= count)
    {
        return false;
    }
    snprintf(name, NAME_LENGTH, "%s", CRASH_NAMES[index]);
    return true;
}

// Writes the template lines first and then the cell and the positions as they stand now, so
// changes by setCell() and setCoords() take effect in the next run. The headers of these two cards
// were left out of the template, so neither appears twice.
bool ESPRESSO::writeInpFile(const char* directory) const
{
    const std::string path = std::string(directory) + "/" + INPUT_NAME;
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }

    for (const std::string& line : this->mainLines)
    {
        fprintf(fp, "%s\n", line.c_str());
    }

    fprintf(fp, "\nCELL_PARAMETERS {angstrom}\n");
    for (int i = 0; i < 3; ++i)
    {
        // Seventeen significant digits are enough for a double to be read back unchanged.
        fprintf(fp, "%.16e %.16e %.16e\n", this->cell[i][0], this->cell[i][1], this->cell[i][2]);
    }

    fprintf(fp, "\nATOMIC_POSITIONS {angstrom}\n");
    for (int i = 0; i < this->numAtoms; ++i)
    {
        const bool* fixed = this->fixeds[i];
        // The label is the one from ATOMIC_SPECIES, so it matches the species card in the template
        // even when the atom's line used another case.
        fprintf(fp, "%s %.16e %.16e %.16e", this->elems[this->ispecs[i]].c_str(), this->coords[i][0],
                this->coords[i][1], this->coords[i][2]);
        if (fixed[0] || fixed[1] || fixed[2])
        {
            fprintf(fp, "  %d %d %d", fixed[0] ? 0 : 1, fixed[1] ? 0 : 1, fixed[2] ? 0 : 1);
        }
        fprintf(fp, "\n");
    }
    fprintf(fp, "\n");

    // Errors of the writes are asked for before fclose(), after which the stream is gone; fclose()
    // itself can still fail while flushing.
    const bool written = ferror(fp) == 0;
    if (fclose(fp) != 0 || !written)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }
    return true;
}

bool ESPRESSO::onCalculating(const char* directory)
{
    // Run directories are reused on a resume: a record or a CRASH of an
    // earlier run must not pass for this run's.
    const char* const stale[] = {OUTPUT_NAME, ERROR_NAME, RECORD_NAME, CRASH_NAME};
    // The script and the input are not in the list, because calculate() has already written them
    // when it calls this hook. In a new directory none of these files exists, so the result of
    // remove() is not looked at.
    for (const char* name : stale)
    {
        remove((std::string(directory) + "/" + name).c_str());
    }
    return true;
}

// Called before the output is opened, so that even a missing file leaves converged false and not
// the results of the previous run.
void ESPRESSO::clearResults()
{
    this->converged = false;
    this->energy = 0.0;
    this->forces.resize(this->numAtoms, 3);
}

// With omittingError calculate() reports success even when this returns false; converged then
// still tells whether the results are complete.
bool ESPRESSO::onCalculated(const char* directory)
{
    const std::string path = std::string(directory) + "/" + OUTPUT_NAME;
    this->clearResults();
    FILE* fp = driver_open_text(path.c_str());
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }
    const bool good = this->readOutFile(fp);
    fclose(fp);
    return good;
}

// Reads the output in one pass forward: the energy up to the heading of the forces, then the first
// atom line, then one line per atom. Only when all atoms have a force is converged set. After a
// failure energy may already hold a value, so it means nothing without converged.
bool ESPRESSO::readOutFile(FILE* fp)
{
    // The energy: the last line beginning with '!' whose fifth token is a
    // number, before the force block. With hybrid functionals pw.x prints
    // such a line for every outer step and the final energy on a line
    // beginning "!!", which the forces belong to.
    std::string line;
    Tokens tokens;
    bool withEnergy = false;
    bool withForces = false;
    double value = 0.0;
    while (!withForces && driver_read_line(fp, &line))
    {
        if (!line.empty() && line[0] == '!')
        {
            // The line is split without cleanLine(), which would cut it at the '!' and remove the
            // "=". In "!    total energy = -15.85 Ry" the fifth token is therefore the number,
            // which gives about -215.65 eV.
            tokens = toTokens(line);
            if (tokens.size() >= 5 && text_to_double(tokens[4].c_str(), &value))
            {
                this->energy = value * RY_TO_EV;
                withEnergy = true;
            }
        }
        else if (withEnergy && line.size() >= 11 && line.compare(5, 6, "Forces") == 0)
        {
            // The heading counts only after an energy was found, and it ends the loop, so a later
            // '!' line cannot replace the energy that belongs to these forces. The length test
            // comes first because compare() throws when its start lies beyond the end of the line.
            withForces = true;
        }
    }
    if (!withForces)
    {
        return false;
    }

    bool atAtoms = false;
    while (!atAtoms && driver_read_line(fp, &line))
    {
        // Skips whatever stands between the heading and the first line with "atom" in the sixth
        // column. That line stays in the variable for the loop below.
        atAtoms = line.size() >= 9 && line.compare(5, 4, "atom") == 0;
    }

    // One line per atom, in file order: "atom N type T force = fx fy fz".
    int numForces = 0;
    for (int i = 0; atAtoms && i < this->numAtoms; ++i)
    {
        // The first atom uses the line that the search has left; reading here at once would lose
        // its force.
        if (i > 0 && !driver_read_line(fp, &line))
        {
            break;
        }
        tokens = toTokens(line);
        // So short a line means that the block has ended early.
        if (tokens.size() < 6)
        {
            break;
        }
        double force[3];
        bool good = tokens.size() >= 9;
        for (int k = 0; good && k < 3; ++k)
        {
            // The "=" is a token of its own, so the components are tokens 6 to 8 counted from
            // zero. The number in the line is not compared: the i-th line belongs to the i-th
            // atom.
            good = text_to_double(tokens[k + 6].c_str(), &force[k]);
        }
        for (int k = 0; good && k < 3; ++k)
        {
            this->forces[i][k] = force[k] * RYBOHR_TO_EVANG;
        }
        // A line with an unreadable component is not counted and the loop goes on; the total then
        // falls short and the whole result is refused below.
        numForces += good ? 1 : 0;
    }

    if (this->numAtoms < 1 || numForces < this->numAtoms)
    {
        this->forces.resize(this->numAtoms, 3);
        return false;
    }
    this->converged = true;
    return true;
}
