// The DFT input mode: reads the user's pw.x input template, asks how the
// inputs are to be made and run, writes dft_inp/inp.N and dft_run.sh.

#include "DFTTool.h"
#include "Random.h"

#include <cctype>
#include <climits>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

// These names are relative to the working directory. The script text in generateShScript spells
// out dft_inp, dft_out and dft_run.sh literally, so a change here must be repeated there.
static const char* const DIR_INP  = "dft_inp";
static const char* const DIR_GEOM = "dft_geom";
static const char* const DIR_OUT  = "dft_out";
static const char* const FILE_NAME_SCRIPT = "dft_run.sh";

// A head or a tail holds fewer lines than this.
#define MAX_TEMPLATE_LINES 2048

// Answer buffers: the two commands, and the words yes/no and train/test.
#define COMMAND_LENGTH 128
// The size includes the terminator: a word of 16 or more characters is dropped by askWord, and
// askChoice then takes it as the default.
#define CHOICE_LENGTH 16

// An atom label of the template holds at most 7 characters.
#define LABEL_LENGTH 8

// Largest shift of atomic positions, in angstrom: normal displacements of
// this scale already scatter the atoms over any cell that pw.x computes;
// larger answers (up to those that overflow the coordinates) are slips.
static const double MAX_SHIFT = 100.0;

static bool fileExists(const char* fileName)
{
    // A directory counts as well as a plain file, and a failure of stat for whatever reason counts
    // as missing.
    struct stat st;
    return stat(fileName, &st) == 0;
}

static std::string numberedName(const char* dir, const char* stem, int n)
{
    // For example, dft_geom, "geom." and 1 give dft_geom/geom.1.
    char name[LINE_LENGTH];
    snprintf(name, sizeof(name), "%s/%s%d", dir, stem, n);
    return name;
}

// The words of the request block printed for a template that lacks a
// required setting.
static void printRequestBlock(bool withIBrav)
{
    printf("%s\n", "\nplease set the following:\n");
    printf("%s\n", "&CONTROL");
    printf("%s\n", "  calculation = 'scf'");
    printf("%s\n", "  tprnfor = .true.");
    printf("%s\n", "  tkirun = .true.");
    printf("%s\n", "/\n");
    printf("%s\n", "&SYSTEM");
    // With the structures of Metropolis the cell comes from a CELL_PARAMETERS card, which pw.x
    // reads when ibrav is 0.
    if (withIBrav)
    {
        printf("%s\n", "  ibrav = 0");
    }
    printf("%s\n", "  nosym = .true.");
    printf("%s\n", "/\n");
}

DFTTool::DFTTool() : DFTTool(nullptr)
{
}

// The pointer itself is stored, so the caller's string must stay alive until readInpFile has run.
// A null or empty name makes readInpFile ask for one.
DFTTool::DFTTool(const char* fileNameInp)
{
    this->metropolis = false;
    this->fileNameInp = fileNameInp;
    this->numAtoms = 0;
    this->numAtomsDeclared = 0;
    this->numGeoms = 0;
    this->delta = 0.0;
    this->commandQE[0] = '\0';
    this->commandMPI[0] = '\0';
    this->numMPI = 0;
    this->numOMP = 0;
    this->outMode = false;
}

DFTTool::~DFTTool()
{
    // NOP: the containers release themselves.
}

// numAtoms counts the entries of atomLines and is cleared with them. The declared count nat is
// separate, and readInpFile resets it itself.
void DFTTool::deallocateLines()
{
    this->headLines.clear();
    this->tailLines.clear();
    this->atomLines.clear();
    this->numAtoms = 0;
}

void DFTTool::deallocateAtoms()
{
    this->elems.clear();
    this->coords.clear();
}

// Turns a template line into plain words separated by blanks, in place. "nat = 8, ntyp = 2 !
// atoms" is cut at the exclamation mark and leaves the words nat, 8, ntyp and 2. Callers that
// still need the original text must pass a copy.
void DFTTool::cleanLine(char* line)
{
    char* comment = strpbrk(line, "!#");
    if (comment != nullptr)
    {
        *comment = '\0';
    }

    for (char* p = line; *p != '\0'; ++p)
    {
        // Tabs and line ends become blanks too, which is why pollToken needs to test for the blank
        // alone.
        if (strchr(",=(){}[]\"'\t\n\r", *p) != nullptr)
        {
            *p = ' ';
        }
    }

    size_t len = strlen(line);
    while (len > 0 && line[len - 1] == ' ')
    {
        line[--len] = '\0';
    }
}

// Moves the first word of the line into token and removes it from the line, so repeated calls walk
// through the words. "nat   8" gives nat and leaves "  8". When no word is left the line becomes
// empty, token keeps its old content and the result is false. The token buffer must hold
// LINE_LENGTH characters.
bool DFTTool::pollToken(char* token, char* line)
{
    size_t start = 0;
    while (line[start] == ' ')
    {
        ++start;
    }
    if (line[start] == '\0')
    {
        line[0] = '\0';
        return false;
    }

    size_t len = strcspn(line + start, " ");
    // A longer word is cut to fit the token, but the full length len is still removed from the
    // line, so its remainder cannot show up as the next word.
    const size_t copied = len < LINE_LENGTH - 1 ? len : LINE_LENGTH - 1;
    memcpy(token, line + start, copied);
    token[copied] = '\0';

    const char* rest = line + start + len;
    if (*rest == ' ')
    {
        ++rest;
    }
    // Source and target overlap, which memcpy does not allow; the extra byte carries the
    // terminator along.
    memmove(line, rest, strlen(rest) + 1);
    return true;
}

// The value of a key on a line: the word after the first word that equals the
// key, ignoring case. False when the key is missing or is the last word.
static bool keyValue(const char* key, char* line, char* value)
{
    DFTTool::cleanLine(line);
    char token[LINE_LENGTH];
    while (DFTTool::pollToken(token, line))
    {
        // The key may stand anywhere on the line, so several settings can share one: in "ecutwfc =
        // 30, nat = 8" the key nat gives 8. The first match decides.
        if (strcasecmp(token, key) == 0)
        {
            return DFTTool::pollToken(value, line);
        }
    }
    return false;
}

static bool isOneOf(const char* word, const char* const* words)
{
    // The list has no length of its own: it must end in a null pointer.
    for (int i = 0; words[i] != nullptr; ++i)
    {
        if (strcasecmp(word, words[i]) == 0)
        {
            return true;
        }
    }
    return false;
}

