#ifndef DFTTOOL_H_
#define DFTTOOL_H_

#include "Common.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

// Turns a Quantum ESPRESSO pw.x input template into inputs dft_inp/inp.N and
// the script dft_run.sh that runs them and appends their result records to
// the training or testing data. The structures are the sampler's files
// dft_geom/geom.N (Metropolis mode) or copies of the template's own atoms
// displaced at random (shift mode). Interactive: questions on standard
// output, one answer line each from standard input.
class DFTTool
{
public:
    DFTTool();
    DFTTool(const char* fileNameInp);
    virtual ~DFTTool();

    DFTTool(const DFTTool&) = delete;
    DFTTool& operator=(const DFTTool&) = delete;

    // The whole mode; every refusal prints its message and returns.
    void generateDFTData(const char* fileNameTrain, const char* fileNameTest);

    // The steps of the mode, in the order generateDFTData takes them.
    bool readMetropolis();
    bool readInpFile();
    bool parseAtoms();
    bool checkGeometries();
    bool readProperties();
    bool generateInpFiles();
    bool generateInpFileAtomShift(const char* fileNameInp);
    bool generateInpFileMetropolis(const char* fileNameInp, const char* fileNameGeom);
    bool generateShScript(const char* fileNameOut, bool outMode);

    // Line helpers of the template reader; each changes the line it is given.
    static void cleanLine(char* line);
    static bool pollToken(char* token, char* line);
    static void checkLogical(const char* key, bool* status, char* line);
    static void checkCalculation(bool* status, char* line);
    static void checkForce(bool* status, char* line);
    static void checkKirun(bool* status, char* line);
    static void checkNosym(bool* status, char* line);
    static void checkIBrav(bool* status, char* line);
    static int parseNumAtoms(char* line);
    static int isAtomicPositions(char* line);
    static int isCellParameters(char* line);

    // The word as the generated script must spell it so that the shell takes
    // it as one literal word: unchanged when it holds only characters without
    // meaning to the shell, else single-quoted.
    static std::string shellWord(const char* word);

protected:
    void deallocateLines();
    void deallocateAtoms();

    // Prints the prompt and reads one answer line into line (LINE_LENGTH);
    // false at the end of input, after saying that the mode ends.
    bool readAnswer(char* line);

    // The same, with *word the first word of the answer (null for none).
    bool readAnswerWord(char* line, char** word);
    // An answer parsed by parse replaces *value when it is above 0.
    template <typename T>
    bool askPositive(T* value, bool (*parse)(const char*, T*));
    bool askWord(char* word, size_t size);

    // A question with the current value as its default: a count of at least
    // 1 confirmed by the singular line for 1, else the plural format; a
    // command word confirmed by its line.
    bool askCount(const char* question, int* value, const char* one, const char* many);
    bool askCommand(const char* question, char* command, const char* confirmation);

    // A question of two answers: *chosen tells whether the answer is the word
    // other (ignoring case); every other answer means the default.
    bool askChoice(const char* other, bool* chosen);

    // Files written beside their places, renamed into place together by
    // commit; those not committed are removed.
    class StagedFiles
    {
    public:
        StagedFiles() : committed(0) {}
        ~StagedFiles();
        StagedFiles(const StagedFiles&) = delete;
        StagedFiles& operator=(const StagedFiles&) = delete;

        void add(const std::string& fileName);
        const char* commit();  // null, or the file whose rename failed

    private:
        std::vector<std::string> finals;
        std::vector<std::string> temps;
        size_t committed;
    };

    // The inputs of generateInpFiles, put in place by generateShScript.
    std::unique_ptr<StagedFiles> staged;

    // A file that cannot be written ends the mode: the file being written
    // (closed first when fp is given) and every staged input are removed,
    // then the run stops with the message.
    [[noreturn]] void stopWriting(const char* format, const char* fileName, FILE* fp = nullptr,
                                  const char* fileNameWritten = nullptr);

    bool metropolis;
    const char* fileNameInp;

    std::vector<std::string> headLines;
    std::vector<std::string> tailLines;
    std::vector<std::string> atomLines;
    int numAtoms;

    // The template's declared atom count (its nat, or the answer asked for).
    int numAtomsDeclared;

    std::vector<std::array<char, 8>> elems;
    std::vector<std::array<double, 3>> coords;

    int numGeoms;
    double delta;

    char commandQE[128];
    char commandMPI[128];
    int numMPI;
    int numOMP;
    bool outMode;
};

#endif