// Status changes when the line holds the key with a recognised value, and otherwise keeps what
// earlier lines set. readInpFile can therefore call this for one line after another, and the last
// valid setting wins.
void DFTTool::checkLogical(const char* key, bool* status, char* line)
{
    static const char* const TRUE_WORDS[] = {".true.", "true", ".t.", "t", nullptr};
    static const char* const FALSE_WORDS[] = {".false.", "false", ".f.", "f", nullptr};

    char value[LINE_LENGTH];
    if (!keyValue(key, line, value))
    {
        return;
    }
    if (isOneOf(value, TRUE_WORDS))
    {
        *status = true;
    }
    else if (isOneOf(value, FALSE_WORDS))
    {
        *status = false;
    }
}

// Works like checkLogical: lines without the key, or with an unknown word, leave the status alone.
// The quotes around 'scf' are already gone, because keyValue cleans the line first.
void DFTTool::checkCalculation(bool* status, char* line)
{
    static const char* const OTHER_WORDS[] = {"nscf", "bands", "relax", "md", "vc-relax", "vc-md", nullptr};

    char value[LINE_LENGTH];
    if (!keyValue("calculation", line, value))
    {
        return;
    }
    if (strcasecmp(value, "scf") == 0)
    {
        *status = true;
    }
    else if (isOneOf(value, OTHER_WORDS))
    {
        *status = false;
    }
}

void DFTTool::checkForce(bool* status, char* line)
{
    checkLogical("tprnfor", status, line);
}

void DFTTool::checkKirun(bool* status, char* line)
{
    checkLogical("tkirun", status, line);
}

void DFTTool::checkNosym(bool* status, char* line)
{
    checkLogical("nosym", status, line);
}

// Unlike the logical checks, a value other than exactly "0" clears the status, so "ibrav = 2"
// after "ibrav = 0" makes the template unusable for Metropolis.
void DFTTool::checkIBrav(bool* status, char* line)
{
    char value[LINE_LENGTH];
    if (keyValue("ibrav", line, value))
    {
        *status = strcmp(value, "0") == 0;
    }
}

// Returns 0 when nat is absent or not an integer. A number below 1 is passed on as it is;
// readInpFile treats it as not set.
int DFTTool::parseNumAtoms(char* line)
{
    char value[LINE_LENGTH];
    int natom = 0;
    if (!keyValue("nat", line, value) || !text_to_int(value, &natom))
    {
        return 0;
    }
    return natom;
}

// 0 when the line does not open the card, 1 when it opens it in angstrom,
// -1 in any other unit or none.
static int isCard(const char* card, char* line)
{
    DFTTool::cleanLine(line);
    char token[LINE_LENGTH];
    // The card name has to be the first word. Since brackets are cleaned to blanks,
    // "ATOMIC_POSITIONS {angstrom}" gives 1, while "ATOMIC_POSITIONS (alat)" and the bare card
    // name give -1.
    if (!DFTTool::pollToken(token, line) || strcasecmp(token, card) != 0)
    {
        return 0;
    }
    if (DFTTool::pollToken(token, line) && strcasecmp(token, "angstrom") == 0)
    {
        return 1;
    }
    return -1;
}

int DFTTool::isAtomicPositions(char* line)
{
    return isCard("ATOMIC_POSITIONS", line);
}

int DFTTool::isCellParameters(char* line)
{
    return isCard("CELL_PARAMETERS", line);
}

// Makes a word that sh reads back as one literal argument. Words made of plain characters stay as
// they are; others, the empty word included, are put in single quotes, so "my data" becomes 'my
// data'.
std::string DFTTool::shellWord(const char* word)
{
    static const char* const PLAIN =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/+:@%";

    if (word[0] != '\0' && strspn(word, PLAIN) == strlen(word))
    {
        return word;
    }

    std::string quoted = "'";
    for (const char* p = word; *p != '\0'; ++p)
    {
        if (*p == '\'')
        {
            // Nothing can be escaped inside single quotes, so the quoted part is closed, an
            // escaped quote is added and a new part is opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        }
        else
        {
            quoted += *p;
        }
    }
    return quoted + "'";
}

// False means end of input and nothing else. The ask functions hand it up to generateDFTData,
// which then stops before writing files.
bool DFTTool::readAnswer(char* line)
{
    printf(">>> ");
    fflush(stdout);

    const int status = readTextLine(stdin, line, LINE_LENGTH);
    if (status == 0)
    {
        printf("\nend of input: nothing is generated.\n\n");
        fflush(stdout);
        return false;
    }
    if (status < 0)
    {
        // Longer than any answer can be: unusable, like an empty one.
        line[0] = '\0';
    }
    return true;
}

// The first word of an answer line; false when there is none.
static bool firstWord(char* line, char** word)
{
    char* tokens[1];
    if (text_split(line, tokens, 1) < 1)
    {
        return false;
    }
    *word = tokens[0];
    return true;
}

// Separates two cases that callers treat differently: end of input gives false, while a blank or
// overlong line gives true with a null word, which stands for "take the default". The word is to
// be used or copied while the line buffer is still in scope.
bool DFTTool::readAnswerWord(char* line, char** word)
{
    *word = nullptr;
    if (!this->readAnswer(line))
    {
        return false;
    }
    firstWord(line, word);
    return true;
}

// The caller puts the default into value beforehand. A blank answer, text that does not parse,
// zero and negative numbers leave it as it was, and the question is not repeated.
template <typename T>
bool DFTTool::askPositive(T* value, bool (*parse)(const char*, T*))
{
    char line[LINE_LENGTH];
    char* word = nullptr;
    if (!this->readAnswerWord(line, &word))
    {
        return false;
    }
    T answer = 0;
    if (word != nullptr && parse(word, &answer) && answer > 0)
    {
        *value = answer;
    }
    return true;
}

bool DFTTool::askWord(char* value, size_t size)
{
    char line[LINE_LENGTH];
    char* word = nullptr;
    if (!this->readAnswerWord(line, &word))
    {
        return false;
    }
    // A word that does not fit is ignored as a whole: half a command name would be worse than the
    // default already in value.
    if (word != nullptr && strlen(word) < size)
    {
        snprintf(value, size, "%s", word);
    }
    return true;
}

// Tests for the non-default word alone, ignoring case. For the question with default yes, "NO"
// chooses no, while "n", a blank line or a misspelling keeps yes.
bool DFTTool::askChoice(const char* other, bool* chosen)
{
    char answer[CHOICE_LENGTH] = "";
    if (!this->askWord(answer, sizeof(answer)))
    {
        return false;
    }
    *chosen = strcasecmp(answer, other) == 0;
    return true;
}

// A line of ATOMIC_POSITIONS: a label beginning with a letter, then three
// numbers (a card name or a k-point line is none).
static bool isAtomLine(const char* text)
{
    // The words are split on a copy, because the caller still stores the original line.
    char line[LINE_LENGTH];
    snprintf(line, sizeof(line), "%s", text);
    char* tokens[4];
    if (text_split(line, tokens, 4) < 4 || !isalpha((unsigned char) tokens[0][0]))
    {
        return false;
    }
    double value = 0.0;
    return text_to_double(tokens[1], &value) && text_to_double(tokens[2], &value) &&
           text_to_double(tokens[3], &value);
}

// Sorts the template lines by a small state machine. Without Metropolis, the head runs up to and
// including the ATOMIC_POSITIONS line, the next nat lines are atoms, and the rest is the tail.
// With Metropolis, both the atom and the cell card are dropped with their data, and everything
// else becomes the head. Returns false after a message when the template cannot be used.
bool DFTTool::readInpFile()
{
    std::string fileName;
    if (this->fileNameInp != nullptr && this->fileNameInp[0] != '\0')
    {
        fileName = this->fileNameInp;
    }
    else
    {
        while (fileName.empty())
        {
            printf("%s\n", "\ninput file of Quantum ESPRESSO:");
            char line[LINE_LENGTH];
            char* word = nullptr;
            if (!this->readAnswerWord(line, &word))
            {
                return false;
            }
            if (word != nullptr)
            {
                fileName = word;
            }
        }
    }

    FILE* fp = fopen(fileName.c_str(), "r");
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", fileName.c_str());
        return false;
    }

    // Content from an earlier call is dropped first, since the loop below appends to these lists.
    this->deallocateAtoms();
    this->deallocateLines();
    this->numAtomsDeclared = 0;

    // The start values follow the defaults of pw.x: a missing calculation means scf, while forces
    // and nosym have to be switched on in the template.
    bool statCalcu = true;
    bool statForce = false;
    bool statKirun = false;
    bool statNosym = false;
    bool statIBrav = false;

    bool readingHeads = true;
    bool readingAtoms = false;
    bool readingCells = false;
    bool readingTails = false;
    int numCells = 0;

    // A reference: nat found in the file or typed by the user goes straight into numAtomsDeclared,
    // which checkGeometries later compares with the structures.
    int& natom = this->numAtomsDeclared;
    char line[LINE_LENGTH];
    char work[LINE_LENGTH];

    // Atom lines right after the declared ones of a template whose atoms are
    // shifted: pw.x would read only nat of them, the rest would not be moved.
    // (The structures of Metropolis replace the template's atoms and are
    // checked against nat themselves.)
    bool afterAtoms = false;
    int extraAtoms = 0;

    // Each check works on its own copy of the stored line.
    auto fresh = [&]() -> char* {
        // The checks blank out and consume the text they are given, so a shared copy would be
        // empty for the second check and the stored line would be spoilt.
        memcpy(work, line, sizeof(line));
        return work;
    };

    int status = 0;
    while ((status = readTextLine(fp, line, sizeof(line))) != 0)
    {
        if (status < 0)
        {
            fclose(fp);
            printf("\ntoo long line in the file: %s\n\n", fileName.c_str());
            return false;
        }

        if (afterAtoms)
        {
            // Counting ends at the first line that is no atom line, so later cards are not
            // mistaken for atoms. With nat = 2 and four atom lines in a row, extraAtoms becomes 2
            // and the message below reports 4.
            afterAtoms = isAtomLine(line);
            extraAtoms += afterAtoms ? 1 : 0;
        }

        if (readingHeads)
        {
            this->headLines.push_back(line);
            if (this->headLines.size() >= MAX_TEMPLATE_LINES)
            {
                fclose(fp);
                stop_by_error("too much lines in a file.");
            }

            checkCalculation(&statCalcu, fresh());
            checkForce(&statForce, fresh());
            checkKirun(&statKirun, fresh());
            checkNosym(&statNosym, fresh());
            if (this->metropolis)
            {
                checkIBrav(&statIBrav, fresh());
            }

            // The first positive nat is kept; later ones are not looked at.
            if (natom < 1)
            {
                natom = parseNumAtoms(fresh());
            }

            const int atomCard = isAtomicPositions(fresh());
            if (!this->metropolis)
            {
                // The shift is added to the coordinates as they stand in the template and is given
                // in angstrom, so both must share that unit. With Metropolis the card is thrown
                // away and its unit does not matter.
                if (atomCard < 0)
                {
                    fclose(fp);
                    printf("%s\n", "\nunits of ATOMIC_POSITIONS must be \"angstrom\".\n");
                    return false;
                }
                if (atomCard > 0)
                {
                    readingHeads = false;
                    readingAtoms = true;
                }
            }
            else
            {
                if (atomCard != 0)
                {
                    // The structure file is copied in behind the head and brings its own
                    // ATOMIC_POSITIONS, so the template's card line must not stay.
                    this->headLines.pop_back();
                    readingHeads = false;
                    readingAtoms = true;
                }
                if (isCellParameters(fresh()) != 0)
                {
                    this->headLines.pop_back();
                    readingHeads = false;
                    readingCells = true;
                }
            }
        }

        else if (readingTails)
        {
            this->tailLines.push_back(line);
            if (this->tailLines.size() >= MAX_TEMPLATE_LINES)
            {
                fclose(fp);
                stop_by_error("too much lines in a file.");
            }
        }

        else if (readingAtoms)
        {
            if (natom < 1 && this->metropolis)
            {
                // The sampler's structures replace the template's atoms, and
                // pw.x reads as many of them as nat says.
                fclose(fp);
                printf("\nnat is not set in the file: %s\n\n", fileName.c_str());
                return false;
            }

            // An unusable answer leaves natom below 1 and the question comes again. The atom line
            // already read is kept, because the answer goes into another buffer.
            while (natom < 1)
            {
                printf("%s\n", "\nnumber of atoms:");
                if (!this->askPositive(&natom, text_to_int))
                {
                    fclose(fp);
                    return false;
                }
            }

            if (!this->metropolis)
            {
                // The line is stored unchecked, even a blank one; parseAtoms later rejects lines
                // that are not a label and three numbers.
                this->atomLines.push_back(line);
                this->numAtoms = (int) this->atomLines.size();
            }
            else
            {
                this->numAtoms++;
            }

            if (this->numAtoms >= natom)
            {
                readingAtoms = false;
                // Set after the last declared atom has been read, so the count of surplus atoms
                // starts with the next line.
                afterAtoms = !this->metropolis;
                if (!this->metropolis)
                {
                    readingTails = true;
                }
                else
                {
                    // The count served to skip the template's atoms and is cleared for that
                    // reason. Reading returns to the head state, because settings and cards such
                    // as K_POINTS may still follow and have to be checked and kept.
                    this->numAtoms = 0;
                    readingHeads = true;
                }
            }
        }

        else if (readingCells)
        {
            // The card holds three lattice vectors, one per line.
            if (++numCells >= 3)
            {
                numCells = 0;
                readingCells = false;
                readingHeads = true;
            }
        }
    }

    fclose(fp);

    if (extraAtoms > 0)
    {
        printf("\nnat = %d, but there are %d atoms in the file: %s\n\n", natom, natom + extraAtoms,
               fileName.c_str());
        return false;
    }

    if (!this->metropolis)
    {
        if (natom < 1)
        {
            printf("\nthere are no atoms in the file: %s\n\n", fileName.c_str());
            return false;
        }
        // Reached when the file ended inside the atom list, for example after 6 lines with nat =
        // 8.
        if (this->numAtoms < natom)
        {
            printf("\nthere are not enough atoms in the file: %s\n\n", fileName.c_str());
            return false;
        }
        if (!statCalcu || !statForce || !statKirun || !statNosym)
        {
            printRequestBlock(false);
            return false;
        }
        return true;
    }

    if (!statCalcu || !statForce || !statKirun || !statNosym || !statIBrav)
    {
        printRequestBlock(true);
        return false;
    }
    // The test in the atom state is not reached when the template has no ATOMIC_POSITIONS card, so
    // nat is checked here once more.
    if (natom < 1)
    {
        printf("\nnat is not set in the file: %s\n\n", fileName.c_str());
        return false;
    }
    return true;
}

// Must run before readInpFile, since metropolis decides how the template is taken apart. The
// question is asked if dft_geom/geom.1 exists; without it the atoms of the template are shifted.
bool DFTTool::readMetropolis()
{
    const std::string fileNameGeom = numberedName(DIR_GEOM, "geom.", 1);
    if (!fileExists(fileNameGeom.c_str()))
    {
        this->metropolis = false;
        return true;
    }

    printf("%s\n", "\nusing the result of Metropolis (\"yes\" or \"no\") [default is yes]:");
    bool refused = false;
    if (!this->askChoice("no", &refused))
    {
        return false;
    }
    this->metropolis = !refused;

    if (this->metropolis)
    {
        printf("%s\n", "\n  * The geometries of Metropolis is used.");
    }
    else
    {
        printf("%s\n", "\n  * The geometries of Metropolis is NOT used.");
    }
    return true;
}

// Turns the stored atom lines into labels and coordinates and prints a summary by element. It
// needs a successful readInpFile without Metropolis; one bad line makes the whole step fail.
bool DFTTool::parseAtoms()
{
    if (this->atomLines.empty() || this->numAtoms < 1)
    {
        return false;
    }

    this->deallocateAtoms();
    this->elems.resize(this->numAtoms);
    this->coords.resize(this->numAtoms);

    for (int iatom = 0; iatom < this->numAtoms; ++iatom)
    {
        char line[LINE_LENGTH];
        snprintf(line, sizeof(line), "%s", this->atomLines[iatom].c_str());
        char* tokens[4];
        // The order of the two tests matters: tokens[0] may be looked at once four words are known
        // to exist.
        bool ok = text_split(line, tokens, 4) >= 4 && strlen(tokens[0]) < LABEL_LENGTH;
        for (int i = 0; ok && i < 3; ++i)
        {
            ok = text_to_double(tokens[i + 1], &this->coords[iatom][i]);
        }
        if (!ok)
        {
            printf("%s\n", "\nincorrect line in ATOMIC_POSITIONS:");
            printf("  %s\n\n", this->atomLines[iatom].c_str());
            return false;
        }
        snprintf(this->elems[iatom].data(), LABEL_LENGTH, "%s", tokens[0]);
    }

    // Distinct labels, ignoring case, in the order of their first atom.
    std::vector<int> kinds;
    // kinds holds the index of the first atom with each label, and counts runs parallel to it. The
    // atoms O, H, H give kinds 0 and 1 with counts 1 and 2.
    std::vector<int> counts;
    for (int iatom = 0; iatom < this->numAtoms; ++iatom)
    {
        size_t k = 0;
        while (k < kinds.size() && strcasecmp(this->elems[kinds[k]].data(), this->elems[iatom].data()) != 0)
        {
            ++k;
        }
        if (k == kinds.size())
        {
            kinds.push_back(iatom);
            counts.push_back(0);
        }
        counts[k]++;
    }

    if (this->numAtoms == 1)
    {
        printf("%s\n", "\n  * There is 1 atom.");
    }
    else
    {
        printf("\n  * There are %d atoms.\n", this->numAtoms);
    }

    if (kinds.size() == 1)
    {
        printf("%s\n", "\n  * There is 1 element.");
    }
    else
    {
        printf("\n  * There are %d elements.\n", (int) kinds.size());
    }
    for (size_t k = 0; k < kinds.size(); ++k)
    {
        printf("        %-6s->%6d atoms\n", this->elems[kinds[k]].data(), counts[k]);
    }
    return true;
}

// Atom lines of a structure file: the lines after its ATOMIC_POSITIONS line,
// up to the first empty line or the end.
static int countGeometryAtoms(FILE* fp)
{
    char line[LINE_LENGTH];
    char work[LINE_LENGTH];
    bool inCard = false;
    int count = 0;
    while (readTextLine(fp, line, sizeof(line)) != 0)
    {
        memcpy(work, line, sizeof(line));
        if (!inCard)
        {
            // The card line itself is not counted, and its unit is accepted whatever it is. A file
            // without the card yields 0, which checkGeometries then reports as a mismatch.
            inCard = DFTTool::isAtomicPositions(work) != 0;
            continue;
        }
        char* tokens[1];
        if (text_split(work, tokens, 1) < 1)
        {
            break;
        }
        ++count;
    }
    return count;
}

// Finds out how many structures there are and makes sure that all of them have nat atoms before an
// input is made. Needs numAtomsDeclared from readInpFile.
bool DFTTool::checkGeometries()
{
    this->numGeoms = 0;
    // The numbering must have no gaps: with geom.1, geom.2 and geom.4 the result is 2. The bound
    // keeps numGeoms + 1 from overflowing.
    while (this->numGeoms < INT_MAX &&
           fileExists(numberedName(DIR_GEOM, "geom.", this->numGeoms + 1).c_str()))
    {
        this->numGeoms++;
    }

    // pw.x takes as many atoms as nat says and drops the rest without a word.
    for (int igeom = 1; igeom <= this->numGeoms; ++igeom)
    {
        const std::string fileNameGeom = numberedName(DIR_GEOM, "geom.", igeom);
        FILE* fp = fopen(fileNameGeom.c_str(), "r");
        if (fp == nullptr)
        {
            printf("\ncannot open the file: %s\n\n", fileNameGeom.c_str());
            return false;
        }
        const int count = countGeometryAtoms(fp);
        fclose(fp);
        if (count != this->numAtomsDeclared)
        {
            printf("\nnat = %d, but there are %d atoms in the file: %s\n\n",
                   this->numAtomsDeclared, count, fileNameGeom.c_str());
            return false;
        }
    }
    return true;
}

// The value is the default on entry and the result on return. question and many are printf formats
// with one %d, whereas one is plain text.
bool DFTTool::askCount(const char* question, int* value, const char* one, const char* many)
{
    printf(question, *value);
    if (!this->askPositive(value, text_to_int))
    {
        return false;
    }
    if (*value == 1)
    {
        printf("%s\n", one);
    }
    else
    {
        printf(many, *value);
    }
    return true;
}

// The buffer holds the default command on entry and must have COMMAND_LENGTH characters. Both
// texts are printf formats with one %s.
bool DFTTool::askCommand(const char* question, char* command, const char* confirmation)
{
    printf(question, command);
    if (!this->askWord(command, COMMAND_LENGTH))
    {
        return false;
    }
    printf(confirmation, command);
    return true;
}

bool DFTTool::readProperties()
{
    if (!this->metropolis)
    {
        // The default aims at about 50000 atoms over the whole set: 64 atoms give 781 geometries.
        // Above 50000 atoms the division yields 0, which is raised to 1. parseAtoms has already
        // made sure that numAtoms is not zero.
        this->numGeoms = 50000 / this->numAtoms;
        if (this->numGeoms < 1)
        {
            this->numGeoms = 1;
        }
        if (!this->askCount("\nnumber of geometries [default is %d]:\n", &this->numGeoms,
                            "\n  * There is 1 geometry.", "\n  * There are %d geometries.\n"))
        {
            return false;
        }

        this->delta = 0.1;
        printf("\nshift of atomic positions [default is %.2f]:\n", this->delta);
        const double defaultDelta = this->delta;
        if (!this->askPositive(&this->delta, text_to_double))
        {
            return false;
        }
        // An answer of 250, or an infinite one, goes back to 0.1.
        if (!(this->delta <= MAX_SHIFT))
        {
            this->delta = defaultDelta;
        }
        printf("\n  * Atomic positions are shifted by %.3f Angstroms.\n", this->delta);
    }

    // The defaults have to be in place before the questions, which print them and overwrite them
    // with a usable answer. The chain of conditions below asks in this order and ends at the first
    // end of input.
    snprintf(this->commandQE, sizeof(this->commandQE), "%s", "pw.x");
    snprintf(this->commandMPI, sizeof(this->commandMPI), "%s", "mpirun");
    this->numMPI = 2;
    this->numOMP = 1;
    if (!this->askCommand("\nexecutable file of Quantum ESPRESSO [default is %s]:\n", this->commandQE,
                          "\n  * The command of Quantum ESPRESSO is \"%s\".\n") ||
        !this->askCommand("\nexecutable file of MPI [default is %s]:\n", this->commandMPI,
                          "\n  * The command of MPI is \"%s\".\n") ||
        !this->askCount("\nnumber of MPI's processies [default is %d]:\n", &this->numMPI,
                        "\n  * There is 1 process of MPI.", "\n  * There are %d processies of MPI.\n") ||
        !this->askCount("\nnumber of OpenMP's threads [default is %d]:\n", &this->numOMP,
                        "\n  * There is 1 thread of OMP.", "\n  * There are %d threads of OMP.\n"))
    {
        return false;
    }

    printf("\nthis data is for \"train\" or \"test\" [default is %s]:\n", "train");
    bool testing = false;
    if (!this->askChoice("test", &testing))
    {
        return false;
    }
    this->outMode = !testing;
    return true;
}

// The name of a file that is written first and renamed into place only when
// the whole set has been written.
static std::string stagedName(const std::string& fileName)
{
    // The temporary name stays in the directory of the final one, so the rename does not cross
    // file systems, and the process number keeps two running programs apart:
    // dft_inp/inp.3.tmp4711.
    return fileName + ".tmp" + std::to_string((long) getpid());
}

// The file that a staged name stands for, as messages name it.
static std::string finalName(const char* fileName)
{
    const std::string name = fileName;
    // An empty file name gives the bare suffix, so the ending is built in one place for both
    // directions.
    const std::string suffix = stagedName("");
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    {
        return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

// Closes a written file; false when a write failed (a full disk).
static bool closeWritten(FILE* fp)
{
    // Output is buffered, so a full disk may show up as late as the flush or the close. fclose
    // stands first in the return expression so that the file is closed even when the flush failed.
    const bool ok = fflush(fp) == 0 && ferror(fp) == 0;
    return fclose(fp) == 0 && ok;
}

// A run of dft_run.sh stopped inside an append leaves its mark in the run
// directory; the data file may end in part of a record that only that
// script can take back, and new inputs would clear the mark. The run
// directory of such a mark, or an empty string.
static std::string appendCutShort()
{
    // The error code keeps a missing dft_out from throwing: the loop is skipped and the result is
    // empty, meaning that no append was cut short.
    std::error_code error;
    std::filesystem::directory_iterator it(DIR_OUT, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
    {
        std::error_code missing;
        if (std::filesystem::exists(it->path() / "APPENDING", missing))
        {
            return it->path().string();
        }
    }
    return std::string();
}

// Common end for failed writes: closes fp if given, deletes fileNameWritten if given, drops the
// staged inputs and stops with the message. The format takes one %s, and fileName may be a staged
// or a final name.
void DFTTool::stopWriting(const char* format, const char* fileName, FILE* fp, const char* fileNameWritten)
{
    if (fp != nullptr)
    {
        fclose(fp);
    }
    if (fileNameWritten != nullptr)
    {
        remove(fileNameWritten);
    }
    // The name is copied before the reset, because after a failed commit fileName points into a
    // string owned by the staged set.
    const std::string shown = finalName(fileName);
    this->staged.reset();
    stop_by_format(format, shown.c_str());
}

DFTTool::StagedFiles::~StagedFiles()
{
    // Entries below committed have been renamed and are no longer temporary, so removal starts
    // behind them.
    for (size_t i = this->committed; i < this->temps.size(); ++i)
    {
        remove(this->temps[i].c_str());
    }
}

// finals and temps must stay the same length, since commit pairs them by index.
void DFTTool::StagedFiles::add(const std::string& fileName)
{
    this->finals.push_back(fileName);
    this->temps.push_back(stagedName(fileName));
}

// Renames in the order of adding and returns null on success, otherwise the final name that
// failed. The counter stays on the failed entry, so the destructor clears it and those after it.
// The returned text belongs to this object.
const char* DFTTool::StagedFiles::commit()
{
    for (; this->committed < this->temps.size(); ++this->committed)
    {
        const size_t i = this->committed;
        if (rename(this->temps[i].c_str(), this->finals[i].c_str()) != 0)
        {
            return this->finals[i].c_str();
        }
    }
    return nullptr;
}

// Writes all inputs under temporary names and leaves them in staged; generateShScript moves them
// into place. On false, no staged input is left behind.
bool DFTTool::generateInpFiles()
{
    if (this->numGeoms < 1)
    {
        return false;
    }

    if (!fileExists(DIR_INP) && mkdir(DIR_INP, 0777) != 0)
    {
        this->stopWriting("cannot make directory: %s", DIR_INP);
    }

    // Every input is written beside its place first; the set replaces the
    // old inputs together with the script, or not at all.
    this->staged.reset(new StagedFiles());
    for (int igeom = 1; igeom <= this->numGeoms; ++igeom)
    {
        const std::string fileNameInp = numberedName(DIR_INP, "inp.", igeom);
        // Registered before the file is opened, so that a half-written input is removed as well.
        this->staged->add(fileNameInp);
        const std::string temp = stagedName(fileNameInp);
        bool ok = false;
        if (this->metropolis)
        {
            const std::string fileNameGeom = numberedName(DIR_GEOM, "geom.", igeom);
            ok = this->generateInpFileMetropolis(temp.c_str(), fileNameGeom.c_str());
        }
        else
        {
            ok = this->generateInpFileAtomShift(temp.c_str());
        }
        if (!ok)
        {
            this->staged.reset();
            return false;
        }
    }
    return true;
}

// Writes the head lines of the template.
static void writeLines(FILE* fp, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
    {
        fprintf(fp, "%s\n", line.c_str());
    }
}

bool DFTTool::generateInpFileAtomShift(const char* fileNameInp)
{
    if (this->numAtoms < 1)
    {
        return false;
    }

    FILE* fp = fopen(fileNameInp, "w");
    if (fp == nullptr)
    {
        this->stopWriting("cannot open the file: %s", fileNameInp);
    }

    // The head ends with the ATOMIC_POSITIONS line, so the atoms have to follow directly.
    writeLines(fp, this->headLines);

    // Each atom moves along a random direction by a normally distributed
    // length; one Box-Muller pair serves two atoms.
    for (int iatom = 0; iatom < this->numAtoms; iatom += 2)
    {
        double z[2];
        random_gauss_double(&z[0], &z[1]);
        // The second test ends an odd list: three atoms use the pairs (0, 1) and (2), and the last
        // number is left over.
        for (int ipair = 0; ipair < 2 && iatom + ipair < this->numAtoms; ++ipair)
        {
            const int jatom = iatom + ipair;
            // The length may be negative, which moves the atom against the direction: 0.1 times
            // -1.5 is a shift of -0.15 angstrom.
            const double shift = this->delta * z[ipair];
            double direction[3];
            random_lebedev_double(direction);
            fprintf(fp, "%-6s %.8e %.8e %.8e\n", this->elems[jatom].data(),
                    this->coords[jatom][0] + shift * direction[0],
                    this->coords[jatom][1] + shift * direction[1],
                    this->coords[jatom][2] + shift * direction[2]);
        }
    }

    writeLines(fp, this->tailLines);
    if (!closeWritten(fp))
    {
        // A null file pointer is passed, because closeWritten has already closed the file and a
        // second close is not allowed.
        this->stopWriting("cannot write the file: %s", fileNameInp, nullptr, fileNameInp);
    }
    return true;
}

bool DFTTool::generateInpFileMetropolis(const char* fileNameInp, const char* fileNameGeom)
{
    // The structure is opened first, so a missing one is noticed before an output file is created.
    FILE* fpGeom = fopen(fileNameGeom, "rb");
    if (fpGeom == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", fileNameGeom);
        return false;
    }

    FILE* fp = fopen(fileNameInp, "w");
    if (fp == nullptr)
    {
        fclose(fpGeom);
        this->stopWriting("cannot open the file: %s", fileNameInp);
    }

    writeLines(fp, this->headLines);

    char buffer[4096];
    size_t size = 0;
    while ((size = fread(buffer, 1, sizeof(buffer), fpGeom)) > 0)
    {
        fwrite(buffer, 1, size, fp);
    }
    // fread returns 0 both at the end and on an error, so the error flag tells them apart; it has
    // to be read before the file is closed.
    const bool readOk = ferror(fpGeom) == 0;
    fclose(fpGeom);
    if (!readOk)
    {
        fclose(fp);
        remove(fileNameInp);
        printf("\ncannot open the file: %s\n\n", fileNameGeom);
        return false;
    }
    if (!closeWritten(fp))
    {
        this->stopWriting("cannot write the file: %s", fileNameInp, nullptr, fileNameInp);
    }
    return true;
}

// Works in two stages: the script is written in full under a temporary name, then old results are
// removed and the new inputs and the script take their places. Nothing existing is touched until
// the writing has succeeded. generateInpFiles must have run before.
bool DFTTool::generateShScript(const char* fileNameOut, bool outMode)
{
    // These words go into the script text, where blanks or special characters would otherwise be
    // split or interpreted by the shell.
    const std::string out = shellWord(fileNameOut);
    const std::string launcher = shellWord(this->commandMPI);
    const std::string program = shellWord(this->commandQE);

    const std::string temp = stagedName(FILE_NAME_SCRIPT);
    FILE* fp = fopen(temp.c_str(), "w");
    if (fp == nullptr)
    {
        this->stopWriting("cannot open the file: %s", FILE_NAME_SCRIPT);
    }

    fprintf(fp, "#!/bin/sh\n");
    fprintf(fp, "\n");
    fprintf(fp, "# Runs pw.x on every input dft_inp/inp.N in its own directory dft_out/out.N and\n");
    fprintf(fp, "# appends the result records of each successful run to %s.\n", out.c_str());
    fprintf(fp, "# A run whose records were appended is marked by dft_out/out.N/APPENDED and is\n");
    fprintf(fp, "# skipped when the script is started again. The records of a run, once\n");
    fprintf(fp, "# checked, are kept in dft_out/out.N/RECORD and appended whole and once: the\n");
    fprintf(fp, "# length of %s before the append is kept in dft_out/out.N/APPENDING,\n", out.c_str());
    fprintf(fp, "# and a start after an append that was cut short takes %s back to it\n", out.c_str());
    fprintf(fp, "# and appends again. A failed run is named on standard error, and the script\n");
    fprintf(fp, "# then ends with status 1.\n");
    fprintf(fp, "\n");
    // Creates the data file if needed, so that its length can be taken before the first append.
    // This runs in the starting directory; later the same file is reached as ../../ from a run
    // directory.
    fprintf(fp, "touch %s || exit 1\n", out.c_str());
    fprintf(fp, "\n");
    fprintf(fp, "mkdir -p dft_out || exit 1\n");
    fprintf(fp, "cd    dft_out || exit 1\n");
    fprintf(fp, "\n");
    fprintf(fp, "OMP_NUM_THREADS=%d\n", this->numOMP);
    fprintf(fp, "export OMP_NUM_THREADS\n");
    fprintf(fp, "\n");
    fprintf(fp, "# A complete record: a head line with N >= 1 atoms, N + 4 lines in all.\n");
    fprintf(fp, "complete()\n");
    fprintf(fp, "{\n");
    fprintf(fp, "  read n rest < \"$1\" || return 1\n");
    fprintf(fp, "  case \"$n\" in\n");
    // Rejects an empty or non-numeric count before it reaches the arithmetic tests below.
    fprintf(fp, "    ''|*[!0-9]*) return 1 ;;\n");
    fprintf(fp, "  esac\n");
    // A record of 8 atoms must have 12 lines. wc counts line ends, so a last line that was cut off
    // before its end makes the record incomplete.
    fprintf(fp, "  [ \"$n\" -ge 1 ] && [ \"$(wc -l < \"$1\")\" -eq \"$(expr \"$n\" + 4)\" ]\n");
    fprintf(fp, "}\n");
    fprintf(fp, "\n");
    fprintf(fp, "# The length of the file $1 in bytes.\n");
    fprintf(fp, "length()\n");
    fprintf(fp, "{\n");
    // The arithmetic expansion strips the blanks that some versions of wc put before the number.
    fprintf(fp, "  echo $(($(wc -c < \"$1\")))\n");
    fprintf(fp, "}\n");
    fprintf(fp, "\n");
    fprintf(fp, "# Appends RECORD to the data file $1, whole and once (in a run directory).\n");
    fprintf(fp, "append()\n");
    fprintf(fp, "{\n");
    fprintf(fp, "  if [ ! -e APPENDING ]\n");
    fprintf(fp, "  then\n");
    // Stores the old length of the data file and the length of RECORD, for example "1000 240".
    // Writing to APPENDING.new and renaming means that APPENDING is never seen half written.
    fprintf(fp, "    echo \"$(length \"$1\") $(length RECORD)\" > APPENDING.new && mv APPENDING.new APPENDING || return 1\n");
    fprintf(fp, "  fi\n");
    fprintf(fp, "  read before size rest < APPENDING || return 1\n");
    fprintf(fp, "  case \"$before:$size\" in\n");
    // Both numbers must be present and made of digits: "1000:240" passes, while ":240" and "1000:"
    // fail.
    fprintf(fp, "    *[!0-9:]*|:*|*:) return 1 ;;\n");
    fprintf(fp, "  esac\n");
    fprintf(fp, "  now=$(length \"$1\")\n");
    // With "1000 240", a file of 1240 bytes that ends in exactly RECORD was already appended
    // before the interruption, and just the mark is missing.
    fprintf(fp, "  if [ \"$now\" -eq $((before + size)) ] && tail -c \"$size\" \"$1\" | cmp -s - RECORD\n");
    fprintf(fp, "  then\n");
    fprintf(fp, "    :\n");
    // A length from 1000 to 1239 means that nothing or a part was written. Other lengths, or 1240
    // with different bytes at the end, mean that something else changed the file, and it is left
    // alone.
    fprintf(fp, "  elif [ \"$now\" -ge \"$before\" ] && [ \"$now\" -lt $((before + size)) ]\n");
    fprintf(fp, "  then\n");
    // Copying nothing with an output offset makes dd cut the file at that offset, which removes
    // the partial record before RECORD is appended again.
    fprintf(fp, "    dd if=/dev/null of=\"$1\" bs=1 seek=\"$before\" 2> /dev/null || return 1\n");
    fprintf(fp, "    cat RECORD >> \"$1\" || return 1\n");
    fprintf(fp, "  else\n");
    fprintf(fp, "    echo \"dft_run.sh: ${1#../../} has changed since an append was cut short in $(pwd).\" 1>&2\n");
    fprintf(fp, "    return 1\n");
    fprintf(fp, "  fi\n");
    // One rename ends the append and marks the run as done, so there is no moment with both marks
    // or with neither.
    fprintf(fp, "  mv APPENDING APPENDED\n");
    fprintf(fp, "}\n");
    fprintf(fp, "\n");
    fprintf(fp, "# Runs the input $1 in out.$1 and appends its records (in a subshell).\n");
    fprintf(fp, "run()\n");
    fprintf(fp, "{\n");
    fprintf(fp, "  mkdir -p out.$1 && cd out.$1 || return 1\n");
    // An existing RECORD means that pw.x has finished and its results were checked, so a restart
    // goes straight to the append and saves the calculation.
    fprintf(fp, "  if [ ! -e RECORD ]\n");
    fprintf(fp, "  then\n");
    // Records left by an earlier failed attempt would otherwise be collected together with the new
    // ones.
    fprintf(fp, "    rm -rf *.kirun tmpdir/*.kirun\n");
    fprintf(fp, "    cp ../../dft_inp/inp.$1 PW.inp || return 1\n");
    fprintf(fp, "    %s -n %d %s -in PW.inp 1> PW.out 2> PW.err\n", launcher.c_str(), this->numMPI, program.c_str());
    // The status is saved at once, because the cleanup on the next line would replace it.
    fprintf(fp, "    rc=$?\n");
    fprintf(fp, "    rm -rf *.save tmpdir/*.save\n");
    fprintf(fp, "    [ $rc -eq 0 ] || return 1\n");
    // Empties the argument list so that it can collect the record files. The run number in $1 is
    // gone from here on and must not be used below.
    fprintf(fp, "    set --\n");
    fprintf(fp, "    for f in *.kirun tmpdir/*.kirun\n");
    fprintf(fp, "    do\n");
    // A pattern without a match stays in the list as literal text, and this test skips it.
    fprintf(fp, "      if [ -e \"$f\" ]\n");
    fprintf(fp, "      then\n");
    fprintf(fp, "        complete \"$f\" || return 1\n");
    fprintf(fp, "        set -- \"$@\" \"$f\"\n");
    fprintf(fp, "      fi\n");
    fprintf(fp, "    done\n");
    // A run that ended normally but left no record counts as failed.
    fprintf(fp, "    [ $# -ge 1 ] || return 1\n");
    fprintf(fp, "    cat \"$@\" > RECORD.new && mv RECORD.new RECORD || return 1\n");
    fprintf(fp, "  fi\n");
    fprintf(fp, "  append ../../%s\n", out.c_str());
    fprintf(fp, "}\n");
    fprintf(fp, "\n");
    fprintf(fp, "failed=0\n");
    fprintf(fp, "for i in $(seq %d)\n", this->numGeoms);
    fprintf(fp, "do\n");
    fprintf(fp, "  if [ ! -e out.${i}/APPENDED ]\n");
    fprintf(fp, "  then\n");
    // The parentheses start a subshell, so the change of directory inside run does not carry over
    // to the next input.
    fprintf(fp, "    if ! ( run ${i} )\n");
    fprintf(fp, "    then\n");
    fprintf(fp, "      echo \"dft_run.sh: the run dft_out/out.${i} failed.\" 1>&2\n");
    fprintf(fp, "      failed=1\n");
    fprintf(fp, "    fi\n");
    fprintf(fp, "  fi\n");
    fprintf(fp, "done\n");
    fprintf(fp, "\n");
    fprintf(fp, "exit $failed\n");

    // The permission is set while the file still has its temporary name, so the script is
    // executable from the moment it appears in place.
    if (fchmod(fileno(fp), 0755) != 0)
    {
        this->stopWriting("cannot chmod the file: %s", FILE_NAME_SCRIPT, fp, temp.c_str());
    }
    if (!closeWritten(fp))
    {
        this->stopWriting("cannot write the file: %s", FILE_NAME_SCRIPT, nullptr, temp.c_str());
    }

    // Everything is written: the results of earlier inputs go, so that the
    // script's marks of appended runs cannot stand for the new inputs, and
    // the inputs and the script take their places.
    const std::string cutShort = appendCutShort();
    if (!cutShort.empty())
    {
        // The script's temporary file is not part of the staged set and has to be removed
        // separately.
        remove(temp.c_str());
        this->staged.reset();
        stop_by_format("an append of %s was cut short in %s: run %s again first.", FILE_NAME_SCRIPT,
                       cutShort.c_str(), FILE_NAME_SCRIPT);
    }
    std::error_code error;
    // A dft_out that does not exist is no error here. The check for a cut-short append must come
    // before this line, which deletes the marks.
    std::filesystem::remove_all(DIR_OUT, error);
    if (error)
    {
        this->stopWriting("cannot remove the directory: %s", DIR_OUT, nullptr, temp.c_str());
    }
    const char* failed = this->staged ? this->staged->commit() : nullptr;
    if (failed != nullptr)
    {
        this->stopWriting("cannot write the file: %s", failed, nullptr, temp.c_str());
    }
    this->staged.reset();
    // The script is renamed last, after the inputs it refers to are in place.
    if (rename(temp.c_str(), FILE_NAME_SCRIPT) != 0)
    {
        this->stopWriting("cannot write the file: %s", FILE_NAME_SCRIPT, nullptr, temp.c_str());
    }

    printf("\n  * Shell script file \"%s\" is written, which will generate %s data \"%s\".\n",
           FILE_NAME_SCRIPT, outMode ? "training" : "testing", fileNameOut);
    return true;
}

// Runs the steps in the order their data needs: the choice of mode, the template, the structures
// or atoms, the answers, the inputs and finally the script. The first step that fails ends the
// chain, and no script is written then.
void DFTTool::generateDFTData(const char* fileNameTrain, const char* fileNameTest)
{
    bool ok = this->readMetropolis() && this->readInpFile();
    if (ok)
    {
        ok = this->metropolis ? this->checkGeometries() : this->parseAtoms();
    }
    ok = ok && this->readProperties() && this->numGeoms >= 1 && this->generateInpFiles();
    if (ok)
    {
        // The answer train or test decides which data file the script appends to.
        this->generateShScript(this->outMode ? fileNameTrain : fileNameTest, this->outMode);
        printf("\n");
    }
    fflush(stdout);
}
